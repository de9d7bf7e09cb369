// spoolsink and spoolsrc through GstHarness, with streams of chosen timestamps and flags: the
// window's whole-group limits, where a reader starts and where a seek lands, headers and caps
// first, the end of the stream, one writer per window, and the files going with the last user.
#include "debug_capture.h"
#include "element_harness.h"

#include <gst/spoolchunk/gstspoollog.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace spool::test {
namespace {

// Ten buffers a second of 1000 bytes each, a keyframe every fifth: groups of half a second.
constexpr GstClockTime kStep = GST_SECOND / 10;
constexpr int kGroupBuffers = 5;
constexpr gsize kSize = 1000;

class TimeshiftTest : public SpoolQueueTest {
protected:
  void TearDown() override {
    for (GstHarness **harness : {&reader_, &second_reader_, &writer_})
      teardown(harness);
    SpoolQueueTest::TearDown();
  }

  // Stops the element before the harness goes: a reader's task may be pushing into the
  // harness's pad, which the harness would otherwise unlink and free while the task still
  // drops its reference to it, inside GStreamer, where ThreadSanitizer does not see it.
  static void teardown(GstHarness **harness) {
    if (*harness == nullptr)
      return;
    gst_element_set_state((*harness)->element, GST_STATE_NULL);
    gst_harness_teardown(std::exchange(*harness, nullptr));
  }

  // Stops a harness when it goes out of scope: declared after a Recorder on the reader's pad,
  // it stops the reader's task, which may still push through the recorder's probe, before the
  // recorder goes, whichever way the test ends.
  struct StopFirst {
    GstHarness **harness;
    ~StopFirst() { teardown(harness); }
  };

  // A spoolsink writing window "w" under parent_, playing, with caps and a segment sent.
  void start_writer(guint64 max_size_time, guint64 max_size_bytes,
                    guint64 segment_size = GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE,
                    const char *caps = "video/x-test") {
    GstElement *sink = gst_element_factory_make("spoolsink", nullptr);
    ASSERT_NE(sink, nullptr) << "no spoolsink element: is GST_PLUGIN_PATH the build tree's?";
    g_object_set(sink, "window", "w", "directory", parent_.c_str(), "max-size-time", max_size_time,
                 "max-size-bytes", max_size_bytes, "segment-size", segment_size, nullptr);
    // The harness starts the element.
    writer_ = gst_harness_new_with_element(sink, "sink", nullptr);
    gst_object_unref(sink);
    gst_harness_set_src_caps_str(writer_, caps);
  }

  // Writes `count` buffers from buffer `first` on, a keyframe each kGroupBuffers; buffer i is
  // numbered i + id_offset.
  void write(int first, int count, guint64 id_offset = 0) {
    for (int i = first; i < first + count; ++i) {
      const auto flags =
          static_cast<GstBufferFlags>(i % kGroupBuffers == 0 ? 0 : GST_BUFFER_FLAG_DELTA_UNIT);
      ASSERT_EQ(gst_harness_push(writer_, numbered_buffer(static_cast<guint64>(i) + id_offset,
                                                          kSize, i * kStep, kStep, flags)),
                GST_FLOW_OK);
    }
  }

  // A reader of window "w" from `start`, not yet started, so that a probe can go on its pad
  // before its first push.
  static GstElement *new_reader(const char *start) {
    GstElement *src = gst_element_factory_make("spoolsrc", nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "window", "w");
    gst_util_set_object_arg(G_OBJECT(src), "start", start);
    return src;
  }

  // Starts a reader of new_reader(), taking its reference.
  static GstHarness *start_reader(GstElement *src) {
    GstHarness *reader = gst_harness_new_with_element(src, nullptr, "src");
    gst_object_unref(src);
    // The harness starts an element with a sink pad only.
    gst_harness_play(reader);
    return reader;
  }

  static GstHarness *start_reader(const char *start) { return start_reader(new_reader(start)); }

  // The offsets (buffer numbers) of the next n buffers that a reader pushes.
  static std::vector<guint64> pull(GstHarness *reader, int n) {
    std::vector<guint64> ids;
    for (int i = 0; i < n; ++i) {
      GstBuffer *buffer = gst_harness_pull(reader);
      if (buffer == nullptr) {
        ADD_FAILURE() << "no buffer " << i;
        break;
      }
      ids.push_back(GST_BUFFER_OFFSET(buffer));
      gst_buffer_unref(buffer);
    }
    return ids;
  }

  // The start of the last segment that a reader pushed, taking every event it pushed.
  static GstClockTime last_segment_start(GstHarness *reader) {
    GstClockTime start = GST_CLOCK_TIME_NONE;
    while (GstEvent *event = gst_harness_try_pull_event(reader)) {
      if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
        const GstSegment *segment = nullptr;
        gst_event_parse_segment(event, &segment);
        start = segment->start;
      }
      gst_event_unref(event);
    }
    return start;
  }

  GstHarness *writer_ = nullptr;
  GstHarness *reader_ = nullptr;
  GstHarness *second_reader_ = nullptr;
};

// The limits drop the oldest whole groups, never the newest, whether set before the sink starts
// or lowered while it writes; a reader from the oldest starts at a keyframe that the next buffer
// written does not drop.
struct LimitCase {
  const char *name;
  guint64 max_size_time;
  guint64 max_size_bytes;
  guint64 first_read; // after 30 buffers, 3 s
};

// gtest prints a case by its name, not its bytes (whose padding is uninitialised).
void PrintTo(const LimitCase &param, std::ostream *out) {
  *out << param.name;
}

class TimeshiftLimitTest : public TimeshiftTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(TimeshiftLimitTest, DropsTheOldestWholeGroups) {
  const LimitCase &param = GetParam();
  start_writer(param.max_size_time, param.max_size_bytes);
  write(0, 30);
  reader_ = start_reader("oldest");
  const std::vector<guint64> ids = pull(reader_, 3);
  EXPECT_EQ(ids,
            (std::vector<guint64>{param.first_read, param.first_read + 1, param.first_read + 2}));
}

