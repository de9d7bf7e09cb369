// spoolrecordsink behind a real pre-record spoolqueue, end to end: live video and audio,
// encoded, through one queue into the bin, three recordings switched on and off with the
// queue's "recording" property, one file each, for each muxer the bin is documented with. Each
// file is read back once its closed message has come and before the next recording starts: so a
// file that the bin finished only at the next start, or at EOS, never closes in time. With
// record-on-eos, EOS alone writes the window into one file, closed before the pipeline's EOS.
//
// Every wait is for a bus message or for buffers through a pad, bounded by a generous limit.
#include "e2e_support.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#ifdef SPOOL_HAVE_PBUTILS
#include <gst/pbutils/pbutils.h>
#endif

#include <sys/stat.h>
#include <valgrind/valgrind.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// qtdemux (libgstisomp4) of GStreamer 1.22 leaks caps that it makes in its streaming thread for
// each file it reads, and these tests read their MP4 files with it: LeakSanitizer is told so, and
// unwinds every allocation in full, through the plug-in's frames, to tell its leaks from ours.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libgstisomp4.so\n";
}
extern "C" const char *__asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
#endif

namespace {

using spool::e2e::child;
using spool::e2e::entries;
using spool::e2e::launch;
using spool::e2e::remove_tree;
using spool::e2e::run_with_plugins;
using spool::e2e::wait_for_eos;

constexpr GstClockTime kFrame = GST_SECOND / 30;
constexpr GstClockTime kAudioFrame = 20 * GST_MSECOND; // 960 samples at 48 kHz
constexpr GstClockTime kWindow = GST_SECOND;
// How long each recording goes on after its start, in pushed video.
constexpr GstClockTime kRecording = 600 * GST_MSECOND;
// Matroska keeps timestamps to the millisecond; an audio packet's end may be rounded to it too.
constexpr GstClockTime kRounding = 2 * GST_MSECOND;
constexpr GstClockTime kWaitLimit = 60 * GST_SECOND;
constexpr guint kRecordings = 3;

// One muxer with streams it takes, as Debian 12 has them without gst-plugins-bad.
struct Format {
  const char *name;
  const char *video; // encoder chain from raw video
  const char *audio; // encoder chain from raw audio
  const char *muxer;
  const char *demuxer;
  // Whether the demuxer flags delta units as the file says (oggdemux does not for VP8).
  bool demuxer_marks_delta_units;
  // Whether the video encoder keeps up with the live source under memcheck.
  bool keeps_up_under_memcheck = true;
};

std::ostream &operator<<(std::ostream &out, const Format &format) {
  return out << format.name;
}

const Format kFormats[] = {
    {"webm", "vp8enc deadline=1 keyframe-max-dist=15 lag-in-frames=0", "opusenc frame-size=20",
     "webmmux", "matroskademux", true},
    // Motion JPEG and FLAC, a camera's streams: the pictures lead the cut, each a keyframe. FLAC
    // in blocks as long as the other audio packets, so that one tolerance fits all.
    {"mkv", "jpegenc", "flacenc blocksize=960", "matroskamux", "matroskademux", true},
    // vp9enc gives no chroma-format, which mp4mux needs; vp9parse is in gst-plugins-bad.
    {"mp4",
     "vp9enc deadline=1 keyframe-max-dist=15 lag-in-frames=0 ! capssetter "
     "caps=\"video/x-vp9,chroma-format=(string)4:2:0,bit-depth-luma=(uint)8,"
     "bit-depth-chroma=(uint)8\"",
     "opusenc frame-size=20", "mp4mux", "qtdemux", true, false},
    {"ogg", "vp8enc deadline=1 keyframe-max-dist=15 lag-in-frames=0", "opusenc frame-size=20",
     "oggmux", "oggdemux", false},
};

enum Kind { video = 0, audio = 1 };
const char *const kKindName[] = {"video", "audio"};
const GstClockTime kDuration[] = {kFrame, kAudioFrame};

double ms(GstClockTime time) {
  return static_cast<double>(time) / GST_MSECOND;
}

// Whether two times lie within `within` of each other, in whole nanoseconds: a difference of
// exactly a frame and a packet is within.
testing::AssertionResult near(GstClockTime a, GstClockTime b, GstClockTime within) {
  const GstClockTime apart = a > b ? a - b : b - a;
  if (apart <= within)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << ms(a) << " ms and " << ms(b) << " ms lie " << ms(apart)
                                     << " ms apart, more than " << ms(within);
}

// What the queue pushed into the bin, by stream and recording (the count of start marks seen
// on the pad), written from the streaming threads; the test waits on `changed`.
struct Pushed : spool::e2e::Watched {
  guint starts[2] = {0, 0};
  GstClockTime arrived = 0; // the newest video timestamp that came into the queue
  // The timestamps of the media buffers (not the headers) of each recording.
  std::vector<GstClockTime> buffers[2][kRecordings + 1];
};

struct PushProbe {
  Pushed *pushed;
  Kind kind;
};

GstPadProbeReturn on_pushed(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *probe = static_cast<PushProbe *>(data);
  Pushed *pushed = probe->pushed;
  g_mutex_lock(&pushed->lock);
  guint &starts = pushed->starts[probe->kind];
  if (GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info); GST_IS_BUFFER(buffer)) {
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER) && starts > 0 &&
        starts <= kRecordings)
      pushed->buffers[probe->kind][starts - 1].push_back(GST_BUFFER_PTS(buffer));
  } else if (GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
             gst_event_has_name(event, "spoolqueue-recording")) {
    gboolean recording = FALSE;
    gst_structure_get_boolean(gst_event_get_structure(event), "recording", &recording);
    if (recording)
      starts++;
  }
  g_cond_broadcast(&pushed->changed);
  g_mutex_unlock(&pushed->lock);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_arrived(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *pushed = static_cast<Pushed *>(data);
  g_mutex_lock(&pushed->lock);
  pushed->arrived = MAX(pushed->arrived, GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
  g_cond_broadcast(&pushed->changed);
  g_mutex_unlock(&pushed->lock);
  return GST_PAD_PROBE_OK;
}

// A file read back: each stream's media buffers as the demuxer gives them, and how many frames
// and packets its decoder made of them.
struct Stream {
  std::string caps;
  std::vector<GstClockTime> pts;
  std::vector<GstClockTime> durations;
  bool first_is_delta = false;
  guint decoded = 0;
};

struct Readback {
  Readback() { g_mutex_init(&lock); }
  ~Readback() {
    for (Stream *stream : streams)
      delete stream;
    g_mutex_clear(&lock);
  }
  Readback(const Readback &) = delete;
  Readback &operator=(const Readback &) = delete;

  GMutex lock;
  GstElement *pipeline = nullptr;
  std::vector<Stream *> streams;
  Stream *of(const char *prefix) {
    for (Stream *stream : streams)
      if (stream->caps.rfind(prefix, 0) == 0)
        return stream;
    return nullptr;
  }
};

GstPadProbeReturn on_demuxed(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *stream = static_cast<Stream *>(data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER))
    return GST_PAD_PROBE_OK;
  if (stream->pts.empty())
    stream->first_is_delta = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  stream->pts.push_back(GST_BUFFER_PTS(buffer));
  stream->durations.push_back(GST_BUFFER_DURATION(buffer));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_decoded(GstPad *, GstPadProbeInfo *, gpointer data) {
  static_cast<Stream *>(data)->decoded++;
  return GST_PAD_PROBE_OK;
}

void on_decoded_pad(GstElement *, GstPad *pad, gpointer sink) {
  GstPad *sink_pad = gst_element_get_static_pad(GST_ELEMENT(sink), "sink");
  gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
}

// Each demuxed stream: counted as it leaves the demuxer, then decoded into a fakesink of its
// own behind a queue, so that neither sink's preroll holds the other stream. Elements of the
// pipeline itself, not a bin of them: a bin added while the pipeline plays posts no EOS.
void on_demuxed_pad(GstElement *, GstPad *pad, gpointer data) {
  auto *readback = static_cast<Readback *>(data);
  GstCaps *caps = gst_pad_get_current_caps(pad);
  auto *stream = new Stream;
  stream->caps = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  gst_caps_unref(caps);
  g_mutex_lock(&readback->lock);
  readback->streams.push_back(stream);
  g_mutex_unlock(&readback->lock);
  GstElement *queue = gst_element_factory_make("queue", nullptr);
  GstElement *decoder = gst_element_factory_make("decodebin", nullptr);
  GstElement *sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(readback->pipeline), queue, decoder, sink, nullptr);
  gst_element_link(queue, decoder);
  g_signal_connect(decoder, "pad-added", G_CALLBACK(on_decoded_pad), sink);
  GstPad *decoded = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(decoded, GST_PAD_PROBE_TYPE_BUFFER, on_decoded, stream, nullptr);
  gst_object_unref(decoded);
  for (GstElement *element : {sink, decoder, queue})
    gst_element_sync_state_with_parent(element);
  GstPad *queue_pad = gst_element_get_static_pad(queue, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_demuxed, stream, nullptr);
  gst_pad_link(pad, queue_pad);
  gst_object_unref(queue_pad);
}

