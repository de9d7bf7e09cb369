// The spool log: appends packed into shared segment files, the cold memories that lie in them
// (maps, shares, copies, writes), the segments' lives as their memories and the log go, a full
// file system, appends and maps from many threads, and the calls' preconditions.
#include <gst/spoolchunk/gstspoollog.h>

#include "private_mount.h"
#include "punch_watch.h"
#include "spool_memory_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace spoolchunk::test {
namespace {

// A case's name as a test's: its letters and digits, and '_' for the rest.
template <typename Case> std::string case_name(const testing::TestParamInfo<Case> &info) {
  std::string name = info.param.name;
  for (char &ch : name)
    if (!g_ascii_isalnum(ch))
      ch = '_';
  return name;
}

const std::string segment_prefix = "gstspool-segment.";

// The current segment's file is as long as the room that the log has reserved in it: a step of
// 1 MiB at a time, within the segment size.
constexpr long long reservation_step = 1024 * 1024;

// A length given as whole pages and bytes, since the page size is known only at run time.
struct Length {
  gint64 pages;
  gint64 bytes;
};

class SpoolLog : public SpoolMemoryTest {
protected:
  void TearDown() override {
    drop_log();
    SpoolMemoryTest::TearDown();
  }

  void make_log(guint64 segment_size, const std::string &directory = {}) {
    drop_log();
    log_ =
        gst_spool_log_new(directory.empty() ? spool_dir_.c_str() : directory.c_str(), segment_size);
    ASSERT_NE(log_, nullptr);
  }
  // A log whose segments' read mappings take at most `budget` bytes.
  void make_log_with_budget(guint64 segment_size, guint64 budget) {
    drop_log();
    log_ = GST_SPOOL_LOG_CAST(gst_object_ref_sink(
        g_object_new(GST_TYPE_SPOOL_LOG, "directory", spool_dir_.c_str(), "segment-size",
                     segment_size, "mapping-budget", budget, nullptr)));
    ASSERT_NE(log_, nullptr);
  }
  void drop_log() {
    if (log_ != nullptr)
      gst_object_unref(log_);
    log_ = nullptr;
  }

  gsize bytes(Length length) const {
    return static_cast<gsize>(length.pages * static_cast<gint64>(page_) + length.bytes);
  }

  // A buffer of one system memory whose byte i is pattern(seed + i); its offset field names the
  // seed, so that whoever holds a copy of its metadata can check its bytes.
  static GstBuffer *pattern_buffer(gsize size, gsize seed) {
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo info;
    if (size > 0 && gst_buffer_map(buffer, &info, GST_MAP_WRITE)) {
      for (gsize i = 0; i < size; ++i)
        info.data[i] = pattern(seed + i);
      gst_buffer_unmap(buffer, &info);
    }
    GST_BUFFER_OFFSET(buffer) = seed;
    return buffer;
  }

  // Appends a pattern buffer of `size` bytes; nullptr when the append fails.
  GstBuffer *append(gsize size, gsize seed) const {
    GstBuffer *source = pattern_buffer(size, seed);
    GstBuffer *appended = gst_spool_log_append(log_, source);
    gst_buffer_unref(source);
    return appended;
  }

  // The one memory of an appended buffer.
  static GstMemory *memory_of(GstBuffer *buffer) {
    EXPECT_EQ(gst_buffer_n_memory(buffer), 1u);
    return gst_buffer_peek_memory(buffer, 0);
  }
  static std::string path_of(GstBuffer *buffer) {
    return gst_spool_memory_get_path(memory_of(buffer));
  }

  // Whether a buffer's bytes are pattern(seed + i), read through a map of its memory.
  static testing::AssertionResult holds(GstBuffer *buffer, gsize size, gsize seed) {
    if (gst_buffer_get_size(buffer) != size)
      return testing::AssertionFailure()
             << "size " << gst_buffer_get_size(buffer) << ", not " << size;
    GstMapInfo info;
    if (!gst_buffer_map(buffer, &info, GST_MAP_READ))
      return testing::AssertionFailure() << "cannot map: " << g_strerror(errno);
    gsize bad = size;
    for (gsize i = 0; i < info.size && bad == size; ++i)
      if (info.data[i] != pattern(seed + i))
        bad = i;
    gst_buffer_unmap(buffer, &info);
    if (bad != size)
      return testing::AssertionFailure() << "byte " << bad << " of " << size << " differs";
    return testing::AssertionSuccess();
  }

  // The whole file, as read from it.
  static std::string contents(const std::string &path) {
    gchar *data = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &data, &length, nullptr))
      return {};
    std::string text(data, length);
    g_free(data);
    return text;
  }

  // Whether the file holds pattern(seed + i) for `size` bytes from `offset`.
  static testing::AssertionResult file_holds(const std::string &path, gsize offset, gsize size,
                                             gsize seed) {
    const std::string file = contents(path);
    if (file.size() < offset + size)
      return testing::AssertionFailure()
             << path << " is " << file.size() << " bytes, short of " << offset + size;
    for (gsize i = 0; i < size; ++i)
      if (static_cast<guint8>(file[offset + i]) != pattern(seed + i))
        return testing::AssertionFailure() << "byte " << offset + i << " of " << path << " differs";
    return testing::AssertionSuccess();
  }

  // The segment files in the directory, as paths.
  std::set<std::string> segments() const {
    std::set<std::string> paths;
    for (const std::string &name : spool_files())
      if (name.rfind(segment_prefix, 0) == 0)
        paths.insert(spool_dir_ + "/" + name);
    return paths;
  }

  // The descriptor of this process open on `path`, or -1.
  static int descriptor_on(const std::string &path) {
    for (const std::string &name : directory_entries("/proc/self/fd")) {
      char target[PATH_MAX];
      const ssize_t length = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
      if (length > 0 && path == std::string(target, static_cast<size_t>(length)))
        return atoi(name.c_str());
    }
    return -1;
  }

  // A place given by gst_spool_log_write() for a pattern buffer, with what its bytes are.
  struct Place {
    GstSpoolLogSegment *segment;
    guint64 offset;
    gsize size;
    gsize seed;
  };

  // Writes a pattern buffer of `size` bytes as a place; false when the write fails.
  bool write_place(gsize size, gsize seed, Place *place) const {
    GstBuffer *source = pattern_buffer(size, seed);
    *place = {nullptr, 0, size, seed};
    const bool written = gst_spool_log_write(log_, source, &place->segment, &place->offset);
    gst_buffer_unref(source);
    return written;
  }

  // A buffer of the memory taken from a place.
  static GstBuffer *take(const Place &place) {
    GstBuffer *buffer = gst_buffer_new();
    gst_buffer_append_memory(
        buffer, gst_spool_log_segment_take_memory(place.segment, place.offset, place.size));
    return buffer;
  }

  // A buffer of a reader's memory over a place, which stays the caller's.
  static GstBuffer *share(const Place &place) {
    GstBuffer *buffer = gst_buffer_new();
    gst_buffer_append_memory(
        buffer, gst_spool_log_segment_share_memory(place.segment, place.offset, place.size));
    return buffer;
  }

  // Whether the one mapping of `path` is its segment's read mapping, which the log keeps for
  // the next read map of any memory in it: read-only, of `span` bytes (the segment size) from
  // the file's start, rounded up to whole pages.
  testing::AssertionResult only_the_segments_mapping(const std::string &path, guint64 span) const {
    const std::vector<MappingInfo> mappings = mappings_of(path);
    if (mappings.size() != 1)
      return testing::AssertionFailure() << mappings.size() << " mappings of " << path;
    const guint64 length = (span + page_ - 1) / page_ * page_;
    if (mappings[0].protection != "r-" || mappings[0].end - mappings[0].start != length)
      return testing::AssertionFailure()
             << "a mapping of " << mappings[0].end - mappings[0].start << " bytes, "
             << mappings[0].protection << ", where the segment's is " << length << " bytes, r-";
    return testing::AssertionSuccess();
  }

  GstSpoolLog *log_ = nullptr;
};

// What an appended buffer is: one cold spool memory of its bytes, packed after the one before
// on an 8-byte boundary of one segment file, which the log alone holds a descriptor on.
TEST_F(SpoolLog, AppendsArePackedOnEightByteBoundariesOfOneSegment) {
  make_log(0);
  EXPECT_TRUE(spool_files().empty()) << "no file before the first append";
  const std::vector<gsize> sizes = {1, 7, 8, 9, 100, 3 * page_ + 5, 16};
  const std::vector<gsize> offsets = {0, 8, 16, 24, 40, 144, 144 + 3 * page_ + 8};
  std::vector<GstBuffer *> appended;
  for (gsize i = 0; i < sizes.size(); ++i) {
    appended.push_back(append(sizes[i], 1000 * i));
    ASSERT_NE(appended.back(), nullptr) << g_strerror(errno);
  }
  const std::string path = path_of(appended[0]);
  EXPECT_EQ(path.rfind(spool_dir_ + "/" + segment_prefix, 0), 0u) << path;
  EXPECT_EQ(path.size(), spool_dir_.size() + 1 + segment_prefix.size() + 6);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, reservation_step) << "the room reserved ahead";
  EXPECT_EQ(spool_files(), std::vector<std::string>{path.substr(spool_dir_.size() + 1)});

  for (gsize i = 0; i < sizes.size(); ++i) {
    GstMemory *mem = memory_of(appended[i]);
    EXPECT_TRUE(gst_is_spool_memory(mem));
    EXPECT_TRUE(gst_memory_is_type(mem, GST_SPOOL_MEMORY_TYPE));
    EXPECT_TRUE(gst_spool_memory_is_parked(mem)) << "born cold";
    EXPECT_EQ(gst_memory_get_sizes(mem, nullptr, nullptr), sizes[i]);
    EXPECT_EQ(path_of(appended[i]), path);
    EXPECT_TRUE(file_holds(path, offsets[i], sizes[i], 1000 * i)) << "buffer " << i;
  }
  // Cold: no mapping; the one descriptor is the log's, close-on-exec.
  EXPECT_TRUE(mappings_of(path).empty());
  EXPECT_EQ(descriptors_on(path), 1);
  const int fd = descriptor_on(path);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  for (gsize i = 0; i < sizes.size(); ++i)
    EXPECT_TRUE(holds(appended[i], sizes[i], 1000 * i)) << "buffer " << i;
  // Every read went through the one mapping of the segment, kept after the maps for the next.
  EXPECT_TRUE(only_the_segments_mapping(path, GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE));
  for (GstBuffer *buffer : appended)
    gst_buffer_unref(buffer);
  EXPECT_EQ(file_length(path), st.st_size) << "the current segment stays with its log";
  EXPECT_EQ(mappings_of_inode(st.st_ino, segment_prefix).size(), 1u) << "and its mapping with it";
  drop_log();
  EXPECT_EQ(file_length(path), -1);
  EXPECT_EQ(mappings_of_inode(st.st_ino, segment_prefix).size(), 0u)
      << "the mapping goes before the file";
}

// A map of a memory in a segment offers the memory's bytes and no others: a read map through
// the segment's one read-only mapping, kept after it; a write map through the pages that cover
// its bytes, for as long as it lasts, and a write through it reaches no neighbour.
struct MapCase {
  const char *name;
  std::vector<Length> sizes;   // of the appends, in order
  std::vector<Length> offsets; // where each lies in the segment
  gsize target;                // the memory mapped
  Length segment_size;         // {0, 0} for the default
};

void PrintTo(const MapCase &c, std::ostream *out) {
  *out << c.name;
}

class SpoolLogMaps : public SpoolLog, public testing::WithParamInterface<MapCase> {
protected:
  // The number of pages from the one holding `offset` to the one holding its last byte.
  gsize pages_covering(gsize offset, gsize size) const {
    return (offset + MAX(size, 1) - 1) / page_ - offset / page_ + 1;
  }
};

TEST_P(SpoolLogMaps, AMapOffersTheMemorysBytesAndNoOthers) {
  const MapCase &c = GetParam();
  make_log(bytes(c.segment_size));
  const guint64 segment_size =
      bytes(c.segment_size) != 0 ? bytes(c.segment_size) : GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE;
  std::vector<GstBuffer *> appended;
  for (gsize i = 0; i < c.sizes.size(); ++i) {
    appended.push_back(append(bytes(c.sizes[i]), 100 * i));
    ASSERT_NE(appended.back(), nullptr) << g_strerror(errno);
  }
  const std::string path = path_of(appended[c.target]);
  for (GstBuffer *buffer : appended)
    ASSERT_EQ(path_of(buffer), path) << "the case's appends are in one segment";
  for (gsize i = 0; i < c.sizes.size(); ++i)
    ASSERT_TRUE(file_holds(path, bytes(c.offsets[i]), bytes(c.sizes[i]), 100 * i)) << i;
  const std::string before = contents(path);
  GstMemory *mem = memory_of(appended[c.target]);
  const gsize size = bytes(c.sizes[c.target]);
  const gsize offset = bytes(c.offsets[c.target]);

  for (const GstMapFlags flags : {GST_MAP_READ, GST_MAP_WRITE}) {
    SCOPED_TRACE(flags == GST_MAP_READ ? "read" : "write");
    ScopedMap map(mem, flags);
    ASSERT_TRUE(map) << g_strerror(errno);
    EXPECT_EQ(map.info().size, size);
    EXPECT_EQ(map.info().maxsize, size);
    const std::vector<MappingInfo> mappings = mappings_of(path);
    if (flags == GST_MAP_READ) {
      // The segment's mapping, from the file's start.
      EXPECT_TRUE(only_the_segments_mapping(path, segment_size));
      ASSERT_EQ(mappings.size(), 1u);
      EXPECT_EQ(reinterpret_cast<guintptr>(map.data()) - mappings[0].start, offset);
    } else {
      // The pages that cover the bytes, read-write, beside the segment's kept mapping.
      ASSERT_EQ(mappings.size(), 2u);
      const MappingInfo &own = mappings[0].protection == "rw" ? mappings[0] : mappings[1];
      EXPECT_EQ(own.protection, "rw");
      EXPECT_EQ(own.end - own.start, pages_covering(offset, size) * page_);
      EXPECT_EQ(reinterpret_cast<guintptr>(map.data()) - own.start, offset % page_);
    }
    for (gsize i = 0; i < size; ++i)
      ASSERT_EQ(map.data()[i], pattern(100 * c.target + i)) << "byte " << i;
    if (flags == GST_MAP_WRITE)
      for (gsize i = 0; i < map.info().maxsize; ++i)
        map.data()[i] = pattern(7777 + i);
    EXPECT_EQ(descriptors_on(path), 1) << "the log's alone";
  }
  EXPECT_TRUE(only_the_segments_mapping(path, segment_size)) << "the write map's pages went";
  EXPECT_TRUE(gst_spool_memory_is_parked(mem));

  // The write is in the file, in the memory's bytes alone, and a later map sees it.
  const std::string after = contents(path);
  ASSERT_EQ(after.size(), before.size()) << "a map does not change the segment's length";
  for (gsize i = 0; i < after.size(); ++i) {
    const bool own = i >= offset && i < offset + size;
    ASSERT_EQ(static_cast<guint8>(after[i]),
              own ? pattern(7777 + i - offset) : static_cast<guint8>(before[i]))
        << "byte " << i << " of the segment";
  }
  EXPECT_TRUE(holds(appended[c.target], size, 7777));
  for (gsize i = 0; i < appended.size(); ++i) {
    if (i == c.target)
      continue;
    EXPECT_TRUE(holds(appended[i], bytes(c.sizes[i]), 100 * i)) << "neighbour " << i;
  }
  for (GstBuffer *buffer : appended)
    gst_buffer_unref(buffer);
}

