// spoolqueue in pre-record mode: the window of the latest groups of pictures, pushed with its
// headers and sticky events first when recording is switched on.
#include "element_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace spool::test {
namespace {

constexpr GstClockTime second = GST_SECOND;
constexpr guint64 header_id = 1000;

// Pictures of one second in groups of `group`: with 3, buffers 0, 3, 6... are keyframes.
GstBuffer *picture(guint64 id, guint64 group = 3) {
  auto flags = static_cast<GstBufferFlags>(id % group == 0 ? 0 : GST_BUFFER_FLAG_DELTA_UNIT);
  return numbered_buffer(id, 3000, id * second, second, flags);
}

GstBuffer *header(guint64 id) {
  return numbered_buffer(id, 100, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_BUFFER_FLAG_HEADER);
}

class PreRecordTest : public SpoolQueueTest {
protected:
  void start_pre_record(const char *max_size_time = "5000000000") {
    start({{"mode", "pre-record"}, {"max-size-time", max_size_time}}, true);
  }
  void push_pictures(guint64 first, guint64 last) {
    for (guint64 id = first; id <= last; id++)
      push(picture(id));
  }
  void set_recording(bool recording) {
    g_object_set(element(), "recording", recording ? TRUE : FALSE, nullptr);
  }
};

// With 5 s of window and 3 s groups, the window starts at the latest keyframe at or before
// 5 s back from its newest end: groups go out whole, and at least 5 s stay.
TEST_F(PreRecordTest, KeepsWholeGroupsAndPushesHeadersAndStickyEventsFirst) {
  start_pre_record();
  push(header(header_id));
  push_pictures(0, 11);
  EXPECT_EQ(uint_property("current-level-buffers"), 6u);
  EXPECT_EQ(uint_property("current-level-time"), 6 * second);
  // Nothing left while collecting: whatever comes first now was held.
  EXPECT_EQ(gst_harness_buffers_received(harness_), 0u);
  set_recording(true);
  EXPECT_EQ(pull_ids(7), (std::vector<guint64>{header_id, 6, 7, 8, 9, 10, 11}));
  push_pictures(12, 13);
  EXPECT_EQ(pull_ids(2), (std::vector<guint64>{12, 13}));
  EXPECT_EQ(recorder_->take(), (std::vector<std::string>{
                                   "event stream-start", "event caps", "event segment",
                                   "event custom-downstream spoolqueue-recording on", "buffer 1000",
                                   "buffer 6 discont", "buffer 7", "buffer 8", "buffer 9",
                                   "buffer 10", "buffer 11", "buffer 12", "buffer 13"}));
  GstEvent *segment_event = gst_pad_get_sticky_event(harness_->sinkpad, GST_EVENT_SEGMENT, 0);
  ASSERT_NE(segment_event, nullptr);
  const GstSegment *segment = nullptr;
  gst_event_parse_segment(segment_event, &segment);
  EXPECT_EQ(segment->format, GST_FORMAT_TIME);
  EXPECT_LE(segment->start, 9 * second);
  EXPECT_TRUE(gst_segment_to_running_time(segment, GST_FORMAT_TIME, 9 * second) !=
              GST_CLOCK_TIME_NONE);
  gst_event_unref(segment_event);
}

// Stops at a keyframe, collects, and starts again at the head of the new window, each time.
// A 3 s window of 3 s groups holds one group.
TEST_F(PreRecordTest, TogglesCleanlySeveralTimes) {
  start_pre_record("3000000000");
  push_pictures(0, 11);
  set_recording(true);
  EXPECT_EQ(pull_ids(3), (std::vector<guint64>{9, 10, 11}));
  guint64 next = 12;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    push(picture(next));
    EXPECT_EQ(pull_ids(1), std::vector<guint64>{next});
    push(picture(next + 1));
    set_recording(false);
    // Pushing goes on up to the next keyframe...
    push(picture(next + 2));
    EXPECT_EQ(pull_ids(2), (std::vector<guint64>{next + 1, next + 2}));
    // ...which starts the new window. Three more groups go through it; the oldest two drop.
    push_pictures(next + 3, next + 11);
    EXPECT_EQ(uint_property("current-level-buffers"), 3u);
    set_recording(true);
    EXPECT_EQ(pull_ids(3), (std::vector<guint64>{next + 9, next + 10, next + 11}));
    next += 12;
  }
  std::vector<std::string> output = recorder_->take();
  // The sticky events went once; every window after a pause starts with a discontinuity.
  // Each stop is marked after its last picture, each start before its first.
  std::vector<std::string> expected{
      "event stream-start", "event caps",
      "event segment",      "event custom-downstream spoolqueue-recording on",
      "buffer 9 discont",   "buffer 10",
      "buffer 11"};
  for (guint64 first = 12; first < next; first += 12) {
    for (guint64 id : {first, first + 1, first + 2})
      expected.push_back("buffer " + std::to_string(id));
    expected.push_back("event custom-downstream spoolqueue-recording off");
    expected.push_back("event custom-downstream spoolqueue-recording on");
    expected.push_back("buffer " + std::to_string(first + 9) + " discont");
    expected.push_back("buffer " + std::to_string(first + 10));
    expected.push_back("buffer " + std::to_string(first + 11));
  }
  EXPECT_EQ(output, expected);
}

