// One scripted life of three spool memories, made once through the 1.x library and once with the
// same system calls made directly (the floor), for bench/gst1/syscall-counts.py to trace with
// strace.
//
// Each operation is preceded by a marker, a write of its label to the invalid descriptor -1,
// which fails with EBADF and shows in the trace as write(-1, "library alloc", ...); the label
// "end" closes a section, and calls after it are not counted until the next marker. A warm-up
// life of both kinds runs first, unmarked, so that one-time set-up (type and class
// registration, the debug category, the slice allocator's first magazines, the heap's first
// growth) falls before the first marker.
//
// Usage: spoolmemory-syscall-life SPOOL-DIRECTORY
#include "../trace_marker.h"

#include <gst/spoolchunk/gstspoolmemory.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Three pages less one byte: the file is three pages until park cuts it to the payload.
constexpr gsize payload_pages = 3;
// The length from which an allocation asks the file system for room before it reserves.
constexpr gsize large_size = 64 * 1024 * 1024;

gsize page_size() {
  return static_cast<gsize>(sysconf(_SC_PAGESIZE));
}

gsize payload_size() {
  return payload_pages * page_size() - 1;
}

bool fail(const char *what) {
  std::fprintf(stderr, "spoolmemory-syscall-life: %s failed\n", what);
  return false;
}

// The library's life: allocate, map and unmap hot, share and free the share, park, park again,
// map cold read-only and unmap, map cold read-write and unmap, free cold; then a memory of whole
// pages parked (its file ends at its payload already, and is not cut); then a memory freed hot;
// then an allocation large enough to ask the file system for room first.
bool library_life(GstAllocator *spool, bool marked) {
  const spoolbench::StepMarker step(marked);
  GstMapInfo info;

  step("library alloc");
  GstMemory *mem = gst_allocator_alloc(spool, payload_size(), nullptr);
  if (mem == nullptr)
    return fail("gst_allocator_alloc");
  step("library map-hot");
  if (!gst_memory_map(mem, &info, GST_MAP_WRITE))
    return fail("gst_memory_map (hot)");
  std::memset(info.data, 'x', info.size);
  step("library unmap-hot");
  gst_memory_unmap(mem, &info);
  step("library share");
  GstMemory *share = gst_memory_share(mem, 1, 10);
  if (share == nullptr)
    return fail("gst_memory_share");
  step("library free-share");
  gst_memory_unref(share);
  step("library park");
  if (!gst_spool_memory_park(mem))
    return fail("gst_spool_memory_park");
  step("library park-again");
  if (!gst_spool_memory_park(mem))
    return fail("gst_spool_memory_park (again)");
  step("library map-cold");
  if (!gst_memory_map(mem, &info, GST_MAP_READ))
    return fail("gst_memory_map (cold, read)");
  step("library unmap-cold");
  gst_memory_unmap(mem, &info);
  step("library map-cold-write");
  if (!gst_memory_map(mem, &info, GST_MAP_WRITE))
    return fail("gst_memory_map (cold, write)");
  step("library unmap-cold-write");
  gst_memory_unmap(mem, &info);
  step("library free-cold");
  gst_memory_unref(mem);
  step("end");
  mem = gst_allocator_alloc(spool, payload_pages * page_size(), nullptr);
  if (mem == nullptr)
    return fail("gst_allocator_alloc (whole pages)");
  step("library park-uncut");
  if (!gst_spool_memory_park(mem))
    return fail("gst_spool_memory_park (whole pages)");
  step("end");
  gst_memory_unref(mem);
  mem = gst_allocator_alloc(spool, payload_size(), nullptr);
  if (mem == nullptr)
    return fail("gst_allocator_alloc (second)");
  step("library free-hot");
  gst_memory_unref(mem);
  step("library alloc-large");
  mem = gst_allocator_alloc(spool, large_size, nullptr);
  if (mem == nullptr)
    return fail("gst_allocator_alloc (large)");
  step("end");
  gst_memory_unref(mem);
  return true;
}

struct FloorFile {
  std::string name;
  int fd = -1;
  void *data = nullptr;
  gsize length = 0;
};

// The mapping keeps the file: the descriptor is closed as soon as it is made.
bool floor_create(const std::string &directory, FloorFile &file, gsize length) {
  file.name = directory + "/gstspool.XXXXXX";
  file.length = length;
  file.fd = mkostemp(file.name.data(), O_CLOEXEC);
  if (file.fd < 0)
    return fail("floor create");
  if (length >= large_size) {
    struct statvfs file_system;
    if (fstatvfs(file.fd, &file_system) != 0 ||
        file_system.f_bavail < length / file_system.f_frsize)
      return fail("floor fstatvfs");
  }
  if (posix_fallocate(file.fd, 0, static_cast<off_t>(file.length)) != 0)
    return fail("floor fallocate");
  file.data = mmap(nullptr, file.length, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
  close(file.fd);
  return file.data != MAP_FAILED || fail("floor mmap");
}

// The file is opened read-write whatever the map, as the allocator opens it, and closed once
// mapped.
bool floor_map(FloorFile &file, bool writable) {
  file.fd = open(file.name.c_str(), O_RDWR | O_CLOEXEC);
  file.data = mmap(nullptr, payload_size(), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                   MAP_SHARED, file.fd, 0);
  close(file.fd);
  return (file.fd >= 0 && file.data != MAP_FAILED) || fail("floor map");
}

// The floor: the same steps with the system calls made directly, the file created in the same
// directory with the same template and flags. Mapping a hot memory, sharing it and parking a
// parked one take no system call.
bool floor_life(const std::string &directory, bool marked) {
  const spoolbench::StepMarker step(marked);
  FloorFile file;

  step("floor alloc");
  if (!floor_create(directory, file, payload_pages * page_size()))
    return false;
  step("floor map-hot");
  std::memset(file.data, 'x', payload_size());
  step("floor unmap-hot");
  step("floor share");
  step("floor free-share");
  step("floor park");
  munmap(file.data, file.length);
  if (truncate(file.name.c_str(), static_cast<off_t>(payload_size())) != 0)
    return fail("floor park");
  step("floor park-again");
  step("floor map-cold");
  if (!floor_map(file, false))
    return false;
  step("floor unmap-cold");
  munmap(file.data, payload_size());
  step("floor map-cold-write");
  if (!floor_map(file, true))
    return false;
  step("floor unmap-cold-write");
  munmap(file.data, payload_size());
  step("floor free-cold");
  unlink(file.name.c_str());
  step("end");
  if (!floor_create(directory, file, payload_pages * page_size()))
    return false;
  step("floor park-uncut");
  munmap(file.data, file.length);
  step("end");
  unlink(file.name.c_str());
  if (!floor_create(directory, file, payload_pages * page_size()))
    return false;
  step("floor free-hot");
  munmap(file.data, file.length);
  unlink(file.name.c_str());
  step("floor alloc-large");
  if (!floor_create(directory, file, large_size))
    return false;
  step("end");
  munmap(file.data, file.length);
  unlink(file.name.c_str());
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SPOOL-DIRECTORY\n", argv[0]);
    return 2;
  }
  gst_init(&argc, &argv);
  GstAllocator *spool = gst_spool_allocator_new(argv[1]);
  const std::string directory = argv[1];

  const bool warm = library_life(spool, false) && floor_life(directory, false);
  const bool traced = warm && library_life(spool, true) && floor_life(directory, true);
  gst_object_unref(spool);
  return traced ? 0 : 1;
}