// The name says where the mapped memory lies; its neighbours are packed against it, 8-byte
// aligned.
const MapCase map_cases[] = {
    {"within a page", {{0, 100}, {0, 200}, {0, 300}}, {{0, 0}, {0, 104}, {0, 304}}, 1, {0, 0}},
    {"first in the segment", {{0, 100}, {0, 200}}, {{0, 0}, {0, 104}}, 0, {0, 0}},
    {"straddling a page boundary",
     {{1, -100}, {0, 200}, {0, 50}},
     {{0, 0}, {1, -96}, {1, 104}},
     1,
     {0, 0}},
    {"starting on a page", {{1, 0}, {0, 100}, {0, 8}}, {{0, 0}, {1, 0}, {1, 104}}, 1, {0, 0}},
    {"ending on a page", {{1, -200}, {0, 200}, {0, 8}}, {{0, 0}, {1, -200}, {1, 0}}, 1, {0, 0}},
    {"over several pages", {{0, 10}, {3, 20}, {0, 10}}, {{0, 0}, {0, 16}, {3, 40}}, 1, {0, 0}},
    // The segment is closed at exactly the end of the last memory, which is the file's end.
    {"at the segment's end", {{1, 8}, {0, 100}, {0, 13}}, {{0, 0}, {1, 8}, {1, 112}}, 2, {1, 125}},
    {"of one byte at the segment's end", {{2, -8}, {0, 1}}, {{0, 0}, {2, -8}}, 1, {2, -7}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SpoolLogMaps, testing::ValuesIn(map_cases), case_name<MapCase>);

// The segment size: a segment is closed when an append would take it past the size, and a
// buffer larger than the size has a segment of its own.
struct SegmentCase {
  const char *name;
  std::vector<gsize> sizes;
  std::vector<int> segments; // the segment of each append, counted from 0; -1 for none
};

void PrintTo(const SegmentCase &c, std::ostream *out) {
  *out << c.name;
}

class SpoolLogSegments : public SpoolLog, public testing::WithParamInterface<SegmentCase> {};

TEST_P(SpoolLogSegments, ASegmentIsClosedWhereTheNextAppendWouldPassTheSegmentSize) {
  const SegmentCase &c = GetParam();
  make_log(4096);
  std::vector<GstBuffer *> appended;
  std::vector<std::string> paths; // of the segments, in their order
  for (gsize i = 0; i < c.sizes.size(); ++i) {
    appended.push_back(append(c.sizes[i], 100 * i));
    ASSERT_NE(appended.back(), nullptr) << g_strerror(errno);
    if (c.segments[i] < 0) {
      EXPECT_EQ(gst_buffer_n_memory(appended.back()), 0u);
      continue;
    }
    const std::string path = path_of(appended.back());
    if (static_cast<gsize>(c.segments[i]) == paths.size())
      paths.push_back(path);
    ASSERT_LT(static_cast<gsize>(c.segments[i]), paths.size()) << "append " << i;
    EXPECT_EQ(path, paths[c.segments[i]]) << "append " << i;
    // Only the segment being appended to holds a descriptor.
    for (gsize s = 0; s < paths.size(); ++s)
      EXPECT_EQ(descriptors_on(paths[s]), s + 1 == paths.size() ? 1 : 0)
          << "segment " << s << " after append " << i;
  }
  EXPECT_EQ(segments(), std::set<std::string>(paths.begin(), paths.end()));
  for (gsize i = 0; i < appended.size(); ++i)
    EXPECT_TRUE(holds(appended[i], c.sizes[i], 100 * i)) << "buffer " << i;
  for (GstBuffer *buffer : appended)
    gst_buffer_unref(buffer);
}

const SegmentCase segment_cases[] = {
    {"filled exactly", {2048, 2048, 8}, {0, 0, 1}},
    {"one byte over", {2048, 2049}, {0, 1}},
    {"over by the alignment", {4090, 1}, {0, 1}},
    {"one larger than the segment first", {10000, 8}, {0, 1}},
    {"one larger than the segment between others", {100, 10000, 100}, {0, 1, 2}},
    {"empty buffers take no room", {4096, 0, 8}, {0, -1, 1}},
    {"many small ones",
     {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
     {0, 0, 0, 0, 1, 1, 1, 1, 2}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SpoolLogSegments, testing::ValuesIn(segment_cases),
                         case_name<SegmentCase>);

// Frees in any order: a segment's file goes exactly when the last memory in it goes (a share
// keeps its parent, and so its segment; a copy is a file of its own and keeps nothing), and the
// current segment's when the log has gone too.
struct FreeOrderCase {
  const char *name;
  // Holders, freed from left to right: "m0" to "m5" the appended buffers, "s1" a share of m1,
  // "c2" a copy of m2 in a file of its own, "log" the log.
  const char *order;
};

void PrintTo(const FreeOrderCase &c, std::ostream *out) {
  *out << c.name;
}

class SpoolLogFreeOrder : public SpoolLog, public testing::WithParamInterface<FreeOrderCase> {};

TEST_P(SpoolLogFreeOrder, ASegmentGoesWithTheLastMemoryInIt) {
  // Six buffers of 1500 bytes into segments of 4096: two to a segment, three segments, the last
  // of them the current one.
  make_log(4096);
  constexpr int count = 6;
  constexpr gsize size = 1500;
  std::map<std::string, GstBuffer *> buffers;
  std::map<std::string, GstMemory *> memories;
  std::map<std::string, int> segment_of; // the holder's segment; -1 for the copy's own file
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    GstBuffer *buffer = append(size, 100 * i);
    ASSERT_NE(buffer, nullptr) << g_strerror(errno);
    const std::string name = std::string(1, 'm') + std::to_string(i);
    buffers[name] = buffer;
    segment_of[name] = i / 2;
    if (i % 2 == 0)
      paths.push_back(path_of(buffer));
    ASSERT_EQ(path_of(buffer), paths[i / 2]) << name;
  }
  memories["s1"] = gst_memory_share(memory_of(buffers["m1"]), 100, 1000);
  ASSERT_NE(memories["s1"], nullptr);
  segment_of["s1"] = 0;
  memories["c2"] = gst_memory_copy(memory_of(buffers["m2"]), 0, -1);
  ASSERT_NE(memories["c2"], nullptr) << g_strerror(errno);
  segment_of["c2"] = -1;
  const std::string copy_path = gst_spool_memory_get_path(memories["c2"]);
  bool log_alive = true;

  std::istringstream order(GetParam().order);
  std::string holder;
  std::set<std::string> freed;
  while (order >> holder) {
    SCOPED_TRACE("after freeing " + holder);
    if (holder == "log") {
      drop_log();
      log_alive = false;
    } else if (buffers.count(holder) != 0) {
      gst_buffer_unref(buffers[holder]);
    } else {
      ASSERT_EQ(memories.count(holder), 1u) << "unknown holder " << holder;
      gst_memory_unref(memories[holder]);
    }
    freed.insert(holder);

    std::set<std::string> expected;
    for (const auto &[name, segment] : segment_of)
      if (segment >= 0 && freed.count(name) == 0)
        expected.insert(paths[segment]);
    if (log_alive)
      expected.insert(paths.back());
    EXPECT_EQ(segments(), expected);
    EXPECT_EQ(file_length(copy_path) >= 0, freed.count("c2") == 0);
    // What is still held still holds its bytes.
    for (const auto &[name, buffer] : buffers) {
      if (freed.count(name) != 0)
        continue;
      EXPECT_TRUE(holds(buffer, size, 100 * (name[1] - '0'))) << name;
    }
    if (freed.count("s1") == 0) {
      ScopedMap map(memories["s1"], GST_MAP_READ);
      ASSERT_TRUE(map);
      EXPECT_EQ(map.data()[0], pattern(100 + 100)) << "the share of m1, from its byte 100";
      EXPECT_EQ(map.data()[999], pattern(100 + 1099));
    }
  }
  EXPECT_EQ(freed.size(), buffers.size() + memories.size() + 1) << "every holder in the order";
}

const FreeOrderCase free_order_cases[] = {
    {"oldest first, the log last", "m0 m1 s1 m2 c2 m3 m4 m5 log"},
    {"the log first, then the oldest first", "log m0 m1 s1 m2 m3 m4 m5 c2"},
    {"newest first, the log last", "m5 m4 m3 m2 c2 m1 s1 m0 log"},
    {"the share outlives its segment's memories", "m1 m0 m2 m3 s1 log m4 m5 c2"},
    {"the copy outlives everything", "m2 m0 m1 s1 m3 m4 m5 log c2"},
    {"the current segment emptied before the log goes", "m4 m5 m0 m1 m2 m3 s1 c2 log"},
    {"interleaved", "m1 m4 log m0 c2 m5 m3 s1 m2"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SpoolLogFreeOrder, testing::ValuesIn(free_order_cases),
                         case_name<FreeOrderCase>);

TEST_F(SpoolLog, ACurrentSegmentWithNoMemoryLeftIsWrittenAgainFromItsStart) {
  make_log(4096);
  GstBuffer *first = append(1000, 1);
  ASSERT_NE(first, nullptr);
  const std::string path = path_of(first);
  gst_buffer_unref(first);
  EXPECT_EQ(segments(), std::set<std::string>{path});
  GstBuffer *second = append(600, 2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(path_of(second), path);
  EXPECT_TRUE(file_holds(path, 0, 600, 2));
  EXPECT_EQ(file_length(path), 4096) << "not grown past its reservation, the segment size";
  // The segment starts again, all of its size before it: four more of 600 fit beside.
  for (int i = 0; i < 4; ++i) {
    GstBuffer *more = append(600, 3);
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(path_of(more), path);
    gst_buffer_unref(more);
    EXPECT_TRUE(holds(second, 600, 2));
  }
  gst_buffer_unref(second);
}

TEST_F(SpoolLog, SharesCopiesAndSpansWorkAsForEverySpoolMemory) {
  make_log(0);
  GstBuffer *neighbour = append(33, 1);
  GstBuffer *appended = append(2 * page_, 2);
  ASSERT_NE(neighbour, nullptr);
  ASSERT_NE(appended, nullptr);
  GstMemory *mem = memory_of(appended);
  const std::string path = path_of(appended);

  // A share: a read-only window of the same segment, from its own offset.
  GstMemory *share = gst_memory_share(mem, 10, 100);
  ASSERT_NE(share, nullptr);
  EXPECT_TRUE(gst_is_spool_memory(share));
  EXPECT_TRUE(GST_MEMORY_IS_READONLY(share));
  EXPECT_STREQ(gst_spool_memory_get_path(share), path.c_str());
  {
    ScopedMap map(share, GST_MAP_READ);
    ASSERT_TRUE(map);
    EXPECT_EQ(map.info().size, 100u);
    EXPECT_EQ(map.info().maxsize, 2 * page_ - 10);
    for (gsize i = 0; i < 100; ++i)
      ASSERT_EQ(map.data()[i], pattern(2 + 10 + i)) << i;
  }
  GstMapInfo info;
  EXPECT_FALSE(gst_memory_map(share, &info, GST_MAP_WRITE));

  // Two shares that meet are a span, and a buffer of both maps as one share of the memory.
  GstMemory *head = gst_memory_share(mem, 0, page_ + 3);
  GstMemory *tail = gst_memory_share(mem, page_ + 3, -1);
  ASSERT_NE(head, nullptr);
  ASSERT_NE(tail, nullptr);
  gsize span_offset = 1;
  EXPECT_TRUE(gst_memory_is_span(head, tail, &span_offset));
  EXPECT_EQ(span_offset, 0u);
  EXPECT_FALSE(gst_memory_is_span(tail, head, nullptr));
  GstBuffer *joined = gst_buffer_new();
  gst_buffer_append_memory(joined, head);
  gst_buffer_append_memory(joined, tail);
  EXPECT_TRUE(holds(joined, 2 * page_, 2));
  for (guint i = 0; i < gst_buffer_n_memory(joined); ++i)
    EXPECT_STREQ(gst_spool_memory_get_path(gst_buffer_peek_memory(joined, i)), path.c_str())
        << "merged as a share of the memory, not a copy";

  // A copy: a hot memory of a file of its own in the log's directory, with the bytes asked for.
  GstMemory *copy = gst_memory_copy(mem, 5, 3 * page_ / 2);
  ASSERT_NE(copy, nullptr) << g_strerror(errno);
  EXPECT_TRUE(gst_is_spool_memory(copy));
  const std::string copy_path = gst_spool_memory_get_path(copy);
  EXPECT_EQ(copy_path.rfind(spool_dir_ + "/gstspool.", 0), 0u) << copy_path;
  EXPECT_FALSE(gst_spool_memory_is_parked(copy));
  {
    ScopedMap map(copy, GST_MAP_WRITE);
    ASSERT_TRUE(map);
    ASSERT_EQ(map.info().size, 3 * page_ / 2);
    for (gsize i = 0; i < map.info().size; ++i)
      ASSERT_EQ(map.data()[i], pattern(2 + 5 + i)) << i;
    map.data()[0] = 0; // the copy's own bytes
  }
  EXPECT_TRUE(holds(appended, 2 * page_, 2));
  GstBuffer *deep = gst_buffer_copy_deep(appended);
  ASSERT_NE(deep, nullptr);
  EXPECT_TRUE(holds(deep, 2 * page_, 2));
  EXPECT_NE(path_of(deep), path);

  // Park does nothing to a log memory, and says so.
  const long long length = file_length(path);
  EXPECT_TRUE(gst_spool_memory_park(mem));
  EXPECT_TRUE(gst_spool_memory_is_parked(mem));
  EXPECT_EQ(file_length(path), length);
  EXPECT_TRUE(only_the_segments_mapping(path, GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE));
  EXPECT_TRUE(holds(appended, 2 * page_, 2));

  // The copies outlive the log and the memory they came from.
  gst_buffer_unref(appended);
  gst_buffer_unref(neighbour);
  drop_log();
  EXPECT_EQ(segments(), std::set<std::string>{path}) << "the shares keep the segment";
  EXPECT_TRUE(holds(deep, 2 * page_, 2));
  gst_buffer_unref(joined);
  EXPECT_EQ(segments(), std::set<std::string>{path});
  gst_memory_unref(share);
  EXPECT_TRUE(segments().empty());
  EXPECT_NE(file_length(copy_path), -1);
  gst_memory_unref(copy);
  gst_buffer_unref(deep);
}

// Appending keeps what gst_buffer_copy_into() with GST_BUFFER_COPY_METADATA keeps, and does
// not change the buffer appended.
GType uncopied_meta_api_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    static const gchar *tags[] = {nullptr};
    g_once_init_leave(&type, gst_meta_api_type_register("SpoolLogTestUncopiedMetaAPI", tags));
  }
  return type;
}

gboolean init_test_meta(GstMeta *, gpointer, GstBuffer *) {
  return TRUE;
}

const GstMetaInfo *uncopied_meta_info() {
  static const GstMetaInfo *info = nullptr;
  if (g_once_init_enter(&info))
    // No transform function: a meta that a copy leaves behind.
    g_once_init_leave(&info, gst_meta_register(uncopied_meta_api_type(), "SpoolLogTestUncopiedMeta",
                                               sizeof(GstMeta), init_test_meta, nullptr, nullptr));
  return info;
}

GType refusing_meta_api_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    static const gchar *tags[] = {nullptr};
    g_once_init_leave(&type, gst_meta_api_type_register("SpoolLogTestRefusingMetaAPI", tags));
  }
  return type;
}

gboolean refuse_copy(GstBuffer *, GstMeta *, GstBuffer *, GQuark, gpointer) {
  return FALSE;
}

// A meta whose transform refuses the copy: GStreamer 1.22's gst_buffer_copy_into() leaves it
// out and goes on.
const GstMetaInfo *refusing_meta_info() {
  static const GstMetaInfo *info = nullptr;
  if (g_once_init_enter(&info))
    g_once_init_leave(&info,
                      gst_meta_register(refusing_meta_api_type(), "SpoolLogTestRefusingMeta",
                                        sizeof(GstMeta), init_test_meta, nullptr, refuse_copy));
  return info;
}

TEST_F(SpoolLog, AnAppendedBufferHasTheMetadataOfItsSource) {
  make_log(0);
  GstBuffer *source = pattern_buffer(500, 5);
  GST_BUFFER_PTS(source) = 11 * GST_MSECOND;
  GST_BUFFER_DTS(source) = 10 * GST_MSECOND;
  GST_BUFFER_DURATION(source) = 20 * GST_MSECOND;
  GST_BUFFER_OFFSET(source) = 1234;
  GST_BUFFER_OFFSET_END(source) = 5678;
  GST_BUFFER_FLAG_SET(source, GST_BUFFER_FLAG_DELTA_UNIT | GST_BUFFER_FLAG_DISCONT |
                                  GST_BUFFER_FLAG_HEADER | GST_BUFFER_FLAG_MARKER);
  GstCaps *reference = gst_caps_new_empty_simple("timestamp/x-test");
  gst_buffer_add_reference_timestamp_meta(source, reference, 42 * GST_SECOND, 3 * GST_MSECOND);
  gst_buffer_add_meta(source, uncopied_meta_info(), nullptr);
  gst_buffer_add_meta(source, refusing_meta_info(), nullptr);
  const guint source_flags = GST_MINI_OBJECT_FLAGS(source);

  GstBuffer *appended = gst_spool_log_append(log_, source);
  ASSERT_NE(appended, nullptr) << g_strerror(errno);
  EXPECT_EQ(GST_BUFFER_PTS(appended), 11 * GST_MSECOND);
  EXPECT_EQ(GST_BUFFER_DTS(appended), 10 * GST_MSECOND);
  EXPECT_EQ(GST_BUFFER_DURATION(appended), 20 * GST_MSECOND);
  EXPECT_EQ(GST_BUFFER_OFFSET(appended), 1234u);
  EXPECT_EQ(GST_BUFFER_OFFSET_END(appended), 5678u);
  // The flags that a copy of the metadata keeps: all but the tag of a buffer's memories.
  GstBuffer *copied = gst_buffer_new();
  ASSERT_TRUE(gst_buffer_copy_into(copied, source, GST_BUFFER_COPY_METADATA, 0, -1));
  const guint memory_tag = GST_BUFFER_FLAG_TAG_MEMORY;
  EXPECT_EQ(GST_MINI_OBJECT_FLAGS(appended) & ~memory_tag,
            GST_MINI_OBJECT_FLAGS(copied) & ~memory_tag);
  EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(appended, GST_BUFFER_FLAG_DELTA_UNIT));
  EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(appended, GST_BUFFER_FLAG_HEADER));
  EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(appended, GST_BUFFER_FLAG_MARKER));
  EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(appended, GST_BUFFER_FLAG_DISCONT));
  gst_buffer_unref(copied);

  // The copyable meta, and not the other.
  GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta(appended, nullptr);
  ASSERT_NE(meta, nullptr);
  EXPECT_TRUE(gst_caps_is_equal(meta->reference, reference));
  EXPECT_EQ(meta->timestamp, 42 * GST_SECOND);
  EXPECT_EQ(meta->duration, 3 * GST_MSECOND);
  EXPECT_EQ(gst_buffer_get_meta(appended, uncopied_meta_api_type()), nullptr);
  EXPECT_EQ(gst_buffer_get_meta(appended, refusing_meta_api_type()), nullptr);
  EXPECT_EQ(gst_buffer_get_n_meta(appended, GST_REFERENCE_TIMESTAMP_META_API_TYPE), 1u);
  EXPECT_TRUE(holds(appended, 500, 5));

  // The source as it was.
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(source), 1);
  EXPECT_EQ(GST_MINI_OBJECT_FLAGS(source), source_flags);
  EXPECT_EQ(GST_BUFFER_PTS(source), 11 * GST_MSECOND);
  EXPECT_NE(gst_buffer_get_meta(source, uncopied_meta_api_type()), nullptr);
  EXPECT_EQ(gst_buffer_n_memory(source), 1u);
  EXPECT_TRUE(holds(source, 500, 5));
  gst_caps_unref(reference);
  gst_buffer_unref(appended);
  gst_buffer_unref(source);
}

