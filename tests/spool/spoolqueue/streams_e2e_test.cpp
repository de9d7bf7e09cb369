// A live VP8 stream and a live Opus stream through one spoolqueue in pre-record mode into WebM:
// the video on the always pads, the audio on sink_0/src_0. The application switches recording
// on with the spoolqueue-record event once the window is full, ends the stream after a short
// recording, and reads the file back with matroskademux; with record-on-eos, EOS alone writes
// the window. Live Theora and Vorbis on request pads alone, recorded twice back to back, show
// what each recording gets at a stop: the headers that the stop asks of the video encoder, and
// the audio that comes after the stop has landed.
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
constexpr guint kGroupFrames = 30;                     // the video encoder's keyframe distance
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

// A buffer or a spoolqueue-recording mark, in its place on a pad.
struct Carried {
  bool mark;
  bool recording;        // a mark's: a start or a stop
  GstClockTime time;     // a buffer's PTS; a mark's running-time
  GstClockTime duration; // a buffer's
  bool header;
  bool keyframe;
};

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
  guint stops = 0; // the stop messages posted
  // What each source pad carried, its recording marks among its buffers.
  std::vector<Carried> carried[2];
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

constexpr auto kBuffersAndEvents =
    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);

// The sink pads of the two streams, then their source pads: video, then audio.
using StreamPads = const char *const[4];
constexpr StreamPads kAlwaysPadsFirst = {"sink", "sink_0", "src", "src_0"};
constexpr StreamPads kRequestPadsOnly = {"sink_0", "sink_1", "src_0", "src_1"};

// Probes on both streams of the element: on_sink on its sink pads (`in` the types it sees), and
// `on_out` on its source pads.
void watch_streams(GstElement *queue, Probe *probes, StreamPads &pads, GstPadProbeType in,
                   GstPadProbeType out, GstPadProbeCallback on_out) {
  for (Kind kind : {video, audio}) {
    add_probe(queue, pads[kind], in, on_sink, &probes[kind]);
    add_probe(queue, pads[2 + kind], out, on_out, &probes[kind]);
  }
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

// Plays a reader of `file` to its end and lets it go.
testing::AssertionResult play_reader(GstElement *reader, const std::string &file) {
  std::string error = gst_element_set_state(reader, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE
                          ? "the reader did not start"
                          : wait_for_eos(reader);
  gst_element_set_state(reader, GST_STATE_NULL);
  gst_object_unref(reader);
  if (!error.empty())
    return testing::AssertionFailure() << "reading " << file << " back: " << error;
  return testing::AssertionSuccess();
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
  return play_reader(reader, file);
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

  static testing::AssertionResult record_twice(Traffic &traffic, GstElement *queue);

  // Reads the file back into *readback: it holds every buffer that the element pushed, the video
  // from a keyframe and the audio within an audio buffer after it.
  static void read_what_was_pushed(const std::string &file, const Traffic &traffic,
                                   Readback *readback) {
    ASSERT_TRUE(read_back(file, readback));
    for (Kind kind : {video, audio}) {
      SCOPED_TRACE(kKindName[kind]);
      const std::vector<Unit> &pushed = traffic.out[kind], &read = readback->units[kind];
      ASSERT_EQ(read.size(), pushed.size());
      for (std::size_t i = 0; i < read.size(); i++)
        ASSERT_NEAR(ms(read[i].pts), ms(pushed[i].pts), ms(kFileRounding)) << "buffer " << i;
    }
    const std::vector<Unit> &read_pictures = readback->units[video],
                            &read_sound = readback->units[audio];
    EXPECT_TRUE(read_pictures.front().keyframe);
    EXPECT_GE(read_sound.front().pts + kFileRounding, read_pictures.front().pts);
    EXPECT_LT(read_sound.front().pts, read_pictures.front().pts + kAudioFrame + kFileRounding);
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
  watch_streams(queue, probes, kAlwaysPadsFirst, kBuffersAndEvents, GST_PAD_PROBE_TYPE_BUFFER,
                on_src);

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
  ASSERT_NO_FATAL_FAILURE(read_what_was_pushed(file, traffic, &readback));
  const std::vector<Unit> &read_pictures = readback.units[video],
                          &read_sound = readback.units[audio];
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
  watch_streams(queue, probes, kAlwaysPadsFirst, GST_PAD_PROBE_TYPE_BUFFER,
                GST_PAD_PROBE_TYPE_BUFFER, on_src);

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
  ASSERT_NO_FATAL_FAILURE(read_what_was_pushed(file, traffic, &readback));
}

// ---------------------------------------------------------------------------------------------
// Two recordings back to back, of live Theora and Vorbis

// How long each recording goes on once it is switched on, before it is switched off.
constexpr GstClockTime kRecordingPart = 500 * GST_MSECOND;
// How far the audio reaches the element behind the video, as from an encoder or a capture that
// runs behind: at each stop, the audio from just before the stop keyframe comes only after the
// stop has landed.
constexpr GstClockTime kAudioBehind = 250 * GST_MSECOND;

// A spoolqueue-recording mark as a pad carried it; false for any other event.
bool read_mark(GstEvent *event, Carried *mark) {
  if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_DOWNSTREAM ||
      !gst_event_has_name(event, "spoolqueue-recording"))
    return false;
  gboolean recording = FALSE;
  guint64 running_time = GST_CLOCK_TIME_NONE;
  gst_structure_get(gst_event_get_structure(event), "recording", G_TYPE_BOOLEAN, &recording,
                    "running-time", G_TYPE_UINT64, &running_time, nullptr);
  *mark = {true, recording != FALSE, running_time, GST_CLOCK_TIME_NONE, false, false};
  return true;
}

GstPadProbeReturn on_carried(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *probe = static_cast<Probe *>(data);
  Carried carried = {};
  if (GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info); GST_IS_BUFFER(buffer)) {
    carried = {false,
               false,
               GST_BUFFER_PTS(buffer),
               GST_BUFFER_DURATION(buffer),
               GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER),
               !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)};
  } else if (!read_mark(GST_PAD_PROBE_INFO_EVENT(info), &carried)) {
    return GST_PAD_PROBE_OK;
  }
  g_mutex_lock(&probe->traffic->lock);
  probe->traffic->carried[probe->kind].push_back(carried);
  g_cond_broadcast(&probe->traffic->changed);
  g_mutex_unlock(&probe->traffic->lock);
  return GST_PAD_PROBE_OK;
}

