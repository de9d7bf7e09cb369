// spoolsink and spoolsrc through GstHarness, with streams of chosen timestamps and flags: the
// window's whole-group limits, where a reader starts and where a seek lands, headers and caps
// first, the end of the stream, one writer per window, and the files going with the last user.
#include "debug_capture.h"
#include "element_harness.h"

#include <gst/spoolchunk/gstspoollog.h>

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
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

// The offsets of the buffers that a reader pushes up to its EOS (bounded waits), taking every
// event it pushed: an export. The harness queues buffers and events apart, and a buffer pushed
// before the EOS is queued before the EOS is.
std::vector<guint64> pull_to_eos(GstHarness *reader) {
  std::vector<guint64> ids;
  const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  bool eos = false;
  while (!eos && g_get_monotonic_time() < deadline) {
    while (GstEvent *event = gst_harness_try_pull_event(reader)) {
      eos = eos || GST_EVENT_TYPE(event) == GST_EVENT_EOS;
      gst_event_unref(event);
    }
    GstBuffer *buffer = gst_harness_try_pull(reader);
    for (; buffer != nullptr; buffer = gst_harness_try_pull(reader)) {
      ids.push_back(GST_BUFFER_OFFSET(buffer));
      gst_buffer_unref(buffer);
    }
    if (!eos)
      g_usleep(1000);
  }
  EXPECT_TRUE(eos) << "no EOS after " << ids.size() << " buffers";
  return ids;
}

// Buffers first..last, none where first > last.
std::vector<guint64> range(guint64 first, guint64 last) {
  std::vector<guint64> ids;
  for (guint64 id = first; id <= last; ++id)
    ids.push_back(id);
  return ids;
}

// The segment that the reader's last buffer went out in.
void expect_segment(GstHarness *reader, GstClockTime start, GstClockTime stop) {
  GstEvent *event = gst_pad_get_sticky_event(reader->sinkpad, GST_EVENT_SEGMENT, 0);
  ASSERT_NE(event, nullptr) << "no segment";
  const GstSegment *segment = nullptr;
  gst_event_parse_segment(event, &segment);
  EXPECT_EQ(segment->start, start);
  EXPECT_EQ(segment->time, start);
  EXPECT_EQ(segment->stop, stop);
  gst_event_unref(event);
}

// An export: a reader from start-time (at the keyframe at or before it, clamped to the window,
// or once the window reaches it) or from start, to EOS before the first buffer at or after
// stop-time, or at the live edge as it was when the reader started (end=edge), while the writer
// goes on. The segment starts at the keyframe and stops at stop-time, for downstream to clip.
struct ExportCase {
  const char *name;
  guint64 max_size_time;
  int written_before; // buffers written before the reader starts; 20 more are written after
  const char *start;
  GstClockTime start_time;
  GstClockTime stop_time;
  const char *end;
  std::vector<guint64> read;
  GstClockTime segment_start; // where something is read
  GstClockTime segment_stop;
};

void PrintTo(const ExportCase &param, std::ostream *out) {
  *out << param.name;
}

class TimeshiftExportTest : public TimeshiftTest, public testing::WithParamInterface<ExportCase> {};

TEST_P(TimeshiftExportTest, ReadsItsRangeAndEnds) {
  const ExportCase &param = GetParam();
  start_writer(param.max_size_time, 0);
  write(0, param.written_before);
  GstElement *src = new_reader(param.start);
  g_object_set(src, "start-time", param.start_time, "stop-time", param.stop_time, nullptr);
  gst_util_set_object_arg(G_OBJECT(src), "end", param.end);
  reader_ = start_reader(src);
  // A window at its limit would drop what the reader has yet to read.
  if (param.max_size_time == 0)
    write(param.written_before, 20);
  EXPECT_EQ(pull_to_eos(reader_), param.read);
  if (!param.read.empty())
    expect_segment(reader_, param.segment_start, param.segment_stop);
}

constexpr GstClockTime kNone = GST_CLOCK_TIME_NONE;
constexpr GstClockTime kMs = GST_MSECOND;

INSTANTIATE_TEST_SUITE_P(
    Exports, TimeshiftExportTest,
    testing::Values(
        // The whole window as it was, none of what the writer adds after.
        ExportCase{"oldest_to_the_edge", 0, 30, "oldest", kNone, kNone, "edge", range(0, 29), 0,
                   kNone},
        ExportCase{"live_to_the_edge", 0, 30, "live", kNone, kNone, "edge", range(25, 29),
                   2500 * kMs, kNone},
        // The buffer at 2.1 s starts before the stop and goes out whole.
        ExportCase{"inside_groups", 0, 30, "live", 1200 * kMs, 2150 * kMs, "follow", range(10, 21),
                   1000 * kMs, 2150 * kMs},
        ExportCase{"at_keyframes", 0, 30, "live", 1500 * kMs, 2500 * kMs, "follow", range(15, 24),
                   1500 * kMs, 2500 * kMs},
        // Before the window (1 s at its limit, read from 2.5 s): from the oldest keyframe.
        ExportCase{"start_before_the_window", GST_SECOND, 30, "live", 500 * kMs, 2700 * kMs,
                   "follow", range(25, 26), 2500 * kMs, 2700 * kMs},
        // Past the live edge (3.0 s): once the window reaches it.
        ExportCase{"start_past_the_edge_waits", 0, 30, "live", 4200 * kMs, 4500 * kMs, "follow",
                   range(40, 44), 4000 * kMs, 4500 * kMs},
        ExportCase{"start_past_the_edge_to_the_edge",
                   0,
                   30,
                   "live",
                   4200 * kMs,
                   kNone,
                   "edge",
                   {},
                   0,
                   kNone},
        // Stop-time or the edge, whichever comes first.
        ExportCase{"stop_before_the_edge", 0, 30, "oldest", kNone, GST_SECOND, "edge", range(0, 9),
                   0, GST_SECOND},
        ExportCase{"stop_past_the_edge", 0, 30, "oldest", 2 * GST_SECOND, 10 * GST_SECOND, "edge",
                   range(20, 29), 2 * GST_SECOND, 10 * GST_SECOND},
        ExportCase{"stop_past_the_edge_follows", 0, 30, "oldest", 2 * GST_SECOND, 4 * GST_SECOND,
                   "follow", range(20, 39), 2 * GST_SECOND, 4 * GST_SECOND},
        // Nothing to export: an empty window at the start, or a stop before the start.
        ExportCase{"empty_window_to_the_edge", 0, 0, "oldest", kNone, kNone, "edge", {}, 0, kNone},
        ExportCase{"stop_before_the_start",
                   0,
                   30,
                   "live",
                   2 * GST_SECOND,
                   GST_SECOND,
                   "follow",
                   {},
                   0,
                   kNone}),
    [](const testing::TestParamInfo<ExportCase> &info) { return info.param.name; });

// A TIME seek with a stop ends the stream as stop-time does, flushing or not, sent while the
// reader reads or before it starts; its stop replaces stop-time. A seek without a start keeps
// the reader's position: where nothing flushed, it reads on; a flushing one goes on at the
// keyframe at or before it.
struct SeekStopCase {
  const char *name;
  enum When { before_start, at_the_edge, held_at_first_buffer } when;
  GstSeekFlags flags;
  GstSeekType start_type;
  GstClockTime start;
  GstClockTime stop;
  GstClockTime stop_time;    // the property
  std::vector<guint64> read; // after the seek (and, held, the buffer held)
  GstClockTime segment_start;
  gdouble rate = 1.0;
};

