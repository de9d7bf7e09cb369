// spoolqueue with real plug-ins, built with gst_parse_launch: a live VP8 pre-record into WebM,
// read back and decoded, a raw-video delay run through the element's own buffer pool, Opus and
// Vorbis pre-records into Ogg read back packet for packet, and ten minutes of Opus on disk.
//
// Time is driven by the stream, never by the wall clock: the recording is switched on by a pad
// probe at a given timestamp and the sources stop after a fixed number of frames. Every wait
// is bounded.
#include "e2e_support.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "private_mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using spool::e2e::child;
using spool::e2e::entries;
using spool::e2e::launch;
using spool::e2e::remove_tree;
using spool::e2e::run_with_plugins;

constexpr GstClockTime kFrame = GST_SECOND / 30;
constexpr GstClockTime kPipelineLimit = 120 * GST_SECOND;

// A private directory for one test: the spool directory and the output file go there.
class E2eTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char *base = g_get_tmp_dir();
    scratch_ = std::string(base) + "/spoolqueue-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(scratch_.data()), nullptr);
    spool_ = scratch_ + "/spool";
    ASSERT_EQ(mkdir(spool_.c_str(), 0700), 0);
  }
  void TearDown() override { remove_tree(scratch_); }

  // Every spool file and the element's subdirectory are gone once the pipeline is stopped.
  void expect_spool_empty() {
    std::vector<std::string> left = entries(spool_);
    EXPECT_TRUE(left.empty()) << "left in the spool directory: " << left.front();
  }

  std::string scratch_;
  std::string spool_;
};

// Plays a pipeline until EOS, an error or the limit, and leaves it in PAUSED so that the
// elements' statistics can still be read. Returns the error text, or "" after EOS.
std::string play_to_eos(GstElement *pipeline) {
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return "the pipeline did not start";
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered(
      bus, kPipelineLimit, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  std::string result;
  if (message == nullptr) {
    result = "no EOS within the limit";
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    result = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + error->message + " (" +
             (debug != nullptr ? debug : "") + ")";
    g_error_free(error);
    g_free(debug);
  }
  if (message != nullptr)
    gst_message_unref(message);
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  return result;
}

void stop(GstElement *pipeline) {
  EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  gst_object_unref(pipeline);
}

guint64 uint64_property(GstElement *element, const char *name) {
  guint64 value = 0;
  g_object_get(element, name, &value, nullptr);
  return value;
}

guint uint_property(GstElement *element, const char *name) {
  guint value = 0;
  g_object_get(element, name, &value, nullptr);
  return value;
}

struct Frame {
  GstClockTime pts;
  bool keyframe;
};

Frame frame_of(GstBuffer *buffer) {
  return {GST_BUFFER_PTS(buffer), !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)};
}

// The stream time of the newest frame from the first. A live source stamps its first frame
// with the clock's running time when it starts, which a loaded machine makes later, so the
// probes switch at times counted from there.
GstClockTime since_first(const std::vector<Frame> &frames) {
  return frames.back().pts - frames.front().pts;
}

// ---------------------------------------------------------------------------------------------
// Pre-record: a live VP8 stream into WebM, recording switched on at a timestamp.

struct PreRecordCase {
  const char *name;
  guint frames;        // frames the source makes before EOS
  guint trigger_frame; // recording goes TRUE before this frame enters the element
  guint keyframe_dist; // vp8enc keyframe-max-dist
  GstClockTime window; // max-size-time
};

// What the probes on the element's pads see, written from the streaming threads.
struct PreRecordProbe {
  GstElement *queue = nullptr;
  GstClockTime trigger_pts = 0;
  GMutex lock;
  std::vector<Frame> arrived; // every frame that entered the element, in order
  bool triggered = false;
  std::size_t trigger_index = 0; // the frame before which recording went TRUE
  guint64 level_time_at_trigger = 0;
  guint level_buffers_at_trigger = 0;
  guint pushed = 0;
  guint pushed_before_trigger = 0;
};