// A limit lowered while the sink writes applies at once, before the next buffer: the window
// drops its oldest groups down to it, as if it had been written with it. Each case sets only
// the limit it lowers, so that setting the other does not apply both.
TEST_P(TimeshiftLimitTest, LoweredWhileWritingDropsTheOldestGroupsAtOnce) {
  const LimitCase &param = GetParam();
  start_writer(0, 0);
  write(0, 30);
  if (param.max_size_time != 0)
    g_object_set(writer_->element, "max-size-time", param.max_size_time, nullptr);
  if (param.max_size_bytes != 0)
    g_object_set(writer_->element, "max-size-bytes", param.max_size_bytes, nullptr);
  reader_ = start_reader("oldest");
  EXPECT_EQ(pull(reader_, 1), std::vector<guint64>{param.first_read});
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TimeshiftLimitTest,
    testing::Values(
        // Unlimited: everything from the first keyframe.
        LimitCase{"none", 0, 0, 0},
        // One second: the groups at 2.0 and 2.5 s stay (the one at 2.0 s spans the second up
        // to the edge at 3.0 s); at its limit, the window is read from 2.5 s, its next drop's.
        LimitCase{"time", GST_SECOND, 0, 25},
        // The longest time the property takes, past any signed span: everything stays.
        LimitCase{"time_past_a_signed_span", G_MAXUINT64, 0, 0},
        // 12000 bytes: two whole groups of 5000, the oldest at 2.0 s.
        LimitCase{"bytes", 0, 12000, 20},
        // Fewer bytes than a group: the newest group always stays.
        LimitCase{"bytes_below_a_group", 0, 100, 25}),
    [](const testing::TestParamInfo<LimitCase> &info) { return info.param.name; });

// Headers go first to every reader, wherever it starts, after the caps: a decoder that takes its
// setup from the header buffers (Opus, Vorbis) negotiates on the caps before them. A delta unit
// before the first keyframe is not kept; the reader's caps are the writer's.
TEST_F(TimeshiftTest, HeadersAndCapsGoFirstAndTheWindowStartsAtAKeyframe) {
  start_writer(0, 0);
  ASSERT_EQ(gst_harness_push(writer_, numbered_buffer(100, 16, GST_CLOCK_TIME_NONE,
                                                      GST_CLOCK_TIME_NONE, GST_BUFFER_FLAG_HEADER)),
            GST_FLOW_OK);
  ASSERT_EQ(
      gst_harness_push(writer_, numbered_buffer(99, kSize, 0, kStep, GST_BUFFER_FLAG_DELTA_UNIT)),
      GST_FLOW_OK);
  write(5, 10);
  GstElement *src = new_reader("oldest");
  GstPad *pad = gst_element_get_static_pad(src, "src");
  Recorder recorder(pad);
  const StopFirst stop_reader{&reader_};
  gst_object_unref(pad);
  reader_ = start_reader(src);
  second_reader_ = start_reader("live");
  EXPECT_EQ(pull(reader_, 3), (std::vector<guint64>{100, 5, 6}));
  EXPECT_EQ(pull(second_reader_, 2), (std::vector<guint64>{100, 10}));
  // The caps event and the buffers, without their flags.
  std::vector<std::string> order;
  for (const std::string &entry : recorder.take()) {
    if (entry == "event caps" || entry.starts_with("buffer "))
      order.push_back(entry.substr(0, entry.find(' ', 7)));
  }
  order.resize(3);
  EXPECT_EQ(order, (std::vector<std::string>{"event caps", "buffer 100", "buffer 5"}));
  GstCaps *caps = gst_pad_get_current_caps(reader_->sinkpad);
  ASSERT_NE(caps, nullptr);
  EXPECT_STREQ(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/x-test");
  gst_caps_unref(caps);
}

// A flushing seek lands at the keyframe at or before its target, clamped to the window; past the
// live edge it goes to the newest keyframe; an accurate seek starts the segment at the target.
struct SeekCase {
  const char *name;
  GstClockTime target;
  GstSeekFlags flags;
  guint64 landed;             // the first buffer read after the seek
  GstClockTime segment_start; // of the segment that follows
};

void PrintTo(const SeekCase &param, std::ostream *out) {
  *out << param.name;
}

class TimeshiftSeekTest : public TimeshiftTest, public testing::WithParamInterface<SeekCase> {};

TEST_P(TimeshiftSeekTest, LandsAtAKeyframeInTheWindow) {
  const SeekCase &param = GetParam();
  // A window of 2 s at 3.0 s: groups at 1.0, 1.5, 2.0 and 2.5 s; full, so read from 1.5 s.
  start_writer(2 * GST_SECOND, 0);
  write(0, 30);
  reader_ = start_reader("live");
  // Read up to the live edge first: the reader waits there when the seek comes.
  ASSERT_EQ(pull(reader_, 5), (std::vector<guint64>{25, 26, 27, 28, 29}));
  ASSERT_TRUE(gst_harness_push_upstream_event(
      reader_, gst_event_new_seek(1.0, GST_FORMAT_TIME,
                                  static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | param.flags),
                                  GST_SEEK_TYPE_SET, static_cast<gint64>(param.target),
                                  GST_SEEK_TYPE_NONE, -1)));
  EXPECT_EQ(pull(reader_, 1), std::vector<guint64>{param.landed});
  EXPECT_EQ(last_segment_start(reader_), param.segment_start);
}

INSTANTIATE_TEST_SUITE_P(
    Seeks, TimeshiftSeekTest,
    testing::Values(
        SeekCase{"inside_a_group", 2200 * GST_MSECOND, GST_SEEK_FLAG_NONE, 20, 2000 * GST_MSECOND},
        SeekCase{"at_a_keyframe", 2000 * GST_MSECOND, GST_SEEK_FLAG_NONE, 20, 2000 * GST_MSECOND},
        SeekCase{"accurate", 2200 * GST_MSECOND, GST_SEEK_FLAG_ACCURATE, 20, 2200 * GST_MSECOND},
        SeekCase{"before_the_window", 0, GST_SEEK_FLAG_NONE, 15, 1500 * GST_MSECOND},
        SeekCase{"accurate_before_the_window", 0, GST_SEEK_FLAG_ACCURATE, 15, 1500 * GST_MSECOND},
        SeekCase{"past_the_edge", 10 * GST_SECOND, GST_SEEK_FLAG_ACCURATE, 25, 2500 * GST_MSECOND}),
    [](const testing::TestParamInfo<SeekCase> &info) { return info.param.name; });