void PrintTo(const SeekStopCase &param, std::ostream *out) {
  *out << param.name;
}

class TimeshiftSeekStopTest : public TimeshiftTest,
                              public testing::WithParamInterface<SeekStopCase> {
protected:
  // Seeks from another thread the reader held inside its push of buffer 0: a seek that does not
  // flush waits for the streaming thread, which goes on once the seek paused its task.
  bool seek_held(GstElement *src, GstEvent *seek, Gate *gate) {
    struct Seek {
      GstElement *src;
      GstEvent *event;
      bool done;
    } job{src, seek, false};
    GThread *thread = g_thread_new(
        "seek",
        [](gpointer data) -> gpointer {
          auto *job = static_cast<Seek *>(data);
          job->done = gst_element_send_event(job->src, job->event);
          return nullptr;
        },
        &job);
    GstPad *pad = gst_element_get_static_pad(src, "src");
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (gst_pad_get_task_state(pad) != GST_TASK_PAUSED && g_get_monotonic_time() < deadline)
      g_usleep(1000);
    gst_object_unref(pad);
    gate->open();
    g_thread_join(thread);
    return job.done;
  }
};

TEST_P(TimeshiftSeekStopTest, EndsAtTheSeeksStop) {
  const SeekStopCase &param = GetParam();
  start_writer(0, 0);
  write(0, 30);
  GstElement *src = new_reader("oldest");
  g_object_set(src, "stop-time", param.stop_time, nullptr);
  GstEvent *seek = gst_event_new_seek(
      param.rate, GST_FORMAT_TIME, param.flags, param.start_type, static_cast<gint64>(param.start),
      GST_SEEK_TYPE_SET,
      GST_CLOCK_TIME_IS_VALID(param.stop) ? static_cast<gint64>(param.stop) : -1);
  switch (param.when) {
  case SeekStopCase::before_start:
    ASSERT_TRUE(gst_element_send_event(src, seek));
    reader_ = start_reader(src);
    break;
  case SeekStopCase::at_the_edge:
    reader_ = start_reader(src);
    // To the end of what stop-time gave, or to the live edge, where the reader waits.
    if (GST_CLOCK_TIME_IS_VALID(param.stop_time))
      pull_to_eos(reader_);
    else
      ASSERT_EQ(pull(reader_, 30).size(), 30u);
    ASSERT_TRUE(gst_harness_push_upstream_event(reader_, seek));
    break;
  case SeekStopCase::held_at_first_buffer: {
    GstPad *pad = gst_element_get_static_pad(src, "src");
    Gate gate(pad);
    gst_object_unref(pad);
    reader_ = start_reader(GST_ELEMENT(gst_object_ref(src)));
    ASSERT_TRUE(gate.wait_held());
    EXPECT_TRUE(seek_held(src, seek, &gate));
    gst_object_unref(src);
    break;
  }
  }
  write(30, 20);
  EXPECT_EQ(pull_to_eos(reader_), param.read);
  expect_segment(reader_, param.segment_start, param.stop);
}

INSTANTIATE_TEST_SUITE_P(
    SeeksWithAStop, TimeshiftSeekStopTest,
    testing::Values(
        SeekStopCase{"flushing", SeekStopCase::at_the_edge, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
                     1200 * kMs, 2150 * kMs, kNone, range(10, 21), 1000 * kMs},
        SeekStopCase{"flushing_accurate", SeekStopCase::at_the_edge,
                     static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                     GST_SEEK_TYPE_SET, 1200 * kMs, 2150 * kMs, kNone, range(10, 21), 1200 * kMs},
        // After the EOS of stop-time: the seek's stop is the one that counts now.
        SeekStopCase{"replacing_stop_time", SeekStopCase::at_the_edge, GST_SEEK_FLAG_FLUSH,
                     GST_SEEK_TYPE_SET, 2 * GST_SECOND, 2500 * kMs, GST_SECOND, range(20, 24),
                     2 * GST_SECOND},
        // At the edge (3.0 s), a flushing seek without a start goes on at the keyframe there.
        SeekStopCase{"flushing_without_a_start", SeekStopCase::at_the_edge, GST_SEEK_FLAG_FLUSH,
                     GST_SEEK_TYPE_NONE, 0, 3700 * kMs, kNone, range(25, 36), 2500 * kMs},
        SeekStopCase{"not_flushing",
                     SeekStopCase::held_at_first_buffer,
                     GST_SEEK_FLAG_NONE,
                     GST_SEEK_TYPE_SET,
                     GST_SECOND,
                     2 * GST_SECOND,
                     kNone,
                     {0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
                     GST_SECOND},
        // Nothing flushed: the reader reads on after buffer 0 up to the stop.
        SeekStopCase{"not_flushing_without_a_start", SeekStopCase::held_at_first_buffer,
                     GST_SEEK_FLAG_NONE, GST_SEEK_TYPE_NONE, 0, 500 * kMs, kNone, range(0, 4),
                     100 * kMs},
        // A trick mode that nothing flushed: keyframes from the next group on.
        SeekStopCase{"not_flushing_keyframes_without_a_start", SeekStopCase::held_at_first_buffer,
                     GST_SEEK_FLAG_TRICKMODE_KEY_UNITS, GST_SEEK_TYPE_NONE, 0, 2200 * kMs, kNone,
                     std::vector<guint64>{0, 5, 10, 15, 20}, 100 * kMs, 4.0},
        SeekStopCase{"before_the_start", SeekStopCase::before_start, GST_SEEK_FLAG_NONE,
                     GST_SEEK_TYPE_SET, GST_SECOND, 2 * GST_SECOND, 500 * kMs, range(10, 19),
                     GST_SECOND}),
    [](const testing::TestParamInfo<SeekStopCase> &info) { return info.param.name; });

// Trick play, as demuxers do it: a flushing seek at another rate. Rates up to 2 read every
// buffer, for the sink to pace; with GST_SEEK_FLAG_TRICKMODE_KEY_UNITS, above 2 and backwards
// the reader pushes one keyframe for each group, each DISCONT: forward from the group at or
// before the target on to the live edge, where it waits for the next keyframe written, or
// backwards from the group at or before the stop (the seek's start where it has none) to the
// one that holds the segment's start, then EOS. The segment has the seek's rate, and a reverse
// one stops where the reader went back from, its position there.
struct TrickCase {
  const char *name;
  gdouble rate;
  GstSeekFlags flags;
  GstClockTime start;
  GstClockTime stop; // kNone: none
  std::vector<guint64> read;
  bool eos;                   // the stream ended after them: backwards, or at a stop
  GstClockTime segment_start; // of the segment that follows
  GstClockTime segment_stop;
};

void PrintTo(const TrickCase &param, std::ostream *out) {
  *out << param.name;
}

class TimeshiftTrickTest : public TimeshiftTest, public testing::WithParamInterface<TrickCase> {
protected:
  // The offsets of the next buffers that a reader pushes, n of them or, with `eos`, up to its
  // EOS, and how many of them were not marked DISCONT.
  static std::vector<guint64> pull_marked(GstHarness *reader, size_t n, bool eos, int *continuous) {
    std::vector<guint64> ids;
    *continuous = 0;
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    bool ended = false;
    while (!ended && (eos || ids.size() < n) && g_get_monotonic_time() < deadline) {
      if (GstBuffer *buffer = gst_harness_try_pull(reader)) {
        ids.push_back(GST_BUFFER_OFFSET(buffer));
        *continuous += GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT) ? 0 : 1;
        gst_buffer_unref(buffer);
        continue;
      }
      // Buffers pushed before the EOS are queued before the EOS is.
      while (GstEvent *event = gst_harness_try_pull_event(reader)) {
        ended = ended || GST_EVENT_TYPE(event) == GST_EVENT_EOS;
        gst_event_unref(event);
      }
      if (!ended)
        g_usleep(1000);
    }
    while (GstBuffer *buffer = ended ? gst_harness_try_pull(reader) : nullptr) {
      ids.push_back(GST_BUFFER_OFFSET(buffer));
      *continuous += GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT) ? 0 : 1;
      gst_buffer_unref(buffer);
    }
    EXPECT_EQ(ended, eos);
    return ids;
  }

  static bool seek(GstHarness *reader, gdouble rate, GstSeekFlags flags, GstClockTime start,
                   GstClockTime stop) {
    return gst_harness_push_upstream_event(
        reader, gst_event_new_seek(
                    rate, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | flags),
                    GST_SEEK_TYPE_SET, static_cast<gint64>(start),
                    GST_CLOCK_TIME_IS_VALID(stop) ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
                    GST_CLOCK_TIME_IS_VALID(stop) ? static_cast<gint64>(stop) : -1));
  }

  static GstSegment last_segment(GstHarness *reader) {
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_UNDEFINED);
    GstEvent *event = gst_pad_get_sticky_event(reader->sinkpad, GST_EVENT_SEGMENT, 0);
    if (event == nullptr) {
      ADD_FAILURE() << "no segment";
      return segment;
    }
    const GstSegment *sent = nullptr;
    gst_event_parse_segment(event, &sent);
    gst_segment_copy_into(sent, &segment);
    gst_event_unref(event);
    return segment;
  }

  static GstClockTime position(GstHarness *reader) {
    gint64 position = -1;
    EXPECT_TRUE(gst_element_query_position(reader->element, GST_FORMAT_TIME, &position));
    return static_cast<GstClockTime>(position);
  }
};

