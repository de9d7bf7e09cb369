// The step that both failure-injection tables share: run one operation with its row's failures
// armed, and hold the table to account for every call the operation made.
#pragma once

#include "log_capture.h"
#include "system_call_injector.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace spoolchunk::test {

// Whether some row of `rows` for `operation` injects a failure at this call.
template <typename Rows, typename Operation>
bool has_row(const Rows &rows, Operation operation, const CallSite &site) {
  for (const auto &row : rows)
    for (const InjectedFailure &failure : row.failures)
      if (row.operation == operation && failure.call == site.call && failure.nth == site.nth)
        return true;
  return false;
}

// Runs `run` with the failures armed and returns its result, with the errno it left in *error.
// Checks that it wrote no message, that every failure was reached, and that every call it made
// is one that `has_row_for` says a row fails, so that no call of the operation goes untried.
template <typename Run, typename HasRow>
auto run_injected(const std::string &operation, std::vector<InjectedFailure> failures, Run run,
                  HasRow has_row_for, int *error) {
  const std::vector<InjectedFailure> injected = failures;
  ArmedWindow window;
  decltype(run()) result{};
  {
    LogCapture log;
    arm(std::move(failures));
    errno = 0;
    result = run();
    *error = errno;
    window = disarm();
    EXPECT_TRUE(is_silent(log.messages()));
  }
  for (std::size_t i = 0; i < injected.size(); ++i)
    EXPECT_TRUE(window.fired[i]) << "the injection point was never reached: "
                                 << name_of(injected[i].call) << " #" << injected[i].nth;
  for (const CallSite &site : window.calls)
    EXPECT_TRUE(has_row_for(site))
        << operation << " makes a call that no row fails: " << name_of(site.call) << " #"
        << site.nth;
  return result;
}

} // namespace spoolchunk::test
