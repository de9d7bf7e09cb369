// Allocation parameters (prefix, padding, align, flags), shares, spans and copies.
#include "spool_memory_fixture.h"

#include <string>

namespace spoolchunk::test {
namespace {

class SpoolMemorySharing : public SpoolMemoryTest {};

struct ParamsCase {
  const char *name;
  gsize size;
  gsize prefix;
  gsize padding;
  gsize align; // a mask, as GStreamer has it
  guint pages; // of the file
};

void PrintTo(const ParamsCase &c, std::ostream *out) {
  *out << c.name;
}

class SpoolMemoryParams : public SpoolMemoryTest, public testing::WithParamInterface<ParamsCase> {};

TEST_P(SpoolMemoryParams, PrefixPaddingAndAlignAreHonoured) {
  const ParamsCase &c = GetParam();
  // The page size is known only at run time: sizes of 4096 in the table mean one page.
  const auto in_bytes = [this](gsize n) { return n == 4096 ? page_ : n; };
  GstAllocationParams params = {
      static_cast<GstMemoryFlags>(0), c.align, in_bytes(c.prefix), in_bytes(c.padding), {}};
  GstMemory *mem = gst_allocator_alloc(allocator_, in_bytes(c.size), &params);
  ASSERT_NE(mem, nullptr);
  gsize offset = 0, maxsize = 0;
  EXPECT_EQ(gst_memory_get_sizes(mem, &offset, &maxsize), in_bytes(c.size));
  EXPECT_EQ(offset, in_bytes(c.prefix));
  EXPECT_EQ(maxsize, c.pages * page_);
  EXPECT_GE(maxsize, offset + in_bytes(c.size) + in_bytes(c.padding));
  EXPECT_EQ(file_length(gst_spool_memory_get_path(mem)), static_cast<long long>(maxsize));
  EXPECT_TRUE(GST_MEMORY_IS_ZERO_PREFIXED(mem));
  EXPECT_TRUE(GST_MEMORY_IS_ZERO_PADDED(mem));
  {
    ScopedMap map(mem, GST_MAP_READ);
    ASSERT_TRUE(map);
    // The alignment is the block's, before the prefix, as GStreamer's system memory has it.
    const guint8 *base = map.data() - offset;
    EXPECT_EQ(reinterpret_cast<guintptr>(base) & c.align, 0u);
    EXPECT_EQ(map.info().size, in_bytes(c.size));
    // The whole file reads as zero: prefix, payload and padding.
    for (gsize i = 0; i < maxsize; ++i)
      ASSERT_EQ(base[i], 0) << "byte " << i;
  }
  gst_memory_unref(mem);
}

const ParamsCase params_cases[] = {
    {"empty", 0, 0, 0, 0, 1},
    {"one byte", 1, 0, 0, 0, 1},
    {"one page", 4096, 0, 0, 0, 1},
    {"one page and a byte", 4097, 0, 0, 0, 2},
    {"prefix", 100, 4096, 0, 0, 2},
    {"padding", 100, 0, 4096, 0, 2},
    {"prefix and padding", 4096, 17, 4096, 0, 3},
    {"align 16", 100, 3, 0, 15, 1},
    {"align 64 with prefix", 100, 64, 0, 63, 1},
    {"align to the page", 100, 0, 0, 4095, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, SpoolMemoryParams, testing::ValuesIn(params_cases),
                         [](const testing::TestParamInfo<ParamsCase> &info) {
                           std::string name = info.param.name;
                           for (char &ch : name)
                             if (!g_ascii_isalnum(ch))
                               ch = '_';
                           return name;
                         });

TEST_F(SpoolMemorySharing, AlignBeyondThePageIsRefused) {
  GstAllocationParams params = {static_cast<GstMemoryFlags>(0), 2 * page_ - 1, 0, 0, {}};
  errno = 0;
  EXPECT_EQ(gst_allocator_alloc(allocator_, 100, &params), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(SpoolMemorySharing, FlagsOfTheParamsAreKept) {
  GstAllocationParams params = {GST_MEMORY_FLAG_NO_SHARE, 0, 0, 0, {}};
  GstMemory *mem = gst_allocator_alloc(allocator_, 100, &params);
  ASSERT_NE(mem, nullptr);
  EXPECT_TRUE(GST_MEMORY_FLAG_IS_SET(mem, GST_MEMORY_FLAG_NO_SHARE));
  gst_memory_unref(mem);
}

TEST_F(SpoolMemorySharing, AShareIsAReadOnlyWindowOnTheSameFile) {
  GstMemory *parent = allocate(3 * page_);
  ASSERT_NE(parent, nullptr);
  fill(parent);
  GstMemory *share = gst_memory_share(parent, 10, 100);
  ASSERT_NE(share, nullptr);
  EXPECT_TRUE(gst_is_spool_memory(share));
  EXPECT_EQ(share->parent, parent);
  EXPECT_STREQ(gst_spool_memory_get_path(share), gst_spool_memory_get_path(parent));
  EXPECT_TRUE(GST_MEMORY_IS_READONLY(share));
  gsize offset = 0;
  EXPECT_EQ(gst_memory_get_sizes(share, &offset, nullptr), 100u);
  EXPECT_EQ(offset, 10u);
  EXPECT_TRUE(holds_pattern(share, 10));
  GstMapInfo info;
  EXPECT_FALSE(gst_memory_map(share, &info, GST_MAP_WRITE));

  // The share to the end, and a share of a share, which is a share of the root.
  GstMemory *rest = gst_memory_share(parent, 110, -1);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(gst_memory_get_sizes(rest, nullptr, nullptr), 3 * page_ - 110);
  GstMemory *inner = gst_memory_share(rest, 5, 5);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->parent, parent);
  EXPECT_TRUE(holds_pattern(inner, 115));
  gst_memory_unref(inner);
  gst_memory_unref(rest);
  gst_memory_unref(share);
  gst_memory_unref(parent);
}

TEST_F(SpoolMemorySharing, AShareKeepsItsParentAndTheFileAlive) {
  GstMemory *parent = allocate(page_);
  ASSERT_NE(parent, nullptr);
  fill(parent);
  const std::string path = gst_spool_memory_get_path(parent);
  GstMemory *share = gst_memory_share(parent, 1, 10);
  ASSERT_NE(share, nullptr);
  gst_memory_unref(parent);
  EXPECT_EQ(file_length(path), page_);
  EXPECT_TRUE(holds_pattern(share, 1));
  gst_memory_unref(share);
  EXPECT_EQ(file_length(path), -1);
}

TEST_F(SpoolMemorySharing, ParkWithALiveShareKeepsTheWholeFile) {
  GstMemory *parent = allocate(2 * page_);
  ASSERT_NE(parent, nullptr);
  fill(parent);
  gst_memory_resize(parent, 0, 10);
  const std::string path = gst_spool_memory_get_path(parent);
  GstMemory *share = gst_memory_share(parent, 0, 10);
  ASSERT_NE(share, nullptr);
  {
    // A mapped share holds off a park of its parent, and of itself.
    ScopedMap map(share, GST_MAP_READ);
    ASSERT_TRUE(map);
    EXPECT_FALSE(gst_spool_memory_park(parent));
    EXPECT_FALSE(gst_spool_memory_park(share));
  }
  EXPECT_TRUE(gst_spool_memory_park(share));
  EXPECT_TRUE(gst_spool_memory_is_parked(parent)) << "a share parks its parent's file";
  EXPECT_EQ(file_length(path), 2LL * page_);
  EXPECT_EQ(descriptors_on(path), 0);
  EXPECT_EQ(mappings_of(path).size(), 0u);
  {
    // A cold map of the share maps the parent's file; the parent is mapped meanwhile too.
    ScopedMap map(share, GST_MAP_READ);
    ASSERT_TRUE(map);
    EXPECT_EQ(map.data()[9], pattern(9));
    EXPECT_FALSE(gst_spool_memory_park(parent));
  }
  gst_memory_unref(share);
  // The share is gone, but the parent is cold already: nothing more is cut.
  EXPECT_TRUE(gst_spool_memory_park(parent));
  EXPECT_EQ(file_length(path), 2LL * page_);
  gst_memory_unref(parent);
}

TEST_F(SpoolMemorySharing, ParkAfterTheLastShareIsGoneCuts) {
  GstMemory *parent = allocate(2 * page_);
  ASSERT_NE(parent, nullptr);
  gst_memory_unref(gst_memory_share(parent, 0, 10));
  gst_memory_resize(parent, 0, 10);
  ASSERT_TRUE(gst_spool_memory_park(parent));
  EXPECT_EQ(file_length(gst_spool_memory_get_path(parent)), 10);
  gst_memory_unref(parent);
}

TEST_F(SpoolMemorySharing, ContiguousSharesOfOneParentSpan) {
  GstMemory *parent = allocate(1000);
  GstMemory *other = allocate(1000);
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(other, nullptr);
  GstMemory *a = gst_memory_share(parent, 100, 200);
  GstMemory *b = gst_memory_share(parent, 300, 50);
  GstMemory *c = gst_memory_share(parent, 351, 50);
  GstMemory *d = gst_memory_share(other, 300, 50);
  gsize offset = 0;
  EXPECT_TRUE(gst_memory_is_span(a, b, &offset));
  EXPECT_EQ(offset, 100u);
  EXPECT_FALSE(gst_memory_is_span(b, c, &offset)) << "a byte apart";
  EXPECT_FALSE(gst_memory_is_span(b, a, &offset)) << "the wrong order";
  EXPECT_FALSE(gst_memory_is_span(a, d, &offset)) << "another parent";
  EXPECT_FALSE(gst_memory_is_span(parent, a, &offset)) << "a parent is no share";
  for (GstMemory *mem : {a, b, c, d, parent, other})
    gst_memory_unref(mem);
}

TEST_F(SpoolMemorySharing, ABufferOfContiguousSharesMapsAsOneSpanOfItsParent) {
  GstMemory *parent = allocate(2 * page_);
  ASSERT_NE(parent, nullptr);
  fill(parent);
  ASSERT_TRUE(gst_spool_memory_park(parent));
  GstBuffer *buf = gst_buffer_new();
  gst_buffer_append_memory(buf, gst_memory_share(parent, 10, 100));
  gst_buffer_append_memory(buf, gst_memory_share(parent, 110, page_));
  {
    // GStreamer joins the span with a share of the parent rather than a copy: the bytes are
    // read from the parent's file, mapped once.
    GstMapInfo info;
    ASSERT_TRUE(gst_buffer_map(buf, &info, GST_MAP_READ));
    EXPECT_EQ(info.size, 100 + page_);
    EXPECT_TRUE(gst_is_spool_memory(info.memory));
    EXPECT_EQ(info.memory->parent, parent);
    for (gsize i = 0; i < info.size; ++i)
      ASSERT_EQ(info.data[i], pattern(10 + i)) << "byte " << i;
    EXPECT_EQ(mappings_of(gst_spool_memory_get_path(parent)).size(), 1u);
    gst_buffer_unmap(buf, &info);
  }
  EXPECT_EQ(descriptors_on(gst_spool_memory_get_path(parent)), 0);
  gst_buffer_unref(buf);
  gst_memory_unref(parent);
}

// The span's offset is counted from the parent's visible bytes, not from its file's start: a
// parent allocated with a prefix has an offset of its own, which GStreamer adds again when it
// shares the parent at the span's offset.
TEST_F(SpoolMemorySharing, ASpanOfAPrefixedParentStartsAtTheSharesOffsetInIt) {
  for (const gsize prefix : {gsize{0}, gsize{64}, gsize{page_ + 3}}) {
    SCOPED_TRACE(testing::Message() << "prefix " << prefix);
    GstAllocationParams params = {static_cast<GstMemoryFlags>(0), 0, prefix, 0, {}};
    GstMemory *parent = gst_allocator_alloc(allocator_, 2 * page_, &params);
    ASSERT_NE(parent, nullptr);
    fill(parent);
    GstMemory *a = gst_memory_share(parent, 10, 100);
    GstMemory *b = gst_memory_share(parent, 110, 200);
    gsize offset = 0;
    EXPECT_TRUE(gst_memory_is_span(a, b, &offset));
    EXPECT_EQ(offset, 10u);
    gst_memory_unref(a);
    gst_memory_unref(b);

    // GStreamer joins a buffer's span with a share of the parent at that offset.
    GstBuffer *buf = gst_buffer_new();
    gst_buffer_append_memory(buf, gst_memory_share(parent, 10, 100));
    gst_buffer_append_memory(buf, gst_memory_share(parent, 110, 200));
    GstMapInfo info;
    ASSERT_TRUE(gst_buffer_map(buf, &info, GST_MAP_READ));
    EXPECT_EQ(info.size, 300u);
    EXPECT_EQ(info.memory->parent, parent);
    for (gsize i = 0; i < info.size; ++i)
      ASSERT_EQ(info.data[i], pattern(10 + i)) << "byte " << i;
    gst_buffer_unmap(buf, &info);
    gst_buffer_unref(buf);
    gst_memory_unref(parent);
  }
}

TEST_F(SpoolMemorySharing, ACopyIsANewHotMemoryOfTheSameAllocator) {
  GstMemory *mem = allocate(2 * page_);
  ASSERT_NE(mem, nullptr);
  fill(mem);
  ASSERT_TRUE(gst_spool_memory_park(mem));
  for (const bool whole : {true, false}) {
    GstMemory *copy = whole ? gst_memory_copy(mem, 0, -1) : gst_memory_copy(mem, 7, 100);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(gst_is_spool_memory(copy));
    EXPECT_EQ(copy->allocator, allocator_);
    EXPECT_FALSE(gst_spool_memory_is_parked(copy));
    EXPECT_STRNE(gst_spool_memory_get_path(copy), gst_spool_memory_get_path(mem));
    EXPECT_EQ(gst_memory_get_sizes(copy, nullptr, nullptr), whole ? 2 * page_ : 100u);
    EXPECT_TRUE(gst_memory_is_writable(copy));
    EXPECT_TRUE(holds_pattern(copy, whole ? 0 : 7));
    gst_memory_unref(copy);
  }
  // The source is cold again: its cold map for the copy has ended.
  EXPECT_EQ(descriptors_on(gst_spool_memory_get_path(mem)), 0);
  EXPECT_EQ(mappings_of(gst_spool_memory_get_path(mem)).size(), 0u);

  GstMemory *share = gst_memory_share(mem, 3, 50);
  GstMemory *copy = gst_memory_copy(share, 0, -1);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->parent, nullptr);
  EXPECT_TRUE(holds_pattern(copy, 3));
  gst_memory_unref(copy);
  gst_memory_unref(share);
  gst_memory_unref(mem);
}

TEST_F(SpoolMemorySharing, AMemoryOfAnotherAllocatorIsNoSpoolMemory) {
  GstMemory *system = gst_allocator_alloc(nullptr, 10, nullptr);
  EXPECT_FALSE(gst_is_spool_memory(system));
  gst_memory_unref(system);
}

} // namespace
} // namespace spoolchunk::test