constexpr GstSeekFlags kKeyUnits = GST_SEEK_FLAG_TRICKMODE_KEY_UNITS;

TEST_P(TimeshiftTrickTest, ReadsKeyframesTheWayTheRateGoes) {
  const TrickCase &param = GetParam();
  // Groups at 0, 0.5 ... 2.5 s, the live edge at 3.0 s.
  start_writer(0, 0);
  write(0, 30);
  reader_ = start_reader("oldest");
  // Read up to the live edge first: the reader waits there when the seek comes.
  ASSERT_EQ(pull(reader_, 30), range(0, 29));
  ASSERT_TRUE(seek(reader_, param.rate, param.flags, param.start, param.stop));
  // Forward, the reader goes on at the live edge with what the writer adds.
  write(30, 10);
  int continuous = 0;
  EXPECT_EQ(pull_marked(reader_, param.read.size(), param.eos, &continuous), param.read);
  const bool key_units = param.rate < 0 || param.rate > 2 || (param.flags & kKeyUnits) != 0;
  EXPECT_EQ(continuous, key_units ? 0 : static_cast<int>(param.read.size()) - 1);
  const GstSegment segment = last_segment(reader_);
  EXPECT_EQ(segment.rate, param.rate);
  EXPECT_EQ(segment.start, param.segment_start);
  EXPECT_EQ(segment.stop, param.segment_stop);
  if (param.rate < 0) {
    EXPECT_EQ(segment.position, param.segment_stop);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, TimeshiftTrickTest,
    testing::Values(
        TrickCase{"twice_with_key_units", 2.0, kKeyUnits, 1200 * kMs, kNone,
                  std::vector<guint64>{10, 15, 20, 25, 30, 35}, false, 1000 * kMs, kNone},
        TrickCase{"four_times", 4.0, kKeyUnits, 0, kNone,
                  std::vector<guint64>{0, 5, 10, 15, 20, 25, 30, 35}, false, 0, kNone},
        // Faster than twice, keyframes only without the flag too.
        TrickCase{"eight_times", 8.0, GST_SEEK_FLAG_NONE, 2 * GST_SECOND, kNone,
                  std::vector<guint64>{20, 25, 30, 35}, false, 2 * GST_SECOND, kNone},
        // Up to twice without the flag: every buffer, the sink paces by the rate.
        TrickCase{"twice", 2.0, GST_SEEK_FLAG_NONE, 1200 * kMs, kNone, range(10, 16), false,
                  1000 * kMs, kNone},
        TrickCase{"half", 0.5, GST_SEEK_FLAG_NONE, 500 * kMs, 800 * kMs, range(5, 7), true,
                  500 * kMs, 800 * kMs},
        // Backwards, from the group at or before the stop to the one that holds the start.
        TrickCase{"back_twice", -2.0, kKeyUnits, 0, 2200 * kMs,
                  std::vector<guint64>{20, 15, 10, 5, 0}, true, 0, 2200 * kMs},
        TrickCase{"back_to_the_start", -2.0, kKeyUnits, 1200 * kMs, 2200 * kMs,
                  std::vector<guint64>{20, 15, 10}, true, 1200 * kMs, 2200 * kMs},
        // Without a stop, back from the seek's start to the window's oldest.
        TrickCase{"back_from_the_start", -4.0, GST_SEEK_FLAG_NONE, 1700 * kMs, kNone,
                  std::vector<guint64>{15, 10, 5, 0}, true, 0, 1700 * kMs},
        // Past the live edge: back from the newest keyframe, the segment from the edge.
        TrickCase{"back_from_live", -32.0, kKeyUnits, 0, 10 * GST_SECOND,
                  std::vector<guint64>{25, 20, 15, 10, 5, 0}, true, 0, 3 * GST_SECOND}),
    [](const testing::TestParamInfo<TrickCase> &info) { return info.param.name; });

// Back to rate 1.0 with a seek to the position that trick play reached: every buffer again from
// the keyframe there, with no stop left of a reverse segment, reading on at the live edge.
TEST_P(TimeshiftTrickTest, RateOneResumesWhereTrickPlayWent) {
  const TrickCase &param = GetParam();
  if (param.rate > 0 && GST_CLOCK_TIME_IS_VALID(param.stop))
    GTEST_SKIP() << "a forward seek's stop of its own ends the stream at rate 1.0 too";
  start_writer(0, 0);
  write(0, 30);
  reader_ = start_reader("oldest");
  ASSERT_EQ(pull(reader_, 30), range(0, 29));
  ASSERT_TRUE(seek(reader_, param.rate, param.flags, param.start, param.stop));
  // What the rate reads of the window as it is: forward to the live edge, where the reader waits.
  const bool key_units = param.rate < 0 || param.rate > 2 || (param.flags & kKeyUnits) != 0;
  std::vector<guint64> expected = key_units ? std::vector<guint64>{} : range(param.read[0], 29);
  for (guint64 id : param.read)
    if (key_units && id < 30)
      expected.push_back(id);
  int continuous = 0;
  ASSERT_EQ(pull_marked(reader_, expected.size(), param.eos, &continuous), expected);
  const GstClockTime at = position(reader_);
  const GstClockTime keyframe = expected.back() * kStep;
  // In the group of the last buffer pushed: where it ends, or backwards its start or the segment's.
  EXPECT_GE(at, keyframe);
  EXPECT_LE(at, keyframe + kGroupBuffers * kStep);
  ASSERT_TRUE(seek(reader_, 1.0, GST_SEEK_FLAG_NONE, at, kNone));
  const guint64 group = expected.back() / kGroupBuffers * kGroupBuffers;
  EXPECT_EQ(pull(reader_, static_cast<int>(30 - group)), range(group, 29));
  write(30, 5);
  EXPECT_EQ(pull(reader_, 5), range(30, 34));
  const GstSegment segment = last_segment(reader_);
  EXPECT_EQ(segment.rate, 1.0);
  EXPECT_EQ(segment.stop, kNone);
}

// A stream that reorders (a picture shown after the ones that come next, as with B-frames)
// ends by the order its buffers come in, DTS, not by PTS: the picture shown past the stop goes
// out with the ones shown before it, which need it, and downstream clips by the segment.
TEST_F(TimeshiftTest, AStreamThatReordersEndsByItsDecodingOrder) {
  start_writer(0, 0);
  // Decoding order 0..9 at kStep each; shown 1, 4, 2, 3, 7, 5, 6, 10, 8, 9.
  for (int i = 0; i < 10; ++i) {
    const int shown = i == 0 ? 1 : (i - 1) % 3 == 0 ? i + 3 : i;
    GstBuffer *buffer =
        numbered_buffer(static_cast<guint64>(i), kSize, shown * kStep, kStep,
                        static_cast<GstBufferFlags>(i == 0 ? 0 : GST_BUFFER_FLAG_DELTA_UNIT));
    GST_BUFFER_DTS(buffer) = i * kStep;
    ASSERT_EQ(gst_harness_push(writer_, buffer), GST_FLOW_OK);
  }
  GstElement *src = new_reader("oldest");
  g_object_set(src, "stop-time", static_cast<guint64>(650 * GST_MSECOND), nullptr);
  reader_ = start_reader(src);
  EXPECT_EQ(pull_to_eos(reader_), range(0, 6));
}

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

// A reader's buffer is its own to write, as any buffer pushed to it: a write map gives it bytes
// of its own, and neither the window nor another reader sees what it wrote.
TEST_F(TimeshiftTest, AReaderThatWritesItsBufferChangesNothingOfTheWindow) {
  start_writer(0, 0);
  write(0, 10);
  reader_ = start_reader("oldest");
  for (int i = 0; i < 10; ++i) {
    GstBuffer *buffer = gst_harness_pull(reader_);
    ASSERT_NE(buffer, nullptr);
    buffer = gst_buffer_make_writable(buffer);
    GstMapInfo info;
    ASSERT_TRUE(gst_buffer_map(buffer, &info, GST_MAP_WRITE));
    std::memset(info.data, 0xee, info.size);
    gst_buffer_unmap(buffer, &info);
    gst_buffer_unref(buffer);
  }
  second_reader_ = start_reader("oldest");
  for (int i = 0; i < 10; ++i) {
    GstBuffer *buffer = gst_harness_pull(second_reader_);
    ASSERT_NE(buffer, nullptr);
    EXPECT_TRUE(holds_pattern(buffer)) << "buffer " << i;
    gst_buffer_unref(buffer);
  }
}

// The metas of the buffers written come back with the buffers read, to every reader, each its
// own: the window keeps them on carriers beside its records.
TEST_F(TimeshiftTest, EveryReaderGetsTheMetasOfTheBuffersWritten) {
  GstCaps *reference = gst_caps_new_empty_simple("timestamp/x-unix");
  start_writer(0, 0);
  for (guint64 i = 0; i < 10; ++i) {
    const auto flags =
        static_cast<GstBufferFlags>(i % kGroupBuffers == 0 ? 0 : GST_BUFFER_FLAG_DELTA_UNIT);
    GstBuffer *buffer = numbered_buffer(i, kSize, i * kStep, kStep, flags);
    gst_buffer_add_reference_timestamp_meta(buffer, reference, (1000 + i) * GST_SECOND,
                                            GST_CLOCK_TIME_NONE);
    ASSERT_EQ(gst_harness_push(writer_, buffer), GST_FLOW_OK);
  }
  reader_ = start_reader("oldest");
  second_reader_ = start_reader("oldest");
  for (GstHarness *reader : {reader_, second_reader_}) {
    for (guint64 i = 0; i < 10; ++i) {
      GstBuffer *buffer = gst_harness_pull(reader);
      ASSERT_NE(buffer, nullptr);
      GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta(buffer, reference);
      ASSERT_NE(meta, nullptr) << "buffer " << i;
      EXPECT_EQ(meta->timestamp, (1000 + i) * GST_SECOND) << "buffer " << i;
      gst_buffer_unref(buffer);
    }
  }
  gst_caps_unref(reference);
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

// An export of a stream that starts again (a new writer, or a flush through the writer) ends
// there, at the edge or the stop it was given, which were the stream before's: no header of the
// new stream, no buffer of it.
TEST_P(TimeshiftRestartTest, AnExportEndsWhereTheStreamStartsAgain) {
  start_writer(0, 0);
  push_header(90);
  write(0, 5);
  GstHarness *readers[2] = {};
  std::unique_ptr<Gate> gates[2];
  for (int i = 0; i < 2; ++i) {
    GstElement *src = new_reader("oldest");
    if (i == 0)
      gst_util_set_object_arg(G_OBJECT(src), "end", "edge");
    else
      g_object_set(src, "stop-time", static_cast<guint64>(100 * GST_SECOND), nullptr);
    GstPad *pad = gst_element_get_static_pad(src, "src");
    gates[i] = std::make_unique<Gate>(pad);
    gst_object_unref(pad);
    readers[i] = start_reader(src);
    ASSERT_TRUE(gates[i]->wait_held());
  }
  reader_ = readers[0];
  second_reader_ = readers[1];
  // Both hold the header 90.
  if (GetParam().new_writer) {
    teardown(&writer_);
    start_writer(0, 0);
    push_header(91);
  } else {
    flush_writer();
  }
  write(0, 2 * kGroupBuffers, 100);
  for (int i = 0; i < 2; ++i) {
    gates[i]->open();
    EXPECT_EQ(pull_to_eos(readers[i]), std::vector<guint64>{90}) << (i == 0 ? "edge" : "stop");
    gates[i].reset();
  }
}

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
  // and the groups that their debug texts count. The texts of errors go to errors_, the last
  // lines of their debug texts to error_causes_.
  std::vector<std::string> take_warnings(guint *groups) {
    std::vector<std::string> texts;
    while (GstMessage *message = gst_bus_pop_filtered(
               bus_, static_cast<GstMessageType>(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR))) {
      GError *error = nullptr;
      gchar *debug = nullptr;
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(message, &error, &debug);
        EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT));
        errors_.emplace_back(error->message);
        const gchar *line = debug != nullptr ? strrchr(debug, '\n') : nullptr;
        error_causes_.emplace_back(line != nullptr ? line + 1 : GST_STR_NULL(debug));
        g_error_free(error);
        g_free(debug);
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

  // Ends the stream of `count` buffers, for which the full disk dropped `dropped` groups, and
  // checks the window that is left: from the first group kept to the last buffer, within the 4
  // MiB disk and most of it.
  void expect_window_fills_the_disk(guint64 count, guint dropped) {
    ASSERT_TRUE(gst_harness_push_event(writer_, gst_event_new_eos()));
    EXPECT_GT(dropped, 0u);
    reader_ = start_reader("oldest");
    const std::vector<guint64> first = pull(reader_, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], dropped * kGroupBuffers);
    EXPECT_LE((count - first[0]) * frame_size_, guint64{4 * 1024 * 1024});
    EXPECT_GE((count - first[0]) * frame_size_, guint64{2 * 1024 * 1024});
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
  std::vector<std::string> error_causes_;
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
// the write fails with the error it posts on any full disk, which says what to change: the
// group's bytes, the room that the disk has for it (what is free, and what the window holds of
// it), and the remedies. The window keeps the newest group.
TEST_F(TimeshiftFullDiskTest, FailsWhereTheNewestGroupAloneDoesNotFit) {
  start_writer_on_tmpfs();
  for (guint64 i = 0; i < 12; ++i)
    ASSERT_EQ(gst_harness_push(writer_, frame(i)), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_push(writer_, frame(12, 1024 * 1024)), GST_FLOW_ERROR);
  // The failed write gave back what it took: the disk is as the error saw it.
  struct statvfs file_system;
  ASSERT_EQ(statvfs(spool_directory().c_str(), &file_system), 0) << g_strerror(errno);
  const guint64 free_bytes = static_cast<guint64>(file_system.f_bavail) * file_system.f_frsize;
  guint groups = 0;
  EXPECT_EQ(take_warnings(&groups), std::vector<std::string>{shrink_warning(2)});
  EXPECT_EQ(groups, 2u);
  // Buffers 10 and 11 and the one that did not fit.
  const guint64 kept = 2 * frame_size_, group = kept + 1024 * 1024;
  EXPECT_EQ(errors_,
            std::vector<std::string>{
                "Not enough free space for the time-shift window. Its newest group of "
                "pictures comes to " +
                std::to_string(group) + " bytes, and spool directory \"" + spool_directory() +
                "\" has room for " + std::to_string(free_bytes + kept) +
                " bytes: give it more room, make the stream's keyframes come more "
                "often, or lower segment-size (262144 bytes)."});
  EXPECT_EQ(error_causes_,
            std::vector<std::string>{
                "group of " + std::to_string(group) +
                " bytes, 1048576 of them the buffer's; free: " + std::to_string(free_bytes) +
                " bytes, beside the window's " + std::to_string(kept) + ": " + g_strerror(ENOSPC)});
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
  expect_window_fills_the_disk(count, dropped);
}

// Two readers at the live edge, one of which keeps a buffer now and then while the window drops its
// place (as a paused sink or a muxer keeps some): the sink records to the end as it does with no
// reader, the window holds most of the disk, every buffer pushed holds its bytes, and so does each
// one kept, 6 MB later.
TEST_F(TimeshiftSmallBufferFullDiskTest, RecordsToTheEndWithTwoReaders) {
  frame_size_ = 3000;
  start_writer_on_tmpfs(GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE);
  ASSERT_EQ(gst_harness_push(writer_, frame(0)), GST_FLOW_OK);
  reader_ = start_reader("live");
  second_reader_ = start_reader("live");
  constexpr guint64 count = 24000;
  // Buffers 500, 1500, ..., none of whose patterns is zero, kept for 2000 buffers each.
  constexpr guint64 keep_every = 1000, kept_for = 2000;
  std::vector<GstBuffer *> kept;
  guint dropped = 0;
  for (guint64 i = 0; i < count; ++i) {
    if (i > 0) {
      ASSERT_EQ(gst_harness_push(writer_, frame(i)), GST_FLOW_OK) << "buffer " << i;
    }
    take_warnings(&dropped);
    ASSERT_EQ(errors_, std::vector<std::string>{}) << "buffer " << i;
    for (GstHarness *reader : {reader_, second_reader_}) {
      GstBuffer *buffer = gst_harness_pull(reader);
      ASSERT_NE(buffer, nullptr) << "buffer " << i;
      ASSERT_EQ(GST_BUFFER_OFFSET(buffer), i);
      ASSERT_TRUE(holds_pattern(buffer));
      if (reader == second_reader_ && i % keep_every == keep_every / 2)
        kept.push_back(buffer);
      else
        gst_buffer_unref(buffer);
    }
    if (!kept.empty() && GST_BUFFER_OFFSET(kept.front()) + kept_for == i) {
      EXPECT_TRUE(holds_pattern(kept.front()));
      gst_buffer_unref(kept.front());
      kept.erase(kept.begin());
    }
  }
  for (GstBuffer *buffer : kept)
    gst_buffer_unref(buffer);
  teardown(&second_reader_);
  teardown(&reader_);
  expect_window_fills_the_disk(count, dropped);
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
                                                           {"segment-size", "67108864"},
                                                           {"persistent", "false"},
                                                           {"sync-interval", "1000000000"}};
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

// Whether a sink (taken over) fails to start with RESOURCE/BUSY and `message`.
void expect_busy(GstElement *sink, const char *message_text) {
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(sink, bus);
  EXPECT_EQ(gst_element_set_state(sink, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  EXPECT_NE(message, nullptr);
  if (message != nullptr) {
    GError *error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY));
    EXPECT_STREQ(error->message, message_text);
    g_error_free(error);
    gst_message_unref(message);
  }
  gst_element_set_state(sink, GST_STATE_NULL);
  gst_element_set_bus(sink, nullptr);
  gst_object_unref(bus);
  gst_object_unref(sink);
}

// A window has one writer: a second sink of the same name fails to start, with an error that
// names the window.
TEST_F(TimeshiftTest, ASecondWriterIsRefused) {
  start_writer(0, 0);
  GstElement *second = gst_element_factory_make("spoolsink", nullptr);
  g_object_set(second, "window", "w", nullptr);
  expect_busy(second, "Time-shift window \"w\" is written by another element.");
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

// A reader of a stream that does not lead, in a trick mode, pushes GAP events for the time of
// each of the leader's groups instead of its buffers, so that its sink goes along with the
// leader's keyframes: here backwards from 0.9 s, the groups of 0.5 and 0 s, then EOS. With
// GST_SEEK_FLAG_TRICKMODE_NO_AUDIO, audio gets the first gap alone, for its sink to preroll.
struct GapCase {
  const char *name;
  GstSeekFlags flags;
  std::vector<GstClockTime> gaps; // their timestamps
};

void PrintTo(const GapCase &param, std::ostream *out) {
  *out << param.name;
}

class TimeshiftGapTest : public TimeshiftTest, public testing::WithParamInterface<GapCase> {};

TEST_P(TimeshiftGapTest, AStreamThatDoesNotLeadGetsGaps) {
  start_writer(0, 0, GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE, "audio/x-test");
  GstHarness *video = gst_harness_new_with_element(writer_->element, "sink_%u", nullptr);
  ASSERT_NE(video, nullptr);
  gst_harness_set_src_caps_str(video, "video/x-test");
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(gst_harness_push(writer_, numbered_buffer(static_cast<guint64>(i), kSize, i * kStep,
                                                        kStep, static_cast<GstBufferFlags>(0))),
              GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(
                  video, numbered_buffer(static_cast<guint64>(100 + i), kSize, i * kStep, kStep,
                                         i % kGroupBuffers == 0 ? static_cast<GstBufferFlags>(0)
                                                                : GST_BUFFER_FLAG_DELTA_UNIT)),
              GST_FLOW_OK);
  }
  reader_ = start_reader("oldest");
  ASSERT_EQ(pull(reader_, 10), range(0, 9));
  ASSERT_TRUE(gst_harness_push_upstream_event(
      reader_, gst_event_new_seek(-2.0, GST_FORMAT_TIME,
                                  static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH |
                                                            GST_SEEK_FLAG_TRICKMODE_KEY_UNITS |
                                                            GetParam().flags),
                                  GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_SET, 900 * kMs)));
  std::vector<GstClockTime> gaps;
  bool segment_first = false;
  for (GstEvent *event = gst_harness_pull_event(reader_); event != nullptr;
       event = gst_harness_pull_event(reader_)) {
    const GstEventType type = GST_EVENT_TYPE(event);
    if (type == GST_EVENT_SEGMENT && gaps.empty()) {
      const GstSegment *segment = nullptr;
      gst_event_parse_segment(event, &segment);
      segment_first = segment->rate == -2.0 && segment->stop == 900 * kMs;
    }
    if (type == GST_EVENT_GAP) {
      GstClockTime timestamp = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
      gst_event_parse_gap(event, &timestamp, &duration);
      gaps.push_back(timestamp);
      EXPECT_EQ(duration, kGroupBuffers * kStep);
    }
    gst_event_unref(event);
    if (type == GST_EVENT_EOS)
      break;
  }
  EXPECT_TRUE(segment_first) << "no reverse segment before the gaps";
  EXPECT_EQ(gaps, GetParam().gaps);
  EXPECT_EQ(gst_harness_buffers_in_queue(reader_), 0u);
  gst_harness_teardown(video);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, TimeshiftGapTest,
    testing::Values(GapCase{"gaps", GST_SEEK_FLAG_NONE, {500 * kMs, 0}},
                    GapCase{"no_audio", GST_SEEK_FLAG_TRICKMODE_NO_AUDIO, {500 * kMs}}),
    [](const testing::TestParamInfo<GapCase> &info) { return info.param.name; });

} // namespace
} // namespace spool::test