GstPadProbeReturn on_prerecord_sink(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *probe = static_cast<PreRecordProbe *>(data);
  Frame frame = frame_of(GST_PAD_PROBE_INFO_BUFFER(info));
  g_mutex_lock(&probe->lock);
  probe->arrived.push_back(frame);
  bool trigger = !probe->triggered && since_first(probe->arrived) >= probe->trigger_pts;
  g_mutex_unlock(&probe->lock);
  if (trigger) {
    guint64 level_time = uint64_property(probe->queue, "current-level-time");
    guint level_buffers = uint_property(probe->queue, "current-level-buffers");
    g_mutex_lock(&probe->lock);
    probe->level_time_at_trigger = level_time;
    probe->level_buffers_at_trigger = level_buffers;
    probe->trigger_index = probe->arrived.size() - 1;
    probe->triggered = true;
    g_mutex_unlock(&probe->lock);
    g_object_set(probe->queue, "recording", TRUE, nullptr);
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_prerecord_src(GstPad *, GstPadProbeInfo *, gpointer data) {
  auto *probe = static_cast<PreRecordProbe *>(data);
  g_mutex_lock(&probe->lock);
  probe->pushed++;
  if (!probe->triggered)
    probe->pushed_before_trigger++;
  g_mutex_unlock(&probe->lock);
  return GST_PAD_PROBE_OK;
}

// What reading the file back sees: the demuxed frames and the decoded ones.
struct Readback {
  Readback() { g_mutex_init(&lock); }
  ~Readback() { g_mutex_clear(&lock); }
  Readback(const Readback &) = delete;
  Readback &operator=(const Readback &) = delete;

  GMutex lock;
  std::vector<Frame> demuxed;
  guint decoded = 0;
};

GstPadProbeReturn on_demuxed(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *readback = static_cast<Readback *>(data);
  g_mutex_lock(&readback->lock);
  readback->demuxed.push_back(frame_of(GST_PAD_PROBE_INFO_BUFFER(info)));
  g_mutex_unlock(&readback->lock);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_decoded(GstPad *, GstPadProbeInfo *, gpointer data) {
  auto *readback = static_cast<Readback *>(data);
  g_mutex_lock(&readback->lock);
  readback->decoded++;
  g_mutex_unlock(&readback->lock);
  return GST_PAD_PROBE_OK;
}

void add_buffer_probe(GstElement *element, const char *pad_name, GstPadProbeCallback callback,
                      gpointer data) {
  GstPad *pad = gst_element_get_static_pad(element, pad_name);
  ASSERT_NE(pad, nullptr);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, data, nullptr);
  gst_object_unref(pad);
}

// Plays the WebM file through matroskademux and vp8dec to its end, recording every demuxed
// frame and counting the decoded ones; a failure when the pipeline cannot be made or fails.
testing::AssertionResult read_back(const std::string &file, Readback *readback) {
  GstElement *reader = launch("filesrc location=" + file +
                              " ! matroskademux ! identity name=demuxed"
                              " ! vp8dec ! identity name=decoded ! fakesink");
  if (reader == nullptr)
    return testing::AssertionFailure() << "cannot read " << file << " back";
  GstElement *demuxed = child(reader, "demuxed");
  GstElement *decoded = child(reader, "decoded");
  add_buffer_probe(demuxed, "sink", on_demuxed, readback);
  add_buffer_probe(decoded, "sink", on_decoded, readback);
  gst_object_unref(demuxed);
  gst_object_unref(decoded);
  const std::string error = play_to_eos(reader);
  stop(reader);
  if (!error.empty())
    return testing::AssertionFailure() << "reading " << file << " back: " << error;
  return testing::AssertionSuccess();
}

void PrintTo(const PreRecordCase &c, std::ostream *os) {
  *os << c.name;
}

class PreRecord : public E2eTest, public ::testing::WithParamInterface<PreRecordCase> {};

TEST_P(PreRecord, FileStartsAtAKeyframeAndHoldsTheWindowAndTheRecording) {
  const PreRecordCase &c = GetParam();
  const std::string file = scratch_ + "/prerecord.webm";
  GstElement *pipeline = launch(
      "videotestsrc is-live=true pattern=ball num-buffers=" + std::to_string(c.frames) +
      " ! video/x-raw,format=I420,width=160,height=120,framerate=30/1"
      " ! vp8enc keyframe-max-dist=" +
      std::to_string(c.keyframe_dist) +
      " deadline=1 lag-in-frames=0"
      " ! spoolqueue name=q mode=pre-record max-size-time=" +
      std::to_string(c.window) + " directory=" + spool_ + " ! webmmux ! filesink location=" + file);
  ASSERT_NE(pipeline, nullptr);
  PreRecordProbe probe;
  g_mutex_init(&probe.lock);
  probe.queue = child(pipeline, "q");
  probe.trigger_pts = c.trigger_frame * kFrame;
  add_buffer_probe(probe.queue, "sink", on_prerecord_sink, &probe);
  add_buffer_probe(probe.queue, "src", on_prerecord_src, &probe);

  EXPECT_EQ(play_to_eos(pipeline), "");
  gst_object_unref(probe.queue);
  stop(pipeline);
  expect_spool_empty();

  // The stream the element saw: every frame, with vp8enc's keyframes.
  ASSERT_EQ(probe.arrived.size(), c.frames);
  ASSERT_TRUE(probe.triggered);
  EXPECT_EQ(probe.pushed_before_trigger, 0u) << "pushed while not recording";

  // Read the file back: every demuxed frame is decoded, and the file is the stream's tail.
  Readback readback;
  ASSERT_TRUE(read_back(file, &readback));

  const std::vector<Frame> &in = probe.arrived;
  const std::vector<Frame> &out = readback.demuxed;
  ASSERT_FALSE(out.empty());
  ASSERT_LE(out.size(), in.size());
  EXPECT_EQ(readback.decoded, out.size()) << "frames that did not decode";
  EXPECT_EQ(probe.pushed, out.size());
  const std::size_t start = in.size() - out.size();

  // The file starts at a keyframe, at the start of the window the element held.
  EXPECT_TRUE(out.front().keyframe);
  EXPECT_TRUE(in[start].keyframe);
  // Timestamps come from the stream: a loaded machine can put a live source's frames off the
  // grid of the frame rate, so the window is measured on them.
  const std::size_t trigger = probe.trigger_index;
  const GstClockTime trigger_pts = in[trigger].pts;
  ASSERT_LE(start, trigger);
  EXPECT_EQ(trigger - start, probe.level_buffers_at_trigger)
      << "recording switched on before frame " << trigger << " at " << trigger_pts;
  const GstClockTime held = trigger_pts - in[start].pts;
  // The window starts at the latest keyframe at or before max-size-time back from its newest
  // end: it holds at least max-size-time, and from the next keyframe on it would hold less.
  EXPECT_GE(held + kFrame, c.window);
  for (std::size_t i = start + 1; i < trigger; i++) {
    if (in[i].keyframe) {
      EXPECT_LT(trigger_pts - in[i].pts, c.window + kFrame) << "group at frame " << i;
      break;
    }
  }
  EXPECT_NEAR(static_cast<double>(held), static_cast<double>(probe.level_time_at_trigger),
              static_cast<double>(kFrame));
  // Only whole groups were dropped: with the group before it, the window would be too long.
  for (std::size_t i = start; i-- > 0;) {
    if (in[i].keyframe) {
      EXPECT_GT(trigger_pts - in[i].pts + kFrame, c.window) << "group at frame " << i;
      break;
    }
  }

  // The window plus the recorded time, within a frame; no frame lost, doubled or reordered
  // (matroska keeps timestamps to the millisecond), keyframes where the encoder put them.
  const GstClockTime recorded = in.back().pts + kFrame - trigger_pts;
  const GstClockTime duration = out.back().pts + kFrame - out.front().pts;
  EXPECT_NEAR(static_cast<double>(duration), static_cast<double>(held + recorded),
              static_cast<double>(kFrame));
  for (std::size_t i = 0; i < out.size(); i++) {
    const double expected = static_cast<double>(in[start + i].pts - in[start].pts);
    const double actual = static_cast<double>(out[i].pts - out.front().pts);
    EXPECT_NEAR(actual, expected, static_cast<double>(GST_MSECOND)) << "frame " << i;
    EXPECT_EQ(out[i].keyframe, in[start + i].keyframe) << "frame " << i;
  }
  g_mutex_clear(&probe.lock);
}

// A window of whole groups and one that cuts a group; the trigger on a keyframe and between.
const PreRecordCase kPreRecordCases[] = {
    {"window_of_three_groups", 90, 45, 10, GST_SECOND},
    {"window_cutting_a_group", 84, 50, 12, GST_SECOND * 7 / 10},
};

INSTANTIATE_TEST_SUITE_P(Webm, PreRecord, ::testing::ValuesIn(kPreRecordCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Recording switched on, off and on again: the file holds two runs of the stream, each from a
// keyframe, the first ending where the next group starts.

// How recording is switched: the property, set from the probe, or the spoolqueue-record event,
// sent from the probe into the element's sink pad ahead of the frame.
enum class Trigger { property, event };

struct ToggleProbe {
  GstElement *queue = nullptr;
  Trigger trigger = Trigger::property;
  std::vector<std::pair<GstClockTime, gboolean>> switches; // (pts, recording), in order
  GMutex lock;
  std::vector<Frame> arrived;
  std::vector<std::size_t> switch_index;          // the frame before which each switch happened
  std::vector<GstClockTime> pushed;               // timestamps the element pushed, in order
  std::vector<std::pair<bool, guint64>> messages; // spoolqueue-recording: (recording, running time)
};

GstPadProbeReturn on_toggle_sink(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  auto *probe = static_cast<ToggleProbe *>(data);
  Frame frame = frame_of(GST_PAD_PROBE_INFO_BUFFER(info));
  g_mutex_lock(&probe->lock);
  probe->arrived.push_back(frame);
  std::size_t next = probe->switch_index.size();
  bool flip =
      next < probe->switches.size() && since_first(probe->arrived) >= probe->switches[next].first;
  if (flip)
    probe->switch_index.push_back(probe->arrived.size() - 1);
  g_mutex_unlock(&probe->lock);
  if (flip && probe->trigger == Trigger::event)
    gst_pad_send_event(pad, gst_event_new_custom(
                                GST_EVENT_CUSTOM_DOWNSTREAM,
                                gst_structure_new("spoolqueue-record", "recording", G_TYPE_BOOLEAN,
                                                  probe->switches[next].second, nullptr)));
  else if (flip)
    g_object_set(probe->queue, "recording", probe->switches[next].second, nullptr);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_toggle_src(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *probe = static_cast<ToggleProbe *>(data);
  g_mutex_lock(&probe->lock);
  probe->pushed.push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
  g_mutex_unlock(&probe->lock);
  return GST_PAD_PROBE_OK;
}

GstBusSyncReply on_toggle_message(GstBus *, GstMessage *message, gpointer data) {
  auto *probe = static_cast<ToggleProbe *>(data);
  const GstStructure *s = gst_message_get_structure(message);
  gboolean recording = FALSE;
  guint64 running_time = 0;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT &&
      gst_structure_has_name(s, "spoolqueue-recording") &&
      gst_structure_get_boolean(s, "recording", &recording) &&
      gst_structure_get_uint64(s, "running-time", &running_time)) {
    g_mutex_lock(&probe->lock);
    probe->messages.push_back({recording != FALSE, running_time});
    g_mutex_unlock(&probe->lock);
  }
  return GST_BUS_PASS;
}

// The running time of a timestamp in the segment that the element's source pad ended with.
guint64 output_running_time(GstElement *queue, GstClockTime pts) {
  GstPad *pad = gst_element_get_static_pad(queue, "src");
  GstEvent *event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  gst_object_unref(pad);
  if (event == nullptr)
    return GST_CLOCK_TIME_NONE;
  const GstSegment *segment = nullptr;
  gst_event_parse_segment(event, &segment);
  const guint64 running_time = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts);
  gst_event_unref(event);
  return running_time;
}

void PrintTo(Trigger trigger, std::ostream *os) {
  *os << (trigger == Trigger::event ? "by_event" : "by_property");
}

class Toggled : public E2eTest, public ::testing::WithParamInterface<Trigger> {};

TEST_P(Toggled, PreRecordToggledTwiceWritesTwoRunsThatEachStartAtAKeyframe) {
  constexpr guint kFrames = 120;
  constexpr GstClockTime kWindow = GST_SECOND / 2;
  const std::string file = scratch_ + "/toggled.webm";
  GstElement *pipeline = launch(
      "videotestsrc is-live=true pattern=ball num-buffers=" + std::to_string(kFrames) +
      " ! video/x-raw,format=I420,width=160,height=120,framerate=30/1"
      " ! vp8enc keyframe-max-dist=10 deadline=1 lag-in-frames=0"
      " ! spoolqueue name=q mode=pre-record max-size-time=" +
      std::to_string(kWindow) + " directory=" + spool_ + " ! webmmux ! filesink location=" + file);
  ASSERT_NE(pipeline, nullptr);
  ToggleProbe probe;
  g_mutex_init(&probe.lock);
  probe.queue = child(pipeline, "q");
  probe.trigger = GetParam();
  probe.switches = {{30 * kFrame, TRUE}, {55 * kFrame, FALSE}, {90 * kFrame, TRUE}};
  add_buffer_probe(probe.queue, "sink", on_toggle_sink, &probe);
  add_buffer_probe(probe.queue, "src", on_toggle_src, &probe);
  GstBus *bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, on_toggle_message, &probe, nullptr);
  EXPECT_EQ(play_to_eos(pipeline), "");
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  const GstClockTime last_pts = probe.pushed.empty() ? 0 : probe.pushed.back();
  const guint64 end_running_time = output_running_time(probe.queue, last_pts);
  gst_object_unref(probe.queue);
  stop(pipeline);
  expect_spool_empty();

  const std::vector<Frame> &in = probe.arrived;
  ASSERT_EQ(in.size(), kFrames);
  ASSERT_EQ(probe.switch_index.size(), 3u);

  // What the element pushed, as runs of consecutive frames of the stream.
  std::vector<std::pair<std::size_t, std::size_t>> runs; // [first, last] indices into `in`
  std::size_t at = 0;
  for (GstClockTime pts : probe.pushed) {
    while (at < in.size() && in[at].pts != pts)
      at++;
    ASSERT_LT(at, in.size()) << "pushed a frame out of order or not of the stream: " << pts;
    if (!runs.empty() && runs.back().second + 1 == at)
      runs.back().second = at;
    else
      runs.push_back({at, at});
  }
  ASSERT_EQ(runs.size(), 2u);
  const std::size_t on = probe.switch_index[0], off = probe.switch_index[1],
                    on_again = probe.switch_index[2];
  for (const auto &run : runs)
    EXPECT_TRUE(in[run.first].keyframe) << "run from frame " << run.first;
  // The first run: the window before the switch, then live data up to the first keyframe
  // that had not gone out when recording went off (how far the task had got by then is the
  // machine's business), which starts the next window.
  EXPECT_LE(runs[0].first, on);
  // Each window holds at least max-size-time and less than that plus a group (ten frames).
  EXPECT_GE(in[on].pts - in[runs[0].first].pts + kFrame, kWindow);
  EXPECT_LT(in[on].pts - in[runs[0].first].pts, kWindow + 11 * kFrame);
  ASSERT_LT(runs[0].second + 1, in.size());
  EXPECT_TRUE(in[runs[0].second + 1].keyframe);
  for (std::size_t i = std::max(off, runs[0].first + 1); i <= runs[0].second; i++)
    EXPECT_FALSE(in[i].keyframe) << "pushed past the keyframe at frame " << i;
  // The second run: a window of at least max-size-time before the switch, then to the end.
  EXPECT_LE(runs[1].first, on_again);
  EXPECT_GT(runs[1].first, runs[0].second + 1);
  EXPECT_GE(in[on_again].pts - in[runs[1].first].pts + kFrame, kWindow);
  EXPECT_LT(in[on_again].pts - in[runs[1].first].pts, kWindow + 11 * kFrame);
  EXPECT_EQ(runs[1].second, in.size() - 1);
  // The event switches at its place: the first run ends right before the first keyframe at or
  // after the frame it went before, however far the task had got.
  if (GetParam() == Trigger::event) {
    std::size_t keyframe = off;
    while (keyframe < in.size() && !in[keyframe].keyframe)
      keyframe++;
    EXPECT_EQ(runs[0].second + 1, keyframe) << "recording went off before frame " << off;
  }
  // One message at each start and stop, with the running time of the first and last frame of
  // each run (one segment from 0 here, in which running time is the timestamp's).
  ASSERT_NE(end_running_time, GST_CLOCK_TIME_NONE);
  EXPECT_EQ(end_running_time, last_pts);
  EXPECT_EQ(probe.messages, (std::vector<std::pair<bool, guint64>>{{true, in[runs[0].first].pts},
                                                                   {false, in[runs[0].second].pts},
                                                                   {true, in[runs[1].first].pts}}));

  // The file holds exactly what was pushed, and all of it decodes.
  Readback readback;
  ASSERT_TRUE(read_back(file, &readback));
  ASSERT_EQ(readback.demuxed.size(), probe.pushed.size());
  EXPECT_EQ(readback.decoded, readback.demuxed.size());
  for (std::size_t i = 0; i < probe.pushed.size(); i++) {
    EXPECT_NEAR(static_cast<double>(readback.demuxed[i].pts - readback.demuxed[0].pts),
                static_cast<double>(probe.pushed[i] - probe.pushed[0]),
                static_cast<double>(GST_MSECOND))
        << "frame " << i;
  }
  g_mutex_clear(&probe.lock);
}

INSTANTIATE_TEST_SUITE_P(Triggers, Toggled, ::testing::Values(Trigger::property, Trigger::event),
                         [](const auto &info) {
                           return std::string(info.param == Trigger::event ? "by_event"
                                                                           : "by_property");
                         });

// ---------------------------------------------------------------------------------------------
// Delay: raw video from videotestsrc, which writes into the element's pool.

std::uint64_t fnv1a(const guint8 *data, gsize size) {
  std::uint64_t hash = 1469598103934665603ull;
  for (gsize i = 0; i < size; i++)
    hash = (hash ^ data[i]) * 1099511628211ull;
  return hash;
}

struct Delivered {
  GstClockTime pts;
  std::uint64_t hash;
  bool spool_memory;
};

struct DelayProbe {
  GMutex lock;
  GCond changed;
  std::vector<Delivered> delivered;
  guint arrived = 0;
  guint release_after = 0; // the src pad stays blocked until this many buffers arrived
  bool timed_out = false;
  guint64 parked_when_full = 0;
  GstElement *queue = nullptr;
};

GstPadProbeReturn on_delay_sink(GstPad *, GstPadProbeInfo *, gpointer data) {
  auto *probe = static_cast<DelayProbe *>(data);
  g_mutex_lock(&probe->lock);
  probe->arrived++;
  bool full = probe->arrived == probe->release_after;
  g_mutex_unlock(&probe->lock);
  if (full) {
    guint64 parked = uint_property(probe->queue, "parked-buffers");
    g_mutex_lock(&probe->lock);
    probe->parked_when_full = parked;
    g_cond_broadcast(&probe->changed);
    g_mutex_unlock(&probe->lock);
  }
  return GST_PAD_PROBE_OK;
}

// Holds the element's streaming thread on its first push until the window is full, so that
// the buffers behind it are parked.
GstPadProbeReturn on_delay_src(GstPad *, GstPadProbeInfo *, gpointer data) {
  auto *probe = static_cast<DelayProbe *>(data);
  gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
  g_mutex_lock(&probe->lock);
  while (probe->arrived < probe->release_after && !probe->timed_out) {
    if (!g_cond_wait_until(&probe->changed, &probe->lock, deadline))
      probe->timed_out = true;
  }
  g_mutex_unlock(&probe->lock);
  return GST_PAD_PROBE_REMOVE;
}

void on_handoff(GstElement *, GstBuffer *buffer, GstPad *, gpointer data) {
  auto *probe = static_cast<DelayProbe *>(data);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  Delivered delivered{GST_BUFFER_PTS(buffer), fnv1a(map.data, map.size), true};
  gst_buffer_unmap(buffer, &map);
  for (guint i = 0; i < gst_buffer_n_memory(buffer); i++) {
    if (!gst_memory_is_type(gst_buffer_peek_memory(buffer, i), "SpoolMemory"))
      delivered.spool_memory = false;
  }
  g_mutex_lock(&probe->lock);
  probe->delivered.push_back(delivered);
  g_mutex_unlock(&probe->lock);
}

std::vector<Delivered> run_raw(const std::string &middle, DelayProbe &probe) {
  constexpr const char *source = "videotestsrc pattern=ball num-buffers=48"
                                 " ! video/x-raw,format=I420,width=320,height=240,framerate=30/1";
  GstElement *pipeline =
      launch(std::string(source) + middle + " ! fakesink name=sink signal-handoffs=true");
  if (pipeline == nullptr)
    return {};
  GstElement *sink = child(pipeline, "sink");
  g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), &probe);
  gst_object_unref(sink);
  probe.queue = gst_bin_get_by_name(GST_BIN(pipeline), "q");
  if (probe.queue != nullptr) {
    add_buffer_probe(probe.queue, "sink", on_delay_sink, &probe);
    GstPad *src = gst_element_get_static_pad(probe.queue, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_delay_src, &probe, nullptr);
    gst_object_unref(src);
  }
  EXPECT_EQ(play_to_eos(pipeline), "");
  if (probe.queue != nullptr) {
    EXPECT_EQ(uint64_property(probe.queue, "copied-buffers"), 0u);
    gst_object_unref(probe.queue);
  }
  stop(pipeline);
  return probe.delivered;
}

