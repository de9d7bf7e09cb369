// A live VP8 stream and a live Opus stream through one spoolqueue in pre-record mode into WebM:
// the video on the always pads, the audio on sink_0/src_0. The application switches recording
// on with the spoolqueue-record event once the window is full, ends the stream after a short
// recording, and reads the file back with matroskademux; with record-on-eos, EOS alone writes
// the window.
//
// Every wait is for a condition on the stream (the element's level, the frames that went
// through a pad), bounded by a generous limit; none is for wall time alone.
#include "e2e_support.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using spool::e2e::child;
using spool::e2e::entries;
using spool::e2e::launch;
using spool::e2e::remove_tree;
using spool::e2e::run_with_plugins;
using spool::e2e::wait_for_eos;

constexpr GstClockTime kFrame = GST_SECOND / 30;
constexpr GstClockTime kAudioFrame = 20 * GST_MSECOND; // opusenc frame-size=20
constexpr guint kGroupFrames = 30;                     // vp8enc keyframe-max-dist
constexpr GstClockTime kGroup = kGroupFrames * kFrame;
constexpr GstClockTime kWindow = 1500 * GST_MSECOND;
constexpr GstClockTime kRecording = GST_SECOND;
// Matroska keeps timestamps to the millisecond (its default timecode scale).
constexpr GstClockTime kFileRounding = GST_MSECOND;
constexpr gint64 kWaitLimit = 60 * G_TIME_SPAN_SECOND;

struct Unit {
  GstClockTime pts;
  bool keyframe;
};

Unit unit_of(GstBuffer *buffer) {
  return {GST_BUFFER_PTS(buffer), !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)};
}

enum Kind { video = 0, audio = 1 };
const char *const kKindName[] = {"video", "audio"};

// What the probes on the element's pads see, written from the streaming threads. The
// application waits on `changed` for conditions on it.
struct Traffic {
  Traffic() {
    g_mutex_init(&lock);
    g_cond_init(&changed);
  }
  ~Traffic() {
    g_mutex_clear(&lock);
    g_cond_clear(&changed);
  }
  Traffic(const Traffic &) = delete;
  Traffic &operator=(const Traffic &) = delete;

  GMutex lock;
  GCond changed;
  std::vector<Unit> in[2];  // every buffer that entered the element, by stream
  std::vector<Unit> out[2]; // every buffer it pushed
  bool triggered = false;
  // The buffers of each stream that had entered when the event reached the element: exactly
  // so in the stream that carried it, give or take the one in flight in the other.
  std::size_t in_at_trigger[2] = {0, 0};
};

struct Probe {
  Traffic *traffic;
  Kind kind;
};

GstPadProbeReturn on_sink(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *probe = static_cast<Probe *>(data);
  Traffic *traffic = probe->traffic;
  g_mutex_lock(&traffic->lock);
  if (GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info); GST_IS_BUFFER(buffer)) {
    traffic->in[probe->kind].push_back(unit_of(buffer));
  } else if (GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
             GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM &&
             gst_event_has_name(event, "spoolqueue-record") && !traffic->triggered) {
    traffic->triggered = true;
    traffic->in_at_trigger[video] = traffic->in[video].size();
    traffic->in_at_trigger[audio] = traffic->in[audio].size();
  }
  g_cond_broadcast(&traffic->changed);
  g_mutex_unlock(&traffic->lock);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_src(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *probe = static_cast<Probe *>(data);
  g_mutex_lock(&probe->traffic->lock);
  probe->traffic->out[probe->kind].push_back(unit_of(GST_PAD_PROBE_INFO_BUFFER(info)));
  g_cond_broadcast(&probe->traffic->changed);
  g_mutex_unlock(&probe->traffic->lock);
  return GST_PAD_PROBE_OK;
}

void add_probe(GstElement *element, const char *pad_name, GstPadProbeType type,
               GstPadProbeCallback callback, gpointer data) {
  GstPad *pad = gst_element_get_static_pad(element, pad_name);
  ASSERT_NE(pad, nullptr) << "no pad " << pad_name;
  gst_pad_add_probe(pad, type, callback, data, nullptr);
  gst_object_unref(pad);
}

