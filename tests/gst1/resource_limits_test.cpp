// What the system runs out of: room on the file system and descriptors. Each case runs in a
// child process (a death test) that makes its own limits, so that the test program is left as
// it was; the child reports the first check that fails on stderr and in its exit code.
#include "private_mount.h"
#include "spool_memory_fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace spoolchunk::test {
namespace {

// valgrind manages the program's descriptors itself: it refuses a descriptor over the limit
// only after the kernel has created the file.
bool under_valgrind() {
  const char *preload = getenv("LD_PRELOAD");
  return preload != nullptr && strstr(preload, "valgrind") != nullptr;
}

class SpoolMemoryResources : public SpoolMemoryTest {};

// The tests that mount a small tmpfs ask first, in the test program, whether the system gives
// this process a mount namespace of its own; the death-test child then enters one.
class SpoolMemoryFullFileSystem : public SpoolMemoryResources {
protected:
  void SetUp() override {
    SpoolMemoryResources::SetUp();
    if (HasFatalFailure())
      return;
    const std::string refusal = private_mount_namespace_refusal();
    if (!refusal.empty())
      GTEST_SKIP() << refusal;
  }
};

TEST_F(SpoolMemoryFullFileSystem, AFullFileSystemIsNullAtAllocationNotSigbus) {
  EXPECT_EXIT(
      {
        CHILD_CHECK(enter_private_mount_namespace().empty());
        const std::string options = "size=" + std::to_string(16 * page_) + ",mode=0700";
        CHILD_CHECK(mount("tmpfs", spool_dir_.c_str(), "tmpfs", 0, options.c_str()) == 0);

        // Larger than the file system: refused whole, and nothing left.
        errno = 0;
        CHILD_CHECK(gst_allocator_alloc(allocator_, 20 * page_, nullptr) == nullptr);
        CHILD_CHECK(errno == ENOSPC);
        CHILD_CHECK(spool_files().empty());

        // Room for one of two: the second is refused; the first is fully writable.
        GstMemory *first = gst_allocator_alloc(allocator_, 10 * page_, nullptr);
        CHILD_CHECK(first != nullptr);
        errno = 0;
        CHILD_CHECK(gst_allocator_alloc(allocator_, 10 * page_, nullptr) == nullptr);
        CHILD_CHECK(errno == ENOSPC);
        CHILD_CHECK(spool_files().size() == 1);
        fill(first);
        CHILD_CHECK(holds_pattern(first));

        // Park cuts the file and gives its room back; a memory grown past the cut file again
        // cannot be mapped while there is no room for it, and is no SIGBUS either.
        gst_memory_resize(first, 0, 1);
        CHILD_CHECK(gst_spool_memory_park(first));
        GstMemory *second = gst_allocator_alloc(allocator_, 10 * page_, nullptr);
        CHILD_CHECK(second != nullptr);
        gst_memory_resize(first, 0, 10 * page_);
        GstMapInfo info;
        errno = 0;
        CHILD_CHECK(!gst_memory_map(first, &info, GST_MAP_WRITE));
        CHILD_CHECK(errno == ENOSPC);
        CHILD_CHECK(descriptors_on(gst_spool_memory_get_path(first)) == 0);
        gst_memory_unref(second);
        CHILD_CHECK(gst_memory_map(first, &info, GST_MAP_WRITE));
        info.data[10 * page_ - 1] = 1;
        gst_memory_unmap(first, &info);
        gst_memory_unref(first);
        CHILD_CHECK(spool_files().empty());
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(SpoolMemoryResources, NoDescriptorLeftIsNullAtAllocationAndAFailedColdMap) {
  if (under_valgrind())
    GTEST_SKIP() << "valgrind emulates the descriptor limit";
  GstMemory *cold = allocate(100);
  ASSERT_NE(cold, nullptr);
  ASSERT_TRUE(gst_spool_memory_park(cold));
  EXPECT_EXIT(
      {
        // Every descriptor from the lowest free one up is taken.
        const int lowest = dup(0);
        CHILD_CHECK(lowest >= 0);
        close(lowest);
        rlimit original;
        CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &original) == 0);
        rlimit limit = original;
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);

        errno = 0;
        CHILD_CHECK(gst_allocator_alloc(allocator_, 100, nullptr) == nullptr);
        CHILD_CHECK(errno == EMFILE);
        GstMapInfo info;
        errno = 0;
        CHILD_CHECK(!gst_memory_map(cold, &info, GST_MAP_READ));
        CHILD_CHECK(errno == EMFILE);
        CHILD_CHECK(gst_spool_memory_is_parked(cold));
        CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &original) == 0);
        CHILD_CHECK(spool_files().size() == 1);
        CHILD_CHECK(descriptors_on(gst_spool_memory_get_path(cold)) == 0);
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
  gst_memory_unref(cold);
}

// No memory holds a descriptor in any state, so a handful of free descriptors serve any number
// of memories: hot ones, cold ones, maps of both, a resized memory's growth and copies. Buffers
// held downstream of a spool pool are exactly such a crowd.
class SpoolMemoryDescriptors : public SpoolMemoryResources {
protected:
  static constexpr int count = 600;