TEST_F(E2eTest, RawVideoDelayWritesIntoThePoolAndDeliversEveryFrameIntact) {
  DelayProbe reference;
  g_mutex_init(&reference.lock);
  g_cond_init(&reference.changed);
  std::vector<Delivered> expected = run_raw("", reference);

  DelayProbe probe;
  g_mutex_init(&probe.lock);
  g_cond_init(&probe.changed);
  probe.release_after = 24;
  std::vector<Delivered> delivered = run_raw(
      " ! spoolqueue name=q mode=delay hot-buffers=2 max-size-buffers=32 directory=" + spool_,
      probe);
  expect_spool_empty();

  EXPECT_FALSE(probe.timed_out);
  EXPECT_GT(probe.parked_when_full, 0u);
  ASSERT_EQ(expected.size(), 48u);
  ASSERT_EQ(delivered.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(delivered[i].pts, expected[i].pts) << "frame " << i;
    EXPECT_EQ(delivered[i].hash, expected[i].hash) << "frame " << i;
    EXPECT_TRUE(delivered[i].spool_memory) << "frame " << i;
  }
  g_mutex_clear(&probe.lock);
  g_cond_clear(&probe.changed);
  g_mutex_clear(&reference.lock);
  g_cond_clear(&reference.changed);
}

// ---------------------------------------------------------------------------------------------
// Pre-record with groups longer than the window: 5 s groups (vp8enc keyframe-max-dist=150 at 30
// frames a second) and a 3 s window. The source is not live: the stream's time is all there is.

constexpr guint kLongGroup = 150;

// Plays `frames` of the stream through the pre-record into `file`, switching `recording` as the
// probe says, and stops the pipeline.
void run_long_groups(const std::string &spool, const std::string &file, guint frames,
                     ToggleProbe &probe) {
  GstElement *pipeline =
      launch("videotestsrc pattern=ball num-buffers=" + std::to_string(frames) +
             " ! video/x-raw,format=I420,width=160,height=120,framerate=30/1"
             " ! vp8enc keyframe-max-dist=" +
             std::to_string(kLongGroup) +
             " deadline=1 lag-in-frames=0"
             " ! spoolqueue name=q mode=pre-record max-size-time=3000000000 directory=" +
             spool + " ! webmmux ! filesink location=" + file);
  ASSERT_NE(pipeline, nullptr);
  probe.queue = child(pipeline, "q");
  add_buffer_probe(probe.queue, "sink", on_toggle_sink, &probe);
  add_buffer_probe(probe.queue, "src", on_toggle_src, &probe);
  EXPECT_EQ(play_to_eos(pipeline), "");
  gst_object_unref(probe.queue);
  stop(pipeline);
}