TEST_F(SpoolLog, AnEmptyBufferGivesABufferWithoutMemoryAndWritesNothing) {
  make_log(0);
  GstBuffer *source = gst_buffer_new();
  GST_BUFFER_PTS(source) = 7 * GST_SECOND;
  GST_BUFFER_FLAG_SET(source, GST_BUFFER_FLAG_GAP);
  GstBuffer *empty = gst_spool_log_append(log_, source);
  ASSERT_NE(empty, nullptr) << g_strerror(errno);
  EXPECT_EQ(gst_buffer_n_memory(empty), 0u);
  EXPECT_EQ(gst_buffer_get_size(empty), 0u);
  EXPECT_EQ(GST_BUFFER_PTS(empty), 7 * GST_SECOND);
  EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(empty, GST_BUFFER_FLAG_GAP));
  EXPECT_TRUE(spool_files().empty()) << "no segment for no bytes";
  gst_buffer_unref(empty);

  // A buffer with an empty memory is as empty.
  GstBuffer *appended = append(10, 1);
  ASSERT_NE(appended, nullptr);
  const std::string path = path_of(appended);
  gst_buffer_append_memory(source, gst_allocator_alloc(nullptr, 0, nullptr));
  empty = gst_spool_log_append(log_, source);
  ASSERT_NE(empty, nullptr) << g_strerror(errno);
  EXPECT_EQ(gst_buffer_n_memory(empty), 0u);
  EXPECT_EQ(file_length(path), reservation_step);
  GstBuffer *next = append(10, 2);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(file_holds(path, 16, 10, 2)) << "the next bytes where they would have been";
  gst_buffer_unref(next);
  gst_buffer_unref(empty);
  gst_buffer_unref(appended);
  gst_buffer_unref(source);
}

// A buffer of several memories, of spool memories cold and hot, and of a log's own memory.
TEST_F(SpoolLog, TheBytesOfEveryKindOfMemoryAreAppendedInOrder) {
  make_log(0);
  GstBuffer *first = append(300, 0);
  ASSERT_NE(first, nullptr);
  GstMemory *cold = allocate(page_ + 7);
  ASSERT_NE(cold, nullptr);
  {
    ScopedMap map(cold, GST_MAP_WRITE);
    ASSERT_TRUE(map);
    for (gsize i = 0; i < page_ + 7; ++i)
      map.data()[i] = pattern(300 + i);
  }
  ASSERT_TRUE(gst_spool_memory_park(cold));
  GstBuffer *source = gst_buffer_new();
  gst_buffer_append_memory(source, gst_memory_ref(memory_of(first))); // bytes 0..300
  gst_buffer_append_memory(source, cold);                             // 300..page + 307
  GstBuffer *plain = pattern_buffer(50, page_ + 307);
  gst_buffer_append_memory(source, gst_buffer_get_memory(plain, 0)); // ..page + 357
  gst_buffer_unref(plain);
  GstBuffer *appended = gst_spool_log_append(log_, source);
  ASSERT_NE(appended, nullptr) << g_strerror(errno);
  EXPECT_EQ(gst_buffer_n_memory(appended), 1u);
  EXPECT_TRUE(holds(appended, page_ + 357, 0));
  EXPECT_TRUE(gst_spool_memory_is_parked(cold)) << "cold again afterwards";
  EXPECT_TRUE(mappings_of(gst_spool_memory_get_path(cold)).empty());
  EXPECT_TRUE(only_the_segments_mapping(path_of(first), GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE));
  gst_buffer_unref(source);
  gst_buffer_unref(appended);
  gst_buffer_unref(first);
}

// A buffer of which a memory cannot be mapped is refused with errno and one warning, and the log
// goes on where it was.
TEST_F(SpoolLog, AMemoryThatCannotBeMappedIsRefusedAndTheLogGoesOn) {
  make_log(0);
  DebugCapture debug("spoolmemory");
  GstBuffer *first = append(10, 1);
  ASSERT_NE(first, nullptr);
  const std::string segment = path_of(first);

  // A cold memory whose file someone else removed cannot be mapped.
  GstMemory *lost = allocate(20);
  ASSERT_NE(lost, nullptr);
  ASSERT_TRUE(gst_spool_memory_park(lost));
  const std::string lost_path = gst_spool_memory_get_path(lost);
  ASSERT_EQ(unlink(lost_path.c_str()), 0);
  GstBuffer *source = pattern_buffer(5, 0);
  gst_buffer_append_memory(source, lost);
  errno = 0;
  EXPECT_EQ(gst_spool_log_append(log_, source), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(debug.take_warnings(), std::vector<std::string>{"cannot append 25 bytes to " + segment +
                                                            ": " + g_strerror(ENOENT)});
  gst_buffer_unref(source);
  debug.take(); // the free's warning about the file that was already gone

  // Nothing of it is in the log: the next bytes follow the first.
  EXPECT_EQ(file_length(segment), reservation_step);
  GstBuffer *next = append(10, 2);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(path_of(next), segment);
  EXPECT_TRUE(file_holds(segment, 16, 10, 2));
  EXPECT_TRUE(holds(first, 10, 1));
  EXPECT_TRUE(debug.take_warnings().empty());
  gst_buffer_unref(next);
  gst_buffer_unref(first);
}

TEST_F(SpoolLog, PropertiesNameTheDirectoryAndTheSegmentSize) {
  make_log(0);
  gchar *directory = nullptr;
  guint64 segment_size = 0;
  g_object_get(log_, "directory", &directory, "segment-size", &segment_size, nullptr);
  EXPECT_STREQ(directory, spool_dir_.c_str());
  EXPECT_EQ(segment_size, GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE);
  EXPECT_EQ(segment_size, 64u * 1024 * 1024);
  g_free(directory);
  make_log(12345);
  g_object_get(log_, "segment-size", &segment_size, nullptr);
  EXPECT_EQ(segment_size, 12345u);
  EXPECT_TRUE(GST_IS_OBJECT(log_));
  EXPECT_TRUE(GST_IS_SPOOL_LOG(log_));
  drop_log();

  // No directory: $TMPDIR where it is set and not empty, read when the log is made; otherwise
  // /var/tmp.
  const char *saved = getenv("TMPDIR");
  const std::string saved_value = saved != nullptr ? saved : "";
  struct Case {
    const char *tmpdir;
    std::string expected;
  };
  for (const Case &c :
       {Case{spool_dir_.c_str(), spool_dir_}, Case{"", "/var/tmp"}, Case{nullptr, "/var/tmp"}}) {
    if (c.tmpdir != nullptr)
      setenv("TMPDIR", c.tmpdir, 1);
    else
      unsetenv("TMPDIR");
    log_ = gst_spool_log_new(nullptr, 0);
    setenv("TMPDIR", "/nonexistent", 1);
    ASSERT_NE(log_, nullptr);
    g_object_get(log_, "directory", &directory, nullptr);
    EXPECT_EQ(std::string(directory != nullptr ? directory : "(null)"), c.expected);
    g_free(directory);
    if (c.expected == spool_dir_) {
      GstBuffer *appended = append(10, 1);
      ASSERT_NE(appended, nullptr) << g_strerror(errno);
      EXPECT_EQ(path_of(appended).rfind(spool_dir_ + "/" + segment_prefix, 0), 0u);
      gst_buffer_unref(appended);
    }
    drop_log();
  }
  if (saved != nullptr)
    setenv("TMPDIR", saved_value.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// The disk that the log's segment files take, as du counts it: the sum of their blocks.
long long blocks_of(const std::set<std::string> &paths) {
  long long bytes = 0;
  for (const std::string &path : paths) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
      bytes += static_cast<long long>(st.st_blocks) * 512;
  }
  return bytes;
}

// "disk-used" follows the blocks of the segment files, to a page a segment (a block of a file
// system's own, such as an extent tree's), through reservations, frees that punch holes, a
// segment's close and its removal, with the holes handed to the punch thread punched.
TEST_F(SpoolLog, DiskUsedIsTheBlocksOfTheSegmentFiles) {
  constexpr gsize segment_size = 4 * 1024 * 1024;
  constexpr gsize size = 4000;
  make_log(segment_size);
  std::deque<GstBuffer *> window;
  const auto append_bytes = [&](gsize total) {
    for (gsize appended = 0; appended < total; appended += size) {
      window.push_back(append(size, window.size()));
      ASSERT_NE(window.back(), nullptr) << g_strerror(errno);
    }
  };
  const auto free_bytes = [&](gsize total) {
    for (gsize freed = 0; freed < total && !window.empty();) {
      freed += gst_buffer_get_size(window.front());
      gst_buffer_unref(window.front());
      window.pop_front();
    }
  };
  struct Step {
    const char *name;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"nothing appended", [] {}},
      {"one buffer, its segment's first MiB reserved", [&] { append_bytes(size); }},
      {"3 MiB, reserved a MiB at a time", [&] { append_bytes(3 * 1024 * 1024); }},
      {"the oldest 1.5 MiB freed in the current segment", [&] { free_bytes(1536 * 1024); }},
      {"the segment closed by a buffer of 2 MiB, its room reserved past its end given back",
       [&] {
         window.push_back(append(2 * 1024 * 1024, 7));
         ASSERT_NE(window.back(), nullptr) << g_strerror(errno);
       }},
      {"more in the new segment", [&] { append_bytes(1024 * 1024); }},
      {"more of the closed segment freed, in holes", [&] { free_bytes(1024 * 1024); }},
      {"the closed segment gone with its last memory",
       [&] {
         const std::string oldest = path_of(window.front());
         while (path_of(window.front()) == oldest)
           free_bytes(1);
       }},
      {"every memory freed", [&] { free_bytes(G_MAXSIZE); }},
  };
  for (const Step &step : steps) {
    step.run();
    gst_spool_log_punch_pending(log_);
    guint64 used = 0;
    g_object_get(log_, "disk-used", &used, nullptr);
    const std::set<std::string> files = segments();
    const long long on_disk = blocks_of(files);
    EXPECT_LE(std::llabs(static_cast<long long>(used) - on_disk),
              static_cast<long long>(files.size() * page_))
        << step.name << ": " << used << " counted, " << on_disk << " on the disk in "
        << files.size() << " segments";
    gsize live = 0;
    for (GstBuffer *buffer : window)
      live += gst_buffer_get_size(buffer);
    EXPECT_GE(used, live) << step.name;
  }
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(log_), "disk-used");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->flags & (G_PARAM_READABLE | G_PARAM_WRITABLE), G_PARAM_READABLE);
}

