// The interposed functions. Their declarations must be the C library's plain ones whatever the
// build's large-file setting: with 64-bit offsets the headers rename pwritev to pwritev64, and
// the journal's calls go to that name.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include "durability_trace.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace spool::test {
namespace {

constinit bool tracing = false;

struct TraceState {
  std::vector<TracedCall> calls;
  bool failing = false;
  Traced failing_call = Traced::write;
  unsigned long failing_inode = 0;
  int failing_error = 0;
};

// Made on first use and never destroyed: the calls can come from anywhere, at any time.
TraceState &state() {
  static constinit TraceState *trace = nullptr;
  if (trace == nullptr)
    trace = new TraceState;
  return *trace;
}

template <typename Function> Function next_definition(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Records a call; false, with errno set, where it is the one to fail.
bool record(Traced call, int fd, guint64 offset, gsize length) {
  if (!tracing)
    return true;
  const unsigned long inode = inode_of_fd(fd);
  TraceState &trace = state();
  if (trace.failing && trace.failing_call == call && trace.failing_inode == inode) {
    trace.failing = false;
    errno = trace.failing_error;
    return false;
  }
  trace.calls.push_back({call, inode, offset, length});
  return true;
}

gsize total_length(const struct iovec *vector, int count) {
  gsize length = 0;
  for (int i = 0; i < count; i++)
    length += vector[i].iov_len;
  return length;
}

// Both names of pwritev, each forwarding to its own definition, found once. Where off_t is
// off64_t (64-bit ABIs) the two share one instantiation and its definition: there the C library
// makes the two names one function anyway.
template <typename Offset>
ssize_t traced_write(const char *name, int fd, const struct iovec *vector, int count,
                     Offset offset) {
  using Function = ssize_t (*)(int, const struct iovec *, int, Offset);
  static Function real = next_definition<Function>(name);
  if (!record(Traced::write, fd, static_cast<guint64>(offset), total_length(vector, count)))
    return -1;
  return real(fd, vector, count, offset);
}

} // namespace

void start_trace() {
  state().calls.clear();
  state().failing = false;
  tracing = true;
}

std::vector<TracedCall> stop_trace() {
  tracing = false;
  return std::move(state().calls);
}

void fail_next(Traced call, unsigned long inode, int error) {
  TraceState &trace = state();
  trace.failing = true;
  trace.failing_call = call;
  trace.failing_inode = inode;
  trace.failing_error = error;
}

unsigned long inode_of_fd(int fd) {
  struct stat64 status;
  return fstat64(fd, &status) == 0 ? static_cast<unsigned long>(status.st_ino) : 0;
}

} // namespace spool::test

using spool::test::Traced;

extern "C" {

int fdatasync(int fd) {
  using Function = int (*)(int);
  static Function real = spool::test::next_definition<Function>("fdatasync");
  return spool::test::record(Traced::sync_data, fd, 0, 0) ? real(fd) : -1;
}

int fsync(int fd) {
  using Function = int (*)(int);
  static Function real = spool::test::next_definition<Function>("fsync");
  return spool::test::record(Traced::sync_file, fd, 0, 0) ? real(fd) : -1;
}

ssize_t pwritev(int fd, const struct iovec *vector, int count, off_t offset) {
  return spool::test::traced_write("pwritev", fd, vector, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec *vector, int count, off64_t offset) {
  return spool::test::traced_write("pwritev64", fd, vector, count, offset);
}

} // extern "C"
