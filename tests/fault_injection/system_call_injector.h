// A test-only layer between the library and the C library: the test executable defines the
// functions through which the library reaches the system, forwards every call to the real
// one, and can make a chosen call fail with a chosen errno while the test has armed it.
//
// Only calls made from the code of the libraries under test (libgstspoolchunk-0.10 and
// libgstspoolchunk-1.0) are counted or failed, so GLib, the GStreamer core and GoogleTest pass
// through untouched even inside an armed window.
#pragma once

#include <vector>

namespace spoolchunk::test {

// The interposed functions, the plain and the large-file name of each counting as one.
enum class SystemCall {
  mkostemp,
  open,
  ftruncate,
  mmap,
  mremap,
  munmap,
  close,
  unlink,
  posix_fallocate,
  truncate,
  fstatvfs,
  fallocate, // the system call itself (the spool log's reservations and holes)
};

const char *name_of(SystemCall call);

// The nth call (counted from 1 since arming) of `call` fails with `error`. A fallocate that
// fails `partly` first reserves the first half of its range, as one that runs out of room on
// ext4 or xfs leaves it: those blocks taken and the file grown over them.
struct InjectedFailure {
  SystemCall call;
  int nth;
  int error;
  bool partly = false;
};

// A call that the library made while armed: which function, and which call of it.
struct CallSite {
  SystemCall call;
  int nth;
  bool operator==(const CallSite &) const = default;
};

struct ArmedWindow {
  std::vector<CallSite> calls; // in the order the library made them
  std::vector<bool> fired;     // one per injected failure, in the order given
};

// Starts telling the library's calls apart from everybody else's, and counts its bad closes
// afresh.
void watch_library_calls();
void stop_watching_library_calls();

// Arms the failures and starts recording; nothing fails outside an armed window.
void arm(std::vector<InjectedFailure> failures);
ArmedWindow disarm();

// The closes, made by the library while watched, of descriptors that were not open.
int bad_closes();

} // namespace spoolchunk::test
