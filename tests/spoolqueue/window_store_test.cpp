// The window's store as every element keeps it: the records of buffers in runs of one segment
// each, and the rules by which the oldest group goes. The runs only compare and keep their
// segment, so the segments here are stand-ins that nothing reads.
#include "group_limits.h"
#include "records.h"

#include <gtest/gtest.h>

namespace spoolqueue {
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
    auto *run = static_cast<const spoolqueue::Run *>(g_ptr_array_index(runs.runs, r));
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

} // namespace
} // namespace spoolqueue