// The event 4 s into a 5 s group: the group stays, so the file starts at 0.0 s, the start of
// the stream, and holds every frame from there on.
TEST_F(E2eTest, PreRecordInAGroupLongerThanTheWindowKeepsTheGroup) {
  constexpr guint kFrames = 180;
  const std::string file = scratch_ + "/long-group.webm";
  ToggleProbe probe;
  g_mutex_init(&probe.lock);
  probe.switches = {{120 * kFrame, TRUE}};
  run_long_groups(spool_, file, kFrames, probe);
  expect_spool_empty();

  const std::vector<Frame> &in = probe.arrived;
  ASSERT_EQ(in.size(), kFrames);
  ASSERT_EQ(probe.switch_index.size(), 1u);
  ASSERT_TRUE(in[0].keyframe);
  for (std::size_t i = 1; i < kLongGroup; i++)
    ASSERT_FALSE(in[i].keyframe) << "vp8enc made a keyframe at frame " << i;
  ASSERT_EQ(probe.pushed.size(), in.size());
  for (std::size_t i = 0; i < in.size(); i++)
    EXPECT_EQ(probe.pushed[i], in[i].pts) << "frame " << i;

  Readback readback;
  ASSERT_TRUE(read_back(file, &readback));
  ASSERT_EQ(readback.demuxed.size(), in.size());
  EXPECT_EQ(readback.demuxed.front().pts, 0u);
  EXPECT_TRUE(readback.demuxed.front().keyframe);
  EXPECT_EQ(readback.decoded, readback.demuxed.size());
  g_mutex_clear(&probe.lock);
}

// Recording switched off 1 s into a 5 s group: the element asks vp8enc for a keyframe, so the
// recording ends within a few frames rather than at the next group, 3 s later.
TEST_F(E2eTest, PreRecordStopInALongGroupEndsSoon) {
  constexpr guint kFrames = 240;
  constexpr std::size_t kSlack = 15; // frames: half a second
  const std::string file = scratch_ + "/stop.webm";
  ToggleProbe probe;
  g_mutex_init(&probe.lock);
  probe.switches = {{15 * kFrame, TRUE}, {60 * kFrame, FALSE}};
  run_long_groups(spool_, file, kFrames, probe);
  expect_spool_empty();

  const std::vector<Frame> &in = probe.arrived;
  ASSERT_EQ(in.size(), kFrames);
  ASSERT_EQ(probe.switch_index.size(), 2u);
  const std::size_t off = probe.switch_index[1];
  // One run from the start of the stream to just before a keyframe soon after the switch.
  ASSERT_FALSE(probe.pushed.empty());
  ASSERT_LE(probe.pushed.size(), in.size());
  for (std::size_t i = 0; i < probe.pushed.size(); i++)
    ASSERT_EQ(probe.pushed[i], in[i].pts) << "frame " << i;
  const std::size_t end = probe.pushed.size();
  EXPECT_GE(end, off);
  EXPECT_LT(end, off + kSlack) << "recording went on to frame " << end;
  ASSERT_LT(end, in.size());
  EXPECT_TRUE(in[end].keyframe);
  for (std::size_t i = 1; i < end; i++)
    EXPECT_FALSE(in[i].keyframe) << "frame " << i;

  Readback readback;
  ASSERT_TRUE(read_back(file, &readback));
  EXPECT_EQ(readback.demuxed.size(), end);
  EXPECT_EQ(readback.decoded, readback.demuxed.size());
  g_mutex_clear(&probe.lock);
}

} // namespace

// The process that a test starts with --spool-child=DIRECTORY, defined below the tests.
int run_spool_child(const char *directory);

// This program, as it was started, for the children that the tests start: neither the name
// that /proc/self/exe links to (it can lie outside a chroot's root once the process has a
// mount namespace of its own) nor /proc/self/exe itself (under valgrind it is valgrind).
std::string program_path;

// The plug-ins come from a registry of this process's own: the element from the build tree
// (GST_PLUGIN_PATH) and only the system plug-ins the pipelines use, loaded in this process
// (no scanner helper, which could not load a sanitised build of the element). A child that a
// test starts finds them through the environment it inherits.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();
  if (argc == 2 && g_str_has_prefix(argv[1], "--spool-child="))
    return run_spool_child(argv[1] + std::strlen("--spool-child="));
  gchar *path = g_canonicalize_filename(argv[0], nullptr);
  program_path = path;
  g_free(path);
  return run_with_plugins(&argc, &argv, "spoolqueue-e2e",
                          {"coreelements", "videotestsrc", "vpx", "matroska", "audiotestsrc",
                           "opus", "vorbis", "ogg", "app"},
                          SPOOL_SYSTEM_PLUGIN_DIR, SPOOL_PLUGIN_DIR);
}

// ---------------------------------------------------------------------------------------------
// A full spool file system under raw video that videotestsrc writes into the element's pool.

namespace {

// The process enters a mount namespace of its own before main, while it still has one
// thread: a namespace entered later would be the calling thread's alone, not that of the
// streaming threads, and a user namespace cannot be entered at all then.
const std::string kPrivateMountsRefused = spoolchunk::test::enter_private_mount_namespace();

constexpr guint kRawFrames = 240;
constexpr gsize kRawFrameSize = 160 * 120 * 3 / 2;
// A 2 MiB tmpfs holds 64 frames of 28800 bytes, 8 pages each, when nothing else is on it.
constexpr guint kFramesThatFit = 64;
const std::string kRawSource =
    "videotestsrc pattern=ball num-buffers=" + std::to_string(kRawFrames) +
    " ! video/x-raw,format=I420,width=160,height=120,framerate=30/1";

// The spool directory is a 2 MiB tmpfs of this test's own.
class FullSpoolTest : public E2eTest {
protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (HasFatalFailure())
      return;
    if (!kPrivateMountsRefused.empty())
      GTEST_SKIP() << "a private tmpfs needs a mount namespace: " << kPrivateMountsRefused;
    ASSERT_EQ(mount("tmpfs", spool_.c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0)
        << g_strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      expect_spool_empty();
      EXPECT_EQ(umount(spool_.c_str()), 0) << g_strerror(errno);
    }
    E2eTest::TearDown();
  }

  // Runs the raw video through a spoolqueue named q with `properties`; the frames that reach
  // the sink are in probe.delivered. Returns play_to_eos's result.
  std::string run(const std::string &properties, DelayProbe &probe, PreRecordProbe *trigger) {
    GstElement *pipeline = launch(kRawSource + " ! spoolqueue name=q directory=" + spool_ + " " +
                                  properties + " ! fakesink name=sink signal-handoffs=true");
    if (pipeline == nullptr)
      return "no pipeline";
    GstElement *sink = child(pipeline, "sink");
    g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), &probe);
    gst_object_unref(sink);
    GstElement *queue = child(pipeline, "q");
    if (trigger != nullptr) {
      trigger->queue = queue;
      add_buffer_probe(queue, "sink", on_prerecord_sink, trigger);
    }
    std::string result = play_to_eos(pipeline);
    copied_ = uint64_property(queue, "copied-buffers");
    gst_object_unref(queue);
    stop(pipeline);
    return result;
  }

  // The frames delivered are the last `count` of the stream, in order and intact.
  void expect_stream_tail(const std::vector<Delivered> &delivered, std::size_t count) {
    ASSERT_EQ(delivered.size(), count);
    for (std::size_t i = 0; i < count; i++) {
      EXPECT_EQ(delivered[i].pts, gst_util_uint64_scale_int(kRawFrames - count + i, GST_SECOND, 30))
          << "frame " << i;
      EXPECT_TRUE(delivered[i].spool_memory) << "frame " << i;
    }
  }

  bool mounted_ = false;
  guint64 copied_ = 0;
};

struct Probes {
  Probes() {
    g_mutex_init(&sink.lock);
    g_cond_init(&sink.changed);
    g_mutex_init(&trigger.lock);
  }
  ~Probes() {
    g_mutex_clear(&sink.lock);
    g_cond_clear(&sink.changed);
    g_mutex_clear(&trigger.lock);
  }
  DelayProbe sink;
  PreRecordProbe trigger;
};

// Collecting until the last frame: the window is as much of the stream's end as fits, and
// recording sends it all.
TEST_F(FullSpoolTest, PreRecordCollectingKeepsWhatFitsOfTheStreamsEnd) {
  Probes probes;
  probes.trigger.trigger_pts = (kRawFrames - 1) * kFrame;
  EXPECT_EQ(run("mode=pre-record max-size-time=0", probes.sink, &probes.trigger), "");
  ASSERT_TRUE(probes.trigger.triggered);
  const guint held = probes.trigger.level_buffers_at_trigger;
  EXPECT_GE(held, kFramesThatFit / 2);
  EXPECT_LE(held, kFramesThatFit);
  expect_stream_tail(probes.sink.delivered, held + 1);
  EXPECT_EQ(copied_, 0u) << "upstream did not write into the element's pool";
}