namespace spool::test {
namespace {

// spoolsink persistent=true keeps the window for the next sink: its pipeline goes to NULL, the
// window with it, and a second sink on the same window continues it. A reader reads the first
// sink's buffers and then the second's, whose timestamps start at 0 again but follow on in the
// window's time line, the first of them DISCONT; every buffer carries its wall clock as a
// timestamp/x-unix reference timestamp meta. The window's subdirectory stays after both.
class PersistentTimeshiftTest : public TimeshiftTest {
protected:
  void start_persistent_writer() {
    GstElement *sink = gst_element_factory_make("spoolsink", nullptr);
    ASSERT_NE(sink, nullptr);
    g_object_set(sink, "window", "w", "directory", parent_.c_str(), "max-size-time",
                 static_cast<guint64>(0), "persistent", TRUE, "sync-interval",
                 static_cast<guint64>(0), nullptr);
    writer_ = gst_harness_new_with_element(sink, "sink", nullptr);
    gst_object_unref(sink);
    gst_harness_set_src_caps_str(writer_, "video/x-test");
  }

  void TearDown() override {
    for (GstHarness **harness : {&reader_, &writer_})
      teardown(harness);
    const std::string window = parent_ + "/spoolwindow-w";
    for (const std::string &name : directory_entries(window))
      EXPECT_EQ(g_unlink((window + "/" + name).c_str()), 0) << name;
    g_rmdir(window.c_str());
    TimeshiftTest::TearDown();
  }
};

TEST_F(PersistentTimeshiftTest, ASecondSinkContinuesTheWindowAfterTheFirstWent) {
  start_persistent_writer();
  write(0, 2 * kGroupBuffers);
  teardown(&writer_);
  EXPECT_TRUE(g_file_test((parent_ + "/spoolwindow-w/journal").c_str(), G_FILE_TEST_EXISTS));
  start_persistent_writer();
  write(0, 2 * kGroupBuffers, 100);
  ASSERT_TRUE(gst_harness_push_event(writer_, gst_event_new_eos()));

  reader_ = start_reader("oldest");
  GstCaps *unix_caps = gst_caps_new_empty_simple("timestamp/x-unix");
  std::vector<guint64> ids;
  for (int i = 0; i < 4 * kGroupBuffers; ++i) {
    GstBuffer *buffer = gst_harness_pull(reader_);
    ASSERT_NE(buffer, nullptr) << i;
    ids.push_back(GST_BUFFER_OFFSET(buffer));
    EXPECT_EQ(GST_BUFFER_PTS(buffer), static_cast<GstClockTime>(i) * kStep) << i;
    EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT),
              i == 0 || i == 2 * kGroupBuffers)
        << i;
    EXPECT_NE(gst_buffer_get_reference_timestamp_meta(buffer, unix_caps), nullptr) << i;
    EXPECT_TRUE(holds_pattern(buffer)) << i;
    gst_buffer_unref(buffer);
  }
  gst_caps_unref(unix_caps);
  std::vector<guint64> written;
  for (guint64 id : {0, 100})
    for (guint64 i = 0; i < 2 * kGroupBuffers; ++i)
      written.push_back(id + i);
  EXPECT_EQ(ids, written);
}