TEST_F(SpoolLog, AnAppendInAMissingDirectoryFailsAndWorksOnceItIsMade) {
  const std::string missing = spool_dir_ + "/missing";
  make_log(0, missing);
  DebugCapture debug("spoolmemory");
  errno = 0;
  GstBuffer *source = pattern_buffer(10, 1);
  EXPECT_EQ(gst_spool_log_append(log_, source), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(debug.take_warnings(),
            std::vector<std::string>{"cannot append 10 bytes to " + missing +
                                     "/gstspool-segment.XXXXXX: " + g_strerror(ENOENT)});
  EXPECT_TRUE(spool_files().empty());
  ASSERT_EQ(mkdir(missing.c_str(), 0700), 0);
  GstBuffer *appended = gst_spool_log_append(log_, source);
  ASSERT_NE(appended, nullptr) << g_strerror(errno);
  EXPECT_TRUE(holds(appended, 10, 1));
  EXPECT_EQ(path_of(appended).rfind(missing + "/" + segment_prefix, 0), 0u);
  EXPECT_TRUE(debug.take_warnings().empty());
  gst_buffer_unref(appended);
  gst_buffer_unref(source);
  drop_log();
  EXPECT_TRUE(directory_entries(missing).empty());
  EXPECT_EQ(rmdir(missing.c_str()), 0);
}

// A place: the bytes of an append, and a reference on their segment, without a buffer; the
// memory taken from it later is the one an append gives, and the place keeps the segment until
// then.
TEST_F(SpoolLog, APlaceKeepsItsSegmentUntilItsMemoryIsTaken) {
  make_log(4096);
  GstBuffer *appended = append(1000, 1);
  ASSERT_NE(appended, nullptr);
  const std::string path = path_of(appended);
  GstBuffer *source = pattern_buffer(2000, 2);
  GST_BUFFER_PTS(source) = GST_SECOND;
  GstSpoolLogSegment *segment = nullptr;
  guint64 offset = 0;
  ASSERT_TRUE(gst_spool_log_write(log_, source, &segment, &offset)) << g_strerror(errno);
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(offset, 1000u);
  gst_buffer_unref(source);

  // The next append closes the segment, its staged bytes written and its file cut to their end;
  // the log, the buffer and the segment's memory go, and the place alone keeps the file.
  GstBuffer *next = append(2000, 3);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(path_of(next), path);
  EXPECT_TRUE(file_holds(path, 1000, 2000, 2));
  EXPECT_EQ(file_length(path), 3000);
  gst_buffer_unref(appended);
  drop_log();
  gst_buffer_unref(next);
  EXPECT_EQ(segments(), std::set<std::string>{path});
  EXPECT_EQ(descriptors_on(path), 0);

  GstMemory *mem = gst_spool_log_segment_take_memory(segment, offset, 2000);
  ASSERT_NE(mem, nullptr);
  EXPECT_TRUE(gst_is_spool_memory(mem));
  EXPECT_TRUE(gst_spool_memory_is_parked(mem));
  EXPECT_EQ(gst_spool_memory_get_path(mem), path);
  GstBuffer *taken = gst_buffer_new();
  gst_buffer_append_memory(taken, mem);
  EXPECT_TRUE(holds(taken, 2000, 2));
  {
    ScopedMap map(mem, GST_MAP_READ);
    ASSERT_TRUE(map);
    EXPECT_EQ(map.info().maxsize, 2000u);
  }
  EXPECT_EQ(segments(), std::set<std::string>{path});
  gst_buffer_unref(taken);
  EXPECT_TRUE(segments().empty());
}

// Small places are staged in a block of 64 KiB and written with one pwritev when something needs
// their bytes in the file: a memory made from one of them, a block too full for the next, a
// write of a block's size or more, an append (which gives its buffer at once), the close of the
// segment, and the end of the log. After each, the file holds every byte staged before it, and
// a closed segment is cut to the end of its bytes, its reservation given back.
enum class Trigger { take_memory, full_block, large_write, append, segment_close, log_end };

struct StagingCase {
  const char *name;
  Trigger trigger;
  guint64 segment_size;
  int places; // of 1000 bytes, each on a multiple of 1000; for full_block and segment_close the
              // last is the trigger
};

void PrintTo(const StagingCase &c, std::ostream *out) {
  *out << c.name;
}

class SpoolLogStaging : public SpoolLog, public testing::WithParamInterface<StagingCase> {};

TEST_P(SpoolLogStaging, TheFileHoldsEveryStagedByteAfterEachFlush) {
  const StagingCase &c = GetParam();
  constexpr gsize size = 1000;
  make_log(c.segment_size);
  const bool last_is_trigger =
      c.trigger == Trigger::full_block || c.trigger == Trigger::segment_close;
  std::vector<Place> places(static_cast<size_t>(c.places));
  for (int i = 0; i < c.places - (last_is_trigger ? 1 : 0); ++i)
    ASSERT_TRUE(write_place(size, 100 * i, &places[i])) << g_strerror(errno);
  ASSERT_EQ(segments().size(), 1u);
  const std::string path = *segments().begin();
  EXPECT_FALSE(file_holds(path, 0, size, 0)) << "staged, not yet in the file";

  Place large = {};
  GstBuffer *taken = nullptr, *appended = nullptr;
  switch (c.trigger) {
  case Trigger::take_memory:
    taken = take(places[3]);
    break;
  case Trigger::full_block:
  case Trigger::segment_close:
    ASSERT_TRUE(write_place(size, 100 * (c.places - 1), &places.back())) << g_strerror(errno);
    break;
  case Trigger::large_write:
    ASSERT_TRUE(write_place(64 * 1024, 7, &large)) << g_strerror(errno);
    break;
  case Trigger::append:
    appended = append(100, 7);
    ASSERT_NE(appended, nullptr) << g_strerror(errno);
    break;
  case Trigger::log_end:
    drop_log();
    break;
  }

  // In the file, before any other memory is taken.
  const int in_first = c.trigger == Trigger::segment_close ? c.places - 1 : c.places;
  for (int i = 0; i < in_first; ++i)
    EXPECT_TRUE(file_holds(path, places[i].offset, size, 100 * i)) << "place " << i;
  if (large.size > 0) {
    EXPECT_TRUE(file_holds(path, large.offset, large.size, 7));
  }
  if (appended != nullptr) {
    EXPECT_TRUE(file_holds(path, c.places * size, 100, 7));
  }
  const bool closed = c.trigger == Trigger::segment_close || c.trigger == Trigger::log_end;
  EXPECT_EQ(file_length(path), closed ? static_cast<long long>(in_first * size) : reservation_step)
      << (closed ? "cut to the end of its bytes" : "its reservation");

  // Every memory maps its own bytes, taken in any order.
  if (taken != nullptr) {
    EXPECT_TRUE(holds(taken, size, 300));
  }
  for (int i = c.places - 1; i >= 0; --i) {
    if (c.trigger == Trigger::take_memory && i == 3)
      continue;
    GstBuffer *buffer = take(places[i]);
    EXPECT_TRUE(holds(buffer, size, 100 * i)) << "place " << i;
    gst_buffer_unref(buffer);
  }
  if (large.size > 0) {
    GstBuffer *buffer = take(large);
    EXPECT_TRUE(holds(buffer, large.size, 7));
    gst_buffer_unref(buffer);
  }
  for (GstBuffer *buffer : {taken, appended})
    if (buffer != nullptr)
      gst_buffer_unref(buffer);
}

const StagingCase staging_cases[] = {
    {"taking a memory", Trigger::take_memory, 0, 10},
    // 65 places fill 65,000 bytes of the block; the 66th does not fit beside them.
    {"a full block", Trigger::full_block, 0, 66},
    {"a write of the block's size", Trigger::large_write, 0, 10},
    {"an append", Trigger::append, 0, 10},
    // 16 places fill 16,000 bytes of a 16 KiB segment; the 17th starts the next.
    {"the segment's close", Trigger::segment_close, 16 * 1024, 17},
    {"the log's end", Trigger::log_end, 0, 10},
};

INSTANTIATE_TEST_SUITE_P(Cases, SpoolLogStaging, testing::ValuesIn(staging_cases),
                         case_name<StagingCase>);

// One thread writes places while others take their memories, map them and free them, as the two
// threads of a queue do: whatever the writer stages or writes meanwhile, each memory maps its
// own bytes, and nothing is left at the end.
TEST_F(SpoolLog, PlacesTakenAndMappedByOtherThreadsWhileTheWriterStagesKeepTheirBytes) {
  constexpr int takers = 3;
  constexpr int count = 6000;
  make_log(256 * 1024);
  GAsyncQueue *queue = g_async_queue_new();
  std::atomic<int> bad_buffers{0}, failed_writes{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < takers; ++t)
    pool.emplace_back([&] {
      for (;;) {
        auto *place = static_cast<Place *>(g_async_queue_pop(queue));
        if (place->segment == nullptr) {
          delete place;
          return;
        }
        GstBuffer *buffer = take(*place);
        if (!holds(buffer, place->size, place->seed))
          ++bad_buffers;
        gst_buffer_unref(buffer);
        delete place;
      }
    });
  for (int i = 0; i < count; ++i) {
    // Mostly small, some larger than the staging block.
    const gsize size = i % 500 == 499 ? 70000 : 1 + static_cast<gsize>(i * 7919) % 3000;
    auto *place = new Place;
    if (!write_place(size, static_cast<gsize>(i) * 13, place)) {
      ++failed_writes;
      delete place;
      continue;
    }
    g_async_queue_push(queue, place);
  }
  for (int t = 0; t < takers; ++t)
    g_async_queue_push(queue, new Place{});
  for (std::thread &thread : pool)
    thread.join();
  g_async_queue_unref(queue);
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(bad_buffers.load(), 0);
  EXPECT_EQ(segments().size(), 1u) << "only the current segment is left";
}

// Memories freed side by side give their disk back together: the freed bytes of neighbours
// (and the padding between them) are one range, whose whole pages go as soon as those not yet
// given back come to 64 KiB, however small each memory is. Each memory here is half a page less
// 3 bytes, so that the 8-byte alignment leaves 3 bytes of padding after it and two fill a page.
class SpoolLogFreedNeighbours : public SpoolLog {
protected:
  void SetUp() override {
    SpoolLog::SetUp();
    own_pages_ = 64 * 1024 / page_;
    half_ = page_ / 2 - 3;
  }
  void TearDown() override {
    if (closer_ != nullptr)
      gst_buffer_unref(closer_);
    SpoolLog::TearDown();
  }

  // Closes the segment being appended to, whose frees then punch as their pages come to 64 KiB
  // (in the current segment they wait until they come to a MiB, or for a full disk): a buffer of
  // the segment size, kept to the end of the test, starts the next one.
  void close_segment(const std::string &path) {
    closer_ = append(segment_size, 9);
    ASSERT_NE(closer_, nullptr) << g_strerror(errno);
    ASSERT_NE(path_of(closer_), path);
  }
  static constexpr gsize segment_size = 1024 * 1024;

  // Appends `count` memories of half_ bytes, each on the next half page, into the one segment;
  // they take the seeds from `seed` on, 1000 apart.
  void append_halves(gsize count, gsize seed, std::vector<GstBuffer *> *buffers) {
    for (gsize i = 0; i < count; ++i) {
      buffers->push_back(append(half_, seed + 1000 * i));
      ASSERT_NE(buffers->back(), nullptr) << g_strerror(errno);
      ASSERT_EQ(path_of(buffers->back()), path_of(buffers->front()));
    }
  }

  // The segment's blocks, on the disk, as the file's length in bytes stays.
  void note_blocks(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << g_strerror(errno);
    EXPECT_EQ(fsync(fd), 0) << "blocks counted once they are on the disk";
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    path_ = path;
    blocks_ = st.st_blocks;
    length_ = st.st_size;
  }

  // The whole pages that the segment has given back since note_blocks(), once the log's punch
  // thread has punched the holes that the frees before this handed to it.
  long long pages_given_back() const {
    if (log_ != nullptr)
      gst_spool_log_punch_pending(log_);
    return pages_given_back_so_far();
  }

  // The same, without waiting for the punch thread.
  long long pages_given_back_so_far() const {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0 || st.st_size != length_)
      return -1;
    return (blocks_ - st.st_blocks) * 512 / static_cast<long long>(page_);
  }

  // A place of 64 KiB and a page, its own pages 64 KiB, between two memories of 100 bytes, in a
  // new log's current segment, whose path it gives.
  std::string place_between_neighbours(Place *place, GstBuffer **before, GstBuffer **after) {
    make_log(segment_size);
    *before = append(100, 1);
    EXPECT_TRUE(write_place((own_pages_ + 1) * page_, 2, place)) << g_strerror(errno);
    *after = append(100, 3);
    EXPECT_NE(*before, nullptr);
    EXPECT_NE(*after, nullptr);
    return *before != nullptr ? path_of(*before) : std::string();
  }

  // The whole pages within [start, end).
  long long whole_pages(gsize start, gsize end) const {
    const gsize first = (start + page_ - 1) / page_, last = end / page_;
    return last > first ? static_cast<long long>(last - first) : 0;
  }

  gsize own_pages_ = 0; // 64 KiB of pages
  gsize half_ = 0;
  GstBuffer *closer_ = nullptr;
  std::string path_;
  long long blocks_ = 0;
  long long length_ = 0;
};

// Orders in which a run of neighbours is freed: at every step the freed memories are one run.
enum class RunOrder { oldest_first, newest_first, middle_outwards };

struct RunCase {
  const char *name;
  RunOrder order;
};

void PrintTo(const RunCase &c, std::ostream *out) {
  *out << c.name;
}

class SpoolLogFreedRuns : public SpoolLogFreedNeighbours,
                          public testing::WithParamInterface<RunCase> {};

// After each free, the run's whole pages are given back in steps of 64 KiB, each step once,
// and the live memory after the run keeps its bytes.
TEST_P(SpoolLogFreedRuns, ARunOfSmallNeighboursGivesBackItsPagesIn64KiBSteps) {
  make_log(segment_size);
  const gsize count = 4 * own_pages_ + 2;
  std::vector<GstBuffer *> buffers;
  append_halves(count, 1, &buffers);
  GstBuffer *tail = append(8, 2);
  ASSERT_NE(tail, nullptr);
  const std::string path = path_of(buffers[0]);
  ASSERT_TRUE(file_holds(path, (count - 1) * page_ / 2, half_, 1 + 1000 * (count - 1)));
  ASSERT_TRUE(file_holds(path, count * page_ / 2, 8, 2));
  close_segment(path);
  note_blocks(path);

  std::vector<gsize> order(count);
  for (gsize i = 0; i < count; ++i) {
    switch (GetParam().order) {
    case RunOrder::oldest_first:
      order[i] = i;
      break;
    case RunOrder::newest_first:
      order[i] = count - 1 - i;
      break;
    case RunOrder::middle_outwards:
      order[i] = i % 2 == 0 ? count / 2 + i / 2 : count / 2 - 1 - i / 2;
      break;
    }
  }
  gsize lowest = count, highest = 0;
  for (gsize i = 0; i < count; ++i) {
    const gsize freed = order[i];
    gst_buffer_unref(std::exchange(buffers[freed], nullptr));
    lowest = MIN(lowest, freed);
    highest = MAX(highest, freed);
    const long long run = whole_pages(lowest * page_ / 2, highest * page_ / 2 + half_);
    ASSERT_EQ(pages_given_back(), run / own_pages_ * own_pages_)
        << "after freeing " << i + 1 << ": memories " << lowest << " to " << highest;
  }
  EXPECT_EQ(pages_given_back(), 2 * static_cast<long long>(own_pages_));
  EXPECT_TRUE(holds(tail, 8, 2));
  gst_buffer_unref(tail);
}

const RunCase run_cases[] = {
    {"oldest first", RunOrder::oldest_first},
    {"newest first", RunOrder::newest_first},
    {"from the middle outwards", RunOrder::middle_outwards},
};

INSTANTIATE_TEST_SUITE_P(Cases, SpoolLogFreedRuns, testing::ValuesIn(run_cases),
                         case_name<RunCase>);

// In the segment being appended to, freed memories keep their pages below a MiB, a run of small
// neighbours and a memory with 64 KiB of whole pages of its own alike (a punch makes the writer
// wait for the file, and first writes back pages written moments ago): they wait for a full disk,
// or for the segment's close, after which the next free in a run punches it.
TEST_F(SpoolLogFreedNeighbours, TheCurrentSegmentKeepsThePagesOfFreedMemories) {
  make_log(segment_size);
  std::vector<GstBuffer *> run;
  append_halves(4 * own_pages_ + 2, 1, &run);
  GstBuffer *tail = append(8, 2);
  GstBuffer *large = append((own_pages_ + 1) * page_, 3);
  GstBuffer *guard = append(8, 4);
  for (GstBuffer *buffer : {tail, large, guard})
    ASSERT_NE(buffer, nullptr) << g_strerror(errno);
  const std::string path = path_of(guard);
  ASSERT_EQ(path_of(run.front()), path);
  note_blocks(path);
  for (gsize i = 0; i + 1 < run.size(); ++i)
    gst_buffer_unref(run[i]);
  gst_buffer_unref(large);
  EXPECT_EQ(pages_given_back(), 0);
  close_segment(path);
  note_blocks(path);
  gst_buffer_unref(run.back());
  EXPECT_EQ(pages_given_back(), 2 * static_cast<long long>(own_pages_));
  EXPECT_TRUE(holds(tail, 8, 2));
  EXPECT_TRUE(holds(guard, 8, 4));
  gst_buffer_unref(tail);
  gst_buffer_unref(guard);
}

// In the segment being appended to, a run of small neighbours freed oldest first, as a window
// drops them, gives back its whole pages a MiB at a time, each MiB once, through the log's
// thread; the live memory after the run keeps its bytes.
TEST_F(SpoolLogFreedNeighbours, TheCurrentSegmentGivesBackItsFreedPagesAMiBAtATime) {
  make_log(4 * 1024 * 1024);
  const gsize mib_pages = 1024 * 1024 / page_;
  std::vector<GstBuffer *> run;
  append_halves(4 * mib_pages + 2, 1, &run);
  GstBuffer *tail = append(8, 2);
  ASSERT_NE(tail, nullptr);
  const std::string path = path_of(tail);
  ASSERT_EQ(path_of(run.front()), path) << "one segment, the current one";
  note_blocks(path);
  for (gsize i = 0; i < run.size(); ++i) {
    gst_buffer_unref(std::exchange(run[i], nullptr));
    const long long pages = whole_pages(0, i * page_ / 2 + half_);
    ASSERT_EQ(pages_given_back(), pages / mib_pages * mib_pages) << "after freeing " << i + 1;
  }
  EXPECT_EQ(pages_given_back(), 2 * static_cast<long long>(mib_pages));
  EXPECT_TRUE(holds(tail, 8, 2));
  gst_buffer_unref(tail);
}

// A memory of a closed segment with 64 KiB of whole pages of its own gives them back as it is
// freed (one open, fallocate and close), and keeps every byte around them; one with fewer gives
// back nothing where what is freed around it comes to no more.
TEST_F(SpoolLogFreedNeighbours, AFreedMemoryGivesBackTheWholePagesOfItsOwn) {
  make_log(segment_size);
  GstBuffer *before = append(100, 1);
  // From byte 104: pages 1 to own_pages_ are its own.
  GstBuffer *large = append((own_pages_ + 1) * page_, 2);
  GstBuffer *after = append(100, 3);
  // Within one page, over two with no whole page of their own, and with whole pages of their
  // own that come to less than 64 KiB: `after` beside the pages that `large` gives back,
  // `straddling` beside it, and `smaller` between live neighbours.
  GstBuffer *straddling = append(page_, 4);
  GstBuffer *between = append(8, 7);
  GstBuffer *smaller = append((own_pages_ - 1) * page_ + 100, 6);
  GstBuffer *last = append(8, 5);
  for (GstBuffer *buffer : {before, large, after, straddling, between, smaller, last})
    ASSERT_NE(buffer, nullptr) << g_strerror(errno);
  const std::string path = path_of(large);
  close_segment(path);
  note_blocks(path);
  const int descriptors = open_descriptor_count();

  gst_buffer_unref(large);
  EXPECT_EQ(pages_given_back(), static_cast<long long>(own_pages_)) << "the length is kept";
  EXPECT_EQ(open_descriptor_count(), descriptors);
  const std::string file = contents(path);
  ASSERT_EQ(file.size(), static_cast<size_t>(length_));
  for (gsize i = 104; i < (own_pages_ + 1) * page_ + 104; ++i) {
    const bool own_page = i >= page_ && i < (own_pages_ + 1) * page_;
    ASSERT_EQ(static_cast<guint8>(file[i]), own_page ? 0 : pattern(2 + i - 104)) << "byte " << i;
  }
  EXPECT_TRUE(holds(before, 100, 1));
  EXPECT_TRUE(holds(after, 100, 3));

  note_blocks(path);
  gst_buffer_unref(after);
  gst_buffer_unref(straddling);
  gst_buffer_unref(smaller);
  EXPECT_EQ(pages_given_back(), 0);
  EXPECT_TRUE(holds(between, 8, 7));
  EXPECT_TRUE(holds(last, 8, 5));
  gst_buffer_unref(between);
  gst_buffer_unref(last);
  gst_buffer_unref(before);
}

