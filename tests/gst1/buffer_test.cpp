// Buffers in spool memory: parking a whole buffer, copying a buffer into spool memory, and a
// buffer pool configured with the spool allocator.
#include "spool_memory_fixture.h"

#include <cstdio>
#include <string>
#include <vector>

namespace spoolchunk::test {
namespace {

// The two helpers form a pair: buffer_of numbers the bytes through the whole buffer and
// buffer_holds_pattern recomputes them from offset 0, so a memory that is lost, swapped or cut
// short shows as a mismatch, whichever allocator it came from.
class SpoolBuffer : public SpoolMemoryTest {
protected:
  // A buffer with one memory of each listed size, from the spool allocator or, where the size
  // is negative, from the system allocator; every byte holds pattern(i) of the whole buffer.
  GstBuffer *buffer_of(const std::vector<int> &sizes) {
    GstBuffer *buf = gst_buffer_new();
    for (int size : sizes) {
      // A null allocator means GStreamer's default one, so {-100, 300, -5} gives 100 system bytes,
      // 300 spool bytes and 5 system bytes.
      GstAllocator *allocator = size < 0 ? nullptr : allocator_;
      gst_buffer_append_memory(
          buf, gst_allocator_alloc(allocator, static_cast<gsize>(abs(size)), nullptr));
    }
    // Memory by memory: a write map of the whole buffer would merge them into one.
    gsize at = 0;
    // The index runs on from one memory to the next: with {100, 200} the second memory starts at
    // pattern(100).
    for (guint m = 0; m < gst_buffer_n_memory(buf); ++m) {
      // The map ends with each pass, so the buffer is returned with nothing mapped; a memory still
      // mapped could not be parked.
      ScopedMap map(gst_buffer_peek_memory(buf, m), GST_MAP_WRITE);
      EXPECT_TRUE(map);
      // EXPECT_TRUE does not stop the helper, so the loop tests the map again before it touches
      // the data.
      for (gsize i = 0; map && i < map.info().size; ++i)
        map.data()[i] = pattern(at++);
    }
    return buf;
  }
  static bool buffer_holds_pattern(GstBuffer *buf) {
    std::vector<guint8> bytes(gst_buffer_get_size(buf));
    // Extracting copies memory by memory and, unlike a map of the whole buffer, leaves the
    // memories unmerged. A count below the buffer's size means that some memory could not be read.
    if (gst_buffer_extract(buf, 0, bytes.data(), bytes.size()) != bytes.size())
      return false;
    for (gsize i = 0; i < bytes.size(); ++i)
      if (bytes[i] != pattern(i))
        return false;
    return true;
  }
};

TEST_F(SpoolBuffer, ParkParksEverySpoolMemoryAndLeavesTheOthers) {
  // The last size is one byte over a page, so both a part of a page and a crossing into a second
  // page are parked; the system memory between them must not stop the walk.
  GstBuffer *buf = buffer_of({100, -50, static_cast<int>(page_) + 1});
  ASSERT_EQ(gst_buffer_n_memory(buf), 3u);
  EXPECT_TRUE(gst_spool_buffer_park(buf));
  EXPECT_TRUE(gst_spool_memory_is_parked(gst_buffer_peek_memory(buf, 0)));
  EXPECT_FALSE(gst_is_spool_memory(gst_buffer_peek_memory(buf, 1)));
  EXPECT_TRUE(gst_spool_memory_is_parked(gst_buffer_peek_memory(buf, 2)));
  // Only memories 0 and 2 have a path; asking memory 1 for one would raise a critical.
  for (guint i : {0u, 2u}) {
    const std::string path = gst_spool_memory_get_path(gst_buffer_peek_memory(buf, i));
    EXPECT_EQ(descriptors_on(path), 0);
    EXPECT_EQ(mappings_of(path).size(), 0u);
  }
  // The file is as long as the memory, 100 bytes, and not rounded up to a page.
  EXPECT_EQ(file_length(gst_spool_memory_get_path(gst_buffer_peek_memory(buf, 0))), 100);
  // Reading the parked memories has to bring their bytes back from the files.
  EXPECT_TRUE(buffer_holds_pattern(buf));
  gst_buffer_unref(buf);
}

TEST_F(SpoolBuffer, ParkGoesOnPastAMappedMemory) {
  GstBuffer *buf = buffer_of({100, 200});
  GstMemory *first = gst_buffer_peek_memory(buf, 0);
  GstMemory *second = gst_buffer_peek_memory(buf, 1);
  {
    ScopedMap map(first, GST_MAP_READ);
    ASSERT_TRUE(map);
    errno = 0;
    // One memory that is in use makes the whole call report failure, yet the second one is parked
    // all the same: FALSE does not mean that nothing was done.
    EXPECT_FALSE(gst_spool_buffer_park(buf));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_FALSE(gst_spool_memory_is_parked(first));
    EXPECT_TRUE(gst_spool_memory_is_parked(second));
  }
  // The second memory is already parked here, so this also shows that parking it again counts as
  // success.
  EXPECT_TRUE(gst_spool_buffer_park(buf));
  EXPECT_TRUE(gst_spool_memory_is_parked(first));
  gst_buffer_unref(buf);
}

TEST_F(SpoolBuffer, CopyHoldsTheBytesAndTheMetadataInOneSpoolMemory) {
  GstBuffer *src = buffer_of({-100, 300, -5});
  // Parked first, so that the copy has to read its middle 300 bytes from a cold memory.
  ASSERT_TRUE(gst_spool_buffer_park(src));
  // The values 1 to 7 all differ, so a field copied into the wrong place would be noticed.
  GST_BUFFER_PTS(src) = 1 * GST_SECOND;
  GST_BUFFER_DTS(src) = 2 * GST_SECOND;
  GST_BUFFER_DURATION(src) = 3 * GST_SECOND;
  GST_BUFFER_OFFSET(src) = 4;
  GST_BUFFER_OFFSET_END(src) = 5;
  GST_BUFFER_FLAG_SET(src, GST_BUFFER_FLAG_DELTA_UNIT | GST_BUFFER_FLAG_DISCONT);
  GstCaps *reference = gst_caps_new_empty_simple("timestamp/x-test");
  gst_buffer_add_reference_timestamp_meta(src, reference, 6 * GST_SECOND, 7);

  GstBuffer *copy = gst_spool_buffer_copy(allocator_, src);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(gst_buffer_n_memory(copy), 1u);
  GstMemory *mem = gst_buffer_peek_memory(copy, 0);
  EXPECT_TRUE(gst_is_spool_memory(mem));
  EXPECT_FALSE(gst_spool_memory_is_parked(mem));
  // 100 + 300 + 5 bytes, now in a single memory.
  EXPECT_EQ(gst_buffer_get_size(copy), 405u);
  EXPECT_TRUE(buffer_holds_pattern(copy));
  EXPECT_EQ(GST_BUFFER_PTS(copy), 1 * GST_SECOND);
  EXPECT_EQ(GST_BUFFER_DTS(copy), 2 * GST_SECOND);
  EXPECT_EQ(GST_BUFFER_DURATION(copy), 3 * GST_SECOND);
  EXPECT_EQ(GST_BUFFER_OFFSET(copy), 4u);
  EXPECT_EQ(GST_BUFFER_OFFSET_END(copy), 5u);
  EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(copy, GST_BUFFER_FLAG_DELTA_UNIT));
  EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(copy, GST_BUFFER_FLAG_DISCONT));
  GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta(copy, reference);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->timestamp, 6 * GST_SECOND);
  EXPECT_EQ(meta->duration, 7u);

  // The source is untouched: its spool memory is cold again after being read.
  EXPECT_TRUE(gst_spool_memory_is_parked(gst_buffer_peek_memory(src, 1)));
  EXPECT_EQ(descriptors_on(gst_spool_memory_get_path(gst_buffer_peek_memory(src, 1))), 0);
  gst_caps_unref(reference);
  gst_buffer_unref(copy);
  gst_buffer_unref(src);
}

