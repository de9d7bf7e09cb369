// Captures GLib log messages so that tests can check the library's precondition warnings
// exactly: domain, level, text and count.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace spoolchunk::test {

struct LogMessage {
  std::optional<std::string> domain; // nullopt for the NULL domain
  GLogLevelFlags level;
  std::string text;
};

// While alive, every message of every domain is recorded instead of printed, and criticals are
// not fatal even where the test run makes them so. Recording a message sets errno to EIO, as a
// handler that prints it may change errno.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::vector<LogMessage> &messages() const { return messages_; }

private:
  static void record(const gchar *domain, GLogLevelFlags level, const gchar *text, gpointer self);

  std::vector<LogMessage> messages_;
  GLogFunc previous_handler_;
  GLogLevelFlags previous_fatal_mask_;
};

// Exactly one critical, in the given domain (the NULL domain by default), with exactly this
// text.
testing::AssertionResult is_one_critical(const std::vector<LogMessage> &messages,
                                         const std::string &expected_text,
                                         const std::optional<std::string> &domain = std::nullopt);
testing::AssertionResult is_silent(const std::vector<LogMessage> &messages);

} // namespace spoolchunk::test

// Runs `statement` and expects it to write exactly one critical, domain NULL, text `text`.
#define EXPECT_CRITICAL(statement, text)                                                           \
  do {                                                                                             \
    ::spoolchunk::test::LogCapture capture_;                                                       \
    statement;                                                                                     \
    EXPECT_TRUE(::spoolchunk::test::is_one_critical(capture_.messages(), text));                   \
  } while (0)

// Runs `statement` and expects it to write no log message at all.
#define EXPECT_SILENT(statement)                                                                   \
  do {                                                                                             \
    ::spoolchunk::test::LogCapture capture_;                                                       \
    statement;                                                                                     \
    EXPECT_TRUE(::spoolchunk::test::is_silent(capture_.messages()));                               \
  } while (0)