// Held until EOS, leaky downstream: the oldest frames go, and the pipeline runs to its end.
TEST_F(FullSpoolTest, LeakyDownstreamDelayGoesOnAndKeepsWhatFits) {
  Probes probes;
  EXPECT_EQ(run("leaky=downstream max-size-time=0 min-threshold-time=3600000000000", probes.sink,
                nullptr),
            "");
  const std::size_t held = probes.sink.delivered.size();
  EXPECT_GE(held, kFramesThatFit / 2);
  EXPECT_LE(held, kFramesThatFit);
  expect_stream_tail(probes.sink.delivered, held);
  EXPECT_EQ(copied_, 0u) << "upstream did not write into the element's pool";
}

// Not leaky: the element's error stops the pipeline, naming the directory, the bytes and the
// cause, before basesrc's own.
TEST_F(FullSpoolTest, NotLeakyFailsWithAnErrorNamingTheDirectoryTheBytesAndTheCause) {
  Probes probes;
  const std::string error =
      run("max-size-time=0 min-threshold-time=3600000000000", probes.sink, nullptr);
  gchar *directory = g_regex_escape_string(spool_.c_str(), -1);
  const std::string pattern = "^q: Not enough free space in spool directory \"" +
                              std::string(directory) +
                              "/spoolqueue-[A-Za-z0-9]{6}\": " + std::to_string(kRawFrameSize) +
                              " bytes needed\\. \\(.*\nNo space left on device\\)$";
  g_free(directory);
  EXPECT_TRUE(g_regex_match_simple(pattern.c_str(), error.c_str(), G_REGEX_DOTALL,
                                   static_cast<GRegexMatchFlags>(0)))
      << error;
  EXPECT_TRUE(probes.sink.delivered.empty());
}

} // namespace
// Properties changed while playing, and the spool subdirectories of processes that died.

namespace {

// A live source into a collecting pre-record window of half a second, every frame a keyframe.
std::string live_prerecord(const std::string &directory) {
  return "videotestsrc is-live=true"
         " ! video/x-raw,format=I420,width=160,height=120,framerate=30/1"
         " ! spoolqueue name=q mode=pre-record max-size-time=500000000 directory=\"" +
         directory + "\" ! fakesink name=sink sync=false";
}

// Counts the buffers through a pad and lets a test wait, bounded, for a number of them.
struct FlowCount {
  FlowCount() {
    g_mutex_init(&lock);
    g_cond_init(&changed);
  }
  ~FlowCount() {
    g_mutex_clear(&lock);
    g_cond_clear(&changed);
  }
  FlowCount(const FlowCount &) = delete;
  FlowCount &operator=(const FlowCount &) = delete;

  guint now() {
    g_mutex_lock(&lock);
    guint value = count;
    g_mutex_unlock(&lock);
    return value;
  }
  bool wait_for(guint target) {
    gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
    g_mutex_lock(&lock);
    while (count < target && g_cond_wait_until(&changed, &lock, deadline)) {
    }
    bool reached = count >= target;
    g_mutex_unlock(&lock);
    return reached;
  }

  GMutex lock;
  GCond changed;
  guint count = 0;
};

GstPadProbeReturn on_flow(GstPad *, GstPadProbeInfo *, gpointer data) {
  auto *flow = static_cast<FlowCount *>(data);
  g_mutex_lock(&flow->lock);
  flow->count++;
  g_cond_broadcast(&flow->changed);
  g_mutex_unlock(&flow->lock);
  return GST_PAD_PROBE_OK;
}

// The plug-in's warnings, for the life of the capture.
struct SpoolWarnings {
  SpoolWarnings()
      : handler(g_log_set_handler(
            "GStreamer-Spool",
            static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
            record, this)) {}
  ~SpoolWarnings() { g_log_remove_handler("GStreamer-Spool", handler); }
  SpoolWarnings(const SpoolWarnings &) = delete;
  SpoolWarnings &operator=(const SpoolWarnings &) = delete;

  static void record(const gchar *, GLogLevelFlags level, const gchar *text, gpointer data) {
    auto *self = static_cast<SpoolWarnings *>(data);
    self->messages.push_back(((level & G_LOG_LEVEL_WARNING) ? "warning: " : "other: ") +
                             std::string(text));
  }

  guint handler;
  std::vector<std::string> messages;
};

} // namespace

// Record briefly, then try to make the line a delay: the change is refused with one warning
// and returns at once, the window keeps rolling (upstream is never blocked), and recording
// still works. A limit lowered while playing holds at once.
TEST_F(E2eTest, ModeChangedWhilePlayingIsRefusedAndTheStreamFlowsOn) {
  GstElement *pipeline = launch(live_prerecord(spool_));
  ASSERT_NE(pipeline, nullptr);
  GstElement *queue = child(pipeline, "q");
  GstElement *sink = child(pipeline, "sink");
  FlowCount arrived, pushed;
  add_buffer_probe(queue, "sink", on_flow, &arrived);
  add_buffer_probe(sink, "sink", on_flow, &pushed);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(arrived.wait_for(20));
  g_object_set(queue, "recording", TRUE, nullptr);
  ASSERT_TRUE(pushed.wait_for(pushed.now() + 20));
  g_object_set(queue, "recording", FALSE, nullptr);
  // A second of collecting again: the task has stopped pushing at the next keyframe.
  ASSERT_TRUE(arrived.wait_for(arrived.now() + 30));
  EXPECT_GT(uint_property(queue, "current-level-buffers"), 0u);

  {
    SpoolWarnings warnings;
    gst_util_set_object_arg(G_OBJECT(queue), "mode", "delay");
    EXPECT_EQ(warnings.messages,
              std::vector<std::string>{std::string("warning: ") + GST_OBJECT_NAME(queue) +
                                       ": property 'mode' can only be changed in the NULL or "
                                       "READY state, not in PLAYING: left unchanged"});
  }
  gint mode = -1;
  g_object_get(queue, "mode", &mode, nullptr);
  EXPECT_EQ(mode, 1) << "mode changed while playing";
  // Four times the window goes by: a stalled window would have blocked upstream long before.
  EXPECT_TRUE(arrived.wait_for(arrived.now() + 60)) << "upstream is blocked";

  // Every raw frame is a keyframe: the window keeps the limit, give or take the frame it may
  // be rounded back to.
  g_object_set(queue, "max-size-time", static_cast<guint64>(GST_SECOND / 5), nullptr);
  EXPECT_LE(uint64_property(queue, "current-level-time"), GST_SECOND / 5 + kFrame);
  g_object_set(queue, "recording", TRUE, nullptr);
  EXPECT_TRUE(pushed.wait_for(pushed.now() + 20)) << "recording did not start again";

  gst_object_unref(sink);
  gst_object_unref(queue);
  stop(pipeline);
  expect_spool_empty();
}

namespace {

// The spool subdirectories in `spool` with at least one file, not among `known`.
std::vector<std::string> new_spools(const std::string &spool,
                                    const std::vector<std::string> &known) {
  std::vector<std::string> found;
  for (const std::string &name : entries(spool)) {
    if (std::find(known.begin(), known.end(), name) == known.end() &&
        !entries(spool + "/" + name).empty())
      found.push_back(name);
  }
  return found;
}

// Waits (bounded, polling) for one more spool subdirectory with files; returns its name.
std::string wait_for_new_spool(const std::string &spool, const std::vector<std::string> &known) {
  gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
  std::vector<std::string> found;
  while ((found = new_spools(spool, known)).empty() && g_get_monotonic_time() < deadline)
    g_usleep(10 * 1000);
  EXPECT_EQ(found.size(), 1u) << "no new spool subdirectory in " << spool;
  return found.empty() ? std::string() : found.front();
}

// A copy of this program running live_prerecord until its standard input closes.
struct SpoolChild {
  explicit SpoolChild(const std::string &directory) {
    std::string self = program_path;
    std::string option = "--spool-child=" + directory;
    gchar *argv[] = {self.data(), option.data(), nullptr};
    GError *error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid, &input, nullptr, nullptr, &error)) {
      ADD_FAILURE() << "could not start a child: " << error->message;
      g_error_free(error);
      pid = 0;
    }
  }
  ~SpoolChild() {
    if (input >= 0)
      close(input);
    if (pid > 0)
      waitpid(pid, nullptr, 0);
  }
  SpoolChild(const SpoolChild &) = delete;
  SpoolChild &operator=(const SpoolChild &) = delete;

  // Closes its input and returns its exit status. A child that never started is neither
  // waited for nor signalled: a pid of 0 would name this whole process group.
  int stop() {
    close(std::exchange(input, -1));
    int status = -1;
    if (pid > 0)
      waitpid(std::exchange(pid, 0), &status, 0);
    return status;
  }
  int kill_now() {
    int status = -1;
    if (pid > 0 && kill(pid, SIGKILL) == 0)
      waitpid(std::exchange(pid, 0), &status, 0);
    return status;
  }

  GPid pid = 0;
  int input = -1;
};

} // namespace