// Waits (bounded) until `done` holds; it runs with the lock held, once for each change.
template <typename Done> testing::AssertionResult wait_until(Traffic &traffic, Done done) {
  const gint64 deadline = g_get_monotonic_time() + kWaitLimit;
  g_mutex_lock(&traffic.lock);
  bool reached = done();
  while (!reached && g_cond_wait_until(&traffic.changed, &traffic.lock, deadline))
    reached = done();
  // A last look after the limit: done() is asked once more only where it said no.
  reached = reached || done();
  g_mutex_unlock(&traffic.lock);
  if (!reached)
    return testing::AssertionFailure() << "waited in vain";
  return testing::AssertionSuccess();
}

guint64 level_time(GstElement *queue) {
  guint64 value = 0;
  g_object_get(queue, "current-level-time", &value, nullptr);
  return value;
}

// The file read back: every demuxed buffer of each stream.
struct Readback {
  Readback() { g_mutex_init(&lock); }
  ~Readback() { g_mutex_clear(&lock); }
  Readback(const Readback &) = delete;
  Readback &operator=(const Readback &) = delete;

  GMutex lock;
  std::vector<Unit> units[2];
};

struct ReadProbe {
  Readback *readback;
  Kind kind;
};

GstPadProbeReturn on_demuxed(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *probe = static_cast<ReadProbe *>(data);
  g_mutex_lock(&probe->readback->lock);
  probe->readback->units[probe->kind].push_back(unit_of(GST_PAD_PROBE_INFO_BUFFER(info)));
  g_mutex_unlock(&probe->readback->lock);
  return GST_PAD_PROBE_OK;
}