// Two freed runs of a little less than 64 KiB of whole pages each, with a live memory between
// them, give back nothing, and the live one keeps its bytes; its free joins them, and their
// pages go at once.
TEST_F(SpoolLogFreedNeighbours, ALiveMemoryBetweenFreedRunsKeepsThemApart) {
  make_log(segment_size);
  // [0, own_pages_ pages - 3): own_pages_ - 1 whole pages; the live one on the next page; the
  // second run from the half page after it, again own_pages_ - 1 whole pages.
  std::vector<GstBuffer *> before, live, after;
  append_halves(2 * own_pages_, 1, &before);
  append_halves(1, 2, &live);
  append_halves(2 * own_pages_, 3, &after);
  GstBuffer *tail = append(8, 4);
  ASSERT_NE(tail, nullptr);
  const std::string path = path_of(tail);
  ASSERT_EQ(path_of(live[0]), path);
  ASSERT_TRUE(file_holds(path, own_pages_ * page_, half_, 2));
  close_segment(path);
  note_blocks(path);

  // The run after first, newest first, then the one before, oldest first.
  for (gsize i = after.size(); i-- > 0;)
    gst_buffer_unref(after[i]);
  for (GstBuffer *buffer : before)
    gst_buffer_unref(buffer);
  EXPECT_EQ(pages_given_back(), 0);
  EXPECT_TRUE(holds(live[0], half_, 2));
  EXPECT_TRUE(file_holds(path, own_pages_ * page_, half_, 2));

  gst_buffer_unref(live[0]);
  EXPECT_EQ(pages_given_back(), 2 * static_cast<long long>(own_pages_));
  EXPECT_TRUE(holds(tail, 8, 4));
  gst_buffer_unref(tail);
}

// The ranges are bounded in number: after many frees with live memories between them, which the
// log stops tracking, a run freed next still gives back its pages, and the segment goes with
// its last memory.
TEST_F(SpoolLogFreedNeighbours, ARunFreedAfterManyScatteredFreesGivesBackItsPages) {
  make_log(segment_size);
  constexpr gsize scattered = 100;
  std::vector<GstBuffer *> first, run;
  append_halves(2 * scattered, 1, &first);
  append_halves(2 * own_pages_ + 2, 2, &run);
  const std::string path = path_of(run[0]);
  close_segment(path);
  note_blocks(path);
  for (gsize i = 0; i < first.size(); i += 2)
    gst_buffer_unref(std::exchange(first[i], nullptr));
  EXPECT_EQ(pages_given_back(), 0);
  // The run starts on a page: after 2 * own_pages_ + 1 of its memories, own_pages_ whole pages.
  for (gsize i = 0; i + 1 < run.size(); ++i)
    gst_buffer_unref(run[i]);
  EXPECT_EQ(pages_given_back(), static_cast<long long>(own_pages_));
  for (gsize i = 1; i < first.size(); i += 2)
    EXPECT_TRUE(holds(first[i], half_, 1 + 1000 * i)) << "memory " << i;
  for (GstBuffer *buffer : first)
    if (buffer != nullptr)
      gst_buffer_unref(buffer);
  gst_buffer_unref(run.back());
  EXPECT_EQ(segments().count(path), 0u) << "the closed segment goes with its last memory";
}

// A segment written again from its start forgets what was freed in it before: a memory freed
// there now gives back its own pages and none of its live neighbour's, where the earlier range
// lay.
TEST_F(SpoolLogFreedNeighbours, ASegmentWrittenAgainFromItsStartForgetsItsFreedRanges) {
  make_log(segment_size);
  // Freed, all of them, oldest first: one range of own_pages_ - 1 whole pages from byte 0.
  std::vector<GstBuffer *> earlier;
  append_halves(2 * own_pages_ - 2, 1, &earlier);
  GstBuffer *last = append(8, 2);
  ASSERT_NE(last, nullptr);
  const std::string path = path_of(last);
  for (GstBuffer *buffer : earlier)
    gst_buffer_unref(buffer);
  gst_buffer_unref(last);

  // Written again from byte 0: a live memory there, and after it one that holds 64 KiB of whole
  // pages of its own and reaches past the earlier range.
  GstBuffer *live = append(8, 3);
  GstBuffer *large = append((own_pages_ + 1) * page_ - 8, 4);
  ASSERT_NE(live, nullptr);
  ASSERT_NE(large, nullptr);
  ASSERT_EQ(path_of(live), path);
  ASSERT_TRUE(file_holds(path, 0, 8, 3));
  close_segment(path);
  note_blocks(path);
  gst_buffer_unref(large);
  EXPECT_EQ(pages_given_back(), static_cast<long long>(own_pages_));
  EXPECT_TRUE(holds(live, 8, 3));
  gst_buffer_unref(live);
}

// A place of which more than one memory is made (gst_spool_log_segment_ref(), as a reader of a
// window does): a memory cannot tell whether another over its bytes is alive, so its free gives
// back nothing, even of 64 KiB of whole pages of its own, and the other keeps its bytes; the
// segment's disk comes back with its file, or once it is written again from its start.
TEST_F(SpoolLogFreedNeighbours, AFreeGivesBackNothingWhereAPlaceHasMoreThanOneMemory) {
  // A closed segment with a place of two memories.
  Place place = {};
  GstBuffer *before = nullptr, *after = nullptr;
  const std::string path = place_between_neighbours(&place, &before, &after);
  ASSERT_FALSE(HasFailure());
  GstSpoolLogSegment *again = gst_spool_log_segment_ref(place.segment);
  ASSERT_EQ(again, place.segment);
  GstBuffer *read = take({again, place.offset, place.size, place.seed});
  GstBuffer *own = take(place);
  close_segment(path);
  note_blocks(path);
  gst_buffer_unref(read);
  EXPECT_EQ(pages_given_back(), 0);
  EXPECT_TRUE(holds(own, place.size, 2));
  gst_buffer_unref(own);
  EXPECT_EQ(pages_given_back(), 0);
  for (GstBuffer *buffer : {before, after})
    gst_buffer_unref(buffer);
  gst_buffer_unref(std::exchange(closer_, nullptr));
  drop_log();

  // The current segment, written again from its start once no memory is alive in it: the
  // memories of its places are one each again, and its frees punch once it is closed.
  make_log(segment_size);
  GstBuffer *first = append(100, 4);
  ASSERT_TRUE(write_place((own_pages_ + 1) * page_, 5, &place)) << g_strerror(errno);
  gst_buffer_unref(
      take({gst_spool_log_segment_ref(place.segment), place.offset, place.size, place.seed}));
  gst_buffer_unref(take(place));
  ASSERT_NE(first, nullptr);
  const std::string current = path_of(first);
  gst_buffer_unref(first);
  GstBuffer *live = append(100, 4);
  GstBuffer *large = append((own_pages_ + 1) * page_, 5);
  GstBuffer *tail = append(100, 6);
  ASSERT_NE(live, nullptr);
  ASSERT_NE(large, nullptr);
  ASSERT_NE(tail, nullptr);
  ASSERT_EQ(path_of(large), current);
  ASSERT_TRUE(file_holds(current, 0, 100, 4)) << "written again from its start";
  close_segment(current);
  note_blocks(current);
  gst_buffer_unref(large);
  EXPECT_EQ(pages_given_back(), static_cast<long long>(own_pages_));
  EXPECT_TRUE(holds(live, 100, 4));
  EXPECT_TRUE(holds(tail, 100, 6));
  gst_buffer_unref(live);
  gst_buffer_unref(tail);
}

// Orders in which the memories of a place (its own and readers') are freed.
struct PlaceFreesCase {
  const char *name;
  int readers;
  std::vector<int> order; // -1 its own memory, 0.. a reader's
};

void PrintTo(const PlaceFreesCase &c, std::ostream *out) {
  *out << c.name;
}

class SpoolLogHeldPlaces : public SpoolLogFreedNeighbours,
                           public testing::WithParamInterface<PlaceFreesCase> {};

// A place's bytes are freed with the last memory over them, whichever that is: its own, or a
// reader's (gst_spool_log_segment_share_memory()). Until then no free gives back any of its pages,
// and every memory left holds its bytes; the last one gives back its 64 KiB of whole pages in a
// closed segment at once, and the neighbours keep theirs.
TEST_P(SpoolLogHeldPlaces, APlaceGivesBackItsPagesWithItsLastMemory) {
  const PlaceFreesCase &c = GetParam();
  Place place = {};
  GstBuffer *before = nullptr, *after = nullptr;
  const std::string path = place_between_neighbours(&place, &before, &after);
  ASSERT_FALSE(HasFailure());
  std::vector<GstBuffer *> readers;
  for (int r = 0; r < c.readers; ++r)
    readers.push_back(share(place));
  GstBuffer *own = take(place);
  close_segment(path);
  note_blocks(path);
  const int descriptors = open_descriptor_count();
  for (size_t step = 0; step < c.order.size(); ++step) {
    GstBuffer **freed = c.order[step] < 0 ? &own : &readers[static_cast<size_t>(c.order[step])];
    gst_buffer_unref(std::exchange(*freed, nullptr));
    const bool last = step + 1 == c.order.size();
    ASSERT_EQ(pages_given_back(), last ? static_cast<long long>(own_pages_) : 0)
        << "after free " << step + 1;
    for (GstBuffer *left : readers) {
      if (left != nullptr) {
        EXPECT_TRUE(holds(left, place.size, 2)) << "after free " << step + 1;
      }
    }
    if (own != nullptr) {
      EXPECT_TRUE(holds(own, place.size, 2)) << "after free " << step + 1;
    }
  }
  EXPECT_EQ(open_descriptor_count(), descriptors);
  EXPECT_TRUE(holds(before, 100, 1));
  EXPECT_TRUE(holds(after, 100, 3));
  gst_buffer_unref(before);
  gst_buffer_unref(after);
}

const PlaceFreesCase place_frees_cases[] = {
    {"its own memory alone", 0, {-1}},
    {"its own memory first", 1, {-1, 0}},
    {"the reader first", 1, {0, -1}},
    {"its own between two readers", 2, {0, -1, 1}},
    {"its own before two readers", 2, {-1, 1, 0}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SpoolLogHeldPlaces, testing::ValuesIn(place_frees_cases),
                         case_name<PlaceFreesCase>);

// Readers of places beside each other, and a reader's memory that outlives its place's own, do
// not keep the ranges of the places freed around them apart for longer than they live: a run of
// small places whose own memories go, oldest first, while readers hold some of them, gives back
// its pages once those readers go, and every memory held reads its bytes meanwhile.
TEST_F(SpoolLogFreedNeighbours, ReadersHoldTheirPlacesInARunFreedAroundThem) {
  make_log(segment_size);
  const gsize count = 2 * own_pages_ + 2;
  std::vector<Place> places(count);
  for (gsize i = 0; i < count; ++i)
    ASSERT_TRUE(write_place(half_, 1 + 1000 * i, &places[i])) << g_strerror(errno);
  GstBuffer *tail = append(8, 2);
  ASSERT_NE(tail, nullptr);
  const std::string path = path_of(tail);
  // Readers of every fourth place, two of the first.
  std::vector<GstBuffer *> readers;
  for (gsize i = 0; i < count; i += 4)
    readers.push_back(share(places[i]));
  readers.push_back(share(places[0]));
  std::vector<GstBuffer *> own;
  for (const Place &place : places)
    own.push_back(take(place));
  close_segment(path);
  note_blocks(path);
  for (GstBuffer *buffer : own)
    gst_buffer_unref(buffer);
  EXPECT_EQ(pages_given_back(), 0) << "no run between the readers comes to 64 KiB";
  for (gsize r = 0; r + 1 < readers.size(); ++r)
    EXPECT_TRUE(holds(readers[r], half_, 1 + 1000 * 4 * r)) << "reader " << r;
  for (GstBuffer *buffer : readers)
    gst_buffer_unref(buffer);
  // The run starts on a page: 2 * own_pages_ + 2 of its places hold own_pages_ whole pages.
  EXPECT_EQ(pages_given_back(), static_cast<long long>(own_pages_));
  EXPECT_TRUE(holds(tail, 8, 2));
  gst_buffer_unref(tail);
}

// The punch threads of this process, by their names (a sanitizer's runtime has threads of its own).
int punch_threads() {
  int count = 0;
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr)
    return -1;
  while (const dirent *entry = readdir(tasks)) {
    if (entry->d_name[0] == '.')
      continue;
    gchar *comm = nullptr;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
    if (g_file_get_contents(path.c_str(), &comm, nullptr, nullptr))
      count += g_strchomp(comm) == punch_thread_name ? 1 : 0;
    g_free(comm);
  }
  closedir(tasks);
  return count;
}

// Closed segments whose frees hand their holes to the log's punch thread (PunchWatch holds it at
// its first punch, so that frees, appends and the log's release meet a punch in hand).
class SpoolLogPunchThread : public SpoolLogFreedNeighbours {
protected:
  // The watch outlives the log, whose thread may log to it until the log's release joins it.
  void TearDown() override {
    drop_log();
    watch_.reset();
    SpoolLogFreedNeighbours::TearDown();
  }

  PunchWatch &watch(const char *release) { return watch_.emplace(release); }

  // A closed segment of `count` memories of half a page: pages_ of them bring each next 64 KiB of
  // whole pages when freed oldest first.
  std::string closed_run(gsize count, std::vector<GstBuffer *> *run) {
    make_log(segment_size);
    append_halves(count, 1, run);
    const std::string path = path_of(run->front());
    close_segment(path);
    note_blocks(path);
    return path;
  }

  // Frees memories [first, last) of a run.
  static void free_run(std::vector<GstBuffer *> &run, gsize first, gsize last) {
    for (gsize i = first; i < last; ++i)
      if (run[i] != nullptr)
        gst_buffer_unref(std::exchange(run[i], nullptr));
  }

  static void free_rest(std::vector<GstBuffer *> &run) { free_run(run, 0, run.size()); }

  // The memory that brings the next 64 KiB of whole pages, k = 1, 2...
  gsize nth_hole(gsize k) const { return 2 * k * own_pages_; }

  // A closed run of `count` memories, whose first hole the thread holds in hand (`watch` holding
  // it), and whose memories up to the `last`th hole are freed after it; the run's segment.
  std::string hold_first_hole(PunchWatch &watch, gsize count, gsize last,
                              std::vector<GstBuffer *> *run) {
    const std::string path = closed_run(count, run);
    free_run(*run, 0, nth_hole(1) + 1);
    EXPECT_TRUE(watch.wait_until_held());
    free_run(*run, nth_hole(1) + 1, nth_hole(last) + 1);
    return path;
  }

  static constexpr const char *waiting = "waiting for the batch in hand";

private:
  std::optional<PunchWatch> watch_;
};

// The free that brings 64 KiB of whole pages makes no punch of its own: the log's thread punches
// the hole, and the pages come back once it has.
TEST_F(SpoolLogPunchThread, AFreeHandsItsHoleToTheLogsThread) {
  PunchWatch &watch = this->watch(waiting);
  std::vector<GstBuffer *> run;
  const std::string path = hold_first_hole(watch, 2 * own_pages_ + 2, 1, &run);
  EXPECT_EQ(pages_given_back_so_far(), 0) << "punched by the freeing thread";
  const std::vector<PunchWatch::Punch> punches = watch.punches();
  ASSERT_EQ(punches.size(), 1u);
  EXPECT_EQ(punches[0].thread, punch_thread_name);
  EXPECT_NE(PunchWatch::thread_name(), punch_thread_name);
  EXPECT_EQ(punches[0].text, "punching 1 holes in " + path);
  EXPECT_EQ(pages_given_back(), static_cast<long long>(own_pages_));
  EXPECT_TRUE(holds(run.back(), half_, 1 + 1000 * (run.size() - 1)));
  free_rest(run);
}

// While the thread punches one hole, the holes freed after it in the same segment wait as one, and
// take one punch: a window that frees faster than the disk punches makes ever fewer calls.
TEST_F(SpoolLogPunchThread, HolesFreedWhileTheThreadPunchesAreMergedIntoOne) {
  PunchWatch &watch = this->watch(waiting);
  std::vector<GstBuffer *> run;
  const std::string path = hold_first_hole(watch, 8 * own_pages_ + 2, 4, &run);
  // The test's thread punches what is queued, then waits for the hole in hand.
  EXPECT_EQ(pages_given_back(), 4 * static_cast<long long>(own_pages_));
  const std::vector<PunchWatch::Punch> punches = watch.punches();
  ASSERT_EQ(punches.size(), 2u);
  EXPECT_EQ(punches[0].thread, punch_thread_name);
  EXPECT_EQ(punches[1].thread, PunchWatch::thread_name());
  EXPECT_EQ(punches[1].text, "punching 1 holes in " + path) << "the three holes after it, as one";
  EXPECT_TRUE(holds(run.back(), half_, 1 + 1000 * (run.size() - 1)));
  free_rest(run);
}