// A window that opens in the middle of a group starts at the next keyframe.
TEST_F(PreRecordTest, StartsAtAKeyframe) {
  start_pre_record("0");
  push_pictures(1, 5);
  EXPECT_EQ(uint_property("current-level-buffers"), 3u);
  set_recording(true);
  EXPECT_EQ(pull_ids(3), (std::vector<guint64>{3, 4, 5}));
}

// A window shorter than a group cannot hold one: it waits for the next keyframe.
TEST_F(PreRecordTest, WindowShorterThanAGroupDropsItWhole) {
  start_pre_record("2000000000");
  push_pictures(0, 4);
  // 0 1 went with the limit; 2 was a delta unit of a group that no longer had its keyframe.
  EXPECT_EQ(uint_property("current-level-buffers"), 2u);
  set_recording(true);
  EXPECT_EQ(pull_ids(2), (std::vector<guint64>{3, 4}));
}

TEST_F(PreRecordTest, EosWhileCollectingDropsTheWindow) {
  start_pre_record();
  push_pictures(0, 7);
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  ASSERT_TRUE(wait_eos());
  EXPECT_EQ(gst_harness_buffers_received(harness_), 0u);
  EXPECT_EQ(uint_property("current-level-buffers"), 0u);
  EXPECT_EQ(directory_entries(spool_directory()), std::vector<std::string>{});
}

TEST_F(PreRecordTest, EosWhileRecordingFollowsTheData) {
  start_pre_record();
  push_pictures(0, 4);
  set_recording(true);
  push_pictures(5, 6);
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  ASSERT_TRUE(wait_eos());
  EXPECT_EQ(pull_ids(7), (std::vector<guint64>{0, 1, 2, 3, 4, 5, 6}));
}

TEST_F(PreRecordTest, FlushEmptiesTheWindowAndItsKeptHeaders) {
  start_pre_record();
  push(header(header_id));
  push_pictures(0, 8);
  EXPECT_EQ(directory_entries(spool_directory()).size(), 1u); // a segment: the header, two groups
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_flush_start()));
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_flush_stop(TRUE)));
  EXPECT_EQ(directory_entries(spool_directory()), std::vector<std::string>{});
  EXPECT_EQ(uint_property("current-level-buffers"), 0u);
}

// Header buffers that fell off the head go out first, in the order they came.
TEST_F(PreRecordTest, SendsKeptHeadersInTheOrderTheyCame) {
  start_pre_record("3000000000");
  for (guint64 id = header_id; id < header_id + 4; id++)
    push(header(id));
  push_pictures(0, 8);
  set_recording(true);
  EXPECT_EQ(pull_ids(7), (std::vector<guint64>{header_id, header_id + 1, header_id + 2,
                                               header_id + 3, 6, 7, 8}));
}

// A stream that repeats its headers (a live encoder's, for decoders that join late) keeps the
// newest of them that came in a row: the headers before go with the groups they came before.
TEST_F(PreRecordTest, SendsOnlyTheNewestHeadersOfAStreamThatRepeatsThem) {
  start_pre_record("3000000000");
  for (guint64 first : {header_id, header_id + 10}) {
    push(header(first));
    push(header(first + 1));
    push_pictures(first == header_id ? 0 : 3, first == header_id ? 2 : 8);
  }
  set_recording(true);
  EXPECT_EQ(pull_ids(5), (std::vector<guint64>{header_id + 10, header_id + 11, 6, 7, 8}));
}

