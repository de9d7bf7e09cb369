// The interposed C library functions and the switch that makes them fail.
//
// The library calls these through its PLT, and a symbol that the executable defines and exports
// comes first in the dynamic lookup, so the calls land here; each forwards to the next
// definition, the C library's, found with dlsym(RTLD_NEXT). The declarations below must be the
// C library's own plain ones, whatever the build's large-file settings: with 64-bit offsets
// the headers would rename open to open64 and so on, and fortified headers define inline
// wrappers of open.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include "system_call_injector.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace spoolchunk::test {
namespace {

constexpr int call_kinds = static_cast<int>(SystemCall::fallocate) + 1;

// The switches, plain flags read by every interposed call: the calls can come before any
// constructor has run, or from a sanitizer's runtime while it is being set up.
constinit bool watching = false;
constinit bool armed = false;
constinit int bad_close_count = 0;

struct InjectorState {
  std::vector<InjectedFailure> failures;
  ArmedWindow window;
  int counts[call_kinds] = {};
};

// Made when first armed and never destroyed.
InjectorState &state() {
  static constinit InjectorState *injector = nullptr;
  if (injector == nullptr)
    injector = new InjectorState;
  return *injector;
}

// Whether the code at `caller` lies in one of the libraries under test.
bool is_library_code(const void *caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         (strstr(info.dli_fname, "libgstspoolchunk-0.10.so") != nullptr ||
          strstr(info.dli_fname, "libgstspoolchunk-1.0.so") != nullptr);
}

struct Verdict {
  bool from_library = false;
  int error = 0;       // the errno to fail with, or 0 to forward the call
  bool partly = false; // whether the failing call does part of its work first
};

Verdict intercept(SystemCall call, const void *caller) {
  Verdict verdict;
  if (!watching && !armed)
    return verdict;
  verdict.from_library = is_library_code(caller);
  if (!verdict.from_library || !armed)
    return verdict;

  InjectorState &injector = state();
  const int nth = ++injector.counts[static_cast<int>(call)];
  injector.window.calls.push_back({call, nth});
  for (std::size_t i = 0; i < injector.failures.size(); ++i) {
    if (injector.failures[i].call == call && injector.failures[i].nth == nth) {
      injector.window.fired[i] = true;
      verdict.error = injector.failures[i].error;
      verdict.partly = injector.failures[i].partly;
    }
  }
  return verdict;
}

template <typename Result> Result fail_with(int error, Result result) {
  errno = error;
  return result;
}

// The C library's definition of a function, looked up at its first call. The cache is a plain
// pointer rather than a guarded static, whose guard a sanitizer's runtime would intercept.
template <typename Function> Function next_definition(Function &cache, const char *name) {
  if (cache == nullptr)
    cache = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
  return cache;
}

// open and open64 take a mode only where they may create a file.
bool takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

} // namespace

const char *name_of(SystemCall call) {
  switch (call) {
  case SystemCall::mkostemp:
    return "mkostemp";
  case SystemCall::open:
    return "open";
  case SystemCall::ftruncate:
    return "ftruncate";
  case SystemCall::mmap:
    return "mmap";
  case SystemCall::mremap:
    return "mremap";
  case SystemCall::munmap:
    return "munmap";
  case SystemCall::close:
    return "close";
  case SystemCall::unlink:
    return "unlink";
  case SystemCall::posix_fallocate:
    return "posix_fallocate";
  case SystemCall::truncate:
    return "truncate";
  case SystemCall::fstatvfs:
    return "fstatvfs";
  case SystemCall::fallocate:
    return "fallocate";
  }
  return "?";
}

void watch_library_calls() {
  watching = true;
  bad_close_count = 0;
}

void stop_watching_library_calls() {
  watching = false;
}

void arm(std::vector<InjectedFailure> failures) {
  InjectorState &injector = state();
  injector.window = ArmedWindow{{}, std::vector<bool>(failures.size(), false)};
  injector.failures = std::move(failures);
  for (int &count : injector.counts)
    count = 0;
  armed = true;
}

ArmedWindow disarm() {
  armed = false;
  InjectorState &injector = state();
  injector.failures.clear();
  return std::move(injector.window);
}

int bad_closes() {
  return bad_close_count;
}

} // namespace spoolchunk::test

using spoolchunk::test::fail_with;
using spoolchunk::test::intercept;
using spoolchunk::test::next_definition;
using spoolchunk::test::SystemCall;
using spoolchunk::test::takes_mode;

