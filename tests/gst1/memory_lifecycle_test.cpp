// The life of a spool memory: allocation, the hot state, park, cold maps and their flags, the
// file's length at each step, and the free that removes the file.
#include "spool_memory_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace spoolchunk::test {
namespace {

class SpoolMemoryLifecycle : public SpoolMemoryTest {
protected:
  // A memory of `size` bytes whose visible bytes hold the pattern.
  GstMemory *filled(gsize size) {
    GstMemory *mem = allocate(size);
    if (mem != nullptr)
      fill(mem);
    return mem;
  }
  // A write through `data` kills a child process with SIGSEGV.
  static void expect_write_faults(guint8 *data) {
    volatile guint8 *target = data;
    EXPECT_EXIT(
        {
          signal(SIGSEGV, SIG_DFL); // not a sanitizer's handler: the plain fault
          *target = 1;
          _exit(0);
        },
        testing::KilledBySignal(SIGSEGV), "");
  }
};

TEST_F(SpoolMemoryLifecycle, ANewMemoryIsHotInAFileOfWholePages) {
  GstMemory *mem = allocate(page_ + 1);
  ASSERT_NE(mem, nullptr);
  EXPECT_TRUE(gst_is_spool_memory(mem));
  EXPECT_TRUE(gst_memory_is_type(mem, GST_SPOOL_MEMORY_TYPE));
  EXPECT_FALSE(gst_spool_memory_is_parked(mem));

  const std::string path = gst_spool_memory_get_path(mem);
  EXPECT_EQ(path.rfind(spool_dir_ + "/gstspool.", 0), 0u) << path;
  EXPECT_EQ(path.size(), spool_dir_.size() + 1 + 9 + 6);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 2 * page_);
  // posix_fallocate reserved the blocks: the file is not sparse.
  EXPECT_GE(static_cast<long long>(st.st_blocks) * 512, 2LL * page_);

  gsize offset = 1, maxsize = 0;
  EXPECT_EQ(gst_memory_get_sizes(mem, &offset, &maxsize), page_ + 1);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(maxsize, 2u * page_);

  // Hot: one read-write mapping of the whole file, held while nobody maps, and no descriptor.
  const std::vector<MappingInfo> mappings = mappings_of(path);
  ASSERT_EQ(mappings.size(), 1u);
  EXPECT_EQ(mappings[0].protection, "rw");
  EXPECT_EQ(mappings[0].end - mappings[0].start, 2u * page_);
  EXPECT_EQ(descriptors_on(path), 0);
  gst_memory_unref(mem);
}

TEST_F(SpoolMemoryLifecycle, ParkReleasesMappingAndDescriptorAndCutsTheFile) {
  GstMemory *mem = filled(3 * page_ + 10);
  ASSERT_NE(mem, nullptr);
  const std::string path = gst_spool_memory_get_path(mem);
  ASSERT_EQ(file_length(path), 4LL * page_);

  EXPECT_TRUE(gst_spool_memory_park(mem));
  EXPECT_TRUE(gst_spool_memory_is_parked(mem));
  EXPECT_EQ(file_length(path), 3LL * page_ + 10);
  EXPECT_EQ(mappings_of(path).size(), 0u);
  EXPECT_EQ(descriptors_on(path), 0);

  // Parking again: nothing to do.
  EXPECT_TRUE(gst_spool_memory_park(mem));
  EXPECT_EQ(file_length(path), 3LL * page_ + 10);
  EXPECT_TRUE(holds_pattern(mem));
  gst_memory_unref(mem);
  EXPECT_EQ(file_length(path), -1) << "the last unref removes the file";
}

TEST_F(SpoolMemoryLifecycle, ParkCutsToOffsetPlusSize) {
  GstAllocationParams params = {static_cast<GstMemoryFlags>(0), 0, 100, 50, {}};
  GstMemory *mem = gst_allocator_alloc(allocator_, 1000, &params);
  ASSERT_NE(mem, nullptr);
  fill(mem);
  gst_memory_resize(mem, 20, 500); // offset 120, size 500
  ASSERT_TRUE(gst_spool_memory_park(mem));
  EXPECT_EQ(file_length(gst_spool_memory_get_path(mem)), 620);
  EXPECT_TRUE(holds_pattern(mem, 20));
  gst_memory_unref(mem);
}