// Headers belong to the caps they came with: new caps with headers of their own make the ones
// kept before them useless, even with no data between the two. The caps and both sets of
// headers fall off the head with the first group; the recording starts with the new caps and
// their header alone.
TEST_F(PreRecordTest, SendsOnlyTheHeadersOfTheNewestCaps) {
  start_pre_record("3000000000");
  push(header(header_id));
  push(header(header_id + 1));
  GstCaps *caps = gst_caps_from_string("application/x-test, version=(int)2");
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_caps(caps)));
  gst_caps_unref(caps);
  push(header(header_id + 10));
  push_pictures(0, 8);
  EXPECT_EQ(uint_property("current-level-buffers"), 3u);
  set_recording(true);
  EXPECT_EQ(pull_ids(4), (std::vector<guint64>{header_id + 10, 6, 7, 8}));
  EXPECT_EQ(recorder_->take(),
            (std::vector<std::string>{"event stream-start", "event caps", "event segment",
                                      "event custom-downstream spoolqueue-recording on",
                                      "buffer 1010", "buffer 6 discont", "buffer 7", "buffer 8"}));
  GstCaps *current = gst_pad_get_current_caps(harness_->sinkpad);
  ASSERT_NE(current, nullptr);
  gchar *text = gst_caps_to_string(current);
  EXPECT_STREQ(text, "application/x-test, version=(int)2");
  g_free(text);
  gst_caps_unref(current);
}

// Groups longer than the window, and windows that buffer and byte limits cut: each case pushes
// pictures 0..last and looks at the window that collecting kept.
struct WindowCase {
  const char *name;
  guint64 group;
  std::vector<std::pair<const char *, std::string>> limits;
  guint64 last;
  std::vector<guint64> kept;
};

void PrintTo(const WindowCase &window, std::ostream *out) {
  *out << window.name;
}

class PreRecordWindowTest : public PreRecordTest, public testing::WithParamInterface<WindowCase> {};

TEST_P(PreRecordWindowTest, StartsAtTheLatestKeyframeThatKeepsTheLimits) {
  const WindowCase &window = GetParam();
  std::vector<std::pair<const char *, std::string>> properties{{"mode", "pre-record"}};
  properties.insert(properties.end(), window.limits.begin(), window.limits.end());
  start(properties, true);
  for (guint64 id = 0; id <= window.last; id++)
    push(picture(id, window.group));
  EXPECT_EQ(uint_property("current-level-buffers"), window.kept.size());
  set_recording(true);
  EXPECT_EQ(pull_ids(window.kept.size()), window.kept);
  // From the event on, everything is recorded.
  push(picture(window.last + 1, window.group));
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{window.last + 1});
}

const std::pair<const char *, std::string> three_seconds{"max-size-time", "3000000000"};

INSTANTIATE_TEST_SUITE_P(
    Windows, PreRecordWindowTest,
    testing::Values(
        // 5 s groups and 3 s of window, the event 4 s into the first group: all of it stays.
        WindowCase{"EventInAGroupLongerThanTheWindow", 5, {three_seconds}, 3, {0, 1, 2, 3}},
        // The event 1 s into the second group: 3 s back is in the first, which stays.
        WindowCase{"EventEarlyInTheNextGroup", 5, {three_seconds}, 5, {0, 1, 2, 3, 4, 5}},
        // 3 s into the second group: the second alone holds the window.
        WindowCase{"EventLateInTheNextGroup", 5, {three_seconds}, 7, {5, 6, 7}},
        // A window of exactly one group.
        WindowCase{"WindowOfOneGroup", 3, {three_seconds}, 5, {3, 4, 5}},
        // The buffer and byte limits drop older groups, never the one of the newest keyframe.
        WindowCase{"BufferLimitKeepsTheNewestGroup",
                   5,
                   {{"max-size-time", "0"}, {"max-size-buffers", "3"}},
                   3,
                   {0, 1, 2, 3}},
        WindowCase{"BufferLimitDropsOlderGroups",
                   5,
                   {{"max-size-time", "0"}, {"max-size-buffers", "3"}},
                   6,
                   {5, 6}},
        WindowCase{"ByteLimitDropsOlderGroups",
                   3,
                   {{"max-size-time", "0"}, {"max-size-bytes", "12000"}},
                   7,
                   {6, 7}},
        WindowCase{"ByteLimitKeepsTheNewestGroup",
                   5,
                   {{"max-size-time", "0"}, {"max-size-bytes", "3000"}},
                   4,
                   {0, 1, 2, 3, 4}}),
    [](const testing::TestParamInfo<WindowCase> &info) { return std::string(info.param.name); });