TEST_F(SpoolBuffer, CopyOfAnEmptyBufferIsAnEmptySpoolMemory) {
  GstBuffer *src = gst_buffer_new();
  GstBuffer *copy = gst_spool_buffer_copy(allocator_, src);
  ASSERT_NE(copy, nullptr);
  // The source has no memory at all, but the copy still gets one, of size zero.
  ASSERT_EQ(gst_buffer_n_memory(copy), 1u);
  EXPECT_TRUE(gst_is_spool_memory(gst_buffer_peek_memory(copy, 0)));
  EXPECT_EQ(gst_buffer_get_size(copy), 0u);
  gst_buffer_unref(copy);
  gst_buffer_unref(src);
}

TEST_F(SpoolBuffer, CopyIntoAMissingDirectoryGivesNull) {
  // Making the allocator does not need the directory to exist; the error comes only when the copy
  // needs a file there.
  GstAllocator *missing = gst_spool_allocator_new((spool_dir_ + "/missing").c_str());
  GstBuffer *src = buffer_of({-10});
  errno = 0;
  EXPECT_EQ(gst_spool_buffer_copy(missing, src), nullptr);
  EXPECT_EQ(errno, ENOENT);
  gst_buffer_unref(src);
  gst_object_unref(missing);
}

TEST_F(SpoolBuffer, CopyOfABufferWhoseFileIsGoneGivesNullAndLeavesNothing) {
  GstBuffer *src = buffer_of({100});
  // Once parked, the memory holds no descriptor or mapping, so the copy must open the file by its
  // path, and the rename makes that fail.
  ASSERT_TRUE(gst_spool_buffer_park(src));
  const std::string path = gst_spool_memory_get_path(gst_buffer_peek_memory(src, 0));
  const std::string kept = path + ".kept";
  ASSERT_EQ(rename(path.c_str(), kept.c_str()), 0); // out of the library's reach for a while
  errno = 0;
  EXPECT_EQ(gst_spool_buffer_copy(allocator_, src), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // The last six characters of the path are the part of the file name that varies, so the one name
  // expected is that of the renamed source file.
  EXPECT_EQ(spool_files(),
            std::vector<std::string>{"gstspool." + path.substr(path.size() - 6) + ".kept"})
      << "the copy's own file is gone";
  // The name must be back before the bytes are checked; the failed copy has left the source
  // usable.
  ASSERT_EQ(rename(kept.c_str(), path.c_str()), 0);
  EXPECT_TRUE(buffer_holds_pattern(src));
  gst_buffer_unref(src);
}

TEST_F(SpoolBuffer, APoolWithTheSpoolAllocatorHandsOutAndTakesBackSpoolMemory) {
  GstBufferPool *pool = gst_buffer_pool_new();
  GstStructure *config = gst_buffer_pool_get_config(pool);
  // Buffers of 1000 bytes, at least 2 and at most 2: both are made on activation and no third can
  // be added.
  gst_buffer_pool_config_set_params(config, nullptr, 1000, 2, 2);
  gst_buffer_pool_config_set_allocator(config, allocator_, nullptr);
  // The pool takes over the config here, so it is not freed by the test.
  ASSERT_TRUE(gst_buffer_pool_set_config(pool, config));
  ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
  EXPECT_EQ(spool_files().size(), 2u) << "the pool's two buffers";

  std::vector<std::string> paths;
  // A returned buffer queues behind the idle one, so the rounds get the first, the second and the
  // first again. The third round therefore maps a buffer that was parked in round 0.
  for (int round = 0; round < 3; ++round) {
    GstBuffer *buf = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &buf, nullptr), GST_FLOW_OK);
    ASSERT_EQ(gst_buffer_n_memory(buf), 1u);
    GstMemory *mem = gst_buffer_peek_memory(buf, 0);
    ASSERT_TRUE(gst_is_spool_memory(mem));
    paths.emplace_back(gst_spool_memory_get_path(mem));
    // A parked buffer goes back to the pool and comes out writable again.
    GstMapInfo info;
    ASSERT_TRUE(gst_buffer_map(buf, &info, GST_MAP_WRITE));
    // The last of the 1000 bytes, so the map must cover the full size.
    info.data[999] = static_cast<guint8>(round);
    gst_buffer_unmap(buf, &info);
    // Parking has to follow the unmap, as a mapped memory is refused.
    EXPECT_TRUE(gst_spool_buffer_park(buf));
    gst_buffer_unref(buf);
  }
  EXPECT_EQ(paths[0], paths[2]) << "the pool reuses its buffers, in turn";
  EXPECT_EQ(spool_files().size(), 2u);
  ASSERT_TRUE(gst_buffer_pool_set_active(pool, FALSE));
  gst_object_unref(pool);
}