// A reader started on an empty window at the live edge starts at the first keyframe to come,
// however many groups the writer adds before the reader first looks (here its task is held in
// its push of the stream-start event).
TEST_F(TimeshiftTest, ReaderOfAnEmptyWindowStartsAtTheFirstKeyframe) {
  start_writer(0, 0);
  GstElement *src = new_reader("live");
  // The gate opens before the reader stops, whichever way the test ends.
  const StopFirst stop_reader{&reader_};
  GstPad *pad = gst_element_get_static_pad(src, "src");
  auto gate = std::make_unique<Gate>(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
  gst_object_unref(pad);
  reader_ = start_reader(src);
  ASSERT_TRUE(gate->wait_held());
  write(0, 30);
  gate.reset();
  EXPECT_EQ(pull(reader_, 3), (std::vector<guint64>{0, 1, 2}));
}

// Zero-size buffers are buffers of the window like any other: a stream in which every third is
// empty, keyframes among them, reads back whole and in order, each with its size, timestamps and
// flags, and a seek lands on an empty keyframe as on any.
TEST_F(TimeshiftTest, ZeroSizeBuffersReadBackInOrderAndStartGroups) {
  constexpr int count = 100;
  const auto size_of = [](int i) { return i % 3 == 0 ? gsize{0} : kSize; };
  start_writer(0, 0);
  for (int i = 0; i < count; ++i) {
    const auto flags =
        static_cast<GstBufferFlags>(i % kGroupBuffers == 0 ? 0 : GST_BUFFER_FLAG_DELTA_UNIT);
    ASSERT_EQ(gst_harness_push(writer_, numbered_buffer(static_cast<guint64>(i), size_of(i),
                                                        i * kStep, kStep, flags)),
              GST_FLOW_OK);
  }
  reader_ = start_reader("oldest");
  for (int i = 0; i < count; ++i) {
    GstBuffer *buffer = gst_harness_pull(reader_);
    ASSERT_NE(buffer, nullptr) << "buffer " << i;
    EXPECT_EQ(GST_BUFFER_OFFSET(buffer), static_cast<guint64>(i));
    EXPECT_EQ(gst_buffer_get_size(buffer), size_of(i)) << "buffer " << i;
    EXPECT_EQ(GST_BUFFER_PTS(buffer), i * kStep) << "buffer " << i;
    EXPECT_EQ(GST_BUFFER_DURATION(buffer), kStep) << "buffer " << i;
    EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT), i % kGroupBuffers != 0)
        << "buffer " << i;
    EXPECT_TRUE(size_of(i) == 0 || holds_pattern(buffer)) << "buffer " << i;
    gst_buffer_unref(buffer);
  }
  // Buffer 15, empty, is the keyframe of the group at 1.5 s.
  ASSERT_TRUE(gst_harness_push_upstream_event(
      reader_,
      gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
                         static_cast<gint64>(1600 * GST_MSECOND), GST_SEEK_TYPE_NONE, -1)));
  EXPECT_EQ(pull(reader_, 2), (std::vector<guint64>{15, 16}));
  EXPECT_EQ(last_segment_start(reader_), 1500 * GST_MSECOND);
}

// A writer that comes after the one before left, while a reader still holds the window, writes
// a stream of its own, with timestamps from 0 again: the window of the stream before goes, and
// the reader goes on at the new stream's first keyframe, after its headers, marked DISCONT, in a
// segment of its own whose running time follows on from what it read. A flush through the sink
// restarts the reader the same way, with the headers it has.
// The first buffer that a reader pulls of a stream that starts again in the window: `offset`,
// marked DISCONT, in a segment from 0 in which its running time is `running`.
void expect_restart(GstHarness *reader, guint64 offset, GstClockTime running) {
  GstBuffer *first = gst_harness_pull(reader);
  ASSERT_NE(first, nullptr) << "no buffer after the restart";
  EXPECT_EQ(GST_BUFFER_OFFSET(first), offset);
  EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(first, GST_BUFFER_FLAG_DISCONT));
  GstEvent *event = gst_pad_get_sticky_event(reader->sinkpad, GST_EVENT_SEGMENT, 0);
  if (event != nullptr) {
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(event, &segment);
    EXPECT_EQ(segment->start, 0u);
    EXPECT_EQ(gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(first)),
              running);
    gst_event_unref(event);
  }
  EXPECT_NE(event, nullptr) << "no segment";
  gst_buffer_unref(first);
}

struct RestartCase {
  const char *name;
  bool new_writer; // or a flush through the one writer
};

void PrintTo(const RestartCase &param, std::ostream *out) {
  *out << param.name;
}

class TimeshiftRestartTest : public TimeshiftTest, public testing::WithParamInterface<RestartCase> {
protected:
  void push_header(guint64 id) {
    ASSERT_EQ(
        gst_harness_push(writer_, numbered_buffer(id, 16, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                                                  GST_BUFFER_FLAG_HEADER)),
        GST_FLOW_OK);
  }
  void flush_writer() {
    ASSERT_TRUE(gst_harness_push_event(writer_, gst_event_new_flush_start()));
    ASSERT_TRUE(gst_harness_push_event(writer_, gst_event_new_flush_stop(TRUE)));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(writer_, gst_event_new_segment(&segment)));
  }
};

TEST_P(TimeshiftRestartTest, ReadersGoOnAtTheNewStreamsFirstKeyframeInASegmentOfItsOwn) {
  const RestartCase &param = GetParam();
  start_writer(0, 0);
  push_header(90);
  write(0, 5);
  reader_ = start_reader("oldest");
  ASSERT_EQ(pull(reader_, 6), (std::vector<guint64>{90, 0, 1, 2, 3, 4}));
  {
    // Held in its push of buffer 5 while the stream starts again.
    GstPad *pad = gst_element_get_static_pad(reader_->element, "src");
    Gate gate(pad);
    gst_object_unref(pad);
    write(5, 1);
    ASSERT_TRUE(gate.wait_held());
    if (param.new_writer) {
      teardown(&writer_);
      start_writer(0, 0);
      push_header(91);
    } else {
      flush_writer();
    }
    write(0, 2 * kGroupBuffers, 100);
  }
  EXPECT_EQ(pull(reader_, 1), std::vector<guint64>{5});
  if (param.new_writer) {
    EXPECT_EQ(pull(reader_, 1), std::vector<guint64>{91}) << "the new stream's header";
  }
  // Running time goes on from the end of buffer 5.
  expect_restart(reader_, 100, 6 * kStep);
}

INSTANTIATE_TEST_SUITE_P(Restarts, TimeshiftRestartTest,
                         testing::Values(RestartCase{"new_writer", true},
                                         RestartCase{"flush", false}),
                         [](const testing::TestParamInfo<RestartCase> &info) {
                           return info.param.name;
                         });