TEST_F(SpoolMemoryLifecycle, ColdMapsLastOnlyAsLongAsTheirMaps) {
  GstMemory *mem = filled(2 * page_);
  ASSERT_NE(mem, nullptr);
  const std::string path = gst_spool_memory_get_path(mem);
  ASSERT_TRUE(gst_spool_memory_park(mem));
  {
    ScopedMap outer(mem, GST_MAP_READ);
    ASSERT_TRUE(outer);
    EXPECT_EQ(descriptors_on(path), 0) << "the mapping keeps the file without a descriptor";
    ASSERT_EQ(mappings_of(path).size(), 1u);
    {
      // A nested map shares the one mapping.
      ScopedMap inner(mem, GST_MAP_READ);
      ASSERT_TRUE(inner);
      EXPECT_EQ(inner.data(), outer.data());
      EXPECT_EQ(mappings_of(path).size(), 1u);
      EXPECT_EQ(descriptors_on(path), 0);
    }
    EXPECT_EQ(mappings_of(path).size(), 1u) << "released before the last map ended";
    EXPECT_EQ(outer.info().size, 2u * page_);
    for (gsize i = 0; i < outer.info().size; ++i)
      ASSERT_EQ(outer.data()[i], pattern(i)) << "byte " << i;
  }
  EXPECT_EQ(mappings_of(path).size(), 0u);
  EXPECT_EQ(descriptors_on(path), 0);
  EXPECT_TRUE(gst_spool_memory_is_parked(mem));
  gst_memory_unref(mem);
}

TEST_F(SpoolMemoryLifecycle, ColdReadMapIsReadOnlyAndWriteMapReadWrite) {
  GstMemory *mem = filled(page_);
  ASSERT_NE(mem, nullptr);
  const std::string path = gst_spool_memory_get_path(mem);
  ASSERT_TRUE(gst_spool_memory_park(mem));
  {
    ScopedMap map(mem, GST_MAP_READ);
    ASSERT_TRUE(map);
    ASSERT_EQ(mappings_of(path).size(), 1u);
    EXPECT_EQ(mappings_of(path)[0].protection, "r-");
    expect_write_faults(map.data());
    // No write map on top of a read-only mapping.
    GstMapInfo info;
    EXPECT_FALSE(gst_memory_map(mem, &info, GST_MAP_WRITE));
  }
  {
    ScopedMap map(mem, GST_MAP_READWRITE);
    ASSERT_TRUE(map);
    ASSERT_EQ(mappings_of(path).size(), 1u);
    EXPECT_EQ(mappings_of(path)[0].protection, "rw");
    map.data()[5] = 0xab; // written to the file at once
  }
  EXPECT_EQ(mappings_of(path).size(), 0u);
  {
    ScopedMap map(mem, GST_MAP_READ);
    ASSERT_TRUE(map);
    EXPECT_EQ(map.data()[5], 0xab);
    EXPECT_EQ(map.data()[6], pattern(6));
  }
  gst_memory_unref(mem);
}

// gst_memory_map never gets this far: GStreamer's lock refuses a write map on top of a read map
// of the same memory before it calls the allocator. The allocator's own map function must
// refuse it too, for whoever calls it directly: writing through a read-only mapping is a
// SIGSEGV.
TEST_F(SpoolMemoryLifecycle, TheAllocatorsMapRefusesAWriteMapOfAColdReadMapping) {
  GstMemory *mem = filled(page_);
  ASSERT_NE(mem, nullptr);
  const std::string path = gst_spool_memory_get_path(mem);
  ASSERT_TRUE(gst_spool_memory_park(mem));
  {
    ScopedMap map(mem, GST_MAP_READ);
    ASSERT_TRUE(map);
    GstMapInfo info{};
    info.memory = mem;
    info.flags = GST_MAP_WRITE;
    errno = 0;
    EXPECT_EQ(mem->allocator->mem_map_full(mem, &info, mem->maxsize), nullptr);
    EXPECT_EQ(errno, EACCES);
    ASSERT_EQ(mappings_of(path).size(), 1u);
    EXPECT_EQ(mappings_of(path)[0].protection, "r-");
  }
  // The refused map counted nothing: the one read map was the last.
  EXPECT_EQ(mappings_of(path).size(), 0u);
  EXPECT_TRUE(holds_pattern(mem));
  gst_memory_unref(mem);
}