// A segment whose last memory goes while its holes wait drops them (its file takes every block
// with it) and waits for the one in hand; its name goes at once, and its file is let go by the
// thread.
TEST_F(SpoolLogPunchThread, ASegmentThatGoesDropsItsQueuedHoles) {
  PunchWatch &watch = this->watch(waiting);
  std::vector<GstBuffer *> run;
  const std::string path = hold_first_hole(watch, 4 * own_pages_ + 2, 2, &run);
  free_rest(run);
  EXPECT_EQ(segments().count(path), 0u) << "the name goes with the last memory";
  EXPECT_TRUE(watch.logged("dropping 1 queued holes of " + path));
  gst_spool_log_punch_pending(log_);
  EXPECT_TRUE(watch.logged("letting go of a removed segment's file"));
  EXPECT_EQ(watch.punches().size(), 1u) << "the queued hole was punched";
}

// A hole of the segment being appended to that the thread has in hand when the segment's last
// memory goes is punched before the segment is written again from its start: the append waits
// for it, and its bytes are never punched.
TEST_F(SpoolLogPunchThread, TheCurrentSegmentIsWrittenAgainOnlyAfterItsHoleInHand) {
  PunchWatch &watch = this->watch(waiting);
  make_log(4 * 1024 * 1024);
  const gsize mib_pages = 1024 * 1024 / page_;
  std::vector<GstBuffer *> run;
  append_halves(2 * mib_pages + 2, 1, &run);
  const std::string path = path_of(run.front());
  free_run(run, 0, 2 * mib_pages + 1);
  ASSERT_TRUE(watch.wait_until_held());
  free_rest(run);
  GstBuffer *again = append(3 * page_, 77);
  ASSERT_NE(again, nullptr) << g_strerror(errno);
  ASSERT_EQ(path_of(again), path);
  ASSERT_TRUE(file_holds(path, 0, 3 * page_, 77)) << "written again from its start";
  EXPECT_TRUE(watch.logged("waiting for the batch in hand (" + path + ")"));
  gst_spool_log_punch_pending(log_);
  EXPECT_TRUE(holds(again, 3 * page_, 77)) << "punched after it was written again";
  EXPECT_TRUE(file_holds(path, 0, 3 * page_, 77));
  gst_buffer_unref(again);
}

// The log's release has the thread punch what is queued, then joins it: no thread is left, every
// hole is punched, and no descriptor stays open (the fixture checks).
TEST_F(SpoolLogPunchThread, TheLogsReleasePunchesWhatIsQueuedAndLeavesNoThread) {
  PunchWatch &watch = this->watch("stopping the punch thread");
  std::vector<GstBuffer *> run;
  hold_first_hole(watch, 4 * own_pages_ + 2, 2, &run);
  EXPECT_EQ(punch_threads(), 1);
  drop_log();
  EXPECT_EQ(punch_threads(), 0);
  EXPECT_EQ(pages_given_back_so_far(), 2 * static_cast<long long>(own_pages_));
  const std::vector<PunchWatch::Punch> punches = watch.punches();
  ASSERT_EQ(punches.size(), 2u);
  for (const PunchWatch::Punch &punch : punches)
    EXPECT_EQ(punch.thread, punch_thread_name);
  free_rest(run);
}

// The thread ends once it has waited a second without a hole, and the next hole starts another.
TEST_F(SpoolLogPunchThread, TheThreadEndsWhenIdleAndTheNextHoleStartsItAgain) {
  std::vector<GstBuffer *> run;
  closed_run(4 * own_pages_ + 2, &run);
  free_run(run, 0, nth_hole(1) + 1);
  EXPECT_EQ(pages_given_back(), static_cast<long long>(own_pages_));
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    ended = punch_threads() == 0;
    if (!ended)
      g_usleep(10 * 1000);
  }
  EXPECT_TRUE(ended) << "the punch thread is still there after 20 s without a hole";
  free_run(run, nth_hole(1) + 1, nth_hole(2) + 1);
  EXPECT_EQ(pages_given_back(), 2 * static_cast<long long>(own_pages_));
  free_rest(run);
}

// A full file system, on a small tmpfs of the test's own: an append that does not fit fails
// with ENOSPC, keeps every byte appended before it, and gives back what it wrote in part; once
// there is room again, appends work. The death test's child mounts the tmpfs.
class SpoolLogFullFileSystem : public SpoolLog {
protected:
  void SetUp() override {
    SpoolLog::SetUp();
    if (HasFatalFailure())
      return;
    const std::string refusal = private_mount_namespace_refusal();
    if (!refusal.empty())
      GTEST_SKIP() << refusal;
  }

  // In the child: the spool directory on a private tmpfs of 40 pages, a log of segments of
  // `segment_pages` in it, and another file taking `taken` pages of the room, to be given back
  // by unlinking the path returned.
  std::string start_on_small_disk(gsize taken, gsize segment_pages = 16, gsize disk_pages = 40) {
    CHILD_CHECK(enter_private_mount_namespace().empty());
    const std::string options = "size=" + std::to_string(disk_pages * page_) + ",mode=0700";
    CHILD_CHECK(mount("tmpfs", spool_dir_.c_str(), "tmpfs", 0, options.c_str()) == 0);
    log_ = gst_spool_log_new(spool_dir_.c_str(), segment_pages * page_);
    CHILD_CHECK(log_ != nullptr);
    return fill(taken, "filler");
  }

  // In the child: a file `name` in the spool directory that takes `pages` of the room.
  std::string fill(gsize pages, const char *name) {
    const std::string filler = spool_dir_ + "/" + name;
    const int fd = open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    CHILD_CHECK(fd >= 0);
    CHILD_CHECK(pages == 0 || posix_fallocate(fd, 0, static_cast<off_t>(pages * page_)) == 0);
    CHILD_CHECK(close(fd) == 0);
    return filler;
  }

  // The file system's free blocks.
  unsigned long long free_blocks() const {
    struct statvfs file_system;
    return statvfs(spool_dir_.c_str(), &file_system) == 0 ? file_system.f_bfree : 0;
  }

  // In the child: a failed append of `size` bytes, with ENOSPC, one warning naming the segment
  // (`segment`, or a new one where it is empty), and the file system and the directory as
  // before.
  void expect_full(DebugCapture &debug, gsize size, const std::string &segment) {
    const unsigned long long blocks = free_blocks();
    const std::vector<std::string> files = spool_files();
    const int descriptors = open_descriptor_count();
    errno = 0;
    CHILD_CHECK(append(size, 9) == nullptr);
    CHILD_CHECK(errno == ENOSPC);
    const std::vector<std::string> warnings = debug.take_warnings();
    CHILD_CHECK(warnings.size() == 1);
    const std::string head = "cannot append " + std::to_string(size) + " bytes to ";
    const std::string tail = std::string(": ") + g_strerror(ENOSPC);
    if (!segment.empty()) {
      CHILD_CHECK(warnings[0] == head + segment + tail);
    } else {
      // A new segment's name: the template's, six characters filled in.
      const std::string named = spool_dir_ + "/" + segment_prefix;
      CHILD_CHECK(warnings[0].size() == head.size() + named.size() + 6 + tail.size());
      CHILD_CHECK(warnings[0].rfind(head + named, 0) == 0);
      CHILD_CHECK(warnings[0].compare(warnings[0].size() - tail.size(), tail.size(), tail) == 0);
      CHILD_CHECK(warnings[0].find("XXXXXX") == std::string::npos);
    }
    CHILD_CHECK(free_blocks() == blocks);
    CHILD_CHECK(spool_files() == files);
    CHILD_CHECK(open_descriptor_count() == descriptors);
  }
};