// Caps change where the stream changed them: a reader behind the writer sets the old caps for
// the old groups and the new ones at the first keyframe after the change, which starts a group
// of its own even where it would otherwise join the group before it.
TEST_F(TimeshiftTest, CapsChangeWhereTheStreamChangedThem) {
  start_writer(0, 0);
  write(0, 6);
  gst_harness_set_src_caps_str(writer_, "video/x-test, version=(int)2");
  // A keyframe 50 ms after the one before, which would join its group but for the caps.
  ASSERT_EQ(gst_harness_push(writer_, numbered_buffer(6, kSize, 550 * GST_MSECOND, kStep / 2)),
            GST_FLOW_OK);
  GstElement *src = new_reader("oldest");
  GstPad *pad = gst_element_get_static_pad(src, "src");
  Recorder recorder(pad);
  const StopFirst stop_reader{&reader_};
  gst_object_unref(pad);
  reader_ = start_reader(src);
  ASSERT_EQ(pull(reader_, 7).size(), 7u);
  std::vector<std::string> order;
  for (const std::string &entry : recorder.take()) {
    if (entry == "event caps" || entry.starts_with("buffer 0") || entry.starts_with("buffer 6"))
      order.push_back(entry.substr(0, 8));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"event ca", "buffer 0", "event ca", "buffer 6"}));
  GstCaps *caps = gst_pad_get_current_caps(reader_->sinkpad);
  ASSERT_NE(caps, nullptr);
  gint version = 0;
  EXPECT_TRUE(gst_structure_get_int(gst_caps_get_structure(caps, 0), "version", &version));
  EXPECT_EQ(version, 2);
  gst_caps_unref(caps);
}

// The stream's tags, the newest list of each scope, reach a reader that starts later, after its
// caps and before its first buffer, and again after a flushing seek; a list that changes while
// it reads reaches it before the first buffer written after the change, without the other; a
// new stream-start drops both.
class TimeshiftTagTest : public TimeshiftTest {
protected:
  void push_tags(const char *tag, const char *value, GstTagScope scope) {
    GstTagList *list = gst_tag_list_new(tag, value, nullptr);
    gst_tag_list_set_scope(list, scope);
    ASSERT_TRUE(gst_harness_push_event(writer_, gst_event_new_tag(list)));
  }

  void seek_to_start() {
    ASSERT_TRUE(gst_harness_push_upstream_event(
        reader_, gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0,
                                    GST_SEEK_TYPE_NONE, -1)));
  }
  // The tag events that the reader pushed since the last call, as "scope tag=value", taking
  // every event it pushed.
  static std::vector<std::string> tags_pushed(GstHarness *reader) {
    std::vector<std::string> tags;
    while (GstEvent *event = gst_harness_try_pull_event(reader)) {
      if (GST_EVENT_TYPE(event) == GST_EVENT_TAG) {
        GstTagList *list = nullptr;
        gst_event_parse_tag(event, &list);
        gchar *text = gst_tag_list_to_string(list);
        tags.push_back(std::string(gst_tag_list_get_scope(list) == GST_TAG_SCOPE_GLOBAL
                                       ? "global "
                                       : "stream ") +
                       text);
        g_free(text);
      }
      gst_event_unref(event);
    }
    return tags;
  }

  // Where the caps and tag events that the recorder saw since the last take went, in their
  // order: "caps before N", "tags before N", N the offset of the buffer that followed.
  static std::vector<std::string> where_events_went(Recorder &recorder) {
    std::vector<std::string> order, pending;
    for (const std::string &entry : recorder.take()) {
      if (entry == "event caps" || entry == "event tag")
        pending.push_back(entry == "event caps" ? "caps" : "tags");
      if (entry.starts_with("buffer ")) {
        for (const std::string &event : pending)
          order.push_back(event + " before " + entry.substr(7, entry.find(' ', 7) - 7));
        pending.clear();
      }
    }
    return order;
  }
};

TEST_F(TimeshiftTagTest, TagsGoBeforeTheFirstBufferAfterASeekAndWhereTheyChanged) {
  start_writer(0, 0);
  push_tags(GST_TAG_TITLE, "one", GST_TAG_SCOPE_STREAM);
  push_tags(GST_TAG_ORGANIZATION, "Acme", GST_TAG_SCOPE_GLOBAL);
  write(0, 5);
  // A newer stream list replaces the one before: a reader that starts later gets this one.
  push_tags(GST_TAG_TITLE, "two", GST_TAG_SCOPE_STREAM);
  write(5, 5);
  GstElement *src = new_reader("oldest");
  GstPad *pad = gst_element_get_static_pad(src, "src");
  Recorder recorder(pad);
  const StopFirst stop_reader{&reader_};
  gst_object_unref(pad);
  reader_ = start_reader(src);
  ASSERT_EQ(pull(reader_, 10).size(), 10u);
  const std::vector<std::string> both{"stream taglist, title=(string)two;",
                                      "global taglist, organization=(string)Acme;"};
  EXPECT_EQ(where_events_went(recorder),
            (std::vector<std::string>{"caps before 0", "tags before 0", "tags before 0"}));
  EXPECT_EQ(tags_pushed(reader_), both);

  // The reader waits at the live edge when the list changes.
  push_tags(GST_TAG_TITLE, "three", GST_TAG_SCOPE_STREAM);
  write(10, 5);
  ASSERT_EQ(pull(reader_, 5).size(), 5u);
  EXPECT_EQ(where_events_went(recorder), std::vector<std::string>{"tags before 10"});
  EXPECT_EQ(tags_pushed(reader_),
            (std::vector<std::string>{"stream taglist, title=(string)three;"}));
  // A reader behind the writer meets the change where it came.
  write(15, 5);
  push_tags(GST_TAG_TITLE, "four", GST_TAG_SCOPE_STREAM);
  write(20, 5);
  ASSERT_EQ(pull(reader_, 10).size(), 10u);
  EXPECT_EQ(where_events_went(recorder), std::vector<std::string>{"tags before 20"});
  EXPECT_EQ(tags_pushed(reader_),
            (std::vector<std::string>{"stream taglist, title=(string)four;"}));

  seek_to_start();
  EXPECT_EQ(pull(reader_, 1), std::vector<guint64>{0});
  EXPECT_EQ(where_events_went(recorder),
            (std::vector<std::string>{"tags before 0", "tags before 0"}));
  EXPECT_EQ(tags_pushed(reader_),
            (std::vector<std::string>{"stream taglist, title=(string)four;",
                                      "global taglist, organization=(string)Acme;"}));

  // A new stream drops the lists of the one before, as a pad does: a reader that seeks now gets
  // none, then the new stream's own where they came.
  ASSERT_EQ(pull(reader_, 24).size(), 24u);
  ASSERT_TRUE(gst_harness_push_event(writer_, gst_event_new_stream_start("another")));
  write(25, 5);
  // Read to the live edge first: a buffer that the reader pushed before the seek's flush would
  // otherwise stay in the harness's queue and be pulled after it.
  ASSERT_EQ(pull(reader_, 5).size(), 5u);
  seek_to_start();
  ASSERT_EQ(pull(reader_, 30).size(), 30u);
  EXPECT_EQ(where_events_went(recorder), std::vector<std::string>{});
  EXPECT_EQ(tags_pushed(reader_), std::vector<std::string>{});
  push_tags(GST_TAG_TITLE, "five", GST_TAG_SCOPE_STREAM);
  write(30, 5);
  ASSERT_EQ(pull(reader_, 5).size(), 5u);
  EXPECT_EQ(where_events_went(recorder), std::vector<std::string>{"tags before 30"});
  EXPECT_EQ(tags_pushed(reader_),
            (std::vector<std::string>{"stream taglist, title=(string)five;"}));
}

