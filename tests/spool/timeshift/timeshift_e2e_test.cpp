// spoolsink and spoolsrc with real plug-ins: a live VP8 stream recorded into a time-shift
// window by one pipeline and played back by others in the same process, paused, rewound,
// returned to live, read by two readers at once, and exported into Matroska files.
//
// Every wait is for a condition of the streams (the writer's newest timestamp, the buffers a
// reader pushed), bounded generously; nothing sleeps and hopes.
#include "e2e_support.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using spool::e2e::entries;
using spool::e2e::launch;
using spool::e2e::remove_tree;
using spool::e2e::run_with_plugins;

constexpr GstClockTime kFrame = GST_SECOND / 30;
// vp8enc keyframe-max-dist: a group of pictures lasts a third of a second. (Frames last kFrame
// or a nanosecond more: the bounds that count frames allow one more frame for the rounding.)
constexpr int kGroupFrames = 10;
constexpr GstClockTime kGroup = kGroupFrames * kFrame;
constexpr gint64 kWaitLimit = 60 * G_USEC_PER_SEC;

// Polls a condition of the streams until it holds or the limit passes.
bool wait_until(const std::function<bool()> &condition) {
  const gint64 deadline = g_get_monotonic_time() + kWaitLimit;
  while (!condition()) {
    if (g_get_monotonic_time() > deadline)
      return false;
    g_usleep(5000);
  }
  return true;
}

// What went through a pad: buffers (timestamp, flags) and segment starts, in order.
struct Trace {
  GMutex lock;
  std::vector<GstClockTime> pts;
  std::vector<guint> flags;
  std::vector<GstClockTime> durations;
  std::vector<GstClockTime> segments;
  std::vector<GstSegment> full_segments;

  Trace() { g_mutex_init(&lock); }
  ~Trace() { g_mutex_clear(&lock); }
  size_t count() {
    g_mutex_lock(&lock);
    const size_t n = pts.size();
    g_mutex_unlock(&lock);
    return n;
  }
  GstClockTime last() {
    g_mutex_lock(&lock);
    const GstClockTime value = pts.empty() ? GST_CLOCK_TIME_NONE : pts.back();
    g_mutex_unlock(&lock);
    return value;
  }
  // A copy, read once the pad is idle or for indices already written.
  std::vector<GstClockTime> timestamps() {
    g_mutex_lock(&lock);
    std::vector<GstClockTime> copy = pts;
    g_mutex_unlock(&lock);
    return copy;
  }
  std::vector<guint> buffer_flags() {
    g_mutex_lock(&lock);
    std::vector<guint> copy = flags;
    g_mutex_unlock(&lock);
    return copy;
  }
  std::vector<GstClockTime> buffer_durations() {
    g_mutex_lock(&lock);
    std::vector<GstClockTime> copy = durations;
    g_mutex_unlock(&lock);
    return copy;
  }
  std::vector<GstSegment> all_segments() {
    g_mutex_lock(&lock);
    std::vector<GstSegment> copy = full_segments;
    g_mutex_unlock(&lock);
    return copy;
  }
  std::vector<GstClockTime> segment_starts() {
    g_mutex_lock(&lock);
    std::vector<GstClockTime> copy = segments;
    g_mutex_unlock(&lock);
    return copy;
  }
};

GstPadProbeReturn on_pad_data(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *trace = static_cast<Trace *>(data);
  g_mutex_lock(&trace->lock);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (GST_BUFFER_PTS_IS_VALID(buffer)) {
      trace->pts.push_back(GST_BUFFER_PTS(buffer));
      trace->flags.push_back(GST_BUFFER_FLAGS(buffer));
      trace->durations.push_back(GST_BUFFER_DURATION(buffer));
    }
  } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_SEGMENT) {
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(GST_PAD_PROBE_INFO_EVENT(info), &segment);
    trace->segments.push_back(segment->start);
    trace->full_segments.push_back(*segment);
  }
  g_mutex_unlock(&trace->lock);
  return GST_PAD_PROBE_OK;
}

void trace_pad(GstElement *pipeline, const char *element_name, const char *pad_name, Trace *trace) {
  GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), element_name);
  ASSERT_NE(element, nullptr) << element_name;
  GstPad *pad = gst_element_get_static_pad(element, pad_name);
  gst_pad_add_probe(
      pad,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      on_pad_data, trace, nullptr);
  gst_object_unref(pad);
  gst_object_unref(element);
}

// The messages of a pipeline's bus of one type, popped without waiting.
std::vector<GstMessage *> pop_all(GstElement *pipeline, GstMessageType type) {
  std::vector<GstMessage *> messages;
  GstBus *bus = gst_element_get_bus(pipeline);
  while (GstMessage *message = gst_bus_pop_filtered(bus, type))
    messages.push_back(message);
  gst_object_unref(bus);
  return messages;
}

std::string error_text(GstElement *pipeline) {
  std::string text;
  for (GstMessage *message : pop_all(pipeline, GST_MESSAGE_ERROR)) {
    GError *error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    text += std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + error->message + "\n";
    g_error_free(error);
    gst_message_unref(message);
  }
  return text;
}

class TimeshiftTest : public ::testing::Test {
protected:
  void SetUp() override {
    scratch_ = std::string(g_get_tmp_dir()) + "/timeshift-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(scratch_.data()), nullptr);
  }
  void TearDown() override {
    for (GstElement *pipeline : pipelines_) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    pipelines_.clear();
    // The files go with the last user of the window.
    EXPECT_TRUE(entries(scratch_).empty())
        << "left in the spool directory: " << entries(scratch_).front();
    remove_tree(scratch_);
  }