// The lock of another process's sink on the window refuses a second one, with RESOURCE/BUSY.
TEST_F(PersistentTimeshiftTest, AWindowWrittenByAnotherProcessRefusesTheSink) {
  const std::string window = parent_ + "/spoolwindow-w";
  ASSERT_EQ(g_mkdir(window.c_str(), 0700), 0);
  const int held = open(window.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  GstElement *sink = gst_element_factory_make("spoolsink", nullptr);
  g_object_set(sink, "window", "w", "directory", parent_.c_str(), "persistent", TRUE, nullptr);
  expect_busy(sink, "Persistent window \"w\" is written by another process.");
  close(held);
}

} // namespace
} // namespace spool::test

namespace spool::test {
namespace {

// Audio on the always pad and video on sink_0, written side by side: audio buffer i and video
// buffer 100 + i at i * kStep, the video's keyframes each kGroupBuffers.
class TimeshiftStreamsTest : public TimeshiftTest {
protected:
  void start_streams() {
    start_writer(0, 0, GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE, "audio/x-test");
    video_ = gst_harness_new_with_element(writer_->element, "sink_%u", nullptr);
    ASSERT_NE(video_, nullptr);
    gst_harness_set_src_caps_str(video_, "video/x-test");
  }
  void write_streams(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      ASSERT_EQ(gst_harness_push(writer_, numbered_buffer(static_cast<guint64>(i), kSize, i * kStep,
                                                          kStep, static_cast<GstBufferFlags>(0))),
                GST_FLOW_OK);
      const auto flags =
          static_cast<GstBufferFlags>(i % kGroupBuffers == 0 ? 0 : GST_BUFFER_FLAG_DELTA_UNIT);
      ASSERT_EQ(gst_harness_push(video_, numbered_buffer(static_cast<guint64>(100 + i), kSize,
                                                         i * kStep, kStep, flags)),
                GST_FLOW_OK);
    }
  }
  void TearDown() override {
    teardown(&reader_);
    if (video_ != nullptr)
      gst_harness_teardown(std::exchange(video_, nullptr));
    TimeshiftTest::TearDown();
  }