// A stream of keyframes only (audio) keeps a group for each 100 ms, not for each buffer: a seek
// lands on the keyframe that starts the group at or before its target.
TEST_F(TimeshiftTest, KeyframesOnlyGroupByATenthOfASecond) {
  start_writer(0, 0);
  constexpr GstClockTime packet = 20 * GST_MSECOND;
  for (guint64 i = 0; i < 20; ++i)
    ASSERT_EQ(gst_harness_push(writer_, numbered_buffer(i, 160, i * packet, packet)), GST_FLOW_OK);
  reader_ = start_reader("oldest");
  ASSERT_EQ(pull(reader_, 20).size(), 20u);
  ASSERT_TRUE(gst_harness_push_upstream_event(
      reader_, gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
                                  static_cast<gint64>(190 * GST_MSECOND), GST_SEEK_TYPE_NONE, -1)));
  EXPECT_EQ(pull(reader_, 1), std::vector<guint64>{5});
  EXPECT_EQ(last_segment_start(reader_), 100 * GST_MSECOND);
}

// A reader at the end gets EOS after the writer's, and not before; the window and its
// subdirectory stay while the reader holds them after the writer went, and go with it.
TEST_F(TimeshiftTest, EosAfterTheWritersAndFilesGoWithTheLastUser) {
  start_writer(0, 0);
  write(0, 5);
  reader_ = start_reader("oldest");
  EXPECT_EQ(pull(reader_, 5), (std::vector<guint64>{0, 1, 2, 3, 4}));
  write(5, 1);
  EXPECT_EQ(pull(reader_, 1), std::vector<guint64>{5});
  ASSERT_TRUE(gst_harness_push_event(writer_, gst_event_new_eos()));
  gst_harness_teardown(writer_);
  writer_ = nullptr;
  EXPECT_EQ(directory_entries(parent_).size(), 1u);
  for (;;) {
    GstEvent *event = gst_harness_pull_event(reader_);
    ASSERT_NE(event, nullptr) << "no EOS";
    const bool eos = GST_EVENT_TYPE(event) == GST_EVENT_EOS;
    gst_event_unref(event);
    if (eos)
      break;
  }
  EXPECT_EQ(gst_harness_buffers_in_queue(reader_), 0u);
  gst_harness_teardown(reader_);
  reader_ = nullptr;
  EXPECT_EQ(directory_entries(parent_), std::vector<std::string>{});
}

// Counts, while alive, the readers of time-shift windows that begin to wait at the live edge
// (the window logs it under its lock, just before the wait, so that a writer's change after a
// count has been seen finds the reader waiting), in place of the default log function.
class LiveEdgeWaits {
public:
  LiveEdgeWaits() : was_active_(gst_debug_is_active()) {
    g_mutex_init(&lock_);
    g_cond_init(&changed_);
    gst_debug_set_active(TRUE);
    gst_debug_set_threshold_for_name(category, GST_LEVEL_LOG);
    spoolchunk::test::LeaksIgnored ignored;
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(record, this, nullptr);
  }
  ~LiveEdgeWaits() {
    {
      spoolchunk::test::LeaksIgnored ignored;
      gst_debug_remove_log_function(record);
      gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
    }
    gst_debug_unset_threshold_for_name(category);
    gst_debug_set_active(was_active_);
    g_cond_clear(&changed_);
    g_mutex_clear(&lock_);
  }
  LiveEdgeWaits(const LiveEdgeWaits &) = delete;
  LiveEdgeWaits &operator=(const LiveEdgeWaits &) = delete;

  // Waits (bounded) until readers began to wait `count` times in all.
  testing::AssertionResult wait_for(guint count) {
    const gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
    g_mutex_lock(&lock_);
    while (count_ < count && g_cond_wait_until(&changed_, &lock_, deadline)) {
    }
    const guint seen = count_;
    g_mutex_unlock(&lock_);
    if (seen >= count)
      return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "readers waited at the live edge " << seen << " times, not " << count;
  }
  testing::AssertionResult wait_for_one() { return wait_for(1); }

private:
  static constexpr const char *category = "spooltimewindow";

  static void record(GstDebugCategory *from, GstDebugLevel, const gchar *, const gchar *, gint,
                     GObject *, GstDebugMessage *message, gpointer data) {
    if (std::strcmp(gst_debug_category_get_name(from), category) != 0 ||
        !g_str_has_prefix(gst_debug_message_get(message), "a reader waits at the live edge"))
      return;
    auto *self = static_cast<LiveEdgeWaits *>(data);
    g_mutex_lock(&self->lock_);
    self->count_++;
    g_cond_broadcast(&self->changed_);
    g_mutex_unlock(&self->lock_);
  }

  gboolean was_active_;
  GMutex lock_;
  GCond changed_;
  guint count_ = 0;
};

// A reader waiting at the live edge ends with the writer's EOS while the writer's pipeline
// stays up, and gets nothing after the last buffer.
TEST_F(TimeshiftTest, AReaderAtTheLiveEdgeEndsAtTheWritersEos) {
  start_writer(0, 0);
  write(0, 5);
  LiveEdgeWaits waits;
  // The reader stops before the count goes, whichever way the test ends.
  const StopFirst stop_reader{&reader_};
  reader_ = start_reader("oldest");
  EXPECT_EQ(pull(reader_, 5), (std::vector<guint64>{0, 1, 2, 3, 4}));
  ASSERT_TRUE(waits.wait_for_one());
  ASSERT_TRUE(gst_harness_push_event(writer_, gst_event_new_eos()));
  EXPECT_TRUE(test::wait_eos(reader_));
  EXPECT_EQ(gst_harness_buffers_in_queue(reader_), 0u);
  EXPECT_EQ(GST_STATE(writer_->element), GST_STATE_PLAYING);
}

