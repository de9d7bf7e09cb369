// A trace of the calls that decide what a power cut keeps: writes (pwritev), data syncs
// (fdatasync) and full syncs (fsync), each with the inode of the file it was made on, and a
// switch to make the next such call on one file fail. The test program defines these C library
// functions itself, so that the journal's calls, linked into it from the window's static
// library, reach them first; each forwards to the C library's own.
#pragma once

#include <glib.h>

#include <vector>

namespace spool::test {

enum class Traced { write, sync_data, sync_file };

struct TracedCall {
  Traced call;
  unsigned long inode;
  guint64 offset; // of a write
  gsize length;
};

// Starts a trace afresh; the calls made until stop_trace are recorded.
void start_trace();
std::vector<TracedCall> stop_trace();

// The next call of `call` on the file of `inode` fails with `error`, once, while tracing.
void fail_next(Traced call, unsigned long inode, int error);

unsigned long inode_of_fd(int fd);

} // namespace spool::test