  GstHarness *video_ = nullptr;
};

// spoolsrc reads the stream that its stream property names, from the leader's keyframe.
TEST_F(TimeshiftStreamsTest, SpoolsrcReadsTheStreamItIsGiven) {
  start_streams();
  write_streams(0, 12);
  GstElement *src = new_reader("oldest");
  g_object_set(src, "stream", 1u, nullptr);
  reader_ = start_reader(src);
  EXPECT_EQ(pull(reader_, 3), (std::vector<guint64>{100, 101, 102}));
  GstCaps *caps = gst_pad_get_current_caps(GST_PAD_PEER(reader_->sinkpad));
  ASSERT_NE(caps, nullptr);
  EXPECT_STREQ(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/x-test");
  gst_caps_unref(caps);
}

// spoolsrcbin in a pipeline of its own, reading window "w": each pad it adds goes into a harness
// of its own, as a demuxer's sometimes pads go to what links them.
class BinReader {
public:
  explicit BinReader(const char *start) {
    g_mutex_init(&lock_);
    g_cond_init(&changed_);
    pipeline_ = gst_pipeline_new(nullptr);
    bin_ = gst_element_factory_make("spoolsrcbin", nullptr);
    gst_util_set_object_arg(G_OBJECT(bin_), "window", "w");
    gst_util_set_object_arg(G_OBJECT(bin_), "start", start);
    g_object_set_data(G_OBJECT(bin_), "test", this);
    g_signal_connect(bin_, "pad-added", G_CALLBACK(on_pad_added), this);
    g_signal_connect(bin_, "no-more-pads", G_CALLBACK(on_no_more_pads), this);
    gst_bin_add(GST_BIN(pipeline_), bin_);
  }
  ~BinReader() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    recorders_.clear();
    for (GstHarness *harness : harnesses_)
      gst_harness_teardown(harness);
    gst_object_unref(pipeline_);
    g_cond_clear(&changed_);
    g_mutex_clear(&lock_);
  }
  BinReader(const BinReader &) = delete;
  BinReader &operator=(const BinReader &) = delete;

  bool play() {
    return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }
  // The harness of pad src_N, once the bin added it (bounded wait); nullptr otherwise.
  GstHarness *pad(guint index) {
    wait([&] { return harnesses_.size() > index; });
    g_mutex_lock(&lock_);
    GstHarness *harness = harnesses_.size() > index ? harnesses_[index] : nullptr;
    g_mutex_unlock(&lock_);
    return harness;
  }
  // What left through pad src_N since the last take, once the bin added it.
  Recorder &recorder(guint index) {
    EXPECT_NE(pad(index), nullptr);
    g_mutex_lock(&lock_);
    Recorder &recorder = *recorders_.at(index);
    g_mutex_unlock(&lock_);
    return recorder;
  }
  // The flushes that went through pad src_N.
  int flushes(guint index) {
    g_mutex_lock(&lock_);
    const int count = index < flushes_.size() ? flushes_[index] : 0;
    g_mutex_unlock(&lock_);
    return count;
  }
  std::vector<std::string> pad_names() {
    g_mutex_lock(&lock_);
    std::vector<std::string> names = names_;
    g_mutex_unlock(&lock_);
    return names;
  }
  bool wait_no_more_pads() {
    return wait([&] { return no_more_pads_; });
  }
  bool no_more_pads() {
    g_mutex_lock(&lock_);
    const bool done = no_more_pads_;
    g_mutex_unlock(&lock_);
    return done;
  }
  GstElement *bin() const { return bin_; }
  GstElement *pipeline() const { return pipeline_; }

private:
  bool wait(const std::function<bool()> &done) {
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    g_mutex_lock(&lock_);
    while (!done() && g_cond_wait_until(&changed_, &lock_, deadline)) {
    }
    const bool met = done();
    g_mutex_unlock(&lock_);
    return met;
  }
  static void on_pad_added(GstElement *, GstPad *pad, gpointer data) {
    auto *self = static_cast<BinReader *>(data);
    auto recorder = std::make_unique<Recorder>(pad);
    GstHarness *harness = gst_harness_new_empty();
    gst_harness_add_element_src_pad(harness, pad);
    g_mutex_lock(&self->lock_);
    self->recorders_.push_back(std::move(recorder));
    self->flushes_.push_back(0);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH, on_flush,
                      GUINT_TO_POINTER(self->flushes_.size() - 1), nullptr);
    self->harnesses_.push_back(harness);
    self->names_.push_back(GST_PAD_NAME(pad));
    g_cond_broadcast(&self->changed_);
    g_mutex_unlock(&self->lock_);
  }
  static GstPadProbeReturn on_flush(GstPad *pad, GstPadProbeInfo *info, gpointer index) {
    auto *self = static_cast<BinReader *>(g_object_get_data(G_OBJECT(GST_PAD_PARENT(pad)), "test"));
    if (self != nullptr && GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
      g_mutex_lock(&self->lock_);
      self->flushes_[GPOINTER_TO_UINT(index)]++;
      g_mutex_unlock(&self->lock_);
    }
    return GST_PAD_PROBE_OK;
  }
  static void on_no_more_pads(GstElement *, gpointer data) {
    auto *self = static_cast<BinReader *>(data);
    g_mutex_lock(&self->lock_);
    self->no_more_pads_ = true;
    g_cond_broadcast(&self->changed_);
    g_mutex_unlock(&self->lock_);
  }

