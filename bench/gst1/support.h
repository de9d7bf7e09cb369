// What the 1.x benchmark programs share beyond scratch_directory.h: the spool directory, and
// the floor's file, made with the system calls the spool allocator makes.
#pragma once

#include "../scratch_directory.h"

#include <gst/spoolchunk/gstspoolmemory.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace spoolbench {

// A fresh directory under $TMPDIR (or /tmp), removed with everything left in it when the
// holder goes.
class SpoolDirectory : public ScratchDirectory {
public:
  explicit SpoolDirectory(const char *tag) : ScratchDirectory(tag, "gstspool.") {}
};

// The floor of a spool memory: a file of whole pages made with posix_fallocate and mapped
// shared read-write, its descriptor closed once mapped; parked by releasing the mapping and
// cutting the file by its name; mapped again by opening it by name, mapping it and closing the
// descriptor. The benchmarks' sizes stay below the length from which the allocator asks the
// file system for room first.
struct FloorFile {
  char name[4096] = {};
  void *data = nullptr;
  std::size_t length = 0;

  bool create(const SpoolDirectory &spool, std::size_t size) {
    length = round_up_to_page(size);
    const int fd = spool.create_file(name);
    if (fd < 0)
      return false;
    const bool reserved = posix_fallocate(fd, 0, static_cast<off_t>(length)) == 0;
    data = reserved ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    return data != MAP_FAILED;
  }
  // In the allocator's order: unmapped first, so that the cut has no mapped page to zap; a file
  // that already ends at the payload's end is not cut.
  bool park(std::size_t size) {
    munmap(data, length);
    const bool cut = size == length || truncate(name, static_cast<off_t>(size)) == 0;
    length = size;
    data = nullptr;
    return cut;
  }
  // The file is opened read-write whatever the map, as the allocator opens it.
  bool map_cold(bool writable) {
    const int fd = open(name, O_RDWR | O_CLOEXEC);
    if (fd < 0)
      return false;
    data = mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return data != MAP_FAILED;
  }
  void unmap_cold() {
    munmap(data, length);
    data = nullptr;
  }
  // Frees a hot file: mapping and name.
  void free_hot() {
    munmap(data, length);
    unlink(name);
  }
  // Frees a parked file: its name only.
  void free_cold() { unlink(name); }
};

} // namespace spoolbench