// A process killed with SIGKILL leaves its window; the next element that opens its spool in
// the same directory removes it, and leaves the window of a live element in another process
// and of one in this process where they are.
TEST_F(E2eTest, TheNextElementRemovesTheSpoolOfAKilledProcessAndNoLiveOne) {
  SpoolChild killed(spool_);
  ASSERT_GT(killed.pid, 0);
  const std::string killed_spool = wait_for_new_spool(spool_, {});
  SpoolChild live(spool_);
  ASSERT_GT(live.pid, 0);
  const std::string live_spool = wait_for_new_spool(spool_, {killed_spool});
  GstElement *pipeline = launch(live_prerecord(spool_));
  ASSERT_NE(pipeline, nullptr);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const std::string own_spool = wait_for_new_spool(spool_, {killed_spool, live_spool});

  int status = killed.kill_now();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(entries(spool_ + "/" + killed_spool).empty()) << "the kill left nothing";

  GstElement *next = gst_element_factory_make("spoolqueue", nullptr);
  ASSERT_NE(next, nullptr);
  g_object_set(next, "directory", spool_.c_str(), nullptr);
  ASSERT_EQ(gst_element_set_state(next, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
  std::vector<std::string> left = entries(spool_);
  EXPECT_EQ(std::count(left.begin(), left.end(), killed_spool), 0) << "the dead spool is left";
  EXPECT_EQ(left.size(), 3u); // the live child's, this pipeline's and the new element's
  EXPECT_FALSE(entries(spool_ + "/" + live_spool).empty()) << "the live child's spool was swept";
  EXPECT_FALSE(entries(spool_ + "/" + own_spool).empty()) << "this process's spool was swept";

  EXPECT_EQ(gst_element_set_state(next, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  gst_object_unref(next);
  stop(pipeline);
  status = live.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expect_spool_empty();
}

int run_spool_child(const char *directory) {
  gst_init(nullptr, nullptr);
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(live_prerecord(directory).c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    g_printerr("child: %s\n", error != nullptr ? error->message : "no pipeline");
    return 1;
  }
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return 1;
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  gst_deinit();
  return 0;
}
// Buffers held downstream: a queue that keeps 1200 of the element's buffers at once, in a
// process allowed 256 descriptors. Buffers written into the element's pool leave it hot, and
// none of them may need a descriptor while it waits downstream.
namespace {

constexpr guint kHeldFrames = 1200;
constexpr guint kHeldRunFrames = 1500;
constexpr rlim_t kHeldRunDescriptors = 256;

// What the holding queue has seen; its source pad stays blocked until it holds kHeldFrames
// buffers, or the stream ended or failed first.
struct Holder {
  GMutex lock;
  GCond changed;
  guint arrived = 0;
  bool released = false;
  bool timed_out = false;
  guint max_level = 0;
  guint delivered = 0;
  GstElement *queue = nullptr;
};

void release(Holder &holder) {
  g_mutex_lock(&holder.lock);
  holder.released = true;
  g_cond_broadcast(&holder.changed);
  g_mutex_unlock(&holder.lock);
}

GstPadProbeReturn on_holder_sink(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *holder = static_cast<Holder *>(data);
  const bool eos = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0 &&
                   GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS;
  g_mutex_lock(&holder->lock);
  if (eos)
    holder->released = true;
  else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0)
    holder->arrived++;
  g_cond_broadcast(&holder->changed);
  g_mutex_unlock(&holder->lock);
  return GST_PAD_PROBE_OK;
}

// Blocks the first push out of the holding queue until it is full.
GstPadProbeReturn on_holder_src(GstPad *, GstPadProbeInfo *, gpointer data) {
  auto *holder = static_cast<Holder *>(data);
  const gint64 deadline = g_get_monotonic_time() + 100 * G_TIME_SPAN_SECOND;
  g_mutex_lock(&holder->lock);
  while (holder->arrived < kHeldFrames && !holder->released && !holder->timed_out) {
    if (!g_cond_wait_until(&holder->changed, &holder->lock, deadline))
      holder->timed_out = true;
  }
  const bool waiting = !holder->released && !holder->timed_out;
  g_mutex_unlock(&holder->lock);
  // The sink probe counts a buffer before the queue takes it: the last one may still be on its
  // way in.
  guint level = uint_property(holder->queue, "current-level-buffers");
  while (waiting && level < kHeldFrames - 1 && g_get_monotonic_time() < deadline) {
    g_usleep(G_TIME_SPAN_MILLISECOND);
    level = uint_property(holder->queue, "current-level-buffers");
  }
  g_mutex_lock(&holder->lock);
  holder->max_level = level;
  g_mutex_unlock(&holder->lock);
  return GST_PAD_PROBE_REMOVE;
}

GstPadProbeReturn on_delivered(GstPad *, GstPadProbeInfo *, gpointer data) {
  auto *holder = static_cast<Holder *>(data);
  g_mutex_lock(&holder->lock);
  holder->delivered++;
  g_mutex_unlock(&holder->lock);
  return GST_PAD_PROBE_OK;
}

// The child's whole run, reported on stderr; returns the exit code. It removes what it made,
// the plug-in registry of its own process included (GST_REGISTRY_1_0 names it, in a scratch
// directory that this process's main made).
int run_held_downstream() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 2;
  limit.rlim_cur = MIN(limit.rlim_cur, kHeldRunDescriptors);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 2;
  std::string scratch = std::string(g_get_tmp_dir()) + "/spoolqueue-e2e.XXXXXX";
  if (mkdtemp(scratch.data()) == nullptr)
    return 2;

  GstElement *pipeline =
      launch("videotestsrc num-buffers=" + std::to_string(kHeldRunFrames) +
             " ! video/x-raw,format=I420,width=160,height=120 ! spoolqueue directory=" + scratch +
             " ! queue name=hold max-size-buffers=" + std::to_string(kHeldFrames) +
             " max-size-time=0 max-size-bytes=0 ! fakesink name=sink");
  if (pipeline == nullptr)
    return 2;
  Holder holder;
  g_mutex_init(&holder.lock);
  g_cond_init(&holder.changed);
  holder.queue = child(pipeline, "hold");
  GstPad *hold_sink = gst_element_get_static_pad(holder.queue, "sink");
  gst_pad_add_probe(
      hold_sink,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      on_holder_sink, &holder, nullptr);
  gst_object_unref(hold_sink);
  GstPad *hold_src = gst_element_get_static_pad(holder.queue, "src");
  gst_pad_add_probe(hold_src, GST_PAD_PROBE_TYPE_BUFFER, on_holder_src, &holder, nullptr);
  gst_object_unref(hold_src);
  GstElement *sink = child(pipeline, "sink");
  GstPad *sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, on_delivered, &holder, nullptr);
  gst_object_unref(sink_pad);
  gst_object_unref(sink);

  std::string outcome = "the pipeline did not start";
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *message = gst_bus_timed_pop_filtered(
        bus, kPipelineLimit, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    outcome = message == nullptr ? "no EOS within the limit" : "";
    if (message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError *error = nullptr;
      gchar *debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      outcome = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + error->message +
                " (" + (debug != nullptr ? debug : "") + ")";
      g_error_free(error);
      g_free(debug);
    }
    if (message != nullptr)
      gst_message_unref(message);
  }
  // A failed run must not leave the holding queue's thread waiting for the deadline.
  release(holder);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(holder.queue);
  gst_object_unref(pipeline);

  int status = 0;
  if (!outcome.empty()) {
    fprintf(stderr, "the run failed: %s\n", outcome.c_str());
    status = 1;
  }
  if (holder.timed_out || holder.max_level < kHeldFrames - 1) {
    fprintf(stderr, "the queue held %u buffers at most, not %u\n", holder.max_level,
            kHeldFrames - 1);
    status = 1;
  }
  if (holder.delivered != kHeldRunFrames) {
    fprintf(stderr, "%u buffers delivered, not %u\n", holder.delivered, kHeldRunFrames);
    status = 1;
  }
  const std::vector<std::string> left = entries(scratch);
  if (!left.empty()) {
    fprintf(stderr, "left in the spool directory: %s\n", left.front().c_str());
    status = 1;
  }
  remove_tree(scratch);
  g_mutex_clear(&holder.lock);
  g_cond_clear(&holder.changed);
  if (const char *registry = g_getenv("GST_REGISTRY_1_0")) {
    gchar *plugins = g_path_get_dirname(registry);
    remove_tree(plugins);
    g_free(plugins);
  }
  return status;
}

// In a child process of its own, started afresh ("threadsafe"), so that the descriptor limit
// and the pipeline's threads stay out of this program.
TEST(E2eDeathTest, BuffersHeldDownstreamNeedNoDescriptorEach) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(run_held_downstream()), testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Encoded audio: packets of a few hundred bytes, none a delta unit, each a small spool memory
// of its own or a copy the element makes. The source is not live: the stream's time is all
// there is.

namespace {

constexpr guint kAudioRate = 48000;
constexpr guint kSamplesPerBuffer = kAudioRate / 50; // 20 ms, opusenc's frame-size=20

// An encoded packet as it entered the element or came out of the file.
struct Packet {
  GstClockTime pts;
  GstClockTime duration;
  bool header;
  bool delta;
  std::vector<guint8> bytes;
};

Packet packet_of(GstBuffer *buffer) {
  Packet packet{GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer),
                GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER),
                GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT),
                std::vector<guint8>(gst_buffer_get_size(buffer))};
  gst_buffer_extract(buffer, 0, packet.bytes.data(), packet.bytes.size());
  return packet;
}