// A writer whose pipeline goes to NULL and back (a retune) does not end its readers: a reader
// waiting at the live edge when the writer leaves waits on, within its writer timeout, and goes
// on with the new writer's stream as a restart does: at its first keyframe, marked DISCONT, in a
// segment of its own whose running time follows on from what it read.
TEST_F(TimeshiftTest, AReaderGoesOnWithTheWriterThatComesBack) {
  start_writer(0, 0);
  write(0, 5);
  LiveEdgeWaits waits;
  const StopFirst stop_reader{&reader_};
  GstElement *src = new_reader("oldest");
  g_object_set(src, "writer-timeout", guint64{600 * GST_SECOND}, nullptr);
  reader_ = start_reader(src);
  EXPECT_EQ(pull(reader_, 5), (std::vector<guint64>{0, 1, 2, 3, 4}));
  ASSERT_TRUE(waits.wait_for(1));
  teardown(&writer_);
  // Woken by the writer's going, the reader waits again rather than ending.
  ASSERT_TRUE(waits.wait_for(2));
  start_writer(0, 0);
  write(0, kGroupBuffers, 100);
  // The reader did not end with the writer; running time goes on from the end of buffer 4.
  expect_restart(reader_, 100, 5 * kStep);
  EXPECT_EQ(pull(reader_, 4), (std::vector<guint64>{101, 102, 103, 104}));
  bool eos = false;
  while (GstEvent *pushed = gst_harness_try_pull_event(reader_)) {
    eos = eos || GST_EVENT_TYPE(pushed) == GST_EVENT_EOS;
    gst_event_unref(pushed);
  }
  EXPECT_FALSE(eos);
}

// A writer that stays away longer than a reader's writer timeout ends the reader: EOS after its
// last buffer, and not before the timeout passed since the writer left.
TEST_F(TimeshiftTest, AReaderEndsOnceItsWriterStaysAwayForTheWriterTimeout) {
  constexpr gint64 timeout_us = 200000; // 200 ms
  constexpr guint64 timeout = timeout_us * GST_USECOND;
  start_writer(0, 0);
  write(0, 5);
  GstElement *src = new_reader("oldest");
  g_object_set(src, "writer-timeout", timeout, nullptr);
  reader_ = start_reader(src);
  EXPECT_EQ(pull(reader_, 5), (std::vector<guint64>{0, 1, 2, 3, 4}));
  const gint64 left = g_get_monotonic_time();
  teardown(&writer_);
  EXPECT_TRUE(test::wait_eos(reader_));
  EXPECT_GE(g_get_monotonic_time() - left, timeout_us) << "EOS came before the writer timeout";
  EXPECT_EQ(gst_harness_buffers_in_queue(reader_), 0u);
}

// The warnings and errors that an element posts, with the monotonic time of each post, taken in
// the posting thread.
class PostedWarnings {
public:
  PostedWarnings() : bus_(gst_bus_new()) {
    g_mutex_init(&lock_);
    gst_bus_set_sync_handler(bus_, record, this, nullptr);
  }
  ~PostedWarnings() {
    // The messages left hold the element, which holds the bus.
    gst_bus_set_flushing(bus_, TRUE);
    gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
    gst_object_unref(bus_);
    g_mutex_clear(&lock_);
  }
  PostedWarnings(const PostedWarnings &) = delete;
  PostedWarnings &operator=(const PostedWarnings &) = delete;

  GstBus *bus() const { return bus_; }
  // The next warning or error (bounded wait), and when it was posted; nullptr for none.
  GstMessage *pop(gint64 *posted) {
    GstMessage *message = gst_bus_timed_pop_filtered(
        bus_, 60 * GST_SECOND,
        static_cast<GstMessageType>(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR));
    if (message != nullptr) {
      g_mutex_lock(&lock_);
      *posted = times_[popped_++];
      g_mutex_unlock(&lock_);
    }
    return message;
  }

private:
  static GstBusSyncReply record(GstBus *, GstMessage *message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_WARNING &&
        GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR)
      return GST_BUS_PASS;
    auto *self = static_cast<PostedWarnings *>(data);
    g_mutex_lock(&self->lock_);
    self->times_.push_back(g_get_monotonic_time());
    g_mutex_unlock(&self->lock_);
    return GST_BUS_PASS;
  }

  GstBus *bus_;
  GMutex lock_;
  std::vector<gint64> times_;
  std::size_t popped_ = 0;
};

// A reader of a window that no writer writes waits on, and says so: one RESOURCE/NOT_FOUND
// warning naming the window each writer timeout, never two within one, and no EOS.
TEST_F(TimeshiftTest, AReaderWithoutAWriterWarnsOnceEachWriterTimeout) {
  constexpr gint64 timeout_us = 200000; // 200 ms
  constexpr guint64 timeout = timeout_us * GST_USECOND;
  PostedWarnings warnings;
  const StopFirst stop_reader{&reader_};
  GstElement *src = new_reader("live");
  g_object_set(src, "writer-timeout", timeout, nullptr);
  gst_element_set_bus(src, warnings.bus());
  reader_ = start_reader(src);
  gint64 last = 0;
  for (int i = 0; i < 3; ++i) {
    gint64 posted = 0;
    GstMessage *message = warnings.pop(&posted);
    ASSERT_NE(message, nullptr) << "warning " << i;
    ASSERT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_WARNING) << "message " << i;
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_warning(message, &error, &debug);
    EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND))
        << error->message;
    EXPECT_STREQ(error->message, "No spoolsink writes time-shift window \"w\": waiting for one.");
    EXPECT_NE(std::strstr(debug, "no writer for 0:00:00.200000000"), nullptr) << debug;
    if (i > 0) {
      EXPECT_GE(posted - last, timeout_us)
          << "warnings " << i - 1 << " and " << i << " within one writer timeout";
    }
    last = posted;
    g_error_free(error);
    g_free(debug);
    gst_message_unref(message);
  }
  EXPECT_EQ(gst_harness_buffers_in_queue(reader_), 0u);
  while (GstEvent *pushed = gst_harness_try_pull_event(reader_)) {
    EXPECT_NE(GST_EVENT_TYPE(pushed), GST_EVENT_EOS);
    gst_event_unref(pushed);
  }
}

// A tmpfs of 1 MiB in a mount namespace of this process alone, with segments of 256 KiB: the
// writer's window, of no limits of its own, comes to fill it.
class TimeshiftFullDiskTest : public TimeshiftTest {
protected:
  void SetUp() override {
    TimeshiftTest::SetUp();
    if (HasFatalFailure())
      return;
    mount_private_tmpfs(disk_size());
  }
  virtual const char *disk_size() const { return "1m"; }
  void TearDown() override {
    if (bus_ != nullptr) {
      gst_element_set_bus(writer_->element, nullptr);
      gst_object_unref(bus_);
    }
    teardown(&reader_);
    teardown(&writer_);
    TimeshiftTest::TearDown();
  }

  void start_writer_on_tmpfs(guint64 segment_size = 256 * 1024) {
    start_writer(0, 0, segment_size);
    bus_ = gst_bus_new();
    gst_element_set_bus(writer_->element, bus_);
  }