  GMutex lock_;
  GCond changed_;
  GstElement *pipeline_ = nullptr;
  GstElement *bin_ = nullptr; // the pipeline's
  std::vector<GstHarness *> harnesses_;
  std::vector<std::unique_ptr<Recorder>> recorders_;
  std::vector<int> flushes_;
  std::vector<std::string> names_;
  bool no_more_pads_ = false;
};

// The next event of `type` that a harness got, the ones before it dropped; nullptr where none
// comes.
GstEvent *next_event(GstHarness *harness, GstEventType type) {
  while (GstEvent *event = gst_harness_pull_event(harness)) {
    if (GST_EVENT_TYPE(event) == type)
      return event;
    gst_event_unref(event);
  }
  return nullptr;
}

// What a stream-start says of its stream.
struct StreamStart {
  guint group_id;
  std::string stream_id;
  GstStreamType type;
};

StreamStart stream_start_of(GstHarness *harness) {
  StreamStart start{0, "", GST_STREAM_TYPE_UNKNOWN};
  GstEvent *event = next_event(harness, GST_EVENT_STREAM_START);
  if (event == nullptr)
    return start;
  const gchar *id = nullptr;
  gst_event_parse_stream_start(event, &id);
  start.stream_id = id;
  EXPECT_TRUE(gst_event_parse_group_id(event, &start.group_id));
  GstStream *stream = nullptr;
  gst_event_parse_stream(event, &stream);
  if (stream != nullptr) {
    start.type = gst_stream_get_stream_type(stream);
    gst_object_unref(stream);
  }
  gst_event_unref(event);
  return start;
}

// The stream ids of the stream collection that the bin posted.
std::vector<std::string> posted_collection(GstElement *pipeline) {
  std::vector<std::string> ids;
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_STREAM_COLLECTION);
  gst_object_unref(bus);
  if (message == nullptr)
    return ids;
  GstStreamCollection *collection = nullptr;
  gst_message_parse_stream_collection(message, &collection);
  for (guint i = 0; i < gst_stream_collection_get_size(collection); ++i)
    ids.push_back(gst_stream_get_stream_id(gst_stream_collection_get_stream(collection, i)));
  gst_object_unref(collection);
  gst_message_unref(message);
  return ids;
}