std::string audio_source(guint buffers, const char *encoder) {
  return "audiotestsrc wave=white-noise volume=0.3 samplesperbuffer=" +
         std::to_string(kSamplesPerBuffer) + " num-buffers=" + std::to_string(buffers) + " ! " +
         encoder;
}

constexpr const char *kOpus =
    "audio/x-raw,format=S16LE,rate=48000,channels=1 ! opusenc frame-size=20 bitrate=64000";
constexpr const char *kVorbis =
    "audio/x-raw,format=F32LE,rate=48000,channels=1 ! vorbisenc quality=0.1";

struct AudioCase {
  const char *name;
  const char *encoder;  // raw audio caps and the encoder, after audiotestsrc
  const char *caps;     // what oggdemux gives back
  guint header_buffers; // header buffers the encoder sends before the first data packet
  guint stream_headers; // headers in the encoder's caps, the Ogg stream's first packets
  guint buffers;        // 20 ms buffers the source makes before EOS
  GstClockTime trigger; // recording goes TRUE before the first packet at or past this time
  GstClockTime window;  // max-size-time
};

void PrintTo(const AudioCase &c, std::ostream *os) {
  *os << c.name;
}

// What the probe on the element's sink pad sees, from the streaming thread.
struct AudioProbe {
  AudioProbe() { g_mutex_init(&lock); }
  ~AudioProbe() { g_mutex_clear(&lock); }
  AudioProbe(const AudioProbe &) = delete;
  AudioProbe &operator=(const AudioProbe &) = delete;

  GstElement *queue = nullptr;
  GstClockTime trigger = 0;
  GMutex lock;
  std::vector<Packet> arrived; // every packet that entered the element, headers first
  bool triggered = false;
  std::size_t trigger_index = 0; // the packet before which recording went TRUE
  guint level_buffers_at_trigger = 0;
};

GstPadProbeReturn on_audio_sink(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *probe = static_cast<AudioProbe *>(data);
  Packet packet = packet_of(GST_PAD_PROBE_INFO_BUFFER(info));
  g_mutex_lock(&probe->lock);
  const bool trigger =
      !probe->triggered && GST_CLOCK_TIME_IS_VALID(packet.pts) && packet.pts >= probe->trigger;
  probe->arrived.push_back(std::move(packet));
  if (trigger) {
    probe->triggered = true;
    probe->trigger_index = probe->arrived.size() - 1;
  }
  g_mutex_unlock(&probe->lock);
  if (trigger) {
    // The chain function runs in this thread only: the window cannot change until it returns.
    const guint level = uint_property(probe->queue, "current-level-buffers");
    g_mutex_lock(&probe->lock);
    probe->level_buffers_at_trigger = level;
    g_mutex_unlock(&probe->lock);
    g_object_set(probe->queue, "recording", TRUE, nullptr);
  }
  return GST_PAD_PROBE_OK;
}

struct PacketSink {
  PacketSink() { g_mutex_init(&lock); }
  ~PacketSink() { g_mutex_clear(&lock); }
  PacketSink(const PacketSink &) = delete;
  PacketSink &operator=(const PacketSink &) = delete;

  GMutex lock;
  std::vector<Packet> packets;
};

GstFlowReturn on_new_sample(GstElement *appsink, gpointer data) {
  auto *sink = static_cast<PacketSink *>(data);
  GstSample *sample = nullptr;
  g_signal_emit_by_name(appsink, "pull-sample", &sample);
  if (sample == nullptr)
    return GST_FLOW_EOS;
  Packet packet = packet_of(gst_sample_get_buffer(sample));
  gst_sample_unref(sample);
  g_mutex_lock(&sink->lock);
  sink->packets.push_back(std::move(packet));
  g_mutex_unlock(&sink->lock);
  return GST_FLOW_OK;
}

// Plays the Ogg file through oggdemux into an appsink that takes only `caps`, keeping every
// packet in order; a failure when the pipeline cannot be made or fails.
testing::AssertionResult read_packets(const std::string &file, const char *caps, PacketSink *sink) {
  GstElement *reader =
      launch("filesrc location=" + file +
             " ! oggdemux ! appsink name=sink sync=false emit-signals=true caps=" + caps);
  if (reader == nullptr)
    return testing::AssertionFailure() << "cannot read " << file << " back";
  GstElement *appsink = child(reader, "sink");
  g_signal_connect(appsink, "new-sample", G_CALLBACK(on_new_sample), sink);
  gst_object_unref(appsink);
  const std::string error = play_to_eos(reader);
  stop(reader);
  if (!error.empty())
    return testing::AssertionFailure() << "reading " << file << " back: " << error;
  return testing::AssertionSuccess();
}

// The first of `packets` whose bytes differ from those of `expected`, or their count when none
// does: the index of the first packet lost, doubled, reordered or changed.
std::size_t first_different(const std::vector<Packet> &packets, std::size_t from,
                            const std::vector<Packet> &expected, std::size_t expected_from,
                            std::size_t count) {
  for (std::size_t i = 0; i < count; i++) {
    if (packets[from + i].bytes != expected[expected_from + i].bytes)
      return i;
  }
  return count;
}

// The stream headers of the caps on `pad` (an Ogg stream's first packets), in order.
std::vector<std::vector<guint8>> stream_headers(GstElement *element, const char *pad_name) {
  std::vector<std::vector<guint8>> headers;
  GstPad *pad = gst_element_get_static_pad(element, pad_name);
  GstCaps *caps = pad != nullptr ? gst_pad_get_current_caps(pad) : nullptr;
  const GValue *array =
      caps != nullptr ? gst_structure_get_value(gst_caps_get_structure(caps, 0), "streamheader")
                      : nullptr;
  for (guint i = 0;
       array != nullptr && GST_VALUE_HOLDS_ARRAY(array) && i < gst_value_array_get_size(array);
       i++) {
    GstBuffer *buffer = gst_value_get_buffer(gst_value_array_get_value(array, i));
    headers.push_back(packet_of(buffer).bytes);
  }
  if (caps != nullptr)
    gst_caps_unref(caps);
  if (pad != nullptr)
    gst_object_unref(pad);
  return headers;
}

// What the encoder asks before it sends: the element's answer to its ALLOCATION query offers
// no allocator, so its packets come in system memory and are copied into the log; or nothing,
// as a demuxer or a depayloader asks nothing (the query is dropped before the element sees it),
// which comes to the same.
enum class Upstream { asks_the_element, asks_nothing };

GstPadProbeReturn on_allocation_query(GstPad *, GstPadProbeInfo *info, gpointer) {
  return GST_QUERY_TYPE(GST_PAD_PROBE_INFO_QUERY(info)) == GST_QUERY_ALLOCATION ? GST_PAD_PROBE_DROP
                                                                                : GST_PAD_PROBE_OK;
}

// Drops the ALLOCATION queries to the element, as from an upstream that asks nothing, when
// `asks_nothing`.
void drop_allocation_queries(GstElement *element, bool asks_nothing) {
  if (!asks_nothing)
    return;
  GstPad *sink = gst_element_get_static_pad(element, "sink");
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, on_allocation_query, nullptr,
                    nullptr);
  gst_object_unref(sink);
}

std::string upstream_name(Upstream upstream) {
  return upstream == Upstream::asks_nothing ? "asking_nothing" : "asking_the_element";
}

void PrintTo(Upstream upstream, std::ostream *os) {
  *os << upstream_name(upstream);
}

class AudioPreRecord : public E2eTest,
                       public ::testing::WithParamInterface<std::tuple<AudioCase, Upstream>> {};

