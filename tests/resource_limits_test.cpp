// Allocation when the process runs out of descriptors or address space, and how an unmapped
// buffer frees both.
#include "log_capture.h"
#include "spool_fixture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace spoolchunk::test {
namespace {

// Lowers a soft limit for the life of the object.
class SoftLimit {
public:
  SoftLimit(int resource, rlim_t value) : resource_(resource) {
    getrlimit(resource_, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = value;
    ok_ = setrlimit(resource_, &lowered) == 0;
  }
  ~SoftLimit() { setrlimit(resource_, &saved_); }
  bool ok() const { return ok_; }

private:
  int resource_;
  struct rlimit saved_;
  bool ok_;
};

// The size of this process's address space, from /proc/self/status.
rlim_t address_space_size() {
  FILE *status = fopen("/proc/self/status", "r");
  unsigned long long kib = 0;
  char line[256];
  while (status != nullptr && fgets(line, sizeof line, status) != nullptr)
    if (sscanf(line, "VmSize: %llu kB", &kib) == 1)
      break;
  if (status != nullptr)
    fclose(status);
  return static_cast<rlim_t>(kib) * 1024;
}

// The number the next new descriptor would get: with the limit set to it, no file can be
// opened.
rlim_t lowest_free_descriptor() {
  const int fd = dup(0);
  close(fd);
  return static_cast<rlim_t>(fd);
}

// valgrind manages the program's descriptors and address space itself: it ignores RLIMIT_AS,
// and it refuses a descriptor over the limit only after the kernel has created the file.
bool under_valgrind() {
  const char *preload = getenv("LD_PRELOAD");
  return preload != nullptr && strstr(preload, "valgrind") != nullptr;
}

bool address_space_is_the_programs_own() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false; // the sanitizer's shadow memory takes most of it
#else
  return !under_valgrind();
#endif
}

using ResourceLimits = SpoolTest;

TEST_F(ResourceLimits, NoDescriptorLeftFailsCleanly) {
  if (under_valgrind())
    GTEST_SKIP() << "valgrind emulates the descriptor limit";
  SoftLimit limit(RLIMIT_NOFILE, lowest_free_descriptor());
  ASSERT_TRUE(limit.ok());
  GstSpoolChunk *buf = reinterpret_cast<GstSpoolChunk *>(1);
  EXPECT_SILENT(buf = gst_spool_chunk_new_and_alloc(page_));
  EXPECT_EQ(buf, nullptr);
}

TEST_F(ResourceLimits, NoAddressSpaceLeftFailsCleanly) {
  if (!address_space_is_the_programs_own())
    GTEST_SKIP() << "the address space is not the program's own here";
  constexpr guint kSize = 256u << 20;
  SoftLimit limit(RLIMIT_AS, address_space_size() + (16u << 20));
  ASSERT_TRUE(limit.ok());
  GstSpoolChunk *buf = reinterpret_cast<GstSpoolChunk *>(1);
  EXPECT_SILENT(buf = gst_spool_chunk_new_and_alloc(kSize));
  EXPECT_EQ(buf, nullptr);
}

TEST_F(ResourceLimits, UnmappedBuffersOutnumberTheDescriptorLimit) {
  const rlim_t descriptors = lowest_free_descriptor() + 16;
  std::vector<GstSpoolChunk *> buffers;
  {
    SoftLimit limit(RLIMIT_NOFILE, descriptors);
    ASSERT_TRUE(limit.ok());
    for (rlim_t i = 0; i < 4 * descriptors; ++i) {
      GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(page_);
      ASSERT_NE(buf, nullptr) << "buffer " << i;
      GST_BUFFER_DATA(buf)[0] = static_cast<guint8>(i);
      ASSERT_TRUE(gst_spool_chunk_unmap(buf));
      buffers.push_back(buf);
    }
    // Each can still be mapped, read and let go again within the limit.
    for (size_t i = 0; i < buffers.size(); ++i) {
      ASSERT_TRUE(gst_spool_chunk_map(buffers[i]));
      EXPECT_EQ(GST_BUFFER_DATA(buffers[i])[0], static_cast<guint8>(i));
      ASSERT_TRUE(gst_spool_chunk_unmap(buffers[i]));
    }
  }
  EXPECT_EQ(spool_files().size(), buffers.size());
  for (GstSpoolChunk *buf : buffers)
    unref(buf);
}

} // namespace
} // namespace spoolchunk::test
