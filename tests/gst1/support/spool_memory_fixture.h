// The fixture of the 1.x tests: a private spool directory and an allocator over it, and checks
// after each test that nothing is left in the directory and no descriptor leaked.
#pragma once

#include <gst/spoolchunk/gstspoolmemory.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "debug_capture.h"
#include "file_views.h"
#include "log_capture.h"

namespace spoolchunk::test {

// A check in a death test's child: reports the line and errno on stderr and exits with 1.
#define CHILD_CHECK(condition)                                                                     \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      fprintf(stderr, "check failed at line %d: %s (errno %s)\n", __LINE__, #condition,            \
              strerror(errno));                                                                    \
      _exit(1);                                                                                    \
    }                                                                                              \
  } while (0)

// The log domain of the library's criticals.
inline const std::string spool_log_domain = "GStreamer-SpoolChunk";

// A map that ends on scope exit.
class ScopedMap {
public:
  ScopedMap(GstMemory *mem, GstMapFlags flags) : mem_(mem) {
    mapped_ = gst_memory_map(mem, &info_, flags) != FALSE;
  }
  ScopedMap(const ScopedMap &) = delete;
  ScopedMap &operator=(const ScopedMap &) = delete;
  ~ScopedMap() {
    if (mapped_)
      gst_memory_unmap(mem_, &info_);
  }
  explicit operator bool() const { return mapped_; }
  guint8 *data() const { return info_.data; }
  const GstMapInfo &info() const { return info_; }
  void unmap() {
    if (mapped_)
      gst_memory_unmap(mem_, &info_);
    mapped_ = false;
  }

private:
  GstMemory *mem_;
  GstMapInfo info_{};
  bool mapped_;
};

class SpoolMemoryTest : public testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // The files in the private spool directory.
  std::vector<std::string> spool_files() const { return directory_entries(spool_dir_); }

  // A memory of `size` bytes from the fixture's allocator, with default parameters.
  GstMemory *allocate(gsize size) const { return gst_allocator_alloc(allocator_, size, nullptr); }

  // Fills the visible bytes of a memory with pattern(i) through a write map.
  static void fill(GstMemory *mem);
  // Whether the visible bytes hold pattern(i + from).
  static bool holds_pattern(GstMemory *mem, gsize from = 0);
  static guint8 pattern(gsize i) { return static_cast<guint8>(i * 7 + i / 251 + 1); }

  // The mappings of this process backed by the file at `path`.
  static std::vector<MappingInfo> mappings_of(const std::string &path);
  // The same by the file's inode, whose name, in /proc/self/maps, holds `name`: also once the
  // file is removed (its mappings then show its name followed by " (deleted)").
  static std::vector<MappingInfo> mappings_of_inode(unsigned long inode, const std::string &name);
  // The descriptors of this process open on the file at `path`.
  static int descriptors_on(const std::string &path);

  std::string spool_dir_;
  GstAllocator *allocator_ = nullptr;
  guint page_ = 0;

private:
  int descriptors_before_ = 0;
};

} // namespace spoolchunk::test

// Runs `statement` and expects it to write exactly one critical in the library's log domain,
// with exactly this text, and to leave errno as it was (the capture changes it, as a handler
// that prints may).
#define EXPECT_SPOOL_CRITICAL(statement, text)                                                     \
  do {                                                                                             \
    ::spoolchunk::test::LogCapture capture_;                                                       \
    errno = E2BIG;                                                                                 \
    statement;                                                                                     \
    EXPECT_EQ(errno, E2BIG) << "a refused call changed errno";                                     \
    EXPECT_TRUE(::spoolchunk::test::is_one_critical(capture_.messages(), text,                     \
                                                    ::spoolchunk::test::spool_log_domain));        \
  } while (0)