testing::AssertionResult read_back(const std::string &file, const char *demuxer,
                                   Readback *readback) {
  readback->pipeline = launch("filesrc location=" + file + " ! " + demuxer + " name=demux");
  if (readback->pipeline == nullptr)
    return testing::AssertionFailure() << "cannot read " << file << " back";
  GstElement *demux = child(readback->pipeline, "demux");
  g_signal_connect(demux, "pad-added", G_CALLBACK(on_demuxed_pad), readback);
  gst_object_unref(demux);
  const std::string error =
      gst_element_set_state(readback->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE
          ? "the reader did not start"
          : wait_for_eos(readback->pipeline);
  gst_element_set_state(readback->pipeline, GST_STATE_NULL);
  gst_object_unref(readback->pipeline);
  readback->pipeline = nullptr;
  if (!error.empty())
    return testing::AssertionFailure() << "reading " << file << " back: " << error;
  return testing::AssertionSuccess();
}

// What the file-closed message of a file says.
struct Closed {
  std::string location;
  GstClockTime start = GST_CLOCK_TIME_NONE;
  GstClockTime stop = GST_CLOCK_TIME_NONE;
};

class RecordE2e : public testing::TestWithParam<Format> {
protected:
  void SetUp() override {
    scratch_ = std::string(g_get_tmp_dir()) + "/spoolrecordsink-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(scratch_.data()), nullptr);
    spool_ = scratch_ + "/spool";
    ASSERT_EQ(mkdir(spool_.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (pipeline_ != nullptr) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
    if (bus_ != nullptr)
      gst_object_unref(bus_);
    EXPECT_EQ(entries(spool_), std::vector<std::string>{}) << "left in the spool directory";
    remove_tree(scratch_);
  }

  // A camera and its microphone through one pre-record queue "q" into the bin "r", with the
  // queue's further `properties`; the probes count what the queue pushes.
  void start(const Format &format, const std::string &properties) {
    pipeline_ = launch(
        "spoolqueue name=q mode=pre-record max-size-time=" + std::to_string(kWindow) +
        " directory=" + spool_ + " " + properties +
        " videotestsrc is-live=true pattern=ball"
        " ! video/x-raw,format=I420,width=160,height=120,framerate=30/1 ! " +
        format.video +
        " ! q.sink"
        " audiotestsrc is-live=true samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=1 ! " +
        format.audio + " ! q.sink_0 q.src ! r.sink_0 q.src_0 ! r.sink_1 spoolrecordsink name=r" +
        " location=" + scratch_ + "/rec-%02d." + format.name + " muxer-factory=" + format.muxer);
    ASSERT_NE(pipeline_, nullptr);
    bus_ = gst_element_get_bus(pipeline_);
    GstElement *queue = child(pipeline_, "q");
    ASSERT_NE(queue, nullptr);
    for (Kind kind : {video, audio}) {
      GstPad *pad = gst_element_get_static_pad(queue, kind == video ? "src" : "src_0");
      ASSERT_NE(pad, nullptr);
      gst_pad_add_probe(pad,
                        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                     GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                        on_pushed, &probes_[kind], nullptr);
      gst_object_unref(pad);
    }
    GstPad *sink = gst_element_get_static_pad(queue, "sink");
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, on_arrived, &pushed_, nullptr);
    gst_object_unref(sink);
    queue_ = queue;
    gst_object_unref(queue);
    ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }

  // The next element message named `name` on the bus; the others are kept in `seen_`. Fails on
  // an error, at EOS and after the limit.
  testing::AssertionResult next(const char *name, GstMessage **found) {
    while (GstMessage *message = gst_bus_timed_pop_filtered(
               bus_, kWaitLimit,
               static_cast<GstMessageType>(GST_MESSAGE_ELEMENT | GST_MESSAGE_ERROR |
                                           GST_MESSAGE_EOS))) {
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        testing::AssertionResult failure = testing::AssertionFailure()
                                           << GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) << ": "
                                           << error->message;
        g_error_free(error);
        gst_message_unref(message);
        return failure;
      }
      const std::string got = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS
                                  ? "EOS"
                                  : gst_structure_get_name(gst_message_get_structure(message));
      if (got == name) {
        *found = message;
        return testing::AssertionSuccess();
      }
      seen_.push_back(got);
      gst_message_unref(message);
    }
    return testing::AssertionFailure() << "no " << name << " within the limit";
  }

  testing::AssertionResult next_closed(Closed *closed) {
    GstMessage *message = nullptr;
    testing::AssertionResult result = next("spoolrecordsink-file-closed", &message);
    if (!result)
      return result;
    const GstStructure *structure = gst_message_get_structure(message);
    closed->location = gst_structure_get_string(structure, "location");
    gst_structure_get_uint64(structure, "running-time", &closed->start);
    gst_structure_get_uint64(structure, "stop-running-time", &closed->stop);
    gst_message_unref(message);
    return testing::AssertionSuccess();
  }

  template <typename Done> testing::AssertionResult wait_until(Done done, const char *what) {
    if (!pushed_.wait_until(done, kWaitLimit))
      return testing::AssertionFailure() << what << " did not come within the limit";
    return testing::AssertionSuccess();
  }

  // Until the queue has pushed video of recording `index` for `span` after its start.
  testing::AssertionResult pushed_for(guint index, GstClockTime start, GstClockTime span) {
    const std::vector<GstClockTime> &pictures = pushed_.buffers[video][index];
    return wait_until([&] { return !pictures.empty() && pictures.back() >= start + span; },
                      "the recording's video");
  }

  // Until video up to `time` has come into the queue.
  testing::AssertionResult arrived_until(GstClockTime time) {
    return wait_until([&] { return pushed_.arrived >= time; }, "the window's video");
  }

  // The file of recording `index`, complete now: both streams, every buffer the queue pushed
  // between the marks, from 0 at a keyframe to the stop, and decoded, with the duration the
  // discoverer reads.
  void check_file(const Format &format, guint index, const Closed &closed) {
    SCOPED_TRACE(closed.location);
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(closed.start));
    Readback readback;
    ASSERT_TRUE(read_back(closed.location, format.demuxer, &readback));
    // JPEG's caps are image/jpeg.
    Stream *pictures =
        readback.of("video/") != nullptr ? readback.of("video/") : readback.of("image/");
    Stream *streams[] = {pictures, readback.of("audio/")};
    std::vector<GstClockTime> pushed[2];
    g_mutex_lock(&pushed_.lock);
    for (Kind kind : {video, audio})
      pushed[kind] = pushed_.buffers[kind][index];
    g_mutex_unlock(&pushed_.lock);
    for (Kind kind : {video, audio}) {
      SCOPED_TRACE(kKindName[kind]);
      Stream *stream = streams[kind];
      ASSERT_NE(stream, nullptr) << "no " << kKindName[kind] << " stream";
      const std::vector<GstClockTime> &sent = pushed[kind];
      ASSERT_FALSE(sent.empty());
      ASSERT_FALSE(stream->pts.empty());
      // Every buffer of the recording, and only those.
      EXPECT_EQ(stream->pts.size(), sent.size());
      // From 0: the first buffer at the recording's start, within a buffer for the audio.
      const GstClockTime first = stream->pts.front();
      EXPECT_LE(ms(first), ms(kind == video ? kRounding : kDuration[kind] + kRounding));
      // To the stop: the last buffer ends within a buffer of it.
      const GstClockTime last_end = stream->pts.back() + kDuration[kind];
      if (GST_CLOCK_TIME_IS_VALID(closed.stop)) {
        EXPECT_TRUE(near(last_end, closed.stop - closed.start, kFrame + kAudioFrame))
            << "the file's " << kKindName[kind] << " ends elsewhere than the stop";
      }
      EXPECT_GT(stream->decoded, 0u);
    }
    // No hole at either end: the audio covers the video's span, within an audio packet.
    EXPECT_TRUE(
        near(streams[audio]->pts.front(), streams[video]->pts.front(), kAudioFrame + kRounding));
    EXPECT_TRUE(near(streams[audio]->pts.back() + kAudioFrame, streams[video]->pts.back() + kFrame,
                     kAudioFrame + kFrame));
    // The video from a keyframe: every picture decoded (a decoder drops what comes before
    // the first keyframe), and the demuxer says so where it tells delta units.
    EXPECT_EQ(streams[video]->decoded, streams[video]->pts.size());
    if (format.demuxer_marks_delta_units) {
      EXPECT_FALSE(streams[video]->first_is_delta) << "the file starts at a delta unit";
    }
    // A file lasts as long as its longest stream.
    check_discovered(
        closed, MAX(streams[video]->pts.back() + kFrame, streams[audio]->pts.back() + kAudioFrame));
  }