TEST_F(SpoolLogFullFileSystem, AFullDiskFailsAnAppendAndKeepsEverythingBeforeIt) {
  EXPECT_EXIT(
      {
        DebugCapture debug("spoolmemory");
        const std::string filler = start_on_small_disk(28);

        GstBuffer *first = append(6 * page_ + 5, 1);
        CHILD_CHECK(first != nullptr);
        const std::string segment = path_of(first);
        const long long length = file_length(segment);
        CHILD_CHECK(length == 6LL * page_ + 5);

        // Into the current segment, written in part before the disk is full: the part is given
        // back, the segment is as long as before, the first buffer whole.
        expect_full(debug, 8 * page_, segment);
        CHILD_CHECK(file_length(segment) == length);
        CHILD_CHECK(holds(first, 6 * page_ + 5, 1));
        // Into a segment of its own, larger than the segment size: the new file goes again.
        expect_full(debug, 17 * page_, "");
        CHILD_CHECK(segments() == std::set<std::string>{segment});

        // The log is as before: a small append goes on in the same segment, after the first.
        GstBuffer *small = append(100, 2);
        CHILD_CHECK(small != nullptr);
        CHILD_CHECK(path_of(small) == segment);
        CHILD_CHECK(file_holds(segment, 6 * page_ + 8, 100, 2));
        CHILD_CHECK(debug.take_warnings().empty());

        // Room again: both appends that failed now work.
        CHILD_CHECK(unlink(filler.c_str()) == 0);
        GstBuffer *middle = append(8 * page_, 3);
        CHILD_CHECK(middle != nullptr);
        CHILD_CHECK(path_of(middle) == segment);
        GstBuffer *large = append(17 * page_, 4);
        CHILD_CHECK(large != nullptr);
        CHILD_CHECK(path_of(large) != segment);
        CHILD_CHECK(holds(first, 6 * page_ + 5, 1));
        CHILD_CHECK(holds(small, 100, 2));
        CHILD_CHECK(holds(middle, 8 * page_, 3));
        CHILD_CHECK(holds(large, 17 * page_, 4));
        CHILD_CHECK(debug.take_warnings().empty());
        for (GstBuffer *buffer : {first, small, middle, large})
          gst_buffer_unref(buffer);
        drop_log();
        CHILD_CHECK(spool_files().empty());
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Places staged in a segment whose room was reserved at their writes: a write whose room cannot
// be reserved (here, a new segment's) fails at its own call, with ENOSPC and the log as before,
// and every place staged before it keeps its bytes; once there is room, the write works and the
// closed segment is cut to the end of its bytes.
TEST_F(SpoolLogFullFileSystem, AWriteThatCannotBeReservedFailsAndKeepsEveryStagedPlace) {
  EXPECT_EXIT(
      {
        DebugCapture debug("spoolmemory");
        const std::string filler = start_on_small_disk(20);

        // Ten places, staged; the first reserved the whole segment, 16 of the 20 pages left.
        std::vector<Place> places(10);
        for (gsize i = 0; i < places.size(); ++i)
          CHILD_CHECK(write_place(1000, 100 * i, &places[i]));
        const std::set<std::string> before = segments();
        CHILD_CHECK(before.size() == 1);
        const std::string segment = *before.begin();
        CHILD_CHECK(file_length(segment) == 16LL * page_);
        CHILD_CHECK(!file_holds(segment, 0, 1000, 0));

        // A place that needs a segment of its own, 16 pages that the disk does not have.
        const unsigned long long blocks = free_blocks();
        const int descriptors = open_descriptor_count();
        Place failed = {};
        errno = 0;
        CHILD_CHECK(!write_place(16 * page_ - 8, 9, &failed));
        CHILD_CHECK(errno == ENOSPC);
        CHILD_CHECK(failed.segment == nullptr);
        const std::vector<std::string> warnings = debug.take_warnings();
        CHILD_CHECK(warnings.size() == 1);
        const std::string head = "cannot append " + std::to_string(16 * page_ - 8) + " bytes to " +
                                 spool_dir_ + "/" + segment_prefix;
        CHILD_CHECK(warnings[0].rfind(head, 0) == 0);
        CHILD_CHECK(warnings[0].size() == head.size() + 6 + 2 + strlen(g_strerror(ENOSPC)));
        CHILD_CHECK(free_blocks() == blocks);
        CHILD_CHECK(segments() == before);
        CHILD_CHECK(open_descriptor_count() == descriptors);

        // The log is as before: the next small place follows the others, still staged.
        Place next = {};
        CHILD_CHECK(write_place(100, 5, &next));
        CHILD_CHECK(next.offset == 10000);
        CHILD_CHECK(segments() == before);

        // Room again: the large place starts the next segment, and the first is written and cut.
        CHILD_CHECK(unlink(filler.c_str()) == 0);
        Place large = {};
        CHILD_CHECK(write_place(16 * page_ - 8, 9, &large));
        CHILD_CHECK(segments().size() == 2);
        CHILD_CHECK(file_length(segment) == 10100);
        for (gsize i = 0; i < places.size(); ++i)
          CHILD_CHECK(file_holds(segment, places[i].offset, 1000, 100 * i));
        CHILD_CHECK(debug.take_warnings().empty());
        places.push_back(next);
        places.push_back(large);
        for (const Place &place : places) {
          GstBuffer *buffer = take(place);
          CHILD_CHECK(holds(buffer, place.size, place.seed));
          gst_buffer_unref(buffer);
        }
        drop_log();
        CHILD_CHECK(spool_files().empty());
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// An append that finds the disk full while the frees of a closed segment have left holes to the
// punch thread (one in hand, one queued) punches the queued one itself, waits for the one in hand,
// and fits in the room of both, with no warning.
TEST_F(SpoolLogFullFileSystem, AFullDiskWaitsForTheHolesNotYetPunched) {
  EXPECT_EXIT(
      {
        DebugCapture debug("spoolmemory");
        PunchWatch watch{"waiting for the batch in hand"};
        // Two memories of 17 pages, each with a small live one after it, in a segment of 48 pages
        // on a disk of 120; a memory of 40 pages closes it.
        start_on_small_disk(0, 48, 120);
        GstBuffer *first = append(17 * page_, 1);
        GstBuffer *live = append(100, 2);
        GstBuffer *second = append(17 * page_, 3);
        GstBuffer *tail = append(100, 4);
        GstBuffer *closer = append(40 * page_, 5);
        for (GstBuffer *buffer : {first, live, second, tail, closer})
          CHILD_CHECK(buffer != nullptr);
        CHILD_CHECK(path_of(tail) == path_of(first));
        CHILD_CHECK(path_of(closer) != path_of(first));
        // The first's 17 pages in hand, held; the second's 16 whole pages queued.
        gst_buffer_unref(first);
        CHILD_CHECK(watch.wait_until_held());
        gst_buffer_unref(second);
        fill(free_blocks(), "filler");
        CHILD_CHECK(free_blocks() == 0);

        // 30 pages, in a segment of their own: room only once both holes are punched.
        GstBuffer *next = append(30 * page_, 6);
        CHILD_CHECK(next != nullptr);
        CHILD_CHECK(debug.take_warnings().empty());
        const std::vector<PunchWatch::Punch> punches = watch.punches();
        CHILD_CHECK(punches.size() == 2);
        CHILD_CHECK(punches[0].thread == punch_thread_name);
        CHILD_CHECK(punches[1].thread == PunchWatch::thread_name());
        CHILD_CHECK(holds(live, 100, 2));
        CHILD_CHECK(holds(tail, 100, 4));
        CHILD_CHECK(holds(closer, 40 * page_, 5));
        CHILD_CHECK(holds(next, 30 * page_, 6));
        for (GstBuffer *buffer : {live, tail, closer, next})
          gst_buffer_unref(buffer);
        drop_log();
        CHILD_CHECK(spool_files() == std::vector<std::string>{"filler"});
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Runs of small memories freed in the segment being appended to, and the append that finds the
// disk full without their pages.
struct FreedRunsCase {
  const char *name;
  std::vector<std::pair<gsize, gsize>> runs; // [first, last) of the 24 memories, freed
  gsize freed_pages;                         // the whole pages of the runs
  gsize appended_pages;
};

void PrintTo(const FreedRunsCase &c, std::ostream *out) {
  *out << c.name;
}

class SpoolLogFullFileSystemPunch : public SpoolLogFullFileSystem,
                                    public testing::WithParamInterface<FreedRunsCase> {};

// The segment being appended to keeps the pages that its small memories free together (a punch
// would first write back pages that were written moments ago): an append that finds the disk
// full punches those of every freed range, whatever their size, and goes on, with no warning.
TEST_P(SpoolLogFullFileSystemPunch, AFullDiskPunchesTheFreedPagesOfTheCurrentSegment) {
  const FreedRunsCase &c = GetParam();
  EXPECT_EXIT(
      {
        DebugCapture debug("spoolmemory");
        start_on_small_disk(20);
        // 24 memories of half a page less 3 bytes, on 12 pages of a segment whose 16 pages are
        // reserved: 4 pages of the disk left.
        const gsize half = page_ / 2 - 3;
        std::vector<GstBuffer *> halves;
        for (gsize i = 0; i < 24; ++i) {
          halves.push_back(append(half, 1000 * i));
          CHILD_CHECK(halves.back() != nullptr);
        }
        const std::string segment = path_of(halves[0]);
        const unsigned long long before = free_blocks();
        CHILD_CHECK(before == 4);
        for (const auto &[first, last] : c.runs)
          for (gsize i = first; i < last; ++i)
            gst_buffer_unref(std::exchange(halves[i], nullptr));
        CHILD_CHECK(free_blocks() == before);

        // More pages than the disk has, in a segment of their own, fit once those are given back.
        GstBuffer *large = append(c.appended_pages * page_, 7);
        CHILD_CHECK(large != nullptr);
        CHILD_CHECK(path_of(large) != segment);
        // Every freed page punched, and the closed segment cut to the end of its bytes, giving
        // back its last 4 reserved pages.
        CHILD_CHECK(free_blocks() == before + c.freed_pages + 4 - c.appended_pages);
        CHILD_CHECK(debug.take_warnings().empty());
        CHILD_CHECK(holds(large, c.appended_pages * page_, 7));
        for (gsize i = 0; i < halves.size(); ++i) {
          if (halves[i] == nullptr)
            continue;
          CHILD_CHECK(holds(halves[i], half, 1000 * i));
          gst_buffer_unref(halves[i]);
        }
        gst_buffer_unref(large);
        drop_log();
        CHILD_CHECK(spool_files() == std::vector<std::string>{"filler"});
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

const FreedRunsCase freed_runs_cases[] = {
    // Memories 0 to 19: 9 whole pages.
    {"one run", {{0, 20}}, 9, 8},
    // Memories 0 to 9 and 11 to 20, one live between them: 4 whole pages each, both needed.
    {"two runs", {{0, 10}, {11, 21}}, 8, 9},
};

INSTANTIATE_TEST_SUITE_P(Cases, SpoolLogFullFileSystemPunch, testing::ValuesIn(freed_runs_cases),
                         case_name<FreedRunsCase>);

// In the segment being appended to, a full disk punches the pages of the places whose memories have
// all gone, and none of a place whose reader's memory outlives its own: the reader reads its bytes,
// and the next full disk after the reader went punches its pages too.
TEST_F(SpoolLogFullFileSystem, AFullDiskPunchesNoPageThatAReaderHolds) {
  EXPECT_EXIT(
      {
        DebugCapture debug("spoolmemory");
        // A segment larger than the disk, whose room is reserved an append at a time: 24 places
        // of half a page less 3 bytes on its first 12 pages, their own memories taken, and
        // readers of places 4 to 7 (pages 2 and 3), two of place 5.
        start_on_small_disk(0, 64);
        const gsize half = page_ / 2 - 3;
        std::vector<GstBuffer *> own;
        std::vector<GstBuffer *> readers;
        std::vector<Place> places(24);
        for (gsize i = 0; i < places.size(); ++i)
          CHILD_CHECK(write_place(half, 1000 * i, &places[i]));
        for (gsize i = 4; i < 8; ++i)
          readers.push_back(share(places[i]));
        readers.push_back(share(places[5]));
        for (const Place &place : places)
          own.push_back(take(place));
        const std::string segment = path_of(own[0]);
        fill(free_blocks(), "filler2");
        CHILD_CHECK(free_blocks() == 0);

        // Places 0 to 19 lose their own memories: page 0 and pages 4 to 8 are free, pages 2 and
        // 3 are the readers'. An append of 5 pages at page 12 finds the disk full and fits in
        // the 6 pages punched.
        for (gsize i = 0; i < 20; ++i)
          gst_buffer_unref(std::exchange(own[i], nullptr));
        GstBuffer *first = append(5 * page_, 7);
        CHILD_CHECK(first != nullptr);
        CHILD_CHECK(path_of(first) == segment);
        CHILD_CHECK(free_blocks() == 1);
        for (gsize r = 0; r < readers.size(); ++r)
          CHILD_CHECK(holds(readers[r], half, 1000 * (r < 4 ? 4 + r : 5)));

        // The readers go: pages 1 to 3 are free now, and the next full disk punches them.
        for (GstBuffer *reader : readers)
          gst_buffer_unref(reader);
        CHILD_CHECK(free_blocks() == 1);
        GstBuffer *second = append(3 * page_, 8);
        CHILD_CHECK(second != nullptr);
        CHILD_CHECK(path_of(second) == segment);
        CHILD_CHECK(free_blocks() == 1);
        CHILD_CHECK(debug.take_warnings().empty());
        CHILD_CHECK(holds(first, 5 * page_, 7));
        CHILD_CHECK(holds(second, 3 * page_, 8));
        for (gsize i = 20; i < own.size(); ++i)
          CHILD_CHECK(holds(own[i], half, 1000 * i));
        for (GstBuffer *buffer : own)
          if (buffer != nullptr)
            gst_buffer_unref(buffer);
        gst_buffer_unref(first);
        gst_buffer_unref(second);
        drop_log();
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A segment written again from its start after a full disk punched its freed pages: those pages are
// reserved again, so that a place staged over them cannot find the disk full at its flush. On a
// disk that has no room for them, places are staged only in the room that can be had, and the
// next fails at its own call; every place written keeps its bytes.
TEST_F(SpoolLogFullFileSystem, ASegmentWrittenAgainAfterAPunchReservesItsPagesAgain) {
  EXPECT_EXIT(
      {
        DebugCapture debug("spoolmemory");
        // A memory of 64 KiB and a page of its own and one after it, in a segment larger than
        // the disk, whose room is reserved an append at a time.
        const gsize own_pages = 64 * 1024 / page_;
        start_on_small_disk(0, 64);
        GstBuffer *large = append((own_pages + 1) * page_, 1);
        GstBuffer *small = append(100, 2);
        CHILD_CHECK(large != nullptr);
        CHILD_CHECK(small != nullptr);
        const std::string segment = path_of(large);
        CHILD_CHECK(path_of(small) == segment);
        // Freed, its pages wait for a full disk: the room of the next append punches them.
        gst_buffer_unref(large);
        fill(free_blocks(), "filler2");
        GstBuffer *next = append(page_, 3);
        CHILD_CHECK(next != nullptr);
        CHILD_CHECK(path_of(next) == segment);
        CHILD_CHECK(free_blocks() == own_pages);
        gst_buffer_unref(next);
        gst_buffer_unref(small);
        // The disk full; the segment still holds two pages, the small memory's and the next's.
        fill(free_blocks(), "filler3");
        CHILD_CHECK(free_blocks() == 0);

        // Places of 1000 bytes from the segment's start, till one fails; all would fit in the
        // staging block.
        constexpr gsize most = 60;
        std::vector<Place> places;
        Place place = {};
        while (places.size() < most && write_place(1000, 100 * places.size(), &place))
          places.push_back(place);
        const int error = errno;
        const std::vector<std::string> warnings = debug.take_warnings();
        CHILD_CHECK(!places.empty());
        CHILD_CHECK(places[0].segment == places.back().segment);
        CHILD_CHECK(places[0].offset == 0);
        // Each taking writes what is staged without a warning; a memory over a page that the
        // disk could not give would read zeros, or on tmpfs raise SIGBUS.
        for (const Place &written : places) {
          GstBuffer *buffer = take(written);
          CHILD_CHECK(debug.take_warnings().empty());
          CHILD_CHECK(holds(buffer, written.size, written.seed));
          gst_buffer_unref(buffer);
        }
        CHILD_CHECK(places.size() < most);
        CHILD_CHECK(error == ENOSPC);
        CHILD_CHECK(warnings.size() == 1);
        CHILD_CHECK(warnings[0] ==
                    "cannot append 1000 bytes to " + segment + ": " + g_strerror(ENOSPC));
        drop_log();
        CHILD_CHECK(spool_files() == (std::vector<std::string>{"filler", "filler2", "filler3"}));
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// The read mappings of a log's segments: the memories of a segment map through its one mapping,
// which stays after their maps for the next, until the budget needs its address space for
// another segment (the least recently used goes first) or its segment goes; where the mappings in
// use fill the budget, a memory maps its own pages. The segments' mappings never take more than
// the budget.
class SpoolLogMappings : public SpoolLog {
protected:
  static constexpr gsize pages_per_segment = 16;
  static constexpr gsize pages_per_buffer = 6;

  void SetUp() override {
    SpoolLog::SetUp();
    segment_size_ = pages_per_segment * page_;
    make_log_with_budget(segment_size_, 2 * segment_size_);
    // Two buffers a segment: a third would take it past its size.
    for (gsize i = 0; i < 8; ++i) {
      buffers_.push_back(append(pages_per_buffer * page_, 1000 * i));
      ASSERT_NE(buffers_.back(), nullptr) << g_strerror(errno);
    }
    for (gsize i = 0; i < 8; ++i)
      ASSERT_EQ(path_of(buffers_[i]), path_of(buffers_[i / 2 * 2])) << i;
    ASSERT_EQ(segments().size(), 4u);
  }
  void TearDown() override {
    for (GstBuffer *buffer : buffers_)
      if (buffer != nullptr)
        gst_buffer_unref(buffer);
    SpoolLog::TearDown();
  }

  // The segment that buffer i lies in.
  std::string segment(gsize i) const { return path_of(buffers_[i]); }
  // The bytes of the segments' own mappings (those of the segment size) in the process.
  guint64 segments_mapped() const {
    guint64 total = 0;
    for (const std::string &path : segments())
      for (const MappingInfo &mapping : mappings_of(path))
        if (mapping.end - mapping.start == segment_size_)
          total += segment_size_;
    return total;
  }
  // Whether the buffer's bytes are as appended, read through a map that lasts the scope of the
  // caller's ScopedMap.
  testing::AssertionResult reads(const ScopedMap &map, gsize i) const {
    if (!map)
      return testing::AssertionFailure() << "cannot map buffer " << i << ": " << g_strerror(errno);
    for (gsize b = 0; b < pages_per_buffer * page_; ++b)
      if (map.data()[b] != pattern(1000 * i + b))
        return testing::AssertionFailure() << "byte " << b << " of buffer " << i << " differs";
    return testing::AssertionSuccess();
  }

  guint64 segment_size_ = 0;
  std::vector<GstBuffer *> buffers_;
};

TEST_F(SpoolLogMappings, MemoriesShareTheirSegmentsMappingWithinTheBudget) {
  {
    SCOPED_TRACE("two memories of a segment mapped at once: one mapping");
    ScopedMap first(memory_of(buffers_[0]), GST_MAP_READ);
    ScopedMap second(memory_of(buffers_[1]), GST_MAP_READ);
    EXPECT_TRUE(reads(first, 0));
    EXPECT_TRUE(reads(second, 1));
    EXPECT_TRUE(only_the_segments_mapping(segment(0), segment_size_));
  }
  EXPECT_TRUE(only_the_segments_mapping(segment(0), segment_size_)) << "kept after the maps";
  {
    SCOPED_TRACE("a second segment, within the budget");
    ScopedMap map(memory_of(buffers_[2]), GST_MAP_READ);
    EXPECT_TRUE(reads(map, 2));
    EXPECT_TRUE(only_the_segments_mapping(segment(2), segment_size_));
    EXPECT_TRUE(only_the_segments_mapping(segment(0), segment_size_));
  }
  {
    SCOPED_TRACE("a third: the least recently used goes");
    ScopedMap map(memory_of(buffers_[4]), GST_MAP_READ);
    EXPECT_TRUE(reads(map, 4));
    EXPECT_TRUE(only_the_segments_mapping(segment(4), segment_size_));
    EXPECT_TRUE(only_the_segments_mapping(segment(2), segment_size_));
    EXPECT_TRUE(mappings_of(segment(0)).empty());
  }
  {
    SCOPED_TRACE("the budget used by maps: a memory maps its own pages");
    ScopedMap second_segment(memory_of(buffers_[3]), GST_MAP_READ);
    ScopedMap third_segment(memory_of(buffers_[5]), GST_MAP_READ);
    ScopedMap fourth_segment(memory_of(buffers_[6]), GST_MAP_READ);
    EXPECT_TRUE(reads(second_segment, 3));
    EXPECT_TRUE(reads(third_segment, 5));
    EXPECT_TRUE(reads(fourth_segment, 6));
    const std::vector<MappingInfo> own = mappings_of(segment(6));
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].end - own[0].start, pages_per_buffer * page_);
    EXPECT_EQ(own[0].protection, "r-");
    EXPECT_EQ(segments_mapped(), 2 * segment_size_);
    fourth_segment.unmap();
    EXPECT_TRUE(mappings_of(segment(6)).empty()) << "its pages go with its map";
  }
  EXPECT_EQ(segments_mapped(), 2 * segment_size_);

  // A segment's mapping goes before its file, with its last memory.
  const std::string second = segment(2);
  struct stat st;
  ASSERT_EQ(stat(second.c_str(), &st), 0);
  gst_buffer_unref(std::exchange(buffers_[2], nullptr));
  EXPECT_TRUE(only_the_segments_mapping(second, segment_size_));
  gst_buffer_unref(std::exchange(buffers_[3], nullptr));
  EXPECT_EQ(file_length(second), -1);
  EXPECT_EQ(mappings_of_inode(st.st_ino, segment_prefix).size(), 0u);
  EXPECT_EQ(segments_mapped(), segment_size_);
}

// A memory larger than the segment size (a segment of its own) and a budget smaller than a
// segment: the maps are of the memory's own pages, for as long as they last.
TEST_F(SpoolLog, AMemoryBeyondTheSegmentsMappingMapsItsOwnPages) {
  for (const bool larger_than_the_segment : {true, false}) {
    SCOPED_TRACE(larger_than_the_segment ? "a buffer larger than the segment size"
                                         : "a budget smaller than the segment size");
    const gsize size = larger_than_the_segment ? 5 * page_ : page_;
    make_log_with_budget(4 * page_, larger_than_the_segment ? 0 : 2 * page_);
    GstBuffer *buffer = append(size, 3);
    ASSERT_NE(buffer, nullptr) << g_strerror(errno);
    {
      ScopedMap map(memory_of(buffer), GST_MAP_READ);
      ASSERT_TRUE(map) << g_strerror(errno);
      for (gsize i = 0; i < size; ++i)
        ASSERT_EQ(map.data()[i], pattern(3 + i)) << i;
      const std::vector<MappingInfo> mappings = mappings_of(path_of(buffer));
      ASSERT_EQ(mappings.size(), 1u);
      EXPECT_EQ(mappings[0].end - mappings[0].start, size);
    }
    EXPECT_TRUE(mappings_of(path_of(buffer)).empty());
    gst_buffer_unref(buffer);
    drop_log();
  }
}

// Appends, maps and frees from many threads at once, into small segments so that segments are
// closed and removed all the while: every buffer's bytes stay as they were appended, whoever
// maps them, and nothing is left when all is done. With a budget of a few segments, the
// segments' mappings are made, kept, let go for others and dropped with their segments all the
// while too, and the maps that find the budget used map their own pages.
class SpoolLogThreads : public SpoolLog, public testing::WithParamInterface<guint64> {};

TEST_P(SpoolLogThreads, AppendsAndMapsFromManyThreadsKeepEveryBuffersBytes) {
  constexpr int threads = 8;
  constexpr int rounds = 200;
  constexpr guint64 segment_size = 16 * 1024;
  make_log_with_budget(segment_size, GetParam() * segment_size);
  // Buffers that one thread appended and others map: the most recent few.
  GMutex published_lock;
  g_mutex_init(&published_lock);
  std::vector<GstBuffer *> published(threads, nullptr);
  std::atomic<int> failed_appends{0}, bad_buffers{0}, ready{0};
  std::vector<std::vector<GstBuffer *>> kept(threads);

  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      ++ready;
      while (ready.load() < threads)
        std::this_thread::yield();
      for (int round = 0; round < rounds; ++round) {
        const gsize size = 1 + static_cast<gsize>((round * 97 + t * 31) % 3000);
        const gsize seed = static_cast<gsize>(t * 100000 + round * 17);
        GstBuffer *appended = append(size, seed);
        if (appended == nullptr) {
          ++failed_appends;
          continue;
        }
        if (!holds(appended, size, seed))
          ++bad_buffers;
        // Another thread's buffer, mapped while this one's may be written.
        g_mutex_lock(&published_lock);
        GstBuffer *other = published[(t + 1) % threads];
        if (other != nullptr)
          gst_buffer_ref(other);
        GstBuffer *previous = published[t];
        published[t] = gst_buffer_ref(appended);
        g_mutex_unlock(&published_lock);
        if (previous != nullptr)
          gst_buffer_unref(previous);
        if (other != nullptr) {
          if (!holds(other, gst_buffer_get_size(other), GST_BUFFER_OFFSET(other)))
            ++bad_buffers;
          gst_buffer_unref(other);
        }
        // Every third one kept to the end, the others freed at once.
        if (round % 3 == 0)
          kept[t].push_back(appended);
        else
          gst_buffer_unref(appended);
      }
    });
  for (std::thread &thread : pool)
    thread.join();
  EXPECT_EQ(failed_appends.load(), 0);
  EXPECT_EQ(bad_buffers.load(), 0);
  for (GstBuffer *buffer : published)
    if (buffer != nullptr)
      gst_buffer_unref(buffer);
  g_mutex_clear(&published_lock);

  // Every kept buffer whole, each in its own place.
  std::set<std::string> paths;
  for (const std::vector<GstBuffer *> &buffers : kept)
    for (GstBuffer *buffer : buffers) {
      EXPECT_TRUE(holds(buffer, gst_buffer_get_size(buffer), GST_BUFFER_OFFSET(buffer)));
      paths.insert(path_of(buffer));
    }
  EXPECT_GT(paths.size(), 10u) << "segments were closed all the while";
  for (const std::vector<GstBuffer *> &buffers : kept)
    for (GstBuffer *buffer : buffers)
      gst_buffer_unref(buffer);
  EXPECT_EQ(segments().size(), 1u) << "only the current segment is left";
}

// Budgets of two segments and of three (fewer than the threads that map at once), and the
// default.
INSTANTIATE_TEST_SUITE_P(Budgets, SpoolLogThreads, testing::Values(2, 3, 0),
                         [](const testing::TestParamInfo<guint64> &info) {
                           return info.param == 0 ? std::string("default_budget")
                                                  : std::to_string(info.param) + "_segments";
                         });

// A window that one thread appends to and drops from, oldest first, as spoolqueue's does, read by
// several threads at once: its closed segments punch the pages of the buffers dropped, and go
// with their last buffer, and a budget of two segments makes the readers' segments' mappings go
// and come all the while. Every buffer that a reader maps holds the bytes written, whatever was
// punched or unmapped around it.
TEST_F(SpoolLog, ReadersOfAWindowSeeTheBytesWrittenAcrossPunchesAndEvictions) {
  constexpr gsize segment_size = 256 * 1024;
  constexpr int readers = 4;
  constexpr gsize window = 64;
  constexpr gsize appends = 3000;
  make_log_with_budget(segment_size, 2 * segment_size);
  GMutex lock;
  g_mutex_init(&lock);
  std::vector<GstBuffer *> held; // the window, under lock
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};

  std::vector<std::thread> pool;
  for (int r = 0; r < readers; ++r)
    pool.emplace_back([&, r] {
      guint state = static_cast<guint>(r) * 2654435761u + 1;
      while (!done.load()) {
        g_mutex_lock(&lock);
        GstBuffer *buffer = nullptr;
        if (!held.empty()) {
          state = state * 1103515245u + 12345u;
          buffer = gst_buffer_ref(held[(state >> 8) % held.size()]);
        }
        g_mutex_unlock(&lock);
        if (buffer == nullptr) {
          std::this_thread::yield();
          continue;
        }
        if (!holds(buffer, gst_buffer_get_size(buffer), GST_BUFFER_OFFSET(buffer)))
          ++bad;
        ++reads;
        gst_buffer_unref(buffer);
      }
    });
  std::set<std::string> paths;
  for (gsize i = 0; i < appends; ++i) {
    // From 1 KiB to 24 KiB: runs of them come to 64 KiB of whole pages in a closed segment.
    const gsize size = 1024 + (i * 7919) % (23 * 1024);
    GstBuffer *appended = append(size, i * 131);
    ASSERT_NE(appended, nullptr) << g_strerror(errno);
    paths.insert(path_of(appended));
    GstBuffer *oldest = nullptr;
    g_mutex_lock(&lock);
    held.push_back(appended);
    if (held.size() > window) {
      oldest = held.front();
      held.erase(held.begin());
    }
    g_mutex_unlock(&lock);
    if (oldest != nullptr)
      gst_buffer_unref(oldest);
  }
  done = true;
  for (std::thread &thread : pool)
    thread.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(paths.size(), 20u) << "segments were closed and removed all the while";
  for (GstBuffer *buffer : held)
    gst_buffer_unref(buffer);
  g_mutex_clear(&lock);
  EXPECT_EQ(segments().size(), 1u) << "only the current segment is left";
}

// A window of places that one thread writes and drops, oldest first, as the time-shift window
// does, while reader threads make memories of their own over places in it and keep each for a
// while after the window dropped it: the places' pages are punched and their segments removed all
// the while, and every reader's memory holds the bytes written.
TEST_F(SpoolLog, ReadersOfAWindowSeeTheBytesWrittenWhileTheWindowDropsTheirPlaces) {
  constexpr gsize segment_size = 256 * 1024;
  constexpr int readers = 4;
  constexpr gsize window = 64;
  constexpr gsize kept = 6; // each reader's buffers in flight
  constexpr gsize writes = 1000;
  make_log(segment_size);
  GMutex lock;
  g_mutex_init(&lock);
  std::deque<Place> places; // the window, under lock
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};

  std::vector<std::thread> pool;
  for (int r = 0; r < readers; ++r)
    pool.emplace_back([&, r] {
      guint state = static_cast<guint>(r) * 2654435761u + 1;
      std::deque<std::pair<GstBuffer *, Place>> held;
      auto check_oldest = [&] {
        const auto &[buffer, place] = held.front();
        if (!holds(buffer, place.size, place.seed))
          ++bad;
        ++reads;
        gst_buffer_unref(buffer);
        held.pop_front();
      };
      while (!done.load()) {
        g_mutex_lock(&lock);
        if (!places.empty()) {
          state = state * 1103515245u + 12345u;
          const Place place = places[(state >> 8) % places.size()];
          held.emplace_back(share(place), place);
        }
        g_mutex_unlock(&lock);
        if (held.size() > kept)
          check_oldest();
        // The writer's turn at the lock, where the threads take turns on one processor
        // (valgrind's).
        std::this_thread::yield();
      }
      while (!held.empty())
        check_oldest();
    });
  // The segments started: the one before a place's is alive, held by the window, so that the new
  // one's record is not where the one before is.
  gsize segments_started = 0;
  GstSpoolLogSegment *last = nullptr;
  for (gsize i = 0; i < writes; ++i) {
    // From 1 KiB to 24 KiB: runs of them come to 64 KiB of whole pages in a closed segment.
    Place place = {};
    ASSERT_TRUE(write_place(1024 + (i * 7919) % (23 * 1024), i * 131, &place)) << g_strerror(errno);
    segments_started += std::exchange(last, place.segment) != place.segment;
    Place oldest = {};
    g_mutex_lock(&lock);
    places.push_back(place);
    if (places.size() > window) {
      oldest = places.front();
      places.pop_front();
    }
    g_mutex_unlock(&lock);
    if (oldest.segment != nullptr)
      gst_buffer_unref(take(oldest));
  }
  done = true;
  for (std::thread &thread : pool)
    thread.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(segments_started, 20u) << "segments were closed and removed all the while";
  for (const Place &place : places)
    gst_buffer_unref(take(place));
  g_mutex_clear(&lock);
  EXPECT_EQ(segments().size(), 1u) << "only the current segment is left";
}

TEST_F(SpoolLog, MisuseIsRefusedWithACritical) {
  make_log(0);
  GstBuffer *source = pattern_buffer(10, 1);
  GstBuffer *result = source;
  EXPECT_SPOOL_CRITICAL(result = gst_spool_log_append(nullptr, source),
                        "gst_spool_log_append: assertion 'GST_IS_SPOOL_LOG (log)' failed");
  EXPECT_EQ(result, nullptr);
  result = source;
  EXPECT_SPOOL_CRITICAL(
      result = gst_spool_log_append(reinterpret_cast<GstSpoolLog *>(allocator_), source),
      "gst_spool_log_append: assertion 'GST_IS_SPOOL_LOG (log)' failed");
  EXPECT_EQ(result, nullptr);
  result = source;
  EXPECT_SPOOL_CRITICAL(result = gst_spool_log_append(log_, nullptr),
                        "gst_spool_log_append: assertion 'GST_IS_BUFFER (buffer)' failed");
  EXPECT_EQ(result, nullptr);
  GstCaps *caps = gst_caps_new_empty();
  result = source;
  EXPECT_SPOOL_CRITICAL(result = gst_spool_log_append(log_, reinterpret_cast<GstBuffer *>(caps)),
                        "gst_spool_log_append: assertion 'GST_IS_BUFFER (buffer)' failed");
  EXPECT_EQ(result, nullptr);
  EXPECT_TRUE(spool_files().empty()) << "nothing was written";

  // Writes: the same, and an empty buffer and the places' pointers.
  GstSpoolLogSegment *segment = nullptr;
  guint64 offset = 0;
  GstBuffer *empty = gst_buffer_new();
  struct WriteCase {
    GstSpoolLog *log;
    GstBuffer *buffer;
    GstSpoolLogSegment **segment;
    guint64 *offset;
    const char *expression;
  };
  const WriteCase write_cases[] = {
      {nullptr, source, &segment, &offset, "GST_IS_SPOOL_LOG (log)"},
      {reinterpret_cast<GstSpoolLog *>(allocator_), source, &segment, &offset,
       "GST_IS_SPOOL_LOG (log)"},
      {log_, nullptr, &segment, &offset, "GST_IS_BUFFER (buffer)"},
      {log_, reinterpret_cast<GstBuffer *>(caps), &segment, &offset, "GST_IS_BUFFER (buffer)"},
      {log_, empty, &segment, &offset, "gst_buffer_get_size (buffer) > 0"},
      {log_, source, nullptr, &offset, "segment != NULL"},
      {log_, source, &segment, nullptr, "offset != NULL"},
  };
  for (const WriteCase &c : write_cases) {
    SCOPED_TRACE(c.expression);
    gboolean written = TRUE;
    EXPECT_SPOOL_CRITICAL(written = gst_spool_log_write(c.log, c.buffer, c.segment, c.offset),
                          std::string("gst_spool_log_write: assertion '") + c.expression +
                              "' failed");
    EXPECT_FALSE(written);
    EXPECT_EQ(segment, nullptr);
  }
  ASSERT_TRUE(gst_spool_log_write(log_, source, &segment, &offset));
  GstMemory *const unset = gst_buffer_peek_memory(source, 0);
  GstMemory *mem = unset;
  EXPECT_SPOOL_CRITICAL(mem = gst_spool_log_segment_take_memory(nullptr, offset, 10),
                        "gst_spool_log_segment_take_memory: assertion 'segment != NULL' failed");
  EXPECT_EQ(mem, nullptr);
  mem = unset;
  EXPECT_SPOOL_CRITICAL(mem = gst_spool_log_segment_take_memory(segment, offset, 0),
                        "gst_spool_log_segment_take_memory: assertion 'size > 0' failed");
  EXPECT_EQ(mem, nullptr);
  EXPECT_SPOOL_CRITICAL(mem = gst_spool_log_segment_share_memory(nullptr, offset, 10),
                        "gst_spool_log_segment_share_memory: assertion 'segment != NULL' failed");
  EXPECT_EQ(mem, nullptr);
  mem = unset;
  EXPECT_SPOOL_CRITICAL(mem = gst_spool_log_segment_share_memory(segment, offset, 0),
                        "gst_spool_log_segment_share_memory: assertion 'size > 0' failed");
  EXPECT_EQ(mem, nullptr);
  // The place is still held, and given up once.
  GstSpoolLogSegment *again = segment;
  EXPECT_SPOOL_CRITICAL(again = gst_spool_log_segment_ref(nullptr),
                        "gst_spool_log_segment_ref: assertion 'segment != NULL' failed");
  EXPECT_EQ(again, nullptr);
  mem = gst_spool_log_segment_take_memory(segment, offset, 10);
  ASSERT_NE(mem, nullptr);
  gst_memory_unref(mem);
  gst_caps_unref(caps);
  gst_buffer_unref(empty);
  gst_buffer_unref(source);

  // The calls for an index kept beside the log.
  const gchar *path = "unset";
  EXPECT_SPOOL_CRITICAL(path = gst_spool_log_segment_get_path(nullptr),
                        "gst_spool_log_segment_get_path: assertion 'segment != NULL' failed");
  EXPECT_EQ(path, nullptr);
  gboolean flushed = TRUE;
  EXPECT_SPOOL_CRITICAL(flushed = gst_spool_log_flush(nullptr),
                        "gst_spool_log_flush: assertion 'GST_IS_SPOOL_LOG (log)' failed");
  EXPECT_FALSE(flushed);
  EXPECT_SPOOL_CRITICAL(gst_spool_log_keep_files(nullptr),
                        "gst_spool_log_keep_files: assertion 'GST_IS_SPOOL_LOG (log)' failed");
}

// An index kept beside the log (a persistent window's journal) names each place by its segment's
// file and offset, and may name only bytes that are in their file: a flush writes what is
// staged, and a log that keeps its files leaves every segment and its bytes when the memories
// and the log go, where otherwise the last memory of a segment takes its file.
TEST_F(SpoolLog, AFlushWritesWhatIsStagedAndKeptFilesOutliveTheirMemories) {
  make_log(4096);
  Place first;
  Place second;
  ASSERT_TRUE(write_place(1000, 1, &first));
  ASSERT_TRUE(write_place(1000, 2, &second));
  const std::string path = gst_spool_log_segment_get_path(first.segment);
  EXPECT_EQ(path, gst_spool_log_segment_get_path(second.segment));
  EXPECT_EQ(segments(), std::set<std::string>{path});
  EXPECT_FALSE(file_holds(path, first.offset, 1000, 1)) << "the bytes are staged";
  ASSERT_TRUE(gst_spool_log_flush(log_));
  EXPECT_TRUE(file_holds(path, first.offset, 1000, 1));
  EXPECT_TRUE(file_holds(path, second.offset, 1000, 2));
  EXPECT_TRUE(gst_spool_log_flush(log_)) << "nothing is staged";

  // A place of another segment starts at its offset 0, in a file of another name.
  Place third;
  ASSERT_TRUE(write_place(3000, 3, &third));
  EXPECT_EQ(third.offset, 0u);
  const std::string next = gst_spool_log_segment_get_path(third.segment);
  EXPECT_NE(next, path);

  gst_spool_log_keep_files(log_);
  for (const Place &place : {first, second, third})
    gst_buffer_unref(take(place));
  drop_log();
  EXPECT_EQ(segments(), (std::set<std::string>{path, next}));
  EXPECT_TRUE(file_holds(path, first.offset, 1000, 1));
  EXPECT_TRUE(file_holds(path, second.offset, 1000, 2));
  EXPECT_TRUE(file_holds(next, 0, 3000, 3));
  for (const std::string &file : segments())
    EXPECT_EQ(unlink(file.c_str()), 0);
}

// A later log takes a kept segment file back with a reference for each place that its index
// keeps: the places give their bytes as memories, and the last of them takes the file, as in
// any closed segment. A file that is gone cannot be adopted.
TEST_F(SpoolLog, AnAdoptedSegmentGivesItsPlacesAndGoesWithTheLast) {
  make_log(4096);
  Place first;
  Place second;
  ASSERT_TRUE(write_place(1000, 1, &first));
  ASSERT_TRUE(write_place(2000, 2, &second));
  const std::string path = gst_spool_log_segment_get_path(first.segment);
  gst_spool_log_keep_files(log_);
  for (const Place &place : {first, second})
    gst_buffer_unref(take(place));
  drop_log();
  ASSERT_EQ(segments(), std::set<std::string>{path});

  make_log(4096);
  const std::string name = path.substr(path.rfind('/') + 1);
  guint64 length = 0;
  GstSpoolLogSegment *segment = gst_spool_log_adopt_segment(log_, name.c_str(), 2, &length);
  ASSERT_NE(segment, nullptr) << g_strerror(errno);
  EXPECT_EQ(length, second.offset + 2000);
  EXPECT_EQ(gst_spool_log_segment_get_path(segment), path);
  GstBuffer *kept = take({segment, second.offset, 2000, 2});
  GstBuffer *reader = share({segment, first.offset, 1000, 1});
  EXPECT_TRUE(holds(reader, 1000, 1));
  gst_buffer_unref(reader);
  gst_buffer_unref(take({segment, first.offset, 1000, 1}));
  EXPECT_EQ(segments(), std::set<std::string>{path}) << "a place is kept";
  EXPECT_TRUE(holds(kept, 2000, 2));
  gst_buffer_unref(kept);
  EXPECT_TRUE(segments().empty());

  errno = 0;
  EXPECT_EQ(gst_spool_log_adopt_segment(log_, name.c_str(), 1, &length), nullptr);
  EXPECT_EQ(errno, ENOENT);
  GstSpoolLogSegment *refused = segment;
  EXPECT_SPOOL_CRITICAL(refused = gst_spool_log_adopt_segment(log_, "a/b", 1, &length),
                        "gst_spool_log_adopt_segment: assertion 'a plain file name' failed");
  EXPECT_EQ(refused, nullptr);
  EXPECT_SPOOL_CRITICAL(refused = gst_spool_log_adopt_segment(log_, name.c_str(), 0, &length),
                        "gst_spool_log_adopt_segment: assertion 'places > 0' failed");
  EXPECT_EQ(refused, nullptr);
}

} // namespace
} // namespace spoolchunk::test