testing::AssertionResult read_back(const std::string &file, Readback *readback) {
  GstElement *reader = launch("filesrc location=" + file +
                              " ! matroskademux name=demux"
                              " demux.video_0 ! queue ! fakesink name=video sync=false"
                              " demux.audio_0 ! queue ! fakesink name=audio sync=false");
  if (reader == nullptr)
    return testing::AssertionFailure() << "cannot read " << file << " back";
  ReadProbe probes[] = {{readback, video}, {readback, audio}};
  for (ReadProbe &probe : probes) {
    GstElement *sink = child(reader, kKindName[probe.kind]);
    add_probe(sink, "sink", GST_PAD_PROBE_TYPE_BUFFER, on_demuxed, &probe);
    gst_object_unref(sink);
  }
  std::string error = gst_element_set_state(reader, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE
                          ? "the reader did not start"
                          : wait_for_eos(reader);
  gst_element_set_state(reader, GST_STATE_NULL);
  gst_object_unref(reader);
  if (!error.empty())
    return testing::AssertionFailure() << "reading " << file << " back: " << error;
  return testing::AssertionSuccess();
}

// The index of the buffer of `units` with this timestamp, or units.size().
std::size_t index_of(const std::vector<Unit> &units, GstClockTime pts) {
  auto at = std::find_if(units.begin(), units.end(), [&](const Unit &u) { return u.pts == pts; });
  return static_cast<std::size_t>(at - units.begin());
}

double ms(GstClockTime time) {
  return static_cast<double>(time) / GST_MSECOND;
}

class AudioVideoPreRecord : public ::testing::TestWithParam<Kind> {
protected:
  void SetUp() override {
    scratch_ = std::string(g_get_tmp_dir()) + "/spoolqueue-streams-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(scratch_.data()), nullptr);
    spool_ = scratch_ + "/spool";
    ASSERT_EQ(mkdir(spool_.c_str(), 0700), 0);
  }
  void TearDown() override { remove_tree(scratch_); }

  // A camera and its microphone, live VP8 and Opus, through one spoolqueue "q" in pre-record mode
  // with a window of kWindow and the further `properties`, into WebM in `file`.
  GstElement *launch_camera(const std::string &properties, const std::string &file) const {
    return launch("spoolqueue name=q mode=pre-record max-size-time=" + std::to_string(kWindow) +
                  " " + properties + " directory=" + spool_ +
                  " videotestsrc name=video is-live=true pattern=ball"
                  " ! video/x-raw,format=I420,width=160,height=120,framerate=30/1"
                  " ! vp8enc keyframe-max-dist=" +
                  std::to_string(kGroupFrames) +
                  " deadline=1 lag-in-frames=0 ! q.sink"
                  " audiotestsrc name=audio is-live=true samplesperbuffer=960"
                  " ! audio/x-raw,rate=48000,channels=1 ! opusenc frame-size=20 ! q.sink_0"
                  " webmmux name=mux ! filesink location=" +
                  file + " q.src ! mux. q.src_0 ! mux.");
  }

  // Waits until the window is full and has gone on filling for a group more, so that it has
  // dropped the stream's first group: it spans max-size-time. The audio has come in for as long,
  // so that it flows at any cut the window can make (a slow start of the encoder, as under
  // valgrind, would otherwise leave the window's first audio after the keyframe). The level
  // changes as buffers come in.
  static testing::AssertionResult window_filled(Traffic &traffic, GstElement *queue) {
    if (wait_until(traffic, [&] {
          const std::vector<Unit> &pictures = traffic.in[video], &sound = traffic.in[audio];
          return !pictures.empty() && !sound.empty() &&
                 pictures.back().pts - pictures.front().pts >= kWindow + kGroup &&
                 pictures.back().pts >= sound.front().pts + kWindow + kGroup &&
                 level_time(queue) >= kWindow;
        }))
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the window never filled";
  }

  std::string scratch_;
  std::string spool_;
};

// The event goes to one of the sources, which sends it with its next buffer; whichever stream
// carries it, it switches both.
TEST_P(AudioVideoPreRecord, FileStartsBothStreamsTogetherAtAKeyframe) {
  const std::string file = scratch_ + "/prerecord.webm";
  GstElement *pipeline = launch_camera("", file);
  ASSERT_NE(pipeline, nullptr);
  GstElement *queue = child(pipeline, "q");
  ASSERT_NE(queue, nullptr);
  Traffic traffic;
  Probe probes[] = {{&traffic, video}, {&traffic, audio}};
  const auto sink_probe =
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
  add_probe(queue, "sink", sink_probe, on_sink, &probes[video]);
  add_probe(queue, "sink_0", sink_probe, on_sink, &probes[audio]);
  add_probe(queue, "src", GST_PAD_PROBE_TYPE_BUFFER, on_src, &probes[video]);
  add_probe(queue, "src_0", GST_PAD_PROBE_TYPE_BUFFER, on_src, &probes[audio]);

  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(window_filled(traffic, queue));
  {
    g_mutex_lock(&traffic.lock);
    const bool pushed = !traffic.out[video].empty() || !traffic.out[audio].empty();
    g_mutex_unlock(&traffic.lock);
    EXPECT_FALSE(pushed) << "pushed while collecting";
  }
  GstElement *source = child(pipeline, kKindName[GetParam()]);
  ASSERT_NE(source, nullptr);
  gst_element_send_event(source,
                         gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                                              gst_structure_new("spoolqueue-record", "recording",
                                                                G_TYPE_BOOLEAN, TRUE, nullptr)));
  gst_object_unref(source);
  // A second of recording, then EOS from both sources.
  ASSERT_TRUE(wait_until(traffic, [&] {
    return traffic.triggered && traffic.in_at_trigger[video] > 0 && !traffic.out[video].empty() &&
           traffic.out[video].back().pts >=
               traffic.in[video][traffic.in_at_trigger[video] - 1].pts + kRecording;
  }));
  gst_element_send_event(pipeline, gst_event_new_eos());
  EXPECT_EQ(wait_for_eos(pipeline), "");
  EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  gst_object_unref(queue);
  gst_object_unref(pipeline);
  EXPECT_EQ(entries(spool_), std::vector<std::string>{}) << "left in the spool directory";

  // The element's side, exact: the pictures from a keyframe, the audio from its first buffer
  // at or after it, and everything of both streams from there to the end.
  const std::vector<Unit> &pictures = traffic.in[video], &sound = traffic.in[audio];
  ASSERT_FALSE(traffic.out[video].empty());
  ASSERT_FALSE(traffic.out[audio].empty());
  const GstClockTime cut = traffic.out[video].front().pts;
  const std::size_t first_picture = index_of(pictures, cut);
  ASSERT_LT(first_picture, pictures.size()) << "pushed a picture that never came in";
  EXPECT_TRUE(pictures[first_picture].keyframe);
  EXPECT_GT(first_picture, 0u) << "the window never dropped a group";
  const std::size_t first_sound =
      std::find_if(sound.begin(), sound.end(), [&](const Unit &u) { return u.pts >= cut; }) -
      sound.begin();
  ASSERT_LT(first_sound, sound.size());
  EXPECT_EQ(traffic.out[audio].front().pts, sound[first_sound].pts)
      << "the audio does not start at its first buffer at or after the cut at " << ms(cut) << " ms";
  EXPECT_LT(sound[first_sound].pts - cut, kAudioFrame);
  EXPECT_EQ(traffic.out[video].size(), pictures.size() - first_picture);
  EXPECT_EQ(traffic.out[audio].size(), sound.size() - first_sound);

  // The window: the latest keyframe at or before max-size-time back from the newest end of
  // either stream when the event came. That end is known within a buffer of the stream that
  // did not carry the event, and the window within a picture of its rounding to a keyframe.
  ASSERT_TRUE(traffic.triggered);
  GstClockTime window_end = 0;
  const GstClockTime durations[] = {kFrame, kAudioFrame};
  for (Kind kind : {video, audio}) {
    ASSERT_GT(traffic.in_at_trigger[kind], 0u) << kKindName[kind] << " before the event";
    window_end = std::max(window_end,
                          traffic.in[kind][traffic.in_at_trigger[kind] - 1].pts + durations[kind]);
  }
  const GstClockTime tolerance = kFrame + kAudioFrame;
  EXPECT_GE(window_end - cut + tolerance, kWindow) << "a window shorter than max-size-time";
  for (std::size_t i = first_picture + 1; i < traffic.in_at_trigger[video]; i++) {
    if (pictures[i].keyframe) {
      EXPECT_LT(window_end - pictures[i].pts, kWindow + tolerance)
          << "the keyframe at " << ms(pictures[i].pts) << " ms holds the window too";
      break;
    }
  }

  // The file holds what the element pushed: both streams start within an audio buffer of each
  // other, at the keyframe, and hold the window and the recording.
  Readback readback;
  ASSERT_TRUE(read_back(file, &readback));
  for (Kind kind : {video, audio}) {
    SCOPED_TRACE(kKindName[kind]);
    const std::vector<Unit> &pushed = traffic.out[kind], &read = readback.units[kind];
    ASSERT_EQ(read.size(), pushed.size());
    for (std::size_t i = 0; i < read.size(); i++)
      ASSERT_NEAR(ms(read[i].pts), ms(pushed[i].pts), ms(kFileRounding)) << "buffer " << i;
  }
  const std::vector<Unit> &read_pictures = readback.units[video],
                          &read_sound = readback.units[audio];
  EXPECT_TRUE(read_pictures.front().keyframe);
  EXPECT_GE(read_sound.front().pts + kFileRounding, read_pictures.front().pts);
  EXPECT_LT(read_sound.front().pts, read_pictures.front().pts + kAudioFrame + kFileRounding);
  const GstClockTime span = read_pictures.back().pts + kFrame - read_pictures.front().pts;
  EXPECT_GE(span + tolerance, kWindow + kRecording);
  std::printf("window %.0f ms, file %.0f ms of video from %.0f ms, audio from %.0f ms\n",
              ms(window_end - cut), ms(span), ms(read_pictures.front().pts),
              ms(read_sound.front().pts));
}