#ifdef SPOOL_HAVE_PBUTILS
  static void check_discovered(const Closed &closed, GstClockTime span) {
    GError *error = nullptr;
    GstDiscoverer *discoverer = gst_discoverer_new(30 * GST_SECOND, &error);
    ASSERT_NE(discoverer, nullptr);
    gchar *uri = gst_filename_to_uri(closed.location.c_str(), nullptr);
    GstDiscovererInfo *info = gst_discoverer_discover_uri(discoverer, uri, &error);
    g_free(uri);
    ASSERT_NE(info, nullptr) << (error != nullptr ? error->message : "");
    EXPECT_EQ(gst_discoverer_info_get_result(info), GST_DISCOVERER_OK);
    GList *video_streams = gst_discoverer_info_get_video_streams(info);
    GList *audio_streams = gst_discoverer_info_get_audio_streams(info);
    EXPECT_EQ(g_list_length(video_streams), 1u);
    EXPECT_EQ(g_list_length(audio_streams), 1u);
    gst_discoverer_stream_info_list_free(video_streams);
    gst_discoverer_stream_info_list_free(audio_streams);
    // The duration is the recording's, by the marks, and the video's in the file, as the
    // container keeps it: to the millisecond (an MP4 movie's time scale, Matroska's).
    const GstClockTime duration = gst_discoverer_info_get_duration(info);
    EXPECT_TRUE(near(duration, span, kAudioFrame + kFrame + kRounding));
    if (GST_CLOCK_TIME_IS_VALID(closed.stop)) {
      EXPECT_TRUE(near(duration, closed.stop - closed.start, kAudioFrame + kFrame + kRounding));
    }
    gst_discoverer_info_unref(info);
    g_object_unref(discoverer);
  }
