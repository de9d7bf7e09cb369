// The window's store as every element keeps it: the records of buffers in runs of one segment
// each, the rules by which the oldest group goes, and the store of entries, groups and headers
// made of them. The runs alone only compare and keep their segment, so their segments are
// stand-ins that nothing reads; the store makes buffers of its records, from a log of its own.
#include "window/group_limits.h"
#include "window/records.h"
#include "window/store.h"

#include <glib/gstdio.h>
#include <gst/spoolchunk/gstspoollog.h>
#include <gtest/gtest.h>

#include <vector>

namespace spool {
namespace {

GstSpoolLogSegment *stand_in_segment(guint8 *mark) {
  return reinterpret_cast<GstSpoolLogSegment *>(mark);
}

GstBuffer *timed_buffer(guint i) {
  GstBuffer *buffer = gst_buffer_new_allocate(nullptr, 100 + i % 7, nullptr);
  GST_BUFFER_PTS(buffer) = 40 * GST_MSECOND * (i + 2);
  GST_BUFFER_DTS(buffer) = 40 * GST_MSECOND * i;
  GST_BUFFER_DURATION(buffer) = 40 * GST_MSECOND;
  GST_BUFFER_OFFSET(buffer) = 1000 + i;
  GST_BUFFER_OFFSET_END(buffer) = 2000 + 3 * i;
  if (i % 5 != 0)
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  return buffer;
}

// The runs of a window, oldest first, and the record read back at each place.
struct Runs {
  GPtrArray *runs =
      g_ptr_array_new_with_free_func([](gpointer run) { run_free(static_cast<Run *>(run)); });
  ~Runs() { g_ptr_array_unref(runs); }
  Run *newest() const {
    return runs->len > 0 ? static_cast<Run *>(g_ptr_array_index(runs, runs->len - 1)) : nullptr;
  }
  void append(GstSpoolLogSegment *segment, const Record &record) {
    if (Run *run = run_append(newest(), segment, record))
      g_ptr_array_add(runs, run);
  }
};

// The place of the i-th buffer's bytes, and the running times that the window gives it.
guint64 place_of(guint i) {
  return 4096 * static_cast<guint64>(i);
}

void place_in_time(GstBuffer *buffer, Record *record) {
  record->start = static_cast<GstClockTimeDiff>(GST_BUFFER_DTS(buffer));
  record->end = record->start + static_cast<GstClockTimeDiff>(GST_BUFFER_DURATION(buffer));
}

void expect_of_buffer(const Record &read, guint i) {
  SCOPED_TRACE(i);
  GstBuffer *buffer = timed_buffer(i);
  EXPECT_EQ(read.flags, GST_BUFFER_FLAGS(buffer));
  EXPECT_EQ(read.size, gst_buffer_get_size(buffer));
  EXPECT_EQ(read.place, place_of(i));
  EXPECT_EQ(read.pts, GST_BUFFER_PTS(buffer));
  EXPECT_EQ(read.dts, GST_BUFFER_DTS(buffer));
  EXPECT_EQ(read.duration, GST_BUFFER_DURATION(buffer));
  EXPECT_EQ(read.offset, GST_BUFFER_OFFSET(buffer));
  EXPECT_EQ(read.offset_end, GST_BUFFER_OFFSET_END(buffer));
  Record placed{};
  place_in_time(buffer, &placed);
  EXPECT_EQ(read.start, placed.start);
  EXPECT_EQ(read.end, placed.end);
  gst_buffer_unref(buffer);
}

// A buffer's record keeps all that makes the buffer again, in the runs of the segments that
// hold the bytes: a new run at each new segment and where the newest is full, none otherwise.
TEST(WindowStore, RecordsOfBuffersReadBackInTheRunsOfTheirSegments) {
  guint8 marks[2];
  constexpr guint first_segment = 10;
  constexpr guint most = 1000000; // records of a few bytes each: far more than two full runs
  Runs runs;
  // Up to the first record of a third run: the second segment's first run is full.
  guint count = 0;
  for (guint i = 0; runs.runs->len < 3 && i < most; ++i, ++count) {
    GstBuffer *buffer = timed_buffer(i);
    Record record = record_of(buffer, place_of(i));
    EXPECT_EQ(record.start, GST_CLOCK_STIME_NONE);
    EXPECT_EQ(record.end, GST_CLOCK_STIME_NONE);
    place_in_time(buffer, &record);
    gst_buffer_unref(buffer);
    runs.append(stand_in_segment(&marks[i < first_segment ? 0 : 1]), record);
  }
  ASSERT_EQ(runs.runs->len, 3u);
  EXPECT_EQ(runs.newest()->count, 1u);
  EXPECT_EQ(runs.newest()->segment, stand_in_segment(&marks[1]));
  guint read = 0;
  for (guint r = 0; r < runs.runs->len; ++r) {
    auto *run = static_cast<const spool::Run *>(g_ptr_array_index(runs.runs, r));
    EXPECT_EQ(run->segment, stand_in_segment(&marks[r == 0 ? 0 : 1])) << r;
    RunPosition position{};
    Record record;
    guint in_run = 0;
    while (run_read(run, &position, &record)) {
      ASSERT_LT(read, count);
      expect_of_buffer(record, read);
      ++read;
      ++in_run;
    }
    EXPECT_EQ(in_run, run->count) << r;
    if (r == 0) {
      EXPECT_EQ(in_run, first_segment);
    }
  }
  EXPECT_EQ(read, count);
}

TEST(WindowStore, KeyframesAreBuffersNeitherDeltaUnitsNorHeaders) {
  const struct {
    guint64 flags;
    bool starts_group;
  } cases[] = {
      {0, true},
      {GST_BUFFER_FLAG_DISCONT, true},
      {GST_BUFFER_FLAG_DELTA_UNIT, false},
      {GST_BUFFER_FLAG_HEADER, false},
      {GST_BUFFER_FLAG_HEADER | GST_BUFFER_FLAG_DELTA_UNIT, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(flags_start_group(c.flags), c.starts_group) << c.flags;
}

// The oldest group goes once the window from the next keyframe on still spans the limit.
TEST(WindowStore, TheOldestGroupGoesOnceTheRestSpansTheTimeLimit) {
  constexpr GstClockTimeDiff second = GST_SECOND;
  const struct {
    const char *what;
    guint64 max_time;
    GstClockTimeDiff next, newest;
    bool may_go;
  } cases[] = {
      {"no limit", 0, 0, 100 * second, false},
      {"exactly the limit", 10 * GST_SECOND, 5 * second, 15 * second, true},
      {"short of the limit", 10 * GST_SECOND, 5 * second, 15 * second - 1, false},
      {"before running time 0", 10 * GST_SECOND, -8 * second, 2 * second, true},
      {"next after the newest", 1, 3 * second, 2 * second, false},
      {"next without a time", 1, GST_CLOCK_STIME_NONE, 2 * second, false},
      {"newest without a time", 1, 0, GST_CLOCK_STIME_NONE, false},
      {"a limit past G_MAXINT64", G_MAXUINT64, 0, 1000 * second, false},
      {"the longest span", G_MAXUINT64 - 1, G_MININT64 + 1, G_MAXINT64, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(spans_limit(c.max_time, c.next, c.newest), c.may_go) << c.what;
}

TEST(WindowStore, ALevelPassesItsLimitOnlyAboveIt) {
  const struct {
    guint64 limit, level;
    bool passes;
  } cases[] = {{0, G_MAXUINT64, false}, {100, 100, false}, {100, 101, true}, {100, 0, false}};
  for (const auto &c : cases)
    EXPECT_EQ(passes_limit(c.limit, c.level), c.passes) << c.limit << " " << c.level;
}

// Any one limit lets the oldest group go: buffers, bytes, or the time that the rest spans.
TEST(WindowStore, AnyLimitPassedLetsTheOldestGroupGo) {
  constexpr GstClockTimeDiff second = GST_SECOND;
  const GroupLimits limits{10, 1000, 5 * GST_SECOND};
  const struct {
    const char *what;
    WindowLevel level;
    GstClockTimeDiff next;
    bool may_go;
  } cases[] = {
      {"within every limit", {10, 1000}, 6 * second, false},
      {"past the buffers", {11, 1000}, 6 * second, true},
      {"past the bytes", {10, 1001}, 6 * second, true},
      {"the rest spans the time", {10, 1000}, 5 * second, true},
      {"the next group without a time", {10, 1000}, GST_CLOCK_STIME_NONE, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(oldest_group_may_go(limits, c.level, c.next, 10 * second), c.may_go) << c.what;
}

// On a full disk the drops made room once the disk can have its pages back: 64 KiB of whole
// pages in the bytes dropped, wherever they started, or the oldest segment's file.
TEST(WindowStore, DropsForAFullDiskMadeRoomOnceTheyFreePagesOrTheOldestSegment) {
  const guint64 page = static_cast<guint64>(sysconf(_SC_PAGESIZE));
  const guint64 whole_pages = 64 * 1024 + 2 * page;
  const struct {
    guint64 dropped;
    bool segment_left;
    bool room;
  } cases[] = {{0, false, false},
               {whole_pages - 1, false, false},
               {whole_pages, false, true},
               {0, true, true},
               {whole_pages - 1, true, true}};
  for (const auto &c : cases)
    EXPECT_EQ(drops_made_room(c.dropped, c.segment_left), c.room)
        << c.dropped << " " << c.segment_left;
}

// A store of entries whose records' bytes lie in a log of its own, in a temporary directory that
// must be empty once the store and the log went: a record left behind would keep its segment.
class StoreTest : public testing::Test {
protected:
  static constexpr guint64 kSegmentSize = 16 * 1024;

  void SetUp() override {
    directory_ = g_dir_make_tmp("store-test-XXXXXX", nullptr);
    ASSERT_NE(directory_, nullptr);
    log_ = gst_spool_log_new(directory_, kSegmentSize);
    gst_segment_init(&segment_, GST_FORMAT_TIME);
  }
  void TearDown() override {
    if (initialised_) {
      store_drop_until(&store_, store_.next_serial);
      store_release(&store_);
      initialised_ = false;
    }
    gst_object_unref(log_);
    EXPECT_EQ(g_rmdir(directory_), 0) << "files left in " << directory_;
    g_free(directory_);
  }
  void init(GstClockTimeDiff shortest_group) {
    store_init(&store_, shortest_group);
    initialised_ = true;
  }
  // Buffer `id`: 40 ms long at 40 ms each, of `flags`, numbered by its offset.
  static GstBuffer *buffer(guint64 id, guint64 flags) {
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, 1000 + id, nullptr);
    gst_buffer_memset(buffer, 0, static_cast<guint8>(id), gst_buffer_get_size(buffer));
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = 40 * GST_MSECOND * id;
    GST_BUFFER_DURATION(buffer) = 40 * GST_MSECOND;
    GST_BUFFER_OFFSET(buffer) = id;
    GST_BUFFER_FLAGS(buffer) = static_cast<guint>(flags);
    return buffer;
  }
  // Adds buffer `id` as a record of its bytes in the log.
  void add_record(guint64 id, guint64 flags, GstCaps *caps = nullptr) {
    GstBuffer *added = buffer(id, flags);
    GstSpoolLogSegment *segment = nullptr;
    guint64 place = 0;
    ASSERT_TRUE(gst_spool_log_write(log_, added, &segment, &place));
    Record record = record_of(added, place);
    spool::place_in_time(&segment_, added, &record.start, &record.end);
    store_push_record(&store_, segment, record, timestamp_of(added), caps);
    gst_buffer_unref(added);
  }
  void add_buffer(guint64 id, guint64 flags) {
    GstBuffer *added = buffer(id, flags);
    GstClockTimeDiff start, end;
    spool::place_in_time(&segment_, added, &start, &end);
    store_push_buffer(&store_, added, start, end, nullptr);
  }
  // The offsets of the groups' keyframes.
  std::vector<guint64> group_ids() {
    std::vector<guint64> ids;
    for (guint i = 0; i < store_groups(&store_); ++i) {
      StorePosition position = store_position(&store_, store_group(&store_, i)->serial);
      GstBuffer *read = store_read(&store_, &position);
      ids.push_back(GST_BUFFER_OFFSET(read));
      gst_buffer_unref(read);
    }
    return ids;
  }
  void take(guint count) {
    ASSERT_LE(count, store_entries(&store_));
    store_drop_until(&store_, store_.first_serial + count);
  }

  gchar *directory_ = nullptr;
  GstSpoolLog *log_ = nullptr;
  GstSegment segment_;
  Store store_{};
  bool initialised_ = false;
};

constexpr guint64 kDelta = GST_BUFFER_FLAG_DELTA_UNIT;

// The index holds the keyframes after delta units or with new caps, and of those after
// keyframes the ones the shortest group's time after the group before; delta units and headers
// never start a group.
TEST_F(StoreTest, GroupsStartAtKeyframesByTheShortestGroupAndAtNewCaps) {
  const struct {
    const char *what;
    GstClockTimeDiff shortest;
    guint64 new_caps_from; // the buffer with the second caps on
    std::vector<guint64> groups;
  } cases[] = {
      {"after delta units", 0, G_MAXUINT64, {0, 4}},
      {"after delta units, new caps at 5", 0, 5, {0, 4, 5}},
      {"100 ms apart", 100 * GST_MSECOND, G_MAXUINT64, {0, 4, 7}},
      {"100 ms apart, new caps at 5", 100 * GST_MSECOND, 5, {0, 4, 5, 8}},
      {"200 ms apart", 200 * GST_MSECOND, G_MAXUINT64, {0, 4}},
  };
  GstCaps *first = gst_caps_new_empty_simple("audio/x-test");
  GstCaps *second = gst_caps_new_empty_simple("audio/x-other");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    init(c.shortest);
    // Keyframes 40 ms apart, but for the delta unit 3 and the header 9.
    for (guint64 id = 0; id < 10; ++id)
      add_record(id,
                 id == 3   ? kDelta
                 : id == 9 ? GST_BUFFER_FLAG_HEADER
                           : 0,
                 id >= c.new_caps_from ? second : first);
    EXPECT_EQ(group_ids(), c.groups);
    TearDown();
    SetUp();
  }
  gst_caps_unref(first);
  gst_caps_unref(second);
}

// The oldest group ends at the next group after the oldest picture: events and headers before
// the oldest keyframe go with its group, the rest of a group whose keyframe was taken is a group.
// The keyframes that the index leaves out, after keyframes, are found all the same.
TEST_F(StoreTest, FindsTheOldestKeyframeAndTheNextWhetherIndexedOrNot) {
  init(0);
  store_push_object(&store_, GST_MINI_OBJECT_CAST(gst_event_new_gap(0, 1)), GST_CLOCK_STIME_NONE);
  add_record(1, GST_BUFFER_FLAG_HEADER);
  add_buffer(2, 0);
  add_record(3, kDelta);
  add_record(4, kDelta);
  add_buffer(5, 0);
  add_record(6, 0); // after a keyframe: not indexed
  add_record(7, kDelta);
  add_record(8, 0);
  constexpr guint64 none = G_MAXUINT64;
  const struct {
    guint taken; // entries taken off the head
    guint64 next_group, first_keyframe, next_keyframe;
  } cases[] = {
      {0, 5, 2, 5}, {2, 5, 2, 5},       {3, 5, 5, 5},          {5, 8, 5, 6},
      {6, 8, 6, 8}, {8, none, 8, none}, {9, none, none, none},
  };
  guint taken = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.taken << " taken");
    take(c.taken - taken);
    taken = c.taken;
    const Group *next = store_next_group(&store_);
    EXPECT_EQ(next != nullptr ? next->serial : none, c.next_group);
    Keyframe keyframe{};
    EXPECT_EQ(store_first_keyframe(&store_, &keyframe) ? keyframe.serial : none, c.first_keyframe);
    if (c.first_keyframe != none) {
      EXPECT_EQ(keyframe.start, static_cast<GstClockTimeDiff>(40 * GST_MSECOND * c.first_keyframe));
    }
    EXPECT_EQ(store_next_keyframe(&store_, &keyframe) ? keyframe.serial : none, c.next_keyframe);
  }
}

// A reader's position at any group reads the records from there on, in runs across segments,
// after the head of the store has been taken into the run that the reader starts in.
TEST_F(StoreTest, ReadersReadOnFromAnyGroupAfterTheHeadWasTaken) {
  init(0);
  constexpr guint64 count = 60; // about 1 KiB each in segments of 16 KiB: several runs
  for (guint64 id = 0; id < count; ++id)
    add_record(id, id % 5 == 0 ? 0 : kDelta);
  ASSERT_GT(gst_queue_array_get_length(store_.items), 2u);
  take(7);
  EXPECT_EQ(store_.first_serial, 7u);
  EXPECT_EQ(store_.buffers, count - 7);
  EXPECT_EQ(group_ids().front(), 10u);
  for (guint64 from : {7u, 8u, 10u, 15u, 35u, 59u}) {
    StorePosition position = store_position(&store_, from);
    for (guint64 id = from; id < count; ++id) {
      GstBuffer *read = store_read(&store_, &position);
      ASSERT_EQ(GST_BUFFER_OFFSET(read), id) << "from " << from;
      EXPECT_EQ(gst_buffer_get_size(read), 1000 + id);
      gst_buffer_unref(read);
    }
    EXPECT_EQ(position.serial, count);
  }
}

// The headers kept are the newest that came in a row.
TEST(HeaderSet, KeepsTheNewestHeadersThatCameInARow) {
  HeaderSet headers{
      g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(gst_buffer_unref)), false};
  std::vector<GstBuffer *> made;
  for (int i = 0; i < 4; ++i)
    made.push_back(gst_buffer_new());
  header_set_add(&headers, made[0]);
  header_set_pass(&headers);
  header_set_add(&headers, made[1]);
  header_set_add(&headers, made[2]);
  ASSERT_EQ(headers.buffers->len, 2u);
  EXPECT_EQ(g_ptr_array_index(headers.buffers, 0), made[1]);
  EXPECT_EQ(g_ptr_array_index(headers.buffers, 1), made[2]);
  header_set_clear(&headers);
  header_set_add(&headers, made[3]);
  ASSERT_EQ(headers.buffers->len, 1u);
  EXPECT_EQ(g_ptr_array_index(headers.buffers, 0), made[3]);
  g_ptr_array_unref(headers.buffers);
  for (GstBuffer *buffer : made) {
    EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buffer), 1);
    gst_buffer_unref(buffer);
  }
}

} // namespace
} // namespace spool
