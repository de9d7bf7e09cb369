// The markers that bench/syscall_trace.py splits a traced life at, for the syscall_life
// programs of both faces. Header-only and without GStreamer, as scratch_directory.h.
//
// A marker is a write of its label to the invalid descriptor -1, which fails with EBADF and
// shows in the trace as write(-1, "library alloc", ...); the label "end" closes a section, and
// calls after it are not counted until the next marker.
#pragma once

#include <unistd.h>

#include <cstring>

namespace spoolbench {

inline void mark(const char *label) {
  // The result is the point: the call fails and leaves its label in the trace.
  [[maybe_unused]] const ssize_t ignored = write(-1, label, std::strlen(label));
}

// Marks each step of a life, or none for the unmarked warm-up life.
class StepMarker {
public:
  explicit StepMarker(bool marked) : marked_(marked) {}
  void operator()(const char *label) const {
    if (marked_)
      mark(label);
  }

private:
  bool marked_;
};

} // namespace spoolbench