  // Buffer i of 40 KiB (frame_size_) at i / 10 s, a keyframe each fifth: groups of 200 KiB, half
  // a second.
  GstBuffer *frame(guint64 i) const { return frame(i, frame_size_); }
  static GstBuffer *frame(guint64 i, gsize size) {
    const auto flags =
        static_cast<GstBufferFlags>(i % kGroupBuffers == 0 ? 0 : GST_BUFFER_FLAG_DELTA_UNIT);
    return numbered_buffer(i, size, i * kStep, kStep, flags);
  }

  // The warnings posted since the last call: their texts, each checked to be the full disk's,
  // and the groups that their debug texts count. The texts of errors go to errors_.
  std::vector<std::string> take_warnings(guint *groups) {
    std::vector<std::string> texts;
    while (GstMessage *message = gst_bus_pop_filtered(
               bus_, static_cast<GstMessageType>(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR))) {
      GError *error = nullptr;
      gchar *debug = nullptr;
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(message, &error, nullptr);
        EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT));
        errors_.emplace_back(error->message);
        g_error_free(error);
        gst_message_unref(message);
        continue;
      }
      gst_message_parse_warning(message, &error, &debug);
      EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT))
          << error->message;
      texts.emplace_back(error->message);
      // "...\nN groups, B bytes: No space left on device" ("1 group, ...")
      const gchar *cause = debug != nullptr ? g_strrstr(debug, ": ") : nullptr;
      const gchar *line = debug != nullptr ? strrchr(debug, '\n') : nullptr;
      guint found = 0, bytes = 0;
      EXPECT_TRUE(line != nullptr && sscanf(line + 1, "%u %*s %u bytes: ", &found, &bytes) == 2)
          << debug;
      EXPECT_TRUE(cause != nullptr && std::string(cause + 2) == g_strerror(ENOSPC)) << debug;
      EXPECT_EQ(bytes, found * kGroupBuffers * frame_size_) << debug;
      *groups += found;
      g_error_free(error);
      g_free(debug);
      gst_message_unref(message);
    }
    return texts;
  }

  std::string shrink_warning(guint groups) const {
    gchar *duration =
        g_strdup_printf("%" GST_TIME_FORMAT, GST_TIME_ARGS(groups * kGroupBuffers * kStep));
    const std::string text = "Not enough free space in spool directory \"" + spool_directory() +
                             "\": dropped the oldest " + duration + " of the time-shift window.";
    g_free(duration);
    return text;
  }

  gsize frame_size_ = 40 * 1024;
  GstBus *bus_ = nullptr;
  std::vector<std::string> errors_;
};

// A full disk drops the window's oldest whole groups, with one warning for each buffer that
// found it full, and the recording goes on: a reader at the live edge reads every buffer, and a
// reader from the oldest data finds a window that fits the disk.
TEST_F(TimeshiftFullDiskTest, DropsTheOldestGroupsAndKeepsRecording) {
  start_writer_on_tmpfs();
  ASSERT_EQ(gst_harness_push(writer_, frame(0)), GST_FLOW_OK);
  reader_ = start_reader("live");
  constexpr guint64 count = 100; // 4000 KiB: the disk holds a quarter
  guint dropped = 0;
  guint shrinks = 0;
  for (guint64 i = 0; i < count; ++i) {
    if (i > 0) {
      ASSERT_EQ(gst_harness_push(writer_, frame(i)), GST_FLOW_OK) << "buffer " << i;
    }
    guint groups = 0;
    const std::vector<std::string> warnings = take_warnings(&groups);
    EXPECT_LE(warnings.size(), 1u) << "buffer " << i;
    if (!warnings.empty()) {
      EXPECT_EQ(warnings, std::vector<std::string>{shrink_warning(groups)});
      shrinks++;
    }
    dropped += groups;
    GstBuffer *buffer = gst_harness_pull(reader_);
    ASSERT_NE(buffer, nullptr) << "buffer " << i;
    EXPECT_EQ(GST_BUFFER_OFFSET(buffer), i);
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT) && i > 0) << i;
    gst_buffer_unref(buffer);
  }
  EXPECT_GT(shrinks, 0u);
  EXPECT_EQ(errors_, std::vector<std::string>{});
  teardown(&reader_);
  // What the warnings counted is what went: the window starts at the first group kept.
  reader_ = start_reader("oldest");
  const std::vector<guint64> first = pull(reader_, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], dropped * kGroupBuffers);
  EXPECT_LE((count - first[0]) * 40 * 1024, guint64{1024 * 1024});
}

// A reader held where the full disk drops the window falls off it as at the window's limits:
// it goes on at the oldest keyframe kept, that buffer DISCONT, with its one warning.
TEST_F(TimeshiftFullDiskTest, AReaderInTheDroppedGroupsFallsOff) {
  start_writer_on_tmpfs();
  for (guint64 i = 0; i < 5; ++i)
    ASSERT_EQ(gst_harness_push(writer_, frame(i)), GST_FLOW_OK);
  GstElement *src = new_reader("oldest");
  GstBus *reader_bus = gst_bus_new();
  gst_element_set_bus(src, reader_bus);
  GstPad *pad = gst_element_get_static_pad(src, "src");
  auto gate = std::make_unique<Gate>(pad);
  gst_object_unref(pad);
  reader_ = gst_harness_new_with_element(src, nullptr, "src");
  gst_harness_play(reader_);
  ASSERT_TRUE(gate->wait_held());
  // The reader holds buffer 0 (and its segment) while 2 MiB more is written.
  guint dropped = 0;
  for (guint64 i = 5; i < 55; ++i) {
    ASSERT_EQ(gst_harness_push(writer_, frame(i)), GST_FLOW_OK) << "buffer " << i;
    take_warnings(&dropped);
  }
  EXPECT_EQ(errors_, std::vector<std::string>{});
  ASSERT_GT(dropped, 0u);
  gate->open();
  EXPECT_EQ(pull(reader_, 1), std::vector<guint64>{0});
  GstBuffer *buffer = gst_harness_pull(reader_);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(GST_BUFFER_OFFSET(buffer), dropped * kGroupBuffers);
  EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT));
  gst_buffer_unref(buffer);
  gchar *lost =
      g_strdup_printf("%" GST_TIME_FORMAT, GST_TIME_ARGS((dropped * kGroupBuffers - 1) * kStep));
  std::vector<std::string> warnings;
  while (GstMessage *message = gst_bus_pop_filtered(reader_bus, GST_MESSAGE_WARNING)) {
    GError *error = nullptr;
    gst_message_parse_warning(message, &error, nullptr);
    EXPECT_TRUE(g_error_matches(error, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED));
    warnings.emplace_back(error->message);
    g_error_free(error);
    gst_message_unref(message);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{std::string("Fell behind the time-shift window: ") +
                                               lost + " of the stream lost."});
  g_free(lost);
  gate.reset();
  teardown(&reader_);
  gst_element_set_bus(src, nullptr);
  gst_object_unref(src);
  gst_object_unref(reader_bus);
}