  // The live side: 64x48 VP8 at 30 frames a second, a keyframe every kGroupFrames.
  GstElement *start_writer(const std::string &window, GstClockTime max_size_time) {
    GstElement *pipeline = launch(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=64,height=48,framerate=30/1 "
        "! vp8enc deadline=1 keyframe-max-dist=" +
        std::to_string(kGroupFrames) + " ! spoolsink name=sink window=" + window +
        " directory=" + scratch_ + " max-size-time=" + std::to_string(max_size_time));
    if (pipeline == nullptr)
      return nullptr;
    trace_pad(pipeline, "sink", "sink", &written_);
    pipelines_.push_back(pipeline);
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    return pipeline;
  }

  // A player: spoolsrc, the decoder and a clock-synchronised appsink.
  GstElement *start_reader(const std::string &window, const char *start, Trace *pushed,
                           Trace *decoded) {
    GstElement *pipeline =
        launch("spoolsrc name=src window=" + window + " start=" + start +
               " ! vp8dec name=dec ! appsink name=out sync=true max-buffers=4 drop=true "
               "wait-on-eos=false");
    if (pipeline == nullptr)
      return nullptr;
    trace_pad(pipeline, "src", "src", pushed);
    if (decoded != nullptr)
      trace_pad(pipeline, "dec", "src", decoded);
    pipelines_.push_back(pipeline);
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    return pipeline;
  }

  // Waits until the writer's stream reached `time`.
  void wait_written(GstClockTime time) {
    ASSERT_TRUE(wait_until([&] {
      const GstClockTime last = written_.last();
      return GST_CLOCK_TIME_IS_VALID(last) && last >= time;
    })) << "the writer reached only "
        << GST_TIME_AS_MSECONDS(written_.last()) << " ms";
  }

  static void wait_count(Trace *trace, size_t count) {
    ASSERT_TRUE(wait_until([&] { return trace->count() >= count; }))
        << "only " << trace->count() << " buffers of " << count;
  }

  // A trace that outlives the pipelines, which TearDown stops first.
  Trace &trace() {
    traces_.push_back(std::make_unique<Trace>());
    return *traces_.back();
  }

  std::string scratch_;
  std::vector<std::unique_ptr<Trace>> traces_;
  std::vector<GstElement *> pipelines_;
  Trace written_;
};

// Whether a frame follows another: videotestsrc's timestamps are rounded to the nanosecond.
bool follows(GstClockTime previous, GstClockTime next) {
  return next - previous == kFrame || next - previous == kFrame + 1;
}

bool is_keyframe(guint flags) {
  return !(flags & GST_BUFFER_FLAG_DELTA_UNIT);
}

// Flushing TIME seek at rate 1.0 on the reader's pipeline.
bool seek(GstElement *pipeline, GstSeekFlags extra, GstSeekType start_type, GstClockTime start) {
  return gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME,
                          static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | extra), start_type,
                          static_cast<gint64>(start), GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
}

// ---------------------------------------------------------------------------------------------

// A reader starts at the live edge, a keyframe at most a group before the writer's newest
// buffer; its first segment starts there, so that a synchronised sink plays it at once.
TEST_F(TimeshiftTest, PlaybackStartsAtTheLiveEdge) {
  ASSERT_NE(start_writer("edge", 20 * GST_SECOND), nullptr);
  wait_written(2 * GST_SECOND);
  const GstClockTime edge = written_.last();
  Trace &pushed = trace(), &decoded = trace();
  GstElement *reader = start_reader("edge", "live", &pushed, &decoded);
  ASSERT_NE(reader, nullptr);
  wait_count(&decoded, 15);
  const std::vector<GstClockTime> pts = pushed.timestamps();
  const std::vector<guint> flags = pushed.buffer_flags();
  EXPECT_TRUE(is_keyframe(flags[0]));
  EXPECT_GE(pts[0] + kGroup + kFrame, edge)
      << "started " << GST_TIME_AS_MSECONDS(edge - pts[0]) << " ms behind the live edge";
  ASSERT_FALSE(pushed.segment_starts().empty());
  EXPECT_EQ(pushed.segment_starts().front(), pts[0]);
  EXPECT_EQ(error_text(reader), "");
}

// start=oldest reads the window from its first keyframe, the writer's first buffer.
TEST_F(TimeshiftTest, StartOldestReadsFromTheFirstKeyframe) {
  ASSERT_NE(start_writer("oldest", 20 * GST_SECOND), nullptr);
  wait_written(GST_SECOND);
  Trace &pushed = trace();
  ASSERT_NE(start_reader("oldest", "oldest", &pushed, nullptr), nullptr);
  wait_count(&pushed, 5);
  EXPECT_EQ(pushed.timestamps().front(), written_.timestamps().front());
}