// In the thread that posts the stop message, so that the next recording starts at once as the
// first stops, back to back: recording goes on again there.
GstBusSyncReply on_recording_message(GstBus *, GstMessage *message, gpointer data) {
  auto *traffic = static_cast<Traffic *>(data);
  const GstStructure *structure = gst_message_get_structure(message);
  gboolean recording = TRUE;
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT ||
      !gst_structure_has_name(structure, "spoolqueue-recording") ||
      !gst_structure_get_boolean(structure, "recording", &recording) || recording)
    return GST_BUS_PASS;
  g_mutex_lock(&traffic->lock);
  const guint stops = ++traffic->stops;
  g_cond_broadcast(&traffic->changed);
  g_mutex_unlock(&traffic->lock);
  if (stops == 1)
    g_object_set(GST_MESSAGE_SRC(message), "recording", TRUE, nullptr);
  return GST_BUS_PASS;
}

// Lets through to a muxer the buffers of one recording, the one with this number (from 0), and
// every event: the muxer writes the file that an application writing a file per recording
// would. Only the pad's streaming thread uses it.
struct OneRecording {
  guint number;
  guint starts;
  bool inside;
};

GstPadProbeReturn only_one_recording(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *one = static_cast<OneRecording *>(data);
  Carried mark;
  if (GST_IS_BUFFER(GST_PAD_PROBE_INFO_DATA(info)))
    return one->inside ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  if (read_mark(GST_PAD_PROBE_INFO_EVENT(info), &mark))
    one->inside = mark.recording && one->starts++ == one->number;
  return GST_PAD_PROBE_OK;
}

// The PTS of the newest frame (a buffer that is no header) a pad carried, or 0.
GstClockTime newest_frame(const std::vector<Carried> &carried) {
  auto at = std::find_if(carried.rbegin(), carried.rend(),
                         [](const Carried &c) { return !c.mark && !c.header; });
  return at == carried.rend() ? 0 : at->time;
}

// The newest PTS of the buffers that came in (headers have none), or 0.
GstClockTime newest_timestamp(const std::vector<Unit> &in) {
  auto at = std::find_if(in.rbegin(), in.rend(),
                         [](const Unit &u) { return GST_CLOCK_TIME_IS_VALID(u.pts); });
  return at == in.rend() ? 0 : at->pts;
}

// The start marks a pad carried, in order.
std::vector<GstClockTime> starts_of(const std::vector<Carried> &carried) {
  std::vector<GstClockTime> starts;
  for (const Carried &c : carried)
    if (c.mark && c.recording)
      starts.push_back(c.time);
  return starts;
}