// The window collected before the event may exceed max-size-time by most of a group. Until it
// has gone out, a full window makes upstream wait whatever leaky says: leaking downstream
// would drop its keyframe, leaking upstream the pictures after the event.
class PreRecordLeakyTest : public PreRecordTest,
                           public testing::WithParamInterface<const char *> {};

TEST_P(PreRecordLeakyTest, RecordsTheCollectedWindowWholeAndEverythingAfterIt) {
  start({{"mode", "pre-record"}, {"max-size-time", "3000000000"}, {"leaky", GetParam()}}, true);
  for (guint64 id = 0; id <= 3; id++)
    push(picture(id, 5));
  GMutex lock;
  GCond cond;
  bool pushed = false;
  g_mutex_init(&lock);
  g_cond_init(&cond);
  std::thread upstream;
  {
    Gate gate(src_pad());
    set_recording(true);
    ASSERT_TRUE(gate.wait_held());
    upstream = std::thread([&] {
      for (guint64 id = 4; id <= 6; id++)
        push(picture(id, 5));
      g_mutex_lock(&lock);
      pushed = true;
      g_cond_signal(&cond);
      g_mutex_unlock(&lock);
    });
    // Gives a leaking element the time to leak while the task is held; one that waits, as it
    // should, goes on once the gate opens, however long this took.
    gint64 deadline = g_get_monotonic_time() + G_TIME_SPAN_SECOND / 2;
    g_mutex_lock(&lock);
    while (!pushed && g_cond_wait_until(&cond, &lock, deadline)) {
    }
    g_mutex_unlock(&lock);
  }
  upstream.join();
  g_mutex_clear(&lock);
  g_cond_clear(&cond);
  EXPECT_EQ(pull_ids(7), (std::vector<guint64>{0, 1, 2, 3, 4, 5, 6}));
  std::vector<std::string> output = recorder_->take();
  output.erase(output.begin(), output.begin() + 3); // stream-start, caps, segment
  EXPECT_EQ(output, (std::vector<std::string>{"event custom-downstream spoolqueue-recording on",
                                              "buffer 0", "buffer 1", "buffer 2", "buffer 3",
                                              "buffer 4", "buffer 5", "buffer 6"}));
}