INSTANTIATE_TEST_SUITE_P(Triggers, AudioVideoPreRecord, ::testing::Values(video, audio),
                         [](const testing::TestParamInfo<Kind> &info) {
                           return std::string("event_from_") + kKindName[info.param];
                         });

// record-on-eos: no trigger at all. EOS from both sources while the window collects lets the
// whole window out, from a keyframe of the video and the audio from there, and the file holds
// it: the last seconds before a dashcam's ignition-off.
TEST_F(AudioVideoPreRecord, RecordOnEosWritesTheWindowOfBothStreams) {
  const std::string file = scratch_ + "/eos.webm";
  GstElement *pipeline = launch_camera("record-on-eos=true", file);
  ASSERT_NE(pipeline, nullptr);
  GstElement *queue = child(pipeline, "q");
  ASSERT_NE(queue, nullptr);
  Traffic traffic;
  Probe probes[] = {{&traffic, video}, {&traffic, audio}};
  add_probe(queue, "sink", GST_PAD_PROBE_TYPE_BUFFER, on_sink, &probes[video]);
  add_probe(queue, "sink_0", GST_PAD_PROBE_TYPE_BUFFER, on_sink, &probes[audio]);
  add_probe(queue, "src", GST_PAD_PROBE_TYPE_BUFFER, on_src, &probes[video]);
  add_probe(queue, "src_0", GST_PAD_PROBE_TYPE_BUFFER, on_src, &probes[audio]);

  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(window_filled(traffic, queue));
  gst_element_send_event(pipeline, gst_event_new_eos());
  EXPECT_EQ(wait_for_eos(pipeline), "");
  EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  gst_object_unref(queue);
  gst_object_unref(pipeline);
  EXPECT_EQ(entries(spool_), std::vector<std::string>{}) << "left in the spool directory";

  // The element's side: the pictures from a keyframe after the first group to the last that
  // came, the audio from its first buffer at or after that keyframe to its last.
  const std::vector<Unit> &pictures = traffic.in[video], &sound = traffic.in[audio];
  ASSERT_FALSE(traffic.out[video].empty()) << "the window was dropped at EOS";
  ASSERT_FALSE(traffic.out[audio].empty()) << "the audio's window was dropped at EOS";
  const GstClockTime cut = traffic.out[video].front().pts;
  const std::size_t first_picture = index_of(pictures, cut);
  ASSERT_LT(first_picture, pictures.size()) << "pushed a picture that never came in";
  EXPECT_TRUE(pictures[first_picture].keyframe);
  EXPECT_GT(first_picture, 0u) << "the window never dropped a group";
  EXPECT_EQ(traffic.out[video].size(), pictures.size() - first_picture);
  const std::size_t first_sound =
      std::find_if(sound.begin(), sound.end(), [&](const Unit &u) { return u.pts >= cut; }) -
      sound.begin();
  ASSERT_LT(first_sound, sound.size());
  EXPECT_EQ(traffic.out[audio].front().pts, sound[first_sound].pts);
  EXPECT_EQ(traffic.out[audio].size(), sound.size() - first_sound);
  const GstClockTime end = pictures.back().pts + kFrame;
  EXPECT_GE(end - cut + kFrame + kAudioFrame, kWindow) << "a window shorter than max-size-time";

  // The file: both streams, the video from that keyframe, the audio with it.
  Readback readback;
  ASSERT_TRUE(read_back(file, &readback));
  for (Kind kind : {video, audio}) {
    SCOPED_TRACE(kKindName[kind]);
    const std::vector<Unit> &pushed = traffic.out[kind], &read = readback.units[kind];
    ASSERT_EQ(read.size(), pushed.size());
    for (std::size_t i = 0; i < read.size(); i++)
      ASSERT_NEAR(ms(read[i].pts), ms(pushed[i].pts), ms(kFileRounding)) << "buffer " << i;
  }
  const std::vector<Unit> &read_pictures = readback.units[video],
                          &read_sound = readback.units[audio];
  EXPECT_TRUE(read_pictures.front().keyframe);
  EXPECT_GE(read_sound.front().pts + kFileRounding, read_pictures.front().pts);
  EXPECT_LT(read_sound.front().pts, read_pictures.front().pts + kAudioFrame + kFileRounding);
}

} // namespace

// The plug-ins come from a registry of this process's own: the element from the build tree
// and only the system plug-ins the pipelines use, loaded in this process (no scanner helper,
// which could not load a sanitised build of the element).
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();
  return run_with_plugins(
      &argc, &argv, "spoolqueue-streams-e2e",
      {"coreelements", "videotestsrc", "vpx", "matroska", "audiotestsrc", "opus"},
      SPOOL_SYSTEM_PLUGIN_DIR, SPOOL_PLUGIN_DIR);
}