// The types of the C library's definitions.
using MkostempFunction = int (*)(char *, int);
using OpenFunction = int (*)(const char *, int, ...);
using FtruncateFunction = int (*)(int, off_t);
using Ftruncate64Function = int (*)(int, off64_t);
using MmapFunction = void *(*)(void *, size_t, int, int, int, off_t);
using Mmap64Function = void *(*)(void *, size_t, int, int, int, off64_t);
using MremapFunction = void *(*)(void *, size_t, size_t, int, ...);
using MunmapFunction = int (*)(void *, size_t);
using CloseFunction = int (*)(int);
using UnlinkFunction = int (*)(const char *);
using FallocateFunction = int (*)(int, off_t, off_t);
using Fallocate64Function = int (*)(int, off64_t, off64_t);
using RawFallocateFunction = int (*)(int, int, off_t, off_t);
using RawFallocate64Function = int (*)(int, int, off64_t, off64_t);
using TruncateFunction = int (*)(const char *, off_t);
using Truncate64Function = int (*)(const char *, off64_t);
using FstatvfsFunction = int (*)(int, struct statvfs *);
using Fstatvfs64Function = int (*)(int, struct statvfs64 *);

// A failed mkostemp creates no file.
extern "C" int mkostemp(char *name_template, int flags) {
  static constinit MkostempFunction cache = nullptr;
  const auto next = next_definition(cache, "mkostemp");
  const auto verdict = intercept(SystemCall::mkostemp, __builtin_return_address(0));
  return verdict.error != 0 ? fail_with(verdict.error, -1) : next(name_template, flags);
}

extern "C" int mkostemp64(char *name_template, int flags) {
  static constinit MkostempFunction cache = nullptr;
  const auto next = next_definition(cache, "mkostemp64");
  const auto verdict = intercept(SystemCall::mkostemp, __builtin_return_address(0));
  return verdict.error != 0 ? fail_with(verdict.error, -1) : next(name_template, flags);
}

// open and open64 take the same arguments; the mode is there only when the flags ask for one.
static int forward_open(OpenFunction &cache, const char *name, const void *caller, const char *path,
                        int flags, mode_t mode) {
  const auto next = next_definition(cache, name);
  const auto verdict = intercept(SystemCall::open, caller);
  if (verdict.error != 0)
    return fail_with(verdict.error, -1);
  return takes_mode(flags) ? next(path, flags, mode) : next(path, flags);
}

