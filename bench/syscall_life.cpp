// One scripted life of a buffer, made once through the library and once with the same system
// calls made directly (the floor), for bench/syscall-counts.py to trace with strace.
//
// Each operation is preceded by a marker, a write of its label to the invalid descriptor -1,
// which fails with EBADF and shows in the trace as write(-1, "library alloc", ...). A warm-up
// life of both kinds runs first, unmarked, so that one-time set-up (type and class
// registration, the slice allocator's first magazines, the heap's first growth) falls before
// the first marker.
//
// Usage: spoolchunk-syscall-life SPOOL-DIRECTORY
#include "trace_marker.h"

#include <gst/spoolchunk/gstspoolchunk.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Three pages, so that the remap can shrink by one and grow back while keeping two.
constexpr guint payload_pages = 3;

guint page_size() {
  return static_cast<guint>(sysconf(_SC_PAGESIZE));
}

bool fail(const char *what) {
  std::fprintf(stderr, "spoolchunk-syscall-life: %s failed\n", what);
  return false;
}

// The library's life: allocate, unmap, map, remap shrinking by a page and growing back, resize
// and unmap, map, drop.
bool library_life(bool marked) {
  const guint page = page_size();
  const spoolbench::StepMarker step(marked);

  step("library alloc");
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(payload_pages * page);
  if (buf == nullptr)
    return fail("gst_spool_chunk_new_and_alloc");
  step("library unmap");
  if (!gst_spool_chunk_unmap(buf))
    return fail("gst_spool_chunk_unmap");
  step("library map");
  if (!gst_spool_chunk_map(buf))
    return fail("gst_spool_chunk_map");
  GST_BUFFER_SIZE(buf) = (payload_pages - 1) * page;
  step("library remap-shrink");
  if (!gst_spool_chunk_remap(buf))
    return fail("gst_spool_chunk_remap (shrink)");
  GST_BUFFER_SIZE(buf) = payload_pages * page;
  step("library remap-grow");
  if (!gst_spool_chunk_remap(buf))
    return fail("gst_spool_chunk_remap (grow)");
  step("library resize-and-unmap");
  if (!gst_spool_chunk_resize_and_unmap(buf))
    return fail("gst_spool_chunk_resize_and_unmap");
  step("library map-again");
  if (!gst_spool_chunk_map(buf))
    return fail("gst_spool_chunk_map (again)");
  step("library drop");
  gst_buffer_unref(GST_BUFFER_CAST(buf));
  step("end");
  return true;
}

// The floor: the same steps with the system calls made directly, the file created in the same
// directory with the same template and flags.
bool floor_life(const std::string &directory, bool marked) {
  const std::size_t page = page_size();
  const std::size_t length = payload_pages * page;
  const spoolbench::StepMarker step(marked);
  std::string name = directory + "/gstspoolchunk.XXXXXX";

  step("floor alloc");
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(length)) != 0)
    return fail("floor create");
  void *data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED)
    return fail("floor mmap");
  step("floor unmap");
  munmap(data, length);
  close(fd);
  step("floor map");
  fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
  data = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (fd < 0 || data == MAP_FAILED)
    return fail("floor map");
  step("floor remap-shrink");
  if (mremap(data, length, length - page, 0) == MAP_FAILED ||
      ftruncate(fd, static_cast<off_t>(length - page)) != 0)
    return fail("floor remap (shrink)");
  step("floor remap-grow");
  if (mremap(data, length - page, length, 0) == MAP_FAILED ||
      ftruncate(fd, static_cast<off_t>(length)) != 0)
    return fail("floor remap (grow)");
  step("floor resize-and-unmap");
  if (ftruncate(fd, static_cast<off_t>(length)) != 0)
    return fail("floor resize");
  munmap(data, length);
  close(fd);
  step("floor map-again");
  fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
  data = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (fd < 0 || data == MAP_FAILED)
    return fail("floor map (again)");
  step("floor drop");
  munmap(data, length);
  close(fd);
  unlink(name.c_str());
  step("end");
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SPOOL-DIRECTORY\n", argv[0]);
    return 2;
  }
  gst_init(&argc, &argv);
  gst_spool_chunk_set_directory(argv[1]);
  const std::string directory = argv[1];

  const bool warm = library_life(false) && floor_life(directory, false);
  const bool traced = warm && library_life(true) && floor_life(directory, true);
  return traced ? 0 : 1;
}