// On once the window is full, off after kRecordingPart; on again as the stop lands (the bus
// handler does that), off after kRecordingPart of the second recording; until that stop lands.
testing::AssertionResult AudioVideoPreRecord::record_twice(Traffic &traffic, GstElement *queue) {
  if (testing::AssertionResult filled = window_filled(traffic, queue); !filled)
    return filled;
  g_mutex_lock(&traffic.lock);
  const GstClockTime first_until = newest_timestamp(traffic.in[video]) + kRecordingPart;
  g_mutex_unlock(&traffic.lock);
  g_object_set(queue, "recording", TRUE, nullptr);
  if (!wait_until(traffic, [&] { return newest_frame(traffic.carried[video]) >= first_until; }))
    return testing::AssertionFailure() << "the first recording never ran";
  g_object_set(queue, "recording", FALSE, nullptr);
  if (!wait_until(traffic, [&] {
        const std::vector<GstClockTime> starts = starts_of(traffic.carried[video]);
        return traffic.stops == 1 && starts.size() == 2 &&
               newest_frame(traffic.carried[video]) >= starts.back() + kRecordingPart;
      }))
    return testing::AssertionFailure() << "the second recording never ran";
  g_object_set(queue, "recording", FALSE, nullptr);
  if (!wait_until(traffic, [&] { return traffic.stops == 2; }))
    return testing::AssertionFailure() << "the second stop never landed";
  // EOS only once the audio has come in up to the video that has, the stop keyframe included,
  // so that the second recording's audio is whole however far the encoder runs behind.
  g_mutex_lock(&traffic.lock);
  const GstClockTime video_in = newest_timestamp(traffic.in[video]);
  g_mutex_unlock(&traffic.lock);
  if (!wait_until(traffic, [&] { return newest_timestamp(traffic.in[audio]) >= video_in; }))
    return testing::AssertionFailure() << "the audio never reached the second stop";
  return testing::AssertionSuccess();
}

// A pad's recording: its start mark's running-time (the cut) and the buffers between its marks.
struct Recording {
  GstClockTime start;
  std::vector<Carried> buffers;
};

// A pad's recordings; a failure where a buffer goes outside a recording, or the marks do not
// alternate, a start then its stop.
testing::AssertionResult split_recordings(const std::vector<Carried> &carried,
                                          std::vector<Recording> *recordings) {
  bool inside = false;
  for (std::size_t i = 0; i < carried.size(); i++) {
    const Carried &c = carried[i];
    if (c.mark && c.recording == inside)
      return testing::AssertionFailure()
             << "item " << i << ": a " << (inside ? "start" : "stop") << " mark "
             << (inside ? "inside" : "outside") << " a recording";
    if (c.mark) {
      inside = c.recording;
      if (inside)
        recordings->push_back({c.time, {}});
    } else if (!inside) {
      return testing::AssertionFailure() << "item " << i << ": a buffer outside the recordings";
    } else {
      recordings->back().buffers.push_back(c);
    }
  }
  if (inside)
    return testing::AssertionFailure() << "the last recording has no stop mark";
  return testing::AssertionSuccess();
}

// A recording's frames: its buffers less the headers.
std::vector<Carried> frames_of(const Recording &recording) {
  std::vector<Carried> frames;
  for (const Carried &c : recording.buffers)
    if (!c.header)
      frames.push_back(c);
  return frames;
}

// Header buffers go only at a recording's start, before the keyframe of its cut: after it,
// every buffer is a timestamped frame. The headers that the stop's force-key-unit asks for,
// untimestamped, belong to the next recording, not after the last frame of this one.
testing::AssertionResult headers_only_at_start(const Recording &recording) {
  const std::vector<Carried> &buffers = recording.buffers;
  const auto first = static_cast<std::size_t>(
      std::find_if(buffers.begin(), buffers.end(), [](const Carried &c) { return !c.header; }) -
      buffers.begin());
  if (first == buffers.size())
    return testing::AssertionFailure() << "no frame";
  if (!buffers[first].keyframe || buffers[first].time != recording.start)
    return testing::AssertionFailure()
           << "the first frame, at " << ms(buffers[first].time)
           << " ms, is not the keyframe of the cut at " << ms(recording.start) << " ms";
  for (std::size_t i = first + 1; i < buffers.size(); i++)
    if (buffers[i].header || !GST_CLOCK_TIME_IS_VALID(buffers[i].time))
      return testing::AssertionFailure()
             << "buffer " << i << " of " << buffers.size() << " is "
             << (buffers[i].header ? "a header" : "untimestamped") << ", after the frame at "
             << ms(buffers[i - 1].time) << " ms";
  return testing::AssertionSuccess();
}