TEST_F(SpoolMemoryLifecycle, ParkIsRefusedWhileMappedAndAllowedAfterTheLastUnmap) {
  GstMemory *mem = filled(page_);
  ASSERT_NE(mem, nullptr);
  const std::string path = gst_spool_memory_get_path(mem);
  for (const GstMapFlags flags : {GST_MAP_READ, GST_MAP_WRITE}) {
    ScopedMap map(mem, flags);
    ASSERT_TRUE(map);
    errno = 0;
    EXPECT_FALSE(gst_spool_memory_park(mem));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_FALSE(gst_spool_memory_is_parked(mem));
    EXPECT_EQ(mappings_of(path).size(), 1u);
  }
  ASSERT_TRUE(gst_spool_memory_park(mem));
  {
    // Cold and mapped: refused as well, and still cold and mapped afterwards.
    ScopedMap map(mem, GST_MAP_READ);
    ASSERT_TRUE(map);
    EXPECT_FALSE(gst_spool_memory_park(mem));
    EXPECT_EQ(mappings_of(path).size(), 1u);
    EXPECT_EQ(map.data()[0], pattern(0));
  }
  EXPECT_TRUE(gst_spool_memory_park(mem));
  gst_memory_unref(mem);
}

TEST_F(SpoolMemoryLifecycle, HotMapsUseTheHotMapping) {
  GstMemory *mem = allocate(page_);
  ASSERT_NE(mem, nullptr);
  const std::string path = gst_spool_memory_get_path(mem);
  const guintptr hot = mappings_of(path).at(0).start;
  {
    ScopedMap map(mem, GST_MAP_READ);
    ASSERT_TRUE(map);
    EXPECT_EQ(reinterpret_cast<guintptr>(map.data()), hot);
  }
  EXPECT_EQ(mappings_of(path).size(), 1u) << "a hot memory keeps its mapping";
  EXPECT_EQ(descriptors_on(path), 0);
  gst_memory_unref(mem);
}

TEST_F(SpoolMemoryLifecycle, AGrownMemoryMapsAfterTheCutWithoutSigbus) {
  GstMemory *mem = allocate(3 * page_);
  ASSERT_NE(mem, nullptr);
  const std::string path = gst_spool_memory_get_path(mem);
  fill(mem);
  gst_memory_resize(mem, 0, 10);
  ASSERT_TRUE(gst_spool_memory_park(mem));
  ASSERT_EQ(file_length(path), 10);
  gst_memory_resize(mem, 0, 3 * page_);
  {
    // The file grows before the mapping reaches past its end; the cut bytes read as zero.
    ScopedMap map(mem, GST_MAP_READWRITE);
    ASSERT_TRUE(map);
    EXPECT_GE(file_length(path), 3LL * page_);
    EXPECT_EQ(map.data()[9], pattern(9));
    EXPECT_EQ(map.data()[10], 0);
    EXPECT_EQ(map.data()[3 * page_ - 1], 0);
    map.data()[3 * page_ - 1] = 7;
  }
  ScopedMap map(mem, GST_MAP_READ);
  ASSERT_TRUE(map);
  EXPECT_EQ(map.data()[3 * page_ - 1], 7);
  map.unmap();
  gst_memory_unref(mem);
}

TEST_F(SpoolMemoryLifecycle, GrowthUnderALiveColdMapStaysWithinItsMapping) {
  GstMemory *mem = allocate(3 * page_);
  ASSERT_NE(mem, nullptr);
  const std::string path = gst_spool_memory_get_path(mem);
  fill(mem);
  gst_memory_resize(mem, 0, 10);
  ASSERT_TRUE(gst_spool_memory_park(mem));
  ScopedMap outer(mem, GST_MAP_READ); // maps the one page that covers the cut file
  ASSERT_TRUE(outer);
  {
    // Within the mapping: the file grows under it.
    gst_memory_resize(mem, 0, 100);
    ScopedMap inner(mem, GST_MAP_READ);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner.data(), outer.data());
    EXPECT_EQ(file_length(path), 100);
    EXPECT_EQ(inner.data()[9], pattern(9));
    EXPECT_EQ(inner.data()[99], 0);
  }
  // Past the mapping: refused until the other map ends.
  gst_memory_resize(mem, 0, 2 * page_);
  GstMapInfo info;
  errno = 0;
  EXPECT_FALSE(gst_memory_map(mem, &info, GST_MAP_READ));
  EXPECT_EQ(errno, ERANGE);
  outer.unmap();
  ScopedMap after(mem, GST_MAP_READ);
  ASSERT_TRUE(after);
  EXPECT_EQ(after.info().size, 2u * page_);
  EXPECT_EQ(file_length(path), 2LL * page_);
  after.unmap();
  gst_memory_unref(mem);
}