TEST_F(SpoolBuffer, MisuseIsRefusedWithACritical) {
  GstBuffer *plain = gst_buffer_new_allocate(nullptr, 10, nullptr);
  GstBuffer *empty = gst_buffer_new();
  // Borrowed from plain, which must stay alive until the last call that uses it.
  GstMemory *system = gst_buffer_peek_memory(plain, 0);
  // Preset to the opposite of the expected answer before each call, so that FALSE can only have
  // come from the call itself.
  gboolean result = TRUE;
  EXPECT_SPOOL_CRITICAL(result = gst_spool_buffer_park(nullptr),
                        "gst_spool_buffer_park: assertion 'GST_IS_BUFFER (buf)' failed");
  EXPECT_FALSE(result);
  result = TRUE;
  // A buffer needs at least one spool memory to be parked; one with only system memory and one
  // with no memory are refused alike.
  EXPECT_SPOOL_CRITICAL(result = gst_spool_buffer_park(plain),
                        "gst_spool_buffer_park: assertion 'has_spool_memory (buf)' failed");
  EXPECT_FALSE(result);
  result = TRUE;
  EXPECT_SPOOL_CRITICAL(result = gst_spool_buffer_park(empty),
                        "gst_spool_buffer_park: assertion 'has_spool_memory (buf)' failed");
  EXPECT_FALSE(result);

  GstBuffer *copy = plain;
  EXPECT_SPOOL_CRITICAL(copy = gst_spool_buffer_copy(nullptr, plain),
                        "gst_spool_buffer_copy: assertion 'GST_IS_SPOOL_ALLOCATOR (spool)' failed");
  EXPECT_EQ(copy, nullptr);
  copy = plain;
  // A valid allocator of the wrong kind, to show that the type is checked as well as null. The
  // lookup returns a reference, released at the end.
  GstAllocator *system_allocator = gst_allocator_find(nullptr);
  EXPECT_SPOOL_CRITICAL(copy = gst_spool_buffer_copy(system_allocator, plain),
                        "gst_spool_buffer_copy: assertion 'GST_IS_SPOOL_ALLOCATOR (spool)' failed");
  EXPECT_EQ(copy, nullptr);
  copy = plain;
  EXPECT_SPOOL_CRITICAL(copy = gst_spool_buffer_copy(allocator_, nullptr),
                        "gst_spool_buffer_copy: assertion 'GST_IS_BUFFER (src)' failed");
  EXPECT_EQ(copy, nullptr);

  struct MemoryCall {
    const char *name;
    gboolean (*call)(GstMemory *);
  };
  // Both functions have the same signature and the same two preconditions, so one loop checks them
  // and builds the expected message from the name.
  const MemoryCall calls[] = {{"gst_spool_memory_park", gst_spool_memory_park},
                              {"gst_spool_memory_is_parked", gst_spool_memory_is_parked}};
  for (const MemoryCall &c : calls) {
    result = TRUE;
    EXPECT_SPOOL_CRITICAL(result = c.call(nullptr),
                          std::string(c.name) + ": assertion 'mem != NULL' failed");
    EXPECT_FALSE(result);
    result = TRUE;
    EXPECT_SPOOL_CRITICAL(result = c.call(system),
                          std::string(c.name) + ": assertion 'gst_is_spool_memory (mem)' failed");
    EXPECT_FALSE(result);
  }
  const gchar *path = "";
  EXPECT_SPOOL_CRITICAL(path = gst_spool_memory_get_path(nullptr),
                        "gst_spool_memory_get_path: assertion 'mem != NULL' failed");
  EXPECT_EQ(path, nullptr);
  path = "";
  EXPECT_SPOOL_CRITICAL(path = gst_spool_memory_get_path(system),
                        "gst_spool_memory_get_path: assertion 'gst_is_spool_memory (mem)' failed");
  EXPECT_EQ(path, nullptr);
  result = TRUE;
  // Only null is misuse here: for a system memory this function simply answers FALSE, without a
  // critical.
  EXPECT_SPOOL_CRITICAL(result = gst_is_spool_memory(nullptr),
                        "gst_is_spool_memory: assertion 'mem != NULL' failed");
  EXPECT_FALSE(result);
  gst_object_unref(system_allocator);
  gst_buffer_unref(empty);
  gst_buffer_unref(plain);
}

} // namespace
} // namespace spoolchunk::test