// The PTS of the first frame that went in after the one at `pts`, the last frame of a recording:
// the keyframe where that recording stopped. Header buffers, untimestamped, are passed over.
GstClockTime stop_after(const std::vector<Unit> &in, GstClockTime pts, bool *keyframe) {
  auto at =
      std::find_if(in.begin() + static_cast<std::ptrdiff_t>(index_of(in, pts)), in.end(),
                   [&](const Unit &u) { return GST_CLOCK_TIME_IS_VALID(u.pts) && u.pts > pts; });
  if (at == in.end())
    return GST_CLOCK_TIME_NONE;
  *keyframe = at->keyframe;
  return at->pts;
}

// The frames of a file as matroskademux gives them (the blocks of the file: the headers it
// sends first from the track's codec data are flagged as headers) and as theoradec decodes them.
struct Decoded {
  gint demuxed = 0;
  gint decoded = 0;
};

GstPadProbeReturn count_frame(GstPad *, GstPadProbeInfo *info, gpointer data) {
  if (!GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_HEADER))
    g_atomic_int_inc(static_cast<gint *>(data));
  return GST_PAD_PROBE_OK;
}

testing::AssertionResult decode(const std::string &file, Decoded *decoded) {
  GstElement *reader = launch("filesrc location=" + file +
                              " ! matroskademux ! theoradec name=decoder ! fakesink sync=false");
  if (reader == nullptr)
    return testing::AssertionFailure() << "cannot read " << file << " back";
  GstElement *decoder = child(reader, "decoder");
  if (decoder == nullptr) {
    gst_object_unref(reader);
    return testing::AssertionFailure() << "no decoder";
  }
  add_probe(decoder, "sink", GST_PAD_PROBE_TYPE_BUFFER, count_frame, &decoded->demuxed);
  add_probe(decoder, "src", GST_PAD_PROBE_TYPE_BUFFER, count_frame, &decoded->decoded);
  gst_object_unref(decoder);
  return play_reader(reader, file);
}