TEST_P(AudioPreRecord, OggFileHoldsTheHeadersAndEveryPacketFromTheWindowsStartIntact) {
  const AudioCase &c = std::get<0>(GetParam());
  const bool asks_nothing = std::get<1>(GetParam()) == Upstream::asks_nothing;
  const std::string file = scratch_ + "/prerecord.ogg";
  GstElement *pipeline =
      launch(audio_source(c.buffers, c.encoder) + " ! spoolqueue name=q mode=pre-record" +
             " max-size-time=" + std::to_string(c.window) + " directory=" + spool_ +
             " ! oggmux ! filesink location=" + file);
  ASSERT_NE(pipeline, nullptr);
  AudioProbe probe;
  probe.queue = child(pipeline, "q");
  probe.trigger = c.trigger;
  add_buffer_probe(probe.queue, "sink", on_audio_sink, &probe);
  drop_allocation_queries(probe.queue, asks_nothing);
  EXPECT_EQ(play_to_eos(pipeline), "");
  EXPECT_EQ(uint64_property(probe.queue, "copied-buffers"), probe.arrived.size());
  const std::vector<std::vector<guint8>> headers = stream_headers(probe.queue, "sink");
  gst_object_unref(probe.queue);
  stop(pipeline);
  expect_spool_empty();

  // The stream the element saw: the encoder's header buffers, then data packets, none a delta
  // unit; the caps name the stream's headers.
  const std::vector<Packet> &in = probe.arrived;
  ASSERT_EQ(headers.size(), c.stream_headers);
  ASSERT_TRUE(probe.triggered);
  ASSERT_GT(in.size(), c.header_buffers + 1);
  for (std::size_t i = 0; i < in.size(); i++) {
    ASSERT_EQ(in[i].header, i < c.header_buffers) << "packet " << i;
    ASSERT_FALSE(in[i].delta) << "packet " << i;
    if (in[i].header) {
      ASSERT_TRUE(i < headers.size() && in[i].bytes == headers[i]) << "header " << i;
    } else {
      ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(in[i].pts)) << "packet " << i;
    }
  }
  const std::size_t first = c.header_buffers; // the first data packet
  const std::size_t trigger = probe.trigger_index;
  ASSERT_GT(trigger, first);

  // Every packet starts a group: the window starts at the latest packet at or before the end
  // of the newest one less max-size-time, or at the stream's start with the header buffers.
  const Packet &newest = in[trigger - 1];
  const GstClockTime end = newest.pts + newest.duration;
  std::size_t start = first;
  for (std::size_t i = first; i < trigger; i++) {
    if (end - in[i].pts >= c.window)
      start = i;
  }
  // The encoder's header buffers leave the window with the stream's first packet.
  EXPECT_EQ(probe.level_buffers_at_trigger, trigger - (start == first ? 0 : start))
      << "recording switched on before packet " << trigger << " at " << in[trigger].pts;

  // The file: the stream's headers once, then every packet from the window's start to the end
  // of the stream, byte for byte.
  PacketSink readback;
  ASSERT_TRUE(read_packets(file, c.caps, &readback));
  const std::vector<Packet> &out = readback.packets;
  const std::size_t recorded = in.size() - start;
  ASSERT_EQ(out.size(), headers.size() + recorded)
      << "the window started at packet " << start << " of " << in.size();
  for (std::size_t i = 0; i < headers.size(); i++) {
    EXPECT_TRUE(out[i].header) << "header " << i;
    EXPECT_TRUE(out[i].bytes == headers[i]) << "header " << i;
  }
  const std::size_t data = headers.size();
  EXPECT_EQ(first_different(out, data, in, start, recorded), recorded)
      << "of " << recorded << " packets from packet " << start;
  // With the stream's timestamps, to the sample (Ogg counts samples). The first packet of a
  // Vorbis stream only primes the decoder: oggdemux gives it no duration and the second
  // packet's timestamp, so the times count from the second packet.
  ASSERT_GT(recorded, 2u);
  for (std::size_t i = 0; i < recorded; i++) {
    const Packet &read = out[data + i];
    EXPECT_FALSE(read.header) << "packet " << i;
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(read.pts)) << "packet " << i;
    if (i == 0)
      continue;
    EXPECT_NEAR(static_cast<double>(read.pts - out[data + 1].pts),
                static_cast<double>(in[start + i].pts - in[start + 1].pts),
                static_cast<double>(GST_SECOND / kAudioRate))
        << "packet " << i;
  }
}

// A window of a second in a stream of three; one longer than what came before the switch, so
// that the file starts with the stream; Vorbis, whose encoder sends its headers as buffers too
// and whose packets vary in size and duration.
const AudioCase kAudioCases[] = {
    {"opus_window_of_a_second", kOpus, "audio/x-opus", 0, 2, 150, 2 * GST_SECOND, GST_SECOND},
    {"opus_window_longer_than_the_stream_before", kOpus, "audio/x-opus", 0, 2, 100, GST_SECOND / 2,
     2 * GST_SECOND},
    {"vorbis_window_of_0_7_seconds", kVorbis, "audio/x-vorbis", 3, 3, 150, 2 * GST_SECOND,
     GST_SECOND * 7 / 10},
    {"vorbis_window_longer_than_the_stream_before", kVorbis, "audio/x-vorbis", 3, 3, 100,
     GST_SECOND / 2, 2 * GST_SECOND},
};

INSTANTIATE_TEST_SUITE_P(Ogg, AudioPreRecord,
                         ::testing::Combine(::testing::ValuesIn(kAudioCases),
                                            ::testing::Values(Upstream::asks_the_element,
                                                              Upstream::asks_nothing)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  upstream_name(std::get<1>(info.param));
                         });

// Ten minutes of Opus in a window without limits, collecting: 30,000 packets of 160 bytes
// (opusenc's constant bit rate of 64 kbit/s in 20 ms frames; its least complexity halves the
// time it takes), the element's longest kind of window of its smallest kind of buffer. On disk
// it takes about its bytes, in a few files.
constexpr guint kTenMinutes = 10 * 60 * 50;
constexpr std::uint64_t kDiskSlack = 1 << 20;

// Counts the buffers and bytes that enter the element, and holds EOS back from it, which
// would empty a window that is collecting.
struct Arrivals {
  Arrivals() {
    g_mutex_init(&lock);
    g_cond_init(&changed);
  }
  ~Arrivals() {
    g_mutex_clear(&lock);
    g_cond_clear(&changed);
  }
  Arrivals(const Arrivals &) = delete;
  Arrivals &operator=(const Arrivals &) = delete;

  // Waits (bounded) for EOS to reach the element; the counts are final then.
  bool wait_for_eos() {
    const gint64 deadline = g_get_monotonic_time() + 4 * kPipelineLimit / GST_USECOND;
    g_mutex_lock(&lock);
    while (!eos && g_cond_wait_until(&changed, &lock, deadline)) {
    }
    const bool reached = eos;
    g_mutex_unlock(&lock);
    return reached;
  }

  GMutex lock;
  GCond changed;
  guint buffers = 0;
  std::uint64_t bytes = 0;
  bool eos = false;
};

GstPadProbeReturn on_arrival(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *arrivals = static_cast<Arrivals *>(data);
  GstPadProbeReturn result = GST_PAD_PROBE_OK;
  g_mutex_lock(&arrivals->lock);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    arrivals->buffers++;
    arrivals->bytes += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
    arrivals->eos = true;
    g_cond_broadcast(&arrivals->changed);
    result = GST_PAD_PROBE_DROP;
  }
  g_mutex_unlock(&arrivals->lock);
  return result;
}

// The regular files in `path` and the bytes they take on disk.
struct DiskUse {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

DiskUse disk_use(const std::string &path) {
  DiskUse use;
  for (const std::string &name : entries(path)) {
    struct stat status;
    if (lstat((path + "/" + name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      use.files++;
      use.bytes += static_cast<std::uint64_t>(status.st_blocks) * 512;
    }
  }
  return use;
}

class TenMinuteWindow : public E2eTest, public ::testing::WithParamInterface<Upstream> {};

TEST_P(TenMinuteWindow, OfOpusTakesItsBytesOnDiskInAFewFiles) {
  const bool asks_nothing = GetParam() == Upstream::asks_nothing;
  GstElement *pipeline = launch(
      "audiotestsrc wave=white-noise volume=0.3 samplesperbuffer=" +
      std::to_string(kSamplesPerBuffer) + " num-buffers=" + std::to_string(kTenMinutes) +
      " ! audio/x-raw,format=S16LE,rate=48000,channels=1"
      " ! opusenc frame-size=20 bitrate=64000 bitrate-type=cbr complexity=0"
      " ! spoolqueue name=q mode=pre-record max-size-time=0 max-size-buffers=0 max-size-bytes=0"
      " directory=" +
      spool_ + " ! fakesink");
  ASSERT_NE(pipeline, nullptr);
  GstElement *queue = child(pipeline, "q");
  Arrivals arrivals;
  GstPad *sink = gst_element_get_static_pad(queue, "sink");
  gst_pad_add_probe(
      sink,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      on_arrival, &arrivals, nullptr);
  gst_object_unref(sink);
  drop_allocation_queries(queue, asks_nothing);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // The probe counts a buffer before the chain function queues it: the last one may still be
  // on its way in when EOS is seen.
  const bool eos = arrivals.wait_for_eos();
  EXPECT_TRUE(eos) << "the stream did not end";
  const gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
  guint level = uint_property(queue, "current-level-buffers");
  while (eos && level < arrivals.buffers && g_get_monotonic_time() < deadline) {
    g_usleep(G_TIME_SPAN_MILLISECOND);
    level = uint_property(queue, "current-level-buffers");
  }
  EXPECT_GE(arrivals.buffers, kTenMinutes);
  EXPECT_EQ(level, arrivals.buffers) << "the window dropped packets";

  // The pipeline runs on until it is stopped below, whatever fails here.
  const std::vector<std::string> spools = entries(spool_);
  EXPECT_EQ(spools.size(), 1u) << "the element's spool subdirectories";
  const DiskUse use = spools.size() == 1 ? disk_use(spool_ + "/" + spools.front()) : DiskUse{};
  const guint64 copied = uint64_property(queue, "copied-buffers");
  EXPECT_EQ(copied, arrivals.buffers);
  RecordProperty("packets", std::to_string(arrivals.buffers));
  RecordProperty("payload_bytes", std::to_string(arrivals.bytes));
  RecordProperty("files", std::to_string(use.files));
  RecordProperty("disk_bytes", std::to_string(use.bytes));
  RecordProperty("copied_buffers", std::to_string(copied));
  EXPECT_GT(use.files, 0u);
  EXPECT_LE(use.files, 2u) << arrivals.buffers << " packets (" << copied << " copied in)";
  EXPECT_LE(use.bytes, arrivals.bytes + arrivals.bytes / 10 + kDiskSlack)
      << "on disk for " << arrivals.bytes << " bytes of payload";

  gst_object_unref(queue);
  stop(pipeline);
  expect_spool_empty();
}

INSTANTIATE_TEST_SUITE_P(Upstreams, TenMinuteWindow,
                         ::testing::Values(Upstream::asks_the_element, Upstream::asks_nothing),
                         [](const auto &info) { return upstream_name(info.param); });

} // namespace