TEST_F(SpoolMemoryLifecycle, AColdMapOffersOnlyTheBytesTheFileHolds) {
  GstMemory *mem = allocate(page_ / 2);
  ASSERT_NE(mem, nullptr);
  {
    ScopedMap map(mem, GST_MAP_READ);
    EXPECT_EQ(map.info().maxsize, page_) << "hot: the whole file";
  }
  ASSERT_TRUE(gst_spool_memory_park(mem));
  ScopedMap map(mem, GST_MAP_READ);
  ASSERT_TRUE(map);
  EXPECT_EQ(map.info().size, page_ / 2);
  EXPECT_EQ(map.info().maxsize, page_ / 2) << "the padding was cut";
  map.unmap();
  gst_memory_unref(mem);
}

TEST_F(SpoolMemoryLifecycle, AnEmptyMemoryParksToAnEmptyFileAndMapsAgain) {
  GstMemory *mem = allocate(0);
  ASSERT_NE(mem, nullptr);
  const std::string path = gst_spool_memory_get_path(mem);
  EXPECT_EQ(file_length(path), page_);
  ASSERT_TRUE(gst_spool_memory_park(mem));
  EXPECT_EQ(file_length(path), 0);
  for (const GstMapFlags flags : {GST_MAP_READ, GST_MAP_WRITE}) {
    ScopedMap map(mem, flags);
    ASSERT_TRUE(map);
    EXPECT_EQ(map.info().size, 0u);
    EXPECT_EQ(map.info().maxsize, 0u);
  }
  EXPECT_EQ(descriptors_on(path), 0);
  gst_memory_unref(mem);
}

TEST_F(SpoolMemoryLifecycle, TheLastUnrefRemovesTheFileInEveryState) {
  // GStreamer refuses to free a memory that is still mapped, so hot and cold are the states.
  for (int state = 0; state < 2; ++state) {
    GstMemory *mem = filled(page_);
    ASSERT_NE(mem, nullptr);
    const std::string path = gst_spool_memory_get_path(mem);
    if (state > 0) {
      ASSERT_TRUE(gst_spool_memory_park(mem));
    }
    gst_memory_unref(mem);
    EXPECT_EQ(file_length(path), -1) << "state " << state;
    EXPECT_EQ(mappings_of(path).size(), 0u);
  }
}

TEST_F(SpoolMemoryLifecycle, AFileThatCannotBeRemovedIsAWarningAndTheMemoryIsFreed) {
  for (const bool parked : {false, true}) {
    GstMemory *mem = allocate(10);
    ASSERT_NE(mem, nullptr);
    const std::string path = gst_spool_memory_get_path(mem);
    const std::vector<MappingInfo> hot = mappings_of(path);
    ASSERT_EQ(hot.size(), 1u);
    if (parked) {
      ASSERT_TRUE(gst_spool_memory_park(mem));
    }
    ASSERT_EQ(unlink(path.c_str()), 0); // someone else removed it
    DebugCapture capture("spoolmemory");
    gst_memory_unref(mem);
    const std::vector<DebugCapture::Message> messages = capture.take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].category, "spoolmemory");
    EXPECT_EQ(messages[0].level, GST_LEVEL_WARNING);
    EXPECT_EQ(messages[0].text, "could not remove " + path + ": No such file or directory");
    const std::optional<MappingInfo> left = find_mapping(reinterpret_cast<void *>(hot[0].start));
    EXPECT_FALSE(left && left->inode == hot[0].inode) << "the mapping was not released";
  }
}

TEST_F(SpoolMemoryLifecycle, AReadOnlyMemoryRefusesWriteMaps) {
  GstAllocationParams params = {GST_MEMORY_FLAG_READONLY, 0, 0, 0, {}};
  GstMemory *mem = gst_allocator_alloc(allocator_, 100, &params);
  ASSERT_NE(mem, nullptr);
  GstMapInfo info;
  EXPECT_FALSE(gst_memory_map(mem, &info, GST_MAP_WRITE));
  ASSERT_TRUE(gst_spool_memory_park(mem));
  EXPECT_FALSE(gst_memory_map(mem, &info, GST_MAP_WRITE));
  EXPECT_EQ(descriptors_on(gst_spool_memory_get_path(mem)), 0);
  ASSERT_TRUE(gst_memory_map(mem, &info, GST_MAP_READ));
  gst_memory_unmap(mem, &info);
  gst_memory_unref(mem);
}