// Live Theora on sink_0 and Vorbis on sink_1, recorded twice: on, off, on again as the stop
// lands, off, EOS. The video's file of each recording holds its frames and no header as a frame;
// the audio of each is exactly what went in from its cut up to its stop keyframe, so none is
// lost between them, however late the audio of just before the stop comes.
TEST_F(AudioVideoPreRecord, BackToBackTheoraAndVorbisRecordingsEachHaveTheirHeadersAndAudio) {
  Traffic traffic;
  Probe probes[] = {{&traffic, video}, {&traffic, audio}};
  const std::string files[] = {scratch_ + "/first.mkv", scratch_ + "/second.mkv"};
  const char *const muxers[] = {"first", "second"};
  const std::string group = std::to_string(kGroupFrames);
  std::string description =
      "spoolqueue name=q mode=pre-record max-size-time=" + std::to_string(kWindow) +
      " directory=" + spool_ +
      " videotestsrc is-live=true pattern=ball"
      " ! video/x-raw,format=I420,width=160,height=120,framerate=30/1"
      " ! theoraenc keyframe-auto=false keyframe-freq=" +
      group + " keyframe-force=" + group +
      " ! q.sink_0"
      " audiotestsrc is-live=true ! audio/x-raw,rate=44100,channels=1 ! vorbisenc"
      " ! queue min-threshold-time=" +
      std::to_string(kAudioBehind) +
      " ! q.sink_1"
      " q.src_0 ! tee name=t"
      " q.src_1 ! fakesink sync=false async=false";
  // A file per recording, its times from its first timestamp (offset-to-zero), as a recording's
  // file has them: matroskamux then writes an untimestamped buffer after the first frame as a
  // frame, where without the offset it drops it. The sinks go to PLAYING without a preroll
  // (async=false): the second file's gets nothing before the second recording, and waiting for
  // it would hold the others in PAUSED.
  for (guint i = 0; i < 2; i++)
    description += std::string(" matroskamux name=") + muxers[i] +
                   " offset-to-zero=true ! filesink async=false location=" + files[i] + " t. ! " +
                   muxers[i] + ".video_0";
  GstElement *pipeline = launch(description);
  ASSERT_NE(pipeline, nullptr);
  GstElement *queue = child(pipeline, "q");
  ASSERT_NE(queue, nullptr);
  watch_streams(queue, probes, kRequestPadsOnly, GST_PAD_PROBE_TYPE_BUFFER, kBuffersAndEvents,
                on_carried);
  OneRecording only[] = {{0, 0, false}, {1, 0, false}};
  for (guint i = 0; i < 2; i++) {
    GstElement *muxer = child(pipeline, muxers[i]);
    ASSERT_NE(muxer, nullptr);
    add_probe(muxer, "video_0", kBuffersAndEvents, only_one_recording, &only[i]);
    gst_object_unref(muxer);
  }
  GstBus *bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, on_recording_message, &traffic, nullptr);

  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const testing::AssertionResult recorded = record_twice(traffic, queue);
  gst_element_send_event(pipeline, gst_event_new_eos());
  EXPECT_EQ(wait_for_eos(pipeline), "");
  EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(queue);
  gst_object_unref(pipeline);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(entries(spool_), std::vector<std::string>{}) << "left in the spool directory";

  // Each pad carried two recordings, each between its marks, the same on both pads.
  std::vector<Recording> recordings[2];
  for (Kind kind : {video, audio}) {
    SCOPED_TRACE(kKindName[kind]);
    ASSERT_TRUE(split_recordings(traffic.carried[kind], &recordings[kind]));
    ASSERT_EQ(recordings[kind].size(), 2u);
  }
  // Live sources stamp running time in segments from 0: a PTS is the running time of the marks.
  GstClockTime stops[2];
  for (std::size_t r = 0; r < 2; r++) {
    SCOPED_TRACE("recording " + std::to_string(r + 1));
    EXPECT_EQ(recordings[audio][r].start, recordings[video][r].start);
    EXPECT_TRUE(headers_only_at_start(recordings[video][r]));
    const std::vector<Carried> frames = frames_of(recordings[video][r]);
    ASSERT_FALSE(frames.empty());
    bool keyframe = false;
    stops[r] = stop_after(traffic.in[video], frames.back().time, &keyframe);
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(stops[r])) << "no frame came after the last one pushed";
    EXPECT_TRUE(keyframe) << "stopped before a delta unit at " << ms(stops[r]) << " ms";

    // Its file: every frame that matroskademux gives is one that theoradec decodes, and they
    // are the recording's frames. A header written as a frame is demuxed and decodes to nothing.
    Decoded decoded;
    ASSERT_TRUE(decode(files[r], &decoded));
    EXPECT_EQ(decoded.demuxed, decoded.decoded);
    EXPECT_EQ(static_cast<std::size_t>(decoded.decoded), frames.size());
  }
  // Back to back: the second recording starts at the keyframe where the first stopped.
  EXPECT_EQ(recordings[video][1].start, stops[0]);

  // The audio that went in from the first cut to the last stop: every packet is in the
  // recording whose time it starts in, from its cut up to its stop keyframe.
  std::vector<GstClockTime> lost;
  for (std::size_t r = 0; r < 2; r++) {
    SCOPED_TRACE("recording " + std::to_string(r + 1));
    std::vector<GstClockTime> expected, pushed;
    for (const Unit &u : traffic.in[audio])
      if (u.pts >= recordings[video][r].start && u.pts < stops[r])
        expected.push_back(u.pts);
    const std::vector<Carried> sound = frames_of(recordings[audio][r]);
    for (const Carried &c : sound)
      pushed.push_back(c.time);
    for (GstClockTime pts : expected)
      if (std::find(pushed.begin(), pushed.end(), pts) == pushed.end())
        lost.push_back(pts);
    EXPECT_EQ(pushed, expected);
    // Its audio reaches its stop within one packet.
    ASSERT_FALSE(sound.empty());
    EXPECT_LT(stops[r], sound.back().time + 2 * sound.back().duration)
        << "the audio ends at " << ms(sound.back().time + sound.back().duration)
        << " ms, the recording at " << ms(stops[r]) << " ms";
  }
  EXPECT_EQ(lost.size(), 0u)
      << "audio packets missing from the recording they start in, the first at " << ms(lost.front())
      << " ms";
  std::printf("recordings from %.0f ms to %.0f ms and from %.0f ms to %.0f ms\n",
              ms(recordings[video][0].start), ms(stops[0]), ms(recordings[video][1].start),
              ms(stops[1]));
}

} // namespace

// The plug-ins come from a registry of this process's own: the element from the build tree
// and only the system plug-ins the pipelines use, loaded in this process (no scanner helper,
// which could not load a sanitised build of the element).
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();
  return run_with_plugins(&argc, &argv, "spoolqueue-streams-e2e",
                          {"coreelements", "videotestsrc", "vpx", "matroska", "audiotestsrc",
                           "opus", "theora", "vorbis"},
                          SPOOL_SYSTEM_PLUGIN_DIR, SPOOL_PLUGIN_DIR);
}