INSTANTIATE_TEST_SUITE_P(Leaky, PreRecordLeakyTest, testing::Values("no", "upstream", "downstream"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

// The next upstream force-key-unit event of the harness, or nullptr.
GstEvent *pull_force_key_unit(GstHarness *harness) {
  while (GstEvent *event = gst_harness_try_pull_upstream_event(harness)) {
    const GstStructure *s = gst_event_get_structure(event);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && s != nullptr &&
        gst_structure_has_name(s, "GstForceKeyUnit"))
      return event;
    gst_event_unref(event);
  }
  return nullptr;
}

// Recording switched off with no keyframe in the window: the stop would wait for upstream's
// next group, so the element asks upstream for a keyframe, as gstvideo's event does.
TEST_F(PreRecordTest, AsksUpstreamForAKeyframeWhenRecordingStopsInALongGroup) {
  start_pre_record("3000000000");
  set_recording(true);
  push(picture(0, 150));
  push(picture(1, 150));
  EXPECT_EQ(pull_ids(2), (std::vector<guint64>{0, 1}));
  set_recording(false);
  GstEvent *request = pull_force_key_unit(harness_);
  ASSERT_NE(request, nullptr);
  const GstStructure *s = gst_event_get_structure(request);
  GstClockTime running_time = 0;
  gboolean all_headers = FALSE;
  guint count = 1;
  EXPECT_TRUE(gst_structure_get_clock_time(s, "running-time", &running_time));
  EXPECT_EQ(running_time, GST_CLOCK_TIME_NONE);
  EXPECT_TRUE(gst_structure_get_boolean(s, "all-headers", &all_headers));
  EXPECT_TRUE(all_headers);
  EXPECT_TRUE(gst_structure_get_uint(s, "count", &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(gst_structure_n_fields(s), 3);
  gst_event_unref(request);
  EXPECT_EQ(pull_force_key_unit(harness_), nullptr) << "asked twice";
  // Delta units go on until the keyframe comes, which starts the next window.
  push(picture(2, 150));
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{2});
  push(numbered_buffer(3, 3000, 3 * second, second));
  push(picture(4, 150));
  EXPECT_EQ(uint_property("current-level-buffers"), 2u);
  EXPECT_EQ(gst_harness_buffers_in_queue(harness_), 0u);
}

// Recording switched on and off before the task took anything from the window (it is held in
// its push of the window's first event): what was queued while recording was on goes out, the
// window collected before included, up to the first keyframe after the switch off.
TEST_F(PreRecordTest, SwitchedOffBeforeAnythingWentOutRecordsTheWholeWindow) {
  start_pre_record();
  push_pictures(0, 4);
  {
    Gate gate(src_pad(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
    set_recording(true);
    ASSERT_TRUE(gate.wait_held());
    set_recording(false);
  }
  push_pictures(5, 7);
  EXPECT_EQ(pull_ids(6), (std::vector<guint64>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(gst_harness_buffers_in_queue(harness_), 0u);
  EXPECT_EQ(uint_property("current-level-buffers"), 2u);
  GstEvent *request = pull_force_key_unit(harness_);
  EXPECT_NE(request, nullptr) << "the keyframe after the switch was not asked for";
  if (request != nullptr)
    gst_event_unref(request);
}

// The disk that the files of the element's spool subdirectory take, as du counts it, and how many
// files there are.
guint64 disk_of(const std::string &directory, gsize *files) {
  guint64 bytes = 0;
  *files = 0;
  for (const std::string &name : directory_entries(directory)) {
    struct stat st;
    if (stat((directory + "/" + name).c_str(), &st) == 0) {
      bytes += static_cast<guint64>(st.st_blocks) * 512;
      ++*files;
    }
  }
  return bytes;
}

// A long pre-record window of a small max-size-bytes in segments of the default size: its disk
// stays within max-size-bytes, a MiB of freed pages in the segment being written, a MiB reserved
// ahead, and 64 KiB and three pages of the segments' edges, however much goes through it, and
// current-level-disk tells the subdirectory's blocks, to a page a file. The freed pages are
// punched by the log's thread, moments after the drops: each check waits (bounded) for that.
TEST_F(PreRecordTest, TheWindowsDiskStaysWithinMaxSizeBytesAndTwoMiB) {
  constexpr guint64 window = 1024 * 1024;
  constexpr gsize size = 4000; // a multiple of 8: the log holds the window's bytes and no padding
  constexpr guint64 through = 20 * 1024 * 1024;
  start({{"mode", "pre-record"}, {"max-size-time", "0"}, {"max-size-bytes", "1048576"}}, true);
  ASSERT_EQ(uint_property("segment-size"), 64u * 1024 * 1024);
  const guint64 page = static_cast<guint64>(sysconf(_SC_PAGESIZE));
  const guint64 bound = window + 2 * 1024 * 1024 + 64 * 1024 + 3 * page;
  guint64 highest = 0;
  for (guint64 id = 0; id * size < through; id++) {
    push(numbered_buffer(id, size, id * 10 * GST_MSECOND, 10 * GST_MSECOND));
    if (id % 128 != 127)
      continue;
    ASSERT_LE(uint_property("current-level-bytes"), window);
    gsize files = 0;
    guint64 disk = 0, level = 0;
    const gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
    do {
      disk = disk_of(spool_directory(), &files);
      level = uint_property("current-level-disk");
      if (disk <= bound &&
          static_cast<guint64>(std::llabs(static_cast<long long>(level - disk))) <= files * page)
        break;
      g_usleep(1000);
    } while (g_get_monotonic_time() < deadline);
    ASSERT_LE(disk, bound) << "after " << (id + 1) * size << " bytes, in " << files << " files";
    ASSERT_LE(static_cast<guint64>(std::llabs(static_cast<long long>(level - disk))), files * page)
        << "current-level-disk " << level << ", the files' blocks " << disk;
    ASSERT_GE(level, uint_property("current-level-bytes"));
    highest = MAX(highest, disk);
  }
  EXPECT_GE(highest, window) << "the window was on the disk";
}

} // namespace
} // namespace spool::test