#else
  // The i386 build has no pbutils headers (Debian's -dev package is amd64 only): the demuxer's
  // and decoders' reading above checks the same file without the discoverer.
  static void check_discovered(const Closed &, GstClockTime) {}
#endif

  std::string scratch_;
  std::string spool_;
  GstElement *pipeline_ = nullptr;
  GstElement *queue_ = nullptr; // the pipeline's
  GstBus *bus_ = nullptr;
  Pushed pushed_;
  PushProbe probes_[2] = {{&pushed_, video}, {&pushed_, audio}};
  std::vector<std::string> seen_;
};

// Three recordings: each switched on, let run, switched off; its file complete (closed, read
// back, decoded) before the next is switched on.
TEST_P(RecordE2e, ThreeRecordingsMakeThreeCompleteFiles) {
  const Format &format = GetParam();
  if (RUNNING_ON_VALGRIND && !format.keeps_up_under_memcheck)
    GTEST_SKIP() << format.video << " encodes slower than the live source's 30 frames a second "
                 << "under memcheck, so the recordings' times cannot hold; it runs everywhere else";
  start(format, "");
  // The first recording with a full window before it.
  ASSERT_TRUE(arrived_until(kWindow + GST_SECOND / 2));
  for (guint k = 0; k < kRecordings; k++) {
    SCOPED_TRACE("recording " + std::to_string(k));
    g_object_set(queue_, "recording", TRUE, nullptr);
    GstMessage *opened = nullptr;
    ASSERT_TRUE(next("spoolrecordsink-file-opened", &opened));
    guint64 start_time = 0;
    gst_structure_get_uint64(gst_message_get_structure(opened), "running-time", &start_time);
    gst_message_unref(opened);
    ASSERT_TRUE(pushed_for(k, start_time, kRecording));
    g_object_set(queue_, "recording", FALSE, nullptr);
    Closed closed;
    ASSERT_TRUE(next_closed(&closed));
    char name[32];
    std::snprintf(name, sizeof name, "/rec-%02u.%s", k, format.name);
    EXPECT_EQ(closed.location, scratch_ + name);
    EXPECT_EQ(closed.start, start_time);
    check_file(format, k, closed);
    // The next event comes after some collecting, as events do, not while the stream that
    // was held in the muxer at the stop still drains.
    ASSERT_TRUE(arrived_until(closed.stop + kWindow / 2));
  }
  gst_element_send_event(pipeline_, gst_event_new_eos());
  EXPECT_EQ(wait_for_eos(pipeline_), "");
  std::vector<std::string> files = entries(scratch_);
  std::erase(files, "spool");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files.size(), kRecordings);
}