// spoolsrcbin gives a sometimes pad for each stream of the window, as a demuxer does: each
// stream's buffers from the leader's keyframe, one group id for all of them, a stream of its own
// on each stream-start, the collection of them, and no-more-pads.
TEST_F(TimeshiftStreamsTest, SpoolsrcbinGivesAPadPerStreamOfOneGroup) {
  start_streams();
  write_streams(0, 12);
  BinReader reader("oldest");
  ASSERT_TRUE(reader.play());
  ASSERT_TRUE(reader.wait_no_more_pads());
  EXPECT_EQ(reader.pad_names(), (std::vector<std::string>{"src_0", "src_1"}));
  GstHarness *audio = reader.pad(0), *video = reader.pad(1);
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(pull(audio, 3), (std::vector<guint64>{0, 1, 2}));
  EXPECT_EQ(pull(video, 3), (std::vector<guint64>{100, 101, 102}));
  const StreamStart audio_start = stream_start_of(audio), video_start = stream_start_of(video);
  EXPECT_EQ(audio_start.group_id, video_start.group_id);
  EXPECT_NE(audio_start.stream_id, video_start.stream_id);
  EXPECT_EQ(audio_start.type, GST_STREAM_TYPE_AUDIO);
  EXPECT_EQ(video_start.type, GST_STREAM_TYPE_VIDEO);
  EXPECT_EQ(posted_collection(reader.pipeline()),
            (std::vector<std::string>{audio_start.stream_id, video_start.stream_id}));
}

// The numbers of the buffers recorded after the last segment.
std::vector<guint64> buffers_after_segment(const std::vector<std::string> &entries) {
  std::vector<guint64> ids;
  for (const std::string &entry : entries) {
    if (entry == "event segment")
      ids.clear();
    else if (entry.rfind("buffer ", 0) == 0)
      ids.push_back(std::stoull(entry.substr(7)));
  }
  return ids;
}

// Waits until the buffers after the last segment since the recorder's last take begin with
// `ids`, and takes them.
testing::AssertionResult read_after_segment(Recorder &recorder, const std::vector<guint64> &ids) {
  testing::AssertionResult read = recorder.wait_until([&](const std::vector<std::string> &entries) {
    const std::vector<guint64> after = buffers_after_segment(entries);
    return std::count(entries.begin(), entries.end(), "event segment") > 0 &&
           after.size() >= ids.size() && std::equal(ids.begin(), ids.end(), after.begin());
  });
  recorder.take();
  return read;
}

// A seek that reaches one pad, as playbin's reaches one sink, moves every stream: the leader to
// its keyframe at or before the target, the other stream from that keyframe's running time, in
// segments from there; the same seek reaching the other pad too moves nothing again. A seek of
// the element to the end takes them both to live.
TEST_F(TimeshiftStreamsTest, SpoolsrcbinSeeksEveryStreamToTheLeadersKeyframe) {
  start_streams();
  write_streams(0, 20);
  BinReader reader("oldest");
  ASSERT_TRUE(reader.play());
  ASSERT_TRUE(reader.wait_no_more_pads());
  GstHarness *audio = reader.pad(0), *video = reader.pad(1);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(pull(audio, 2), (std::vector<guint64>{0, 1}));
  EXPECT_EQ(pull(video, 2), (std::vector<guint64>{100, 101}));

  GstEvent *seek = gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
                                      static_cast<gint64>(12 * kStep), GST_SEEK_TYPE_NONE, -1);
  ASSERT_TRUE(gst_harness_push_upstream_event(video, gst_event_ref(seek)));
  EXPECT_TRUE(read_after_segment(reader.recorder(0), {10, 11}));
  EXPECT_TRUE(read_after_segment(reader.recorder(1), {110, 111}));
  EXPECT_EQ(last_segment_start(audio), 10 * kStep);
  EXPECT_EQ(last_segment_start(video), 10 * kStep);
  // The same seek through the other pad: no second flush (which the seeking thread pushes).
  ASSERT_TRUE(gst_harness_push_upstream_event(audio, seek));
  EXPECT_EQ(reader.flushes(0), 1);
  EXPECT_EQ(reader.flushes(1), 1);

  // Sent to the element, as to any source.
  ASSERT_TRUE(gst_element_seek(reader.bin(), 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
                               GST_SEEK_TYPE_END, 0, GST_SEEK_TYPE_NONE, -1));
  EXPECT_TRUE(read_after_segment(reader.recorder(0), {15}));
  EXPECT_TRUE(read_after_segment(reader.recorder(1), {115}));
}

// A seek to live lands every stream on the newest keyframe as the window had it when the seek
// came: a keyframe that the writer adds while the streams take the seek one after the other
// (here, as the first stream flushes) moves none of them.
TEST_F(TimeshiftStreamsTest, SpoolsrcbinTakesEveryStreamToOneKeyframeWhileTheWriterWrites) {
  start_streams();
  write_streams(0, 20);
  BinReader reader("oldest");
  ASSERT_TRUE(reader.play());
  ASSERT_TRUE(reader.wait_no_more_pads());
  EXPECT_EQ(pull(reader.pad(0), 1), (std::vector<guint64>{0}));
  EXPECT_EQ(pull(reader.pad(1), 1), (std::vector<guint64>{100}));
  struct WriteOnFlush {
    std::function<void()> write;
    bool written;
  } write_on_flush{[this] { write_streams(20, 5); }, false};
  GstPad *audio_pad = gst_element_get_static_pad(reader.bin(), "src_0");
  ASSERT_NE(audio_pad, nullptr);
  const gulong probe = gst_pad_add_probe(
      audio_pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH,
      [](GstPad *, GstPadProbeInfo *info, gpointer data) {
        auto *write = static_cast<WriteOnFlush *>(data);
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP &&
            !std::exchange(write->written, true))
          write->write();
        return GST_PAD_PROBE_OK;
      },
      &write_on_flush, nullptr);
  ASSERT_TRUE(gst_element_seek(reader.bin(), 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
                               GST_SEEK_TYPE_END, 0, GST_SEEK_TYPE_NONE, -1));
  gst_pad_remove_probe(audio_pad, probe);
  gst_object_unref(audio_pad);
  EXPECT_TRUE(write_on_flush.written);
  EXPECT_TRUE(read_after_segment(reader.recorder(0), {15}));
  EXPECT_TRUE(read_after_segment(reader.recorder(1), {115}));
}

// A reader of a window that no writer wrote yet has its first stream's pad and waits; the
// writer's streams give the other pads, and no-more-pads, with the first buffer.
TEST_F(TimeshiftStreamsTest, SpoolsrcbinWaitsForTheWritersStreams) {
  BinReader reader("oldest");
  ASSERT_TRUE(reader.play());
  EXPECT_EQ(reader.pad_names(), (std::vector<std::string>{"src_0"}));
  EXPECT_FALSE(reader.no_more_pads());
  start_streams();
  write_streams(0, 6);
  ASSERT_TRUE(reader.wait_no_more_pads());
  EXPECT_EQ(reader.pad_names(), (std::vector<std::string>{"src_0", "src_1"}));
  EXPECT_EQ(pull(reader.pad(0), 2), (std::vector<guint64>{0, 1}));
  EXPECT_EQ(pull(reader.pad(1), 2), (std::vector<guint64>{100, 101}));
}

} // namespace
} // namespace spool::test