// Where even the newest group alone does not fit, the older groups go with their warning and
// the write fails with the error it posts on any full disk; the window keeps the newest group.
TEST_F(TimeshiftFullDiskTest, FailsWhereTheNewestGroupAloneDoesNotFit) {
  start_writer_on_tmpfs();
  for (guint64 i = 0; i < 12; ++i)
    ASSERT_EQ(gst_harness_push(writer_, frame(i)), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_push(writer_, frame(12, 1024 * 1024)), GST_FLOW_ERROR);
  guint groups = 0;
  EXPECT_EQ(take_warnings(&groups), std::vector<std::string>{shrink_warning(2)});
  EXPECT_EQ(groups, 2u);
  EXPECT_EQ(errors_, std::vector<std::string>{"Not enough free space for the time-shift window."});
  reader_ = start_reader("oldest");
  EXPECT_EQ(pull(reader_, 2), (std::vector<guint64>{10, 11}));
}

// A tmpfs of 4 MiB, with the default segment size of 64 MiB and buffers of 3000 bytes, as a video
// encoder makes them: the segment being written is larger than the disk, and only the pages
// that the dropped buffers free together give it room.
class TimeshiftSmallBufferFullDiskTest : public TimeshiftFullDiskTest {
protected:
  const char *disk_size() const override { return "4m"; }
};

// The sink records to the end, through a segment's close while the disk is full: every write
// finds room once the oldest groups went, and the window holds what fits on the disk.
TEST_F(TimeshiftSmallBufferFullDiskTest, RecordsToTheEndWithTheDefaultSegmentSize) {
  frame_size_ = 3000;
  start_writer_on_tmpfs(GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE);
  // 72 MB: past the first segment's 64 MiB, 18 times the disk.
  constexpr guint64 count = 24000;
  guint dropped = 0;
  for (guint64 i = 0; i < count; ++i) {
    ASSERT_EQ(gst_harness_push(writer_, frame(i)), GST_FLOW_OK) << "buffer " << i;
    take_warnings(&dropped);
    ASSERT_EQ(errors_, std::vector<std::string>{}) << "buffer " << i;
  }
  ASSERT_TRUE(gst_harness_push_event(writer_, gst_event_new_eos()));
  EXPECT_GT(dropped, 0u);
  // The window from the first group kept to the last buffer, within the disk and most of it.
  reader_ = start_reader("oldest");
  const std::vector<guint64> first = pull(reader_, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], dropped * kGroupBuffers);
  EXPECT_LE((count - first[0]) * frame_size_, guint64{4 * 1024 * 1024});
  EXPECT_GE((count - first[0]) * frame_size_, guint64{2 * 1024 * 1024});
}

// spoolsink documents its properties, and reads them back as they take effect: the directory in
// effect is the default spool directory until one is set, and again once NULL restores it, as
// spoolqueue's is.
TEST_F(TimeshiftTest, SinkDocumentsItsPropertiesWithTheDirectoryInEffect) {
  GstElement *sink = gst_element_factory_make("spoolsink", nullptr);
  ASSERT_NE(sink, nullptr);
  const gchar *tmpdir = g_getenv("TMPDIR");
  const std::string spool_default = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/var/tmp";
  const std::pair<const char *, std::string> defaults[] = {{"window", "(null)"},
                                                           {"directory", spool_default},
                                                           {"max-size-time", "60000000000"},
                                                           {"max-size-bytes", "0"},
                                                           {"segment-size", "67108864"}};
  for (const auto &[name, value] : defaults) {
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(sink), name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_GT(std::strlen(g_param_spec_get_blurb(spec)), 20u) << name;
    EXPECT_EQ(property_text(sink, name), value) << name;
  }
  g_object_set(sink, "directory", "/elsewhere", nullptr);
  EXPECT_EQ(property_text(sink, "directory"), "/elsewhere");
  g_object_set(sink, "directory", nullptr, nullptr);
  EXPECT_EQ(property_text(sink, "directory"), spool_default);
  gst_object_unref(sink);
}

// A window has one writer: a second sink of the same name fails to start, with an error that
// names the window.
TEST_F(TimeshiftTest, ASecondWriterIsRefused) {
  start_writer(0, 0);
  GstElement *second = gst_element_factory_make("spoolsink", nullptr);
  g_object_set(second, "window", "w", nullptr);
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(second, bus);
  EXPECT_EQ(gst_element_set_state(second, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  ASSERT_NE(message, nullptr);
  GError *error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY));
  EXPECT_STREQ(error->message, "Time-shift window \"w\" is written by another element.");
  g_error_free(error);
  gst_message_unref(message);
  gst_element_set_state(second, GST_STATE_NULL);
  gst_element_set_bus(second, nullptr);
  gst_object_unref(bus);
  gst_object_unref(second);
}

} // namespace
} // namespace spool::test

namespace spool::test {
namespace {

// A requested sink_%u writes a stream of its own beside the always pad's, and the video there
// cuts the window: the reader of the always pad's audio starts at the video's first keyframe's
// running time, what came before it was not kept. The pad goes when released.
TEST_F(TimeshiftTest, ARequestedPadsVideoCutsTheAlwaysPadsAudio) {
  start_writer(0, 0, GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE, "audio/x-test");
  GstHarness *video = gst_harness_new_with_element(writer_->element, "sink_%u", nullptr);
  ASSERT_NE(video, nullptr);
  EXPECT_STREQ(GST_PAD_NAME(GST_PAD_PEER(video->srcpad)), "sink_0");
  gst_harness_set_src_caps_str(video, "video/x-test");
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(gst_harness_push(writer_, numbered_buffer(static_cast<guint64>(i), kSize, i * kStep,
                                                        kStep, static_cast<GstBufferFlags>(0))),
              GST_FLOW_OK);
  for (int i = 3; i < 10; ++i)
    ASSERT_EQ(gst_harness_push(video, numbered_buffer(static_cast<guint64>(100 + i), kSize,
                                                      i * kStep, kStep,
                                                      i == 3 ? static_cast<GstBufferFlags>(0)
                                                             : GST_BUFFER_FLAG_DELTA_UNIT)),
              GST_FLOW_OK);
  reader_ = start_reader("oldest");
  EXPECT_EQ(pull(reader_, 2), (std::vector<guint64>{3, 4}));
  gst_harness_teardown(video);
  EXPECT_EQ(gst_element_get_static_pad(writer_->element, "sink_0"), nullptr);
}

} // namespace
} // namespace spool::test