extern "C" int open(const char *path, int flags, ...) {
  static constinit OpenFunction cache = nullptr;
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = takes_mode(flags) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return forward_open(cache, "open", __builtin_return_address(0), path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...) {
  static constinit OpenFunction cache = nullptr;
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = takes_mode(flags) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return forward_open(cache, "open64", __builtin_return_address(0), path, flags, mode);
}

// A failed ftruncate leaves the file's length as it was.
extern "C" int ftruncate(int fd, off_t length) noexcept {
  static constinit FtruncateFunction cache = nullptr;
  const auto next = next_definition(cache, "ftruncate");
  const auto verdict = intercept(SystemCall::ftruncate, __builtin_return_address(0));
  return verdict.error != 0 ? fail_with(verdict.error, -1) : next(fd, length);
}

extern "C" int ftruncate64(int fd, off64_t length) noexcept {
  static constinit Ftruncate64Function cache = nullptr;
  const auto next = next_definition(cache, "ftruncate64");
  const auto verdict = intercept(SystemCall::ftruncate, __builtin_return_address(0));
  return verdict.error != 0 ? fail_with(verdict.error, -1) : next(fd, length);
}

extern "C" void *mmap(void *address, size_t length, int protection, int flags, int fd,
                      off_t offset) noexcept {
  static constinit MmapFunction cache = nullptr;
  const auto next = next_definition(cache, "mmap");
  const auto verdict = intercept(SystemCall::mmap, __builtin_return_address(0));
  return verdict.error != 0 ? fail_with(verdict.error, MAP_FAILED)
                            : next(address, length, protection, flags, fd, offset);
}

extern "C" void *mmap64(void *address, size_t length, int protection, int flags, int fd,
                        off64_t offset) noexcept {
  static constinit Mmap64Function cache = nullptr;
  const auto next = next_definition(cache, "mmap64");
  const auto verdict = intercept(SystemCall::mmap, __builtin_return_address(0));
  return verdict.error != 0 ? fail_with(verdict.error, MAP_FAILED)
                            : next(address, length, protection, flags, fd, offset);
}

// A failed mremap leaves the mapping as it was.
extern "C" void *mremap(void *address, size_t old_length, size_t new_length, int flags,
                        ...) noexcept {
  static constinit MremapFunction cache = nullptr;
  const auto next = next_definition(cache, "mremap");
  const auto verdict = intercept(SystemCall::mremap, __builtin_return_address(0));
  if (verdict.error != 0)
    return fail_with(verdict.error, MAP_FAILED);
  if ((flags & MREMAP_FIXED) == 0)
    return next(address, old_length, new_length, flags);
  va_list arguments;
  va_start(arguments, flags);
  void *const new_address = va_arg(arguments, void *);
  va_end(arguments);
  return next(address, old_length, new_length, flags, new_address);
}

// A failed munmap leaves the mapping in place.
extern "C" int munmap(void *address, size_t length) noexcept {
  static constinit MunmapFunction cache = nullptr;
  const auto next = next_definition(cache, "munmap");
  const auto verdict = intercept(SystemCall::munmap, __builtin_return_address(0));
  return verdict.error != 0 ? fail_with(verdict.error, -1) : next(address, length);
}

// Linux releases the descriptor even when close reports an error, so a failing close closes
// all the same. A close of a descriptor that is not open is a fault of the caller's.
extern "C" int close(int fd) {
  static constinit CloseFunction cache = nullptr;
  const auto next = next_definition(cache, "close");
  const auto verdict = intercept(SystemCall::close, __builtin_return_address(0));
  const int result = next(fd);
  if (verdict.from_library && result != 0 && errno == EBADF)
    ++spoolchunk::test::bad_close_count;
  return verdict.error != 0 ? fail_with(verdict.error, -1) : result;
}

// A failed unlink leaves the file in place.
extern "C" int unlink(const char *path) noexcept {
  static constinit UnlinkFunction cache = nullptr;
  const auto next = next_definition(cache, "unlink");
  const auto verdict = intercept(SystemCall::unlink, __builtin_return_address(0));
  return verdict.error != 0 ? fail_with(verdict.error, -1) : next(path);
}

// posix_fallocate returns its error instead of setting errno; a failed one may have reserved
// some blocks, but leaves the file's length as it was.
extern "C" int posix_fallocate(int fd, off_t offset, off_t length) {
  static constinit FallocateFunction cache = nullptr;
  const auto next = next_definition(cache, "posix_fallocate");
  const auto verdict = intercept(SystemCall::posix_fallocate, __builtin_return_address(0));
  return verdict.error != 0 ? verdict.error : next(fd, offset, length);
}

extern "C" int posix_fallocate64(int fd, off64_t offset, off64_t length) {
  static constinit Fallocate64Function cache = nullptr;
  const auto next = next_definition(cache, "posix_fallocate64");
  const auto verdict = intercept(SystemCall::posix_fallocate, __builtin_return_address(0));
  return verdict.error != 0 ? verdict.error : next(fd, offset, length);
}

// fallocate itself, as the spool log calls it to reserve room and to punch holes: a failure
// (EOPNOTSUPP where the file system cannot, ENOSPC) changes nothing, unless it fails partly,
// having done the first half of its work.
extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  static constinit RawFallocateFunction cache = nullptr;
  const auto next = next_definition(cache, "fallocate");
  const auto verdict = intercept(SystemCall::fallocate, __builtin_return_address(0));
  if (verdict.error == 0)
    return next(fd, mode, offset, length);
  if (verdict.partly)
    next(fd, mode, offset, length / 2);
  return fail_with(verdict.error, -1);
}

extern "C" int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  static constinit RawFallocate64Function cache = nullptr;
  const auto next = next_definition(cache, "fallocate64");
  const auto verdict = intercept(SystemCall::fallocate, __builtin_return_address(0));
  if (verdict.error == 0)
    return next(fd, mode, offset, length);
  if (verdict.partly)
    next(fd, mode, offset, length / 2);
  return fail_with(verdict.error, -1);
}

// A failed truncate leaves the file's length as it was.
extern "C" int truncate(const char *path, off_t length) noexcept {
  static constinit TruncateFunction cache = nullptr;
  const auto next = next_definition(cache, "truncate");
  const auto verdict = intercept(SystemCall::truncate, __builtin_return_address(0));
  return verdict.error != 0 ? fail_with(verdict.error, -1) : next(path, length);
}

extern "C" int truncate64(const char *path, off64_t length) noexcept {
  static constinit Truncate64Function cache = nullptr;
  const auto next = next_definition(cache, "truncate64");
  const auto verdict = intercept(SystemCall::truncate, __builtin_return_address(0));
  return verdict.error != 0 ? fail_with(verdict.error, -1) : next(path, length);
}

extern "C" int fstatvfs(int fd, struct statvfs *buffer) noexcept {
  static constinit FstatvfsFunction cache = nullptr;
  const auto next = next_definition(cache, "fstatvfs");
  const auto verdict = intercept(SystemCall::fstatvfs, __builtin_return_address(0));
  return verdict.error != 0 ? fail_with(verdict.error, -1) : next(fd, buffer);
}

extern "C" int fstatvfs64(int fd, struct statvfs64 *buffer) noexcept {
  static constinit Fstatvfs64Function cache = nullptr;
  const auto next = next_definition(cache, "fstatvfs64");
  const auto verdict = intercept(SystemCall::fstatvfs, __builtin_return_address(0));
  return verdict.error != 0 ? fail_with(verdict.error, -1) : next(fd, buffer);
}