  // In the death test's child, with two descriptors free and no more.
  void use_many_memories_at_once() {
    const int lowest = dup(0);
    CHILD_CHECK(lowest >= 0);
    close(lowest);
    rlimit limit;
    CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    limit.rlim_cur = static_cast<rlim_t>(lowest + 2);
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);

    std::vector<GstMemory *> memories;
    for (int i = 0; i < count; ++i) {
      memories.push_back(gst_allocator_alloc(allocator_, page_ + 1, nullptr));
      CHILD_CHECK(memories.back() != nullptr);
      fill(memories.back());
    }
    // Half of them cold and mapped again, all at once, beside the hot half.
    std::vector<GstMapInfo> maps(count / 2);
    for (int i = 0; i < count / 2; ++i) {
      CHILD_CHECK(gst_spool_memory_park(memories[i]));
      CHILD_CHECK(gst_memory_map(memories[i], &maps[i], GST_MAP_READ));
      CHILD_CHECK(maps[i].data[page_] == pattern(page_));
    }
    // A cold memory grown past its cut file: the file grows through a descriptor of its own.
    GstMemory *grown = memories[count - 1];
    gst_memory_resize(grown, 0, 1);
    CHILD_CHECK(gst_spool_memory_park(grown));
    gst_memory_resize(grown, 0, page_ + 1);
    {
      ScopedMap map(grown, GST_MAP_WRITE);
      CHILD_CHECK(map);
      CHILD_CHECK(map.data()[0] == pattern(0) && map.data()[page_] == 0);
    }
    // Copies of a cold and a hot memory.
    for (GstMemory *source : {memories[0], memories[count / 2]}) {
      GstMemory *copy = gst_memory_copy(source, 0, -1);
      CHILD_CHECK(copy != nullptr);
      CHILD_CHECK(holds_pattern(copy));
      memories.push_back(copy);
    }
    const int free_descriptor = dup(0);
    CHILD_CHECK(free_descriptor == lowest); // none is held
    close(free_descriptor);
    for (int i = 0; i < count / 2; ++i)
      gst_memory_unmap(memories[i], &maps[i]);
    for (GstMemory *mem : memories)
      gst_memory_unref(mem);
    CHILD_CHECK(spool_files().empty());
    _exit(0);
  }
};

TEST_F(SpoolMemoryDescriptors, AHandfulOfDescriptorsServesAnyNumberOfMemories) {
  if (under_valgrind())
    GTEST_SKIP() << "valgrind emulates the descriptor limit";
  EXPECT_EXIT(use_many_memories_at_once(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace spoolchunk::test