// A persistent window outlives its sink's pipeline: a second pipeline's sink rebuilds it from
// its journal and continues it, and a player reads both recordings as one stream, the second's
// timestamps following on from the first's, DISCONT at the junction, every frame decoded, each
// with its wall clock.
TEST_F(TimeshiftTest, APersistentWindowGoesOnWithTheNextPipeline) {
  const std::string recording =
      "videotestsrc num-buffers=30 pattern=ball ! video/x-raw,width=64,height=48,framerate=30/1 "
      "! vp8enc deadline=1 keyframe-max-dist=" +
      std::to_string(kGroupFrames) +
      " ! spoolsink window=kept persistent=true sync-interval=0 "
      "max-size-time=0 directory=" +
      scratch_;
  GstElement *first = launch(recording);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(gst_element_set_state(first, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(spool::e2e::wait_for_eos(first), "");
  gst_element_set_state(first, GST_STATE_NULL);
  gst_object_unref(first);

  Trace &pushed = trace(), &decoded = trace();
  GstElement *reader = start_reader("kept", "oldest", &pushed, &decoded);
  ASSERT_NE(reader, nullptr);
  GstElement *second = launch(recording);
  ASSERT_NE(second, nullptr);
  pipelines_.push_back(second);
  ASSERT_NE(gst_element_set_state(second, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(spool::e2e::wait_for_eos(second), "");
  wait_count(&decoded, 60);
  const std::vector<GstClockTime> pts = pushed.timestamps();
  const std::vector<guint> flags = pushed.buffer_flags();
  ASSERT_EQ(pts.size(), 60u);
  for (size_t i = 1; i < pts.size(); ++i)
    EXPECT_TRUE(follows(pts[i - 1], pts[i])) << i << ": " << pts[i - 1] << " then " << pts[i];
  EXPECT_TRUE(flags[30] & GST_BUFFER_FLAG_DISCONT);
  EXPECT_TRUE(is_keyframe(flags[30]));
  EXPECT_EQ(error_text(reader), "");
  for (GstElement *pipeline : pipelines_) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  pipelines_.clear();
  EXPECT_FALSE(entries(scratch_ + "/spoolwindow-kept").empty()) << "the window stays";
  remove_tree(scratch_ + "/spoolwindow-kept");
}

// Pause for five seconds of the live stream, resume from the same frame, rewind three seconds,
// then back to live: the player's steps of a time-shift, in one process.
TEST_F(TimeshiftTest, PauseResumeRewindAndBackToLive) {
  ASSERT_NE(start_writer("tv", 30 * GST_SECOND), nullptr);
  wait_written(4 * GST_SECOND);
  Trace &pushed = trace(), &decoded = trace();
  GstElement *reader = start_reader("tv", "live", &pushed, &decoded);
  ASSERT_NE(reader, nullptr);
  wait_count(&decoded, 10);

  // 1. Pause: the reader stops, the writer goes on for five seconds of its stream.
  ASSERT_NE(gst_element_set_state(reader, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  ASSERT_NE(gst_element_get_state(reader, nullptr, nullptr, 10 * GST_SECOND),
            GST_STATE_CHANGE_FAILURE);
  const size_t paused_at = decoded.count();
  const GstClockTime paused_edge = written_.last();
  wait_written(paused_edge + 5 * GST_SECOND);

  // 2. Resume: the decoded frames go on from the paused one without a gap.
  ASSERT_NE(gst_element_set_state(reader, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  wait_count(&decoded, paused_at + 15);
  {
    const std::vector<GstClockTime> frames = decoded.timestamps();
    for (size_t i = 1; i < paused_at + 15; ++i)
      ASSERT_TRUE(follows(frames[i - 1], frames[i])) << "a gap after frame " << i - 1;
    // The reader is now about five seconds behind the live edge.
    EXPECT_GE(written_.last(), frames[paused_at + 14] + 4 * GST_SECOND);
  }

  // 3. Rewind three seconds: the reader lands at a keyframe at or before the target.
  const GstClockTime position = decoded.last();
  const GstClockTime target = position - 3 * GST_SECOND;
  const size_t before_rewind = pushed.count();
  ASSERT_TRUE(seek(reader, GST_SEEK_FLAG_NONE, GST_SEEK_TYPE_SET, target));
  wait_count(&pushed, before_rewind + 5);
  {
    const std::vector<GstClockTime> pts = pushed.timestamps();
    const std::vector<guint> flags = pushed.buffer_flags();
    GstClockTime landed = GST_CLOCK_TIME_NONE;
    // The first buffer after the flush: the seek's own, whatever the old position pushed.
    for (size_t i = before_rewind; i < pts.size(); ++i)
      if (pts[i] <= target + kFrame) {
        landed = pts[i];
        EXPECT_TRUE(is_keyframe(flags[i]));
        break;
      }
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(landed));
    EXPECT_LE(landed, target);
    EXPECT_GT(landed + kGroup + kFrame, target);
    EXPECT_EQ(pushed.segment_starts().back(), landed);
  }

  // 4. Back to live: a seek to the end lands on the newest keyframe.
  const size_t before_live = pushed.count();
  const GstClockTime edge = written_.last();
  ASSERT_TRUE(seek(reader, GST_SEEK_FLAG_NONE, GST_SEEK_TYPE_END, 0));
  wait_count(&pushed, before_live + 5);
  const GstClockTime live_start = pushed.segment_starts().back();
  EXPECT_GE(live_start + kGroup + kFrame, edge);
  EXPECT_EQ(error_text(reader), "");
}

// Trick play through vp8dec to a synchronised sink: rewind at -2 and fast forward at 4 with
// key units push keyframes only, going back and then forward, and vp8dec shows them the same
// way; rate 1.0 from the position reached plays every frame again, delta units too.
TEST_F(TimeshiftTest, RewindAndFastForwardShowKeyframesTheWayTheRateGoes) {
  ASSERT_NE(start_writer("trick", 20 * GST_SECOND), nullptr);
  wait_written(3 * GST_SECOND);
  Trace &pushed = trace(), &decoded = trace();
  GstElement *reader = start_reader("trick", "live", &pushed, &decoded);
  ASSERT_NE(reader, nullptr);
  wait_count(&pushed, 5);
  // The frames that went through a trace from `first` on, once there are `count` of them.
  auto frames_from = [](Trace *trace, size_t first, size_t count) {
    wait_count(trace, first + count);
    const std::vector<GstClockTime> all = trace->timestamps();
    return std::vector<GstClockTime>(all.begin() + static_cast<std::ptrdiff_t>(first),
                                     all.begin() + static_cast<std::ptrdiff_t>(first + count));
  };
  auto all_keyframes = [](Trace *trace, size_t first) {
    const std::vector<guint> flags = trace->buffer_flags();
    for (size_t i = first; i < flags.size(); ++i)
      if (!is_keyframe(flags[i]))
        return false;
    return true;
  };
  const GstClockTime from = pushed.last();
  size_t pushed_before = pushed.count(), decoded_before = decoded.count();
  ASSERT_TRUE(gst_element_seek(
      reader, -2.0, GST_FORMAT_TIME,
      static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_TRICKMODE_KEY_UNITS),
      GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_SET, static_cast<gint64>(from)));
  const std::vector<GstClockTime> back = frames_from(&pushed, pushed_before, 4);
  EXPECT_TRUE(std::is_sorted(back.rbegin(), back.rend())) << "not going back";
  EXPECT_LE(back.front(), from);
  EXPECT_TRUE(all_keyframes(&pushed, pushed_before));
  const std::vector<GstClockTime> shown_back = frames_from(&decoded, decoded_before, 3);
  EXPECT_TRUE(std::is_sorted(shown_back.rbegin(), shown_back.rend())) << "not shown going back";

  const GstClockTime rewound = pushed.last();
  pushed_before = pushed.count();
  decoded_before = decoded.count();
  ASSERT_TRUE(gst_element_seek(
      reader, 4.0, GST_FORMAT_TIME,
      static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_TRICKMODE_KEY_UNITS),
      GST_SEEK_TYPE_SET, static_cast<gint64>(rewound), GST_SEEK_TYPE_SET, -1));
  const std::vector<GstClockTime> forward = frames_from(&pushed, pushed_before, 4);
  EXPECT_TRUE(std::is_sorted(forward.begin(), forward.end())) << "not going forward";
  EXPECT_GE(forward.front() + kGroup, rewound);
  EXPECT_TRUE(all_keyframes(&pushed, pushed_before));
  const std::vector<GstClockTime> shown = frames_from(&decoded, decoded_before, 3);
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << "not shown going forward";

  gint64 position = -1;
  ASSERT_TRUE(gst_element_query_position(reader, GST_FORMAT_TIME, &position));
  pushed_before = pushed.count();
  ASSERT_TRUE(
      seek(reader, GST_SEEK_FLAG_NONE, GST_SEEK_TYPE_SET, static_cast<GstClockTime>(position)));
  const std::vector<GstClockTime> again = frames_from(&pushed, pushed_before, kGroupFrames + 1);
  for (size_t i = 1; i < again.size(); ++i)
    EXPECT_TRUE(follows(again[i - 1], again[i])) << "frame " << i << " after a gap";
  EXPECT_FALSE(all_keyframes(&pushed, pushed_before)) << "no delta units at rate 1.0";
  EXPECT_LE(again.front(), static_cast<GstClockTime>(position));
  EXPECT_EQ(error_text(reader), "");
}

// An accurate seek starts the segment at the target, for decoders to clip; a seek before the
// oldest data clamps to the oldest keyframe; seeks in other formats than time are refused.
TEST_F(TimeshiftTest, SeeksClampToTheWindow) {
  ASSERT_NE(start_writer("clamp", GST_SECOND), nullptr);
  wait_written(3 * GST_SECOND);
  Trace &pushed = trace();
  GstElement *reader = start_reader("clamp", "live", &pushed, nullptr);
  ASSERT_NE(reader, nullptr);
  wait_count(&pushed, 5);

  GstElement *src = gst_bin_get_by_name(GST_BIN(reader), "src");
  EXPECT_FALSE(gst_element_send_event(
      src, gst_event_new_seek(1.0, GST_FORMAT_BYTES, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0,
                              GST_SEEK_TYPE_NONE, -1)));

  // The window only moves on: the seek clamps between its oldest keyframe before and after.
  auto oldest_keyframe = [&] {
    GstQuery *seeking = gst_query_new_seeking(GST_FORMAT_TIME);
    EXPECT_TRUE(gst_element_query(src, seeking));
    gint64 oldest = 0, edge = 0;
    gboolean seekable = FALSE;
    gst_query_parse_seeking(seeking, nullptr, &seekable, &oldest, &edge);
    gst_query_unref(seeking);
    EXPECT_TRUE(seekable);
    return static_cast<GstClockTime>(oldest);
  };
  size_t before = pushed.count();
  const GstClockTime oldest_before = oldest_keyframe();
  ASSERT_TRUE(seek(reader, GST_SEEK_FLAG_NONE, GST_SEEK_TYPE_SET, 0));
  wait_count(&pushed, before + 3);
  const GstClockTime clamped = pushed.segment_starts().back();
  EXPECT_GE(clamped, oldest_before);
  EXPECT_LE(clamped, oldest_keyframe());
  EXPECT_GE(oldest_before, 2 * GST_SECOND - kGroup) << "the window holds a second of three";

  before = pushed.count();
  const GstClockTime target = written_.last() - GST_SECOND / 2;
  ASSERT_TRUE(seek(reader, GST_SEEK_FLAG_ACCURATE, GST_SEEK_TYPE_SET, target));
  wait_count(&pushed, before + 3);
  EXPECT_EQ(pushed.segment_starts().back(), target);
  EXPECT_EQ(error_text(reader), "");
  gst_object_unref(src);
}

// A reader paused until its position left the window jumps to the oldest keyframe, marks it
// DISCONT and warns with how much it lost.
TEST_F(TimeshiftTest, FallingOffTheWindowJumpsAndWarns) {
  ASSERT_NE(start_writer("fall", GST_SECOND), nullptr);
  wait_written(GST_SECOND / 2);
  Trace &pushed = trace();
  GstElement *reader = start_reader("fall", "oldest", &pushed, nullptr);
  ASSERT_NE(reader, nullptr);
  wait_count(&pushed, 5);
  ASSERT_NE(gst_element_set_state(reader, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  ASSERT_NE(gst_element_get_state(reader, nullptr, nullptr, 10 * GST_SECOND),
            GST_STATE_CHANGE_FAILURE);
  const size_t paused_at = pushed.count();
  const GstClockTime paused_pts = pushed.last();
  wait_written(paused_pts + 3 * GST_SECOND);
  ASSERT_NE(gst_element_set_state(reader, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  wait_count(&pushed, paused_at + 5);

  const std::vector<GstClockTime> pts = pushed.timestamps();
  const std::vector<guint> flags = pushed.buffer_flags();
  size_t jump = paused_at;
  while (jump < pts.size() && !(flags[jump] & GST_BUFFER_FLAG_DISCONT))
    ++jump;
  ASSERT_LT(jump, pts.size()) << "no DISCONT after the reader fell off";
  EXPECT_TRUE(is_keyframe(flags[jump]));
  EXPECT_GE(pts[jump], paused_pts + GST_SECOND);
  for (size_t i = 0; i < jump; ++i)
    ASSERT_LE(pts[i], paused_pts + kFrame) << "the reader went on past the paused frame";

  // The segment of the jump goes on in running time from where the reader was: a synchronised
  // sink plays the jump at once rather than waiting as long as the loss.
  const std::vector<GstSegment> segments = pushed.all_segments();
  ASSERT_GE(segments.size(), 2u);
  const GstSegment &before = segments[segments.size() - 2];
  const GstSegment &after = segments.back();
  EXPECT_EQ(after.start, pts[jump]);
  EXPECT_EQ(gst_segment_to_running_time(&after, GST_FORMAT_TIME, pts[jump]),
            gst_segment_to_running_time(&before, GST_FORMAT_TIME,
                                        pts[jump - 1] + pushed.buffer_durations()[jump - 1]));

  std::vector<GstMessage *> warnings = pop_all(reader, GST_MESSAGE_WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  GError *error = nullptr;
  gst_message_parse_warning(warnings[0], &error, nullptr);
  const GstClockTime lost = pts[jump] - pts[jump - 1] - pushed.buffer_durations()[jump - 1];
  gchar *expected =
      g_strdup_printf("Fell behind the time-shift window: %" GST_TIME_FORMAT " of the stream lost.",
                      GST_TIME_ARGS(lost));
  EXPECT_STREQ(error->message, expected);
  EXPECT_TRUE(g_error_matches(error, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED));
  g_free(expected);
  g_error_free(error);
  for (GstMessage *message : warnings)
    gst_message_unref(message);
}

// DURATION is the live edge and SEEKING the window's range, both moving with the window; the
// reader posts DURATION_CHANGED as it moves.
TEST_F(TimeshiftTest, DurationAndSeekingFollowTheWindow) {
  ASSERT_NE(start_writer("range", GST_SECOND), nullptr);
  wait_written(GST_SECOND / 2);
  Trace &pushed = trace();
  GstElement *reader = start_reader("range", "live", &pushed, nullptr);
  ASSERT_NE(reader, nullptr);
  GstElement *src = gst_bin_get_by_name(GST_BIN(reader), "src");
  auto range = [&](gint64 *oldest, gint64 *edge, gint64 *duration) {
    GstQuery *seeking = gst_query_new_seeking(GST_FORMAT_TIME);
    EXPECT_TRUE(gst_element_query(src, seeking));
    gst_query_parse_seeking(seeking, nullptr, nullptr, oldest, edge);
    gst_query_unref(seeking);
    EXPECT_TRUE(gst_element_query_duration(src, GST_FORMAT_TIME, duration));
  };
  wait_count(&pushed, 3);
  gint64 oldest1 = 0, edge1 = 0, duration1 = 0;
  range(&oldest1, &edge1, &duration1);
  wait_written(static_cast<GstClockTime>(edge1) + 2 * GST_SECOND);
  gint64 oldest2 = 0, edge2 = 0, duration2 = 0;
  range(&oldest2, &edge2, &duration2);
  EXPECT_GE(edge2, edge1 + 2 * static_cast<gint64>(GST_SECOND));
  EXPECT_GT(oldest2, oldest1);
  EXPECT_LE(edge2 - oldest2, static_cast<gint64>(GST_SECOND + kGroup + kFrame));
  EXPECT_GE(edge2 - oldest2, static_cast<gint64>(GST_SECOND - kGroup - kFrame));
  EXPECT_GE(duration2, edge2);
  EXPECT_LE(duration2, edge2 + static_cast<gint64>(GST_SECOND));
  // About once a second of the window's moving: two seconds give two, and not one a frame.
  std::vector<GstMessage *> changes = pop_all(reader, GST_MESSAGE_DURATION_CHANGED);
  EXPECT_GE(changes.size(), 2u);
  EXPECT_LE(changes.size(), 6u);
  for (GstMessage *message : changes)
    gst_message_unref(message);
  gst_object_unref(src);
}

// Two readers of one window, at different positions, each with its own.
TEST_F(TimeshiftTest, TwoReadersReadAtTheirOwnPositions) {
  ASSERT_NE(start_writer("two", 20 * GST_SECOND), nullptr);
  wait_written(2 * GST_SECOND);
  Trace &first = trace(), &second = trace();
  ASSERT_NE(start_reader("two", "oldest", &first, nullptr), nullptr);
  ASSERT_NE(start_reader("two", "live", &second, nullptr), nullptr);
  wait_count(&first, 20);
  wait_count(&second, 20);
  const std::vector<GstClockTime> old_side = first.timestamps();
  const std::vector<GstClockTime> live_side = second.timestamps();
  EXPECT_EQ(old_side.front(), written_.timestamps().front());
  EXPECT_GE(live_side.front(), old_side.front() + 2 * GST_SECOND - kGroup);
  for (const std::vector<GstClockTime> *side : {&old_side, &live_side})
    for (size_t i = 1; i < 20; ++i)
      ASSERT_TRUE(follows((*side)[i - 1], (*side)[i])) << "a gap after frame " << i - 1;
}

// playbin finds spoolsrc through spool://NAME and plays the window.
TEST_F(TimeshiftTest, PlaybinPlaysSpoolUri) {
  ASSERT_NE(start_writer("uri", 20 * GST_SECOND), nullptr);
  wait_written(GST_SECOND / 2);
  GstElement *player = launch("playbin uri=spool://uri flags=video+native-video");
  ASSERT_NE(player, nullptr);
  pipelines_.push_back(player);
  GstElement *sink = gst_element_factory_make("fakesink", "shown");
  ASSERT_NE(sink, nullptr);
  g_object_set(sink, "sync", TRUE, nullptr);
  g_object_set(player, "video-sink", gst_object_ref(sink), nullptr);
  Trace &shown = trace();
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_pad_data, &shown, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  ASSERT_NE(gst_element_set_state(player, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  wait_count(&shown, 10);
  const std::vector<GstClockTime> frames = shown.timestamps();
  for (size_t i = 1; i < 10; ++i)
    EXPECT_TRUE(follows(frames[i - 1], frames[i])) << "a gap after frame " << i - 1;
  EXPECT_EQ(error_text(player), "");
}

// The window outlives its sink while a reader holds it: the reader reads what is left and gets
// EOS after the writer's, and the files go when the reader goes.
TEST_F(TimeshiftTest, FilesGoWithTheLastUser) {
  GstElement *writer = start_writer("last", 20 * GST_SECOND);
  ASSERT_NE(writer, nullptr);
  wait_written(GST_SECOND);
  Trace &pushed = trace();
  GstElement *reader = start_reader("last", "oldest", &pushed, nullptr);
  ASSERT_NE(reader, nullptr);
  wait_count(&pushed, 3);
  ASSERT_NE(gst_element_set_state(reader, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  gst_element_send_event(writer, gst_event_new_eos());
  GstBus *bus = gst_element_get_bus(writer);
  GstMessage *eos = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, GST_MESSAGE_EOS);
  gst_object_unref(bus);
  ASSERT_NE(eos, nullptr);
  gst_message_unref(eos);
  const size_t written = written_.count();
  ASSERT_EQ(gst_element_set_state(writer, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  // The writer is gone, its window not: its subdirectory holds the segments.
  EXPECT_EQ(entries(scratch_).size(), 1u);

  ASSERT_NE(gst_element_set_state(reader, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  bus = gst_element_get_bus(reader);
  eos = gst_bus_timed_pop_filtered(
      bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  ASSERT_NE(eos, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(eos), GST_MESSAGE_EOS);
  gst_message_unref(eos);
  EXPECT_EQ(pushed.count(), written);
  EXPECT_EQ(pushed.last(), written_.last());
  ASSERT_EQ(gst_element_set_state(reader, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_TRUE(entries(scratch_).empty());
}

// What a Matroska file holds, read back through matroskademux: its frames' timestamps and flags,
// and the duration that the demuxer reports.
struct ReadBack {
  std::vector<GstClockTime> pts;
  std::vector<guint> flags;
  gint64 duration = -1;
};

ReadBack read_back(const std::string &file, std::vector<std::unique_ptr<Trace>> *traces) {
  ReadBack back;
  GstElement *pipeline =
      launch("filesrc location=" + file + " ! matroskademux ! fakesink name=out sync=false");
  if (pipeline == nullptr)
    return back;
  traces->push_back(std::make_unique<Trace>());
  Trace &frames = *traces->back();
  trace_pad(pipeline, "out", "sink", &frames);
  EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *end = gst_bus_timed_pop_filtered(
      bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  EXPECT_TRUE(end != nullptr && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS)
      << file << ": " << error_text(pipeline);
  if (end != nullptr)
    gst_message_unref(end);
  EXPECT_TRUE(gst_element_query_duration(pipeline, GST_FORMAT_TIME, &back.duration));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  back.pts = frames.timestamps();
  back.flags = frames.buffer_flags();
  return back;
}

// Whether a file holds what an export pushed, read back from its first keyframe: a frame for
// each, at the running time of each (the stream's timestamp less the first's, as matroskamux
// writes them, to the millisecond), and a duration within a frame of what it pushed.
void expect_file_holds(const ReadBack &file, Trace *pushed) {
  const std::vector<GstClockTime> pts = pushed->timestamps();
  ASSERT_FALSE(pts.empty());
  ASSERT_EQ(file.pts.size(), pts.size());
  EXPECT_TRUE(is_keyframe(file.flags.front()));
  constexpr GstClockTime rounding = GST_MSECOND;
  for (size_t i = 0; i < pts.size(); ++i) {
    const GstClockTime expected = pts[i] - pts.front();
    ASSERT_TRUE(file.pts[i] + rounding >= expected && file.pts[i] <= expected + rounding)
        << "frame " << i << " at " << file.pts[i] << " ns, pushed at " << expected;
  }
  const auto span = static_cast<gint64>(pts.back() + kFrame - pts.front());
  EXPECT_GE(file.duration + static_cast<gint64>(kFrame), span);
  EXPECT_LE(file.duration, span + static_cast<gint64>(kFrame));
}

// Two exports at once, overlapping, each its own reader, while the recording goes on: the
// whole window as it was (start=oldest end=edge) and a range (start-time, stop-time), each into
// matroskamux ! filesink, read back from a keyframe, without a gap, over the range asked.
TEST_F(TimeshiftTest, TwoExportsAtOnceWhileRecording) {
  ASSERT_NE(start_writer("cam", 20 * GST_SECOND), nullptr);
  wait_written(3 * GST_SECOND);
  std::string out = std::string(g_get_tmp_dir()) + "/timeshift-export.XXXXXX";
  ASSERT_NE(mkdtemp(out.data()), nullptr);
  struct RemoveAfter {
    const std::string &path;
    ~RemoveAfter() { remove_tree(path); }
  } remove_out{out};
  constexpr GstClockTime start_time = GST_SECOND, stop_time = 2500 * GST_MSECOND;
  GstElement *exports[2] = {
      launch("spoolsrc name=src window=cam start=oldest end=edge ! matroskamux "
             "! filesink location=" +
             out + "/window.mkv"),
      launch("spoolsrc name=src window=cam start-time=" + std::to_string(start_time) +
             " stop-time=" + std::to_string(stop_time) +
             " ! matroskamux ! filesink location=" + out + "/range.mkv")};
  Trace *pushed[2] = {&trace(), &trace()};
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(exports[i], nullptr);
    pipelines_.push_back(exports[i]);
    trace_pad(exports[i], "src", "src", pushed[i]);
  }
  // The live edge that the whole window's export ends at lies between these two.
  const GstClockTime edge_before = written_.last();
  for (GstElement *pipeline : exports)
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const GstClockTime edge_after = written_.last();
  for (GstElement *pipeline : exports) {
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *end = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    ASSERT_NE(end, nullptr) << "no EOS";
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS) << error_text(pipeline);
    gst_message_unref(end);
  }
  // The recording went on meanwhile, and goes on.
  wait_written(edge_after + GST_SECOND / 2);

  // The whole window, from the writer's first frame to the last it had written at the start,
  // give or take the frame then on its way in.
  const std::vector<GstClockTime> window = pushed[0]->timestamps();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(window.front(), written_.timestamps().front());
  EXPECT_GE(window.back() + kFrame + 1, edge_before);
  EXPECT_LE(window.back(), edge_after);
  // From the keyframe at or before start-time, to the last frame before stop-time.
  const std::vector<GstClockTime> range = pushed[1]->timestamps();
  ASSERT_FALSE(range.empty());
  EXPECT_LE(range.front(), start_time);
  EXPECT_GT(range.front() + kGroup + kFrame, start_time);
  EXPECT_LT(range.back(), stop_time);
  EXPECT_GE(range.back() + kFrame + 1, stop_time);
  for (const std::vector<GstClockTime> *frames : {&window, &range})
    for (size_t i = 1; i < frames->size(); ++i)
      ASSERT_TRUE(follows((*frames)[i - 1], (*frames)[i])) << "a gap after frame " << i - 1;

  expect_file_holds(read_back(out + "/window.mkv", &traces_), pushed[0]);
  expect_file_holds(read_back(out + "/range.mkv", &traces_), pushed[1]);
}

// What a synchronised sink played: each buffer's timestamp and running time, with the flushes
// before it, as its segment gives them.
struct Played {
  struct Buffer {
    guint flushes; // before the buffer
    GstClockTime pts;
    GstClockTime running;
    GstClockTime duration;
  };
  GMutex lock;
  GstSegment segment;
  guint flushes = 0;
  std::vector<Buffer> buffers;

  Played() {
    g_mutex_init(&lock);
    gst_segment_init(&segment, GST_FORMAT_TIME);
  }
  ~Played() { g_mutex_clear(&lock); }
  // The buffers played after `flush` flushes.
  std::vector<Buffer> after(guint flush) {
    g_mutex_lock(&lock);
    std::vector<Buffer> played;
    for (const Buffer &buffer : buffers)
      if (buffer.flushes == flush)
        played.push_back(buffer);
    g_mutex_unlock(&lock);
    return played;
  }
  static GstPadProbeReturn note(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto *self = static_cast<Played *>(data);
    g_mutex_lock(&self->lock);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
      GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
      self->buffers.push_back(
          {self->flushes, GST_BUFFER_PTS(buffer),
           gst_segment_to_running_time(&self->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer)),
           GST_BUFFER_DURATION(buffer)});
    } else if (GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
               GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
      self->flushes++;
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
      const GstSegment *segment = nullptr;
      gst_event_parse_segment(event, &segment);
      gst_segment_copy_into(segment, &self->segment);
    }
    g_mutex_unlock(&self->lock);
    return GST_PAD_PROBE_OK;
  }
};

// A fakesink that plays in sync, with what it played noted.
GstElement *played_sink(const char *name, Played *played) {
  GstElement *sink = gst_element_factory_make("fakesink", name);
  g_object_set(sink, "sync", TRUE, nullptr);
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                 GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    Played::note, played, nullptr);
  gst_object_unref(pad);
  return sink;
}

// Whether the audio resumed with the video after a flush: its first buffer plays within one
// buffer of the video's first, a keyframe, in running time, and holds the sound of that time of
// the recording (the stream's timestamps, which both streams share).
testing::AssertionResult in_sync(const Played::Buffer &video, const Played::Buffer &audio) {
  const GstClockTimeDiff apart = GST_CLOCK_DIFF(video.running, audio.running);
  const GstClockTimeDiff recorded_apart = GST_CLOCK_DIFF(video.pts, audio.pts);
  const auto within = [&](GstClockTimeDiff difference) {
    return difference > -static_cast<GstClockTimeDiff>(audio.duration) &&
           difference < static_cast<GstClockTimeDiff>(audio.duration);
  };
  if (GST_CLOCK_TIME_IS_VALID(audio.duration) && within(apart) && within(recorded_apart))
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "the audio plays " << GST_TIME_AS_MSECONDS(apart) << " ms after the video, recorded "
         << GST_TIME_AS_MSECONDS(recorded_apart) << " ms after it; its buffers last "
         << GST_TIME_AS_MSECONDS(audio.duration) << " ms";
}

// Audio with video through playbin: VP8 and Opus into one window through two pads of spoolsink,
// played by playbin uri=spool://NAME in sync, paused while the recording goes on, rewound two
// seconds (both streams resume at the video keyframe at or before the target, the audio within
// one of its buffers of it), and taken back to live.
TEST_F(TimeshiftTest, PlaybinPlaysAudioWithVideo) {
  GstElement *writer = launch(
      "spoolsink name=sink window=av directory=" + scratch_ +
      " max-size-time=4000000000 videotestsrc is-live=true pattern=ball ! "
      "video/x-raw,width=64,height=48,framerate=30/1 ! vp8enc deadline=1 keyframe-max-dist=" +
      std::to_string(kGroupFrames) +
      " ! sink.sink audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=1 ! opusenc ! "
      "sink.sink_0");
  ASSERT_NE(writer, nullptr);
  trace_pad(writer, "sink", "sink", &written_);
  pipelines_.push_back(writer);
  ASSERT_NE(gst_element_set_state(writer, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // Two seconds from the first frame, which a slow start (valgrind's) may make late: the
  // rewind's target then lies in the window, past its first keyframe.
  wait_written(GST_SECOND / 10);
  wait_written(written_.timestamps().front() + 2 * GST_SECOND);

  // Native audio and video: no converters, which the sinks do not need.
  GstElement *player = launch("playbin uri=spool://av flags=audio+video+native-audio+native-video");
  ASSERT_NE(player, nullptr);
  pipelines_.push_back(player);
  Played video, audio;
  // The player stops before what it played goes, whichever way the test ends.
  struct StopFirst {
    GstElement *pipeline;
    ~StopFirst() { gst_element_set_state(pipeline, GST_STATE_NULL); }
  } stop_first{player};
  g_object_set(player, "video-sink", played_sink("video", &video), "audio-sink",
               played_sink("audio", &audio), nullptr);
  ASSERT_NE(gst_element_set_state(player, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(
      wait_until([&] { return video.after(0).size() >= 10 && audio.after(0).size() >= 10; }));
  EXPECT_TRUE(in_sync(video.after(0).front(), audio.after(0).front()));

  // Pause while the writer records a second more; then play on.
  ASSERT_NE(gst_element_set_state(player, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  ASSERT_NE(gst_element_get_state(player, nullptr, nullptr, 10 * GST_SECOND),
            GST_STATE_CHANGE_FAILURE);
  const size_t paused_video = video.after(0).size(), paused_audio = audio.after(0).size();
  wait_written(written_.last() + GST_SECOND);
  ASSERT_NE(gst_element_set_state(player, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(wait_until([&] {
    return video.after(0).size() >= paused_video + 10 && audio.after(0).size() >= paused_audio + 10;
  }));

  // Back two seconds, as a player seeks.
  gint64 position = 0;
  ASSERT_TRUE(gst_element_query_position(player, GST_FORMAT_TIME, &position));
  const GstClockTime target = static_cast<GstClockTime>(position) - 2 * GST_SECOND;
  ASSERT_TRUE(gst_element_seek_simple(
      player, GST_FORMAT_TIME,
      static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
      static_cast<gint64>(target)));
  ASSERT_TRUE(wait_until([&] { return !video.after(1).empty() && !audio.after(1).empty(); }));
  const Played::Buffer rewound = video.after(1).front();
  EXPECT_LE(rewound.pts, target);
  EXPECT_GT(rewound.pts + kGroup + kFrame, target);
  EXPECT_TRUE(in_sync(rewound, audio.after(1).front()));

  // Back to live: the newest keyframe, the audio with it.
  const GstClockTime edge = written_.last();
  ASSERT_TRUE(
      gst_element_seek(player, 1.0, GST_FORMAT_TIME,
                       static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                       GST_SEEK_TYPE_END, 0, GST_SEEK_TYPE_NONE, -1));
  ASSERT_TRUE(wait_until([&] { return !video.after(2).empty() && !audio.after(2).empty(); }));
  const Played::Buffer live = video.after(2).front();
  EXPECT_GE(live.pts + kGroup + kFrame, edge);
  EXPECT_TRUE(in_sync(live, audio.after(2).front()));
  EXPECT_EQ(error_text(player), "");
  EXPECT_EQ(error_text(writer), "");
}

} // namespace

// The plug-ins come from a registry of this process's own: the elements from the build tree and
// only the system plug-ins that the pipelines use.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();
  return run_with_plugins(&argc, &argv, "timeshift-e2e",
                          {"coreelements", "videotestsrc", "vpx", "audiotestsrc", "opus", "app",
                           "playback", "typefindfunctions", "matroska"},
                          SPOOL_SYSTEM_PLUGIN_DIR, SPOOL_PLUGIN_DIR);
}