INSTANTIATE_TEST_SUITE_P(Muxers, RecordE2e, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format> &info) {
                           return std::string(info.param.name);
                         });

// record-on-eos: EOS while collecting writes the window into one file, closed before the
// pipeline's EOS.
TEST_F(RecordE2e, RecordOnEosWritesTheWindowIntoAFile) {
  const Format &format = kFormats[0];
  start(format, "record-on-eos=true");
  // The window full, and a keyframe group more, so that it has cut its oldest.
  ASSERT_TRUE(arrived_until(kWindow + GST_SECOND));
  gst_element_send_event(pipeline_, gst_event_new_eos());
  Closed closed;
  ASSERT_TRUE(next_closed(&closed));
  check_file(format, 0, closed);
  GstMessage *eos = nullptr;
  EXPECT_TRUE(next("EOS", &eos));
  if (eos != nullptr)
    gst_message_unref(eos);
}

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();
  return run_with_plugins(&argc, &argv, "spoolrecordsink-e2e",
                          {"coreelements", "videotestsrc", "audiotestsrc", "vpx", "opus", "jpeg",
                           "flac", "audioparsers", "matroska", "isomp4", "ogg", "debug", "playback",
                           "typefindfunctions"},
                          SPOOL_SYSTEM_PLUGIN_DIR, SPOOL_PLUGIN_DIR);
}