TEST_F(SpoolMemoryLifecycle, TheAllocatorKeepsItsDirectory) {
  gchar *directory = nullptr;
  g_object_get(allocator_, "directory", &directory, nullptr);
  EXPECT_EQ(std::string(directory), spool_dir_);
  g_free(directory);
}

// Without a directory, a window goes where the environment says, and to disk otherwise: /tmp
// (g_get_tmp_dir's fallback) is often a tmpfs, where every spooled byte costs RAM.
TEST_F(SpoolMemoryLifecycle, WithoutADirectoryTheAllocatorUsesTmpdirOrVarTmp) {
  struct Case {
    const char *tmpdir; // nullptr: unset
    const char *expected;
  };
  const Case cases[] = {
      {nullptr, "/var/tmp"},
      {"", "/var/tmp"},
      {"/srv/spool", "/srv/spool"},
  };
  const std::string saved = g_getenv("TMPDIR") != nullptr ? g_getenv("TMPDIR") : "";
  const bool was_set = g_getenv("TMPDIR") != nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tmpdir != nullptr ? c.tmpdir : "TMPDIR unset");
    if (c.tmpdir != nullptr)
      g_setenv("TMPDIR", c.tmpdir, TRUE);
    else
      g_unsetenv("TMPDIR");
    for (GstAllocator *fallback : {gst_spool_allocator_new(nullptr),
                                   GST_ALLOCATOR_CAST(gst_object_ref_sink(
                                       g_object_new(GST_TYPE_SPOOL_ALLOCATOR, nullptr)))}) {
      gchar *directory = nullptr;
      g_object_get(fallback, "directory", &directory, nullptr);
      EXPECT_STREQ(directory, c.expected);
      g_free(directory);
      EXPECT_TRUE(GST_IS_SPOOL_ALLOCATOR(fallback));
      EXPECT_STREQ(fallback->mem_type, GST_SPOOL_MEMORY_TYPE);
      gst_object_unref(fallback);
    }
  }
  if (was_set)
    g_setenv("TMPDIR", saved.c_str(), TRUE);
  else
    g_unsetenv("TMPDIR");
}

TEST_F(SpoolMemoryLifecycle, AMissingDirectoryGivesNull) {
  GstAllocator *missing = gst_spool_allocator_new((spool_dir_ + "/missing").c_str());
  errno = 0;
  EXPECT_EQ(gst_allocator_alloc(missing, 10, nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
  gst_object_unref(missing);
}

// A failed allocation is explained in the library's debug category: the caller sees only NULL,
// and a buffer pool or an element above it often only a generic error. Where no file was made,
// the directory's name template names the place.
TEST_F(SpoolMemoryLifecycle, AFailedAllocationIsOneWarningNamingThePlaceAndTheReason) {
  const std::string missing = spool_dir_ + "/missing";
  GstAllocator *in_missing = gst_spool_allocator_new(missing.c_str());
  GstAllocationParams over_aligned = {static_cast<GstMemoryFlags>(0), 2 * page_ - 1, 0, 0, {}};
  GstAllocationParams overflowing = {static_cast<GstMemoryFlags>(0), 0, G_MAXSIZE, 0, {}};
  struct Case {
    GstAllocator *allocator;
    GstAllocationParams *params;
    int error;
    std::string text;
  };
  const Case cases[] = {
      {in_missing, nullptr, ENOENT,
       "cannot allocate 10 bytes in " + missing + "/gstspool.XXXXXX: No such file or directory"},
      {allocator_, &over_aligned, EINVAL,
       "cannot allocate 10 bytes in " + spool_dir_ + "/gstspool.XXXXXX: Invalid argument"},
      {allocator_, &overflowing, EOVERFLOW,
       "cannot allocate 10 bytes in " + spool_dir_ +
           "/gstspool.XXXXXX: Value too large for defined data type"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    DebugCapture capture("spoolmemory");
    errno = 0;
    EXPECT_EQ(gst_allocator_alloc(c.allocator, 10, c.params), nullptr);
    EXPECT_EQ(errno, c.error) << "the warning kept the allocation's errno";
    const std::vector<DebugCapture::Message> messages = capture.take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].category, "spoolmemory");
    EXPECT_EQ(messages[0].level, GST_LEVEL_WARNING);
    EXPECT_EQ(messages[0].text, c.text);
  }
  gst_object_unref(in_missing);
}

} // namespace
} // namespace spoolchunk::test
