// spoolrecordsink with a real muxer (matroskamux) and filesink: raw video and raw audio, each
// stream fed by a thread of its own, as spoolqueue's tasks feed it, with the recording marks that
// spoolqueue sends around each stream's part of a recording. Every file is read back with
// matroskademux: the buffers between the marks, and only those, timestamped from 0.
//
// A thread of its own per stream, since the muxer's collect pads hold one stream's push until
// the other has data. Every wait is for a bus message, bounded by a generous limit.
#include "element_harness.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using spool::test::directory_entries;
using spool::test::open_descriptor_count;

constexpr GstClockTime kFrame = 40 * GST_MSECOND;      // 25 frames a second
constexpr GstClockTime kAudioFrame = 20 * GST_MSECOND; // 160 samples at 8 kHz
constexpr const char *kVideoCaps = "video/x-raw,format=I420,width=16,height=16,framerate=25/1";
constexpr gsize kVideoSize = 16 * 16 * 3 / 2;
constexpr const char *kAudioCaps =
    "audio/x-raw,format=S16LE,layout=interleaved,rate=8000,channels=1";
constexpr gsize kAudioSize = 320;
constexpr GstClockTime kWaitLimit = 30 * GST_SECOND;

void load_system_plugin(const char *name) {
  GError *error = nullptr;
  const std::string path = std::string(SPOOL_SYSTEM_PLUGIN_DIR) + "/libgst" + name + ".so";
  GstPlugin *plugin = gst_plugin_load_file(path.c_str(), &error);
  ASSERT_NE(plugin, nullptr) << "cannot load " << path << ": " << error->message;
  gst_object_unref(plugin);
}

GstEvent *mark(bool recording, GstClockTime running_time) {
  return gst_event_new_custom(
      GST_EVENT_CUSTOM_DOWNSTREAM,
      gst_structure_new("spoolqueue-recording", "recording", G_TYPE_BOOLEAN, recording,
                        "running-time", G_TYPE_UINT64, running_time, "utc-time", G_TYPE_UINT64,
                        G_GUINT64_CONSTANT(1700000000) * GST_SECOND + running_time, nullptr));
}

// One stream into the bin: a harness on a requested sink_%u, buffers numbered from 0, each
// buffer's bytes the low byte of its number and its timestamp the number times the frame.
class Feed {
public:
  Feed(GstElement *bin, GstClockTime frame, gsize size)
      : harness_(gst_harness_new_with_element(bin, "sink_%u", nullptr)), frame_(frame),
        size_(size) {}
  ~Feed() { gst_harness_teardown(harness_); }
  Feed(const Feed &) = delete;
  Feed &operator=(const Feed &) = delete;

  void set_caps(const char *caps) { gst_harness_set_src_caps_str(harness_, caps); }
  GstClockTime time(guint64 n) const { return n * frame_; }
  // Buffers first to last - 1.
  void buffers(guint64 first, guint64 last) {
    for (guint64 n = first; n < last; n++) {
      GstBuffer *buffer = gst_buffer_new_allocate(nullptr, size_, nullptr);
      gst_buffer_memset(buffer, 0, static_cast<guint8>(n), size_);
      GST_BUFFER_PTS(buffer) = time(n);
      GST_BUFFER_DURATION(buffer) = frame_;
      EXPECT_EQ(gst_harness_push(harness_, buffer), GST_FLOW_OK) << "buffer " << n;
    }
  }
  bool start(GstClockTime at) { return gst_harness_push_event(harness_, mark(true, at)); }
  bool stop(GstClockTime at) { return gst_harness_push_event(harness_, mark(false, at)); }
  void eos() { EXPECT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos())); }

private:
  GstHarness *harness_;
  GstClockTime frame_;
  gsize size_;
};

// Runs the two streams' parts at once, each in a thread, and waits for both.
void run_together(const std::function<void()> &video, const std::function<void()> &audio) {
  std::thread video_thread(video);
  std::thread audio_thread(audio);
  video_thread.join();
  audio_thread.join();
}

// What a file holds, read back: each stream's buffers as (timestamp, number).
struct Contents {
  std::vector<std::pair<GstClockTime, guint>> video, audio;
};

GstPadProbeReturn on_read(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *units = static_cast<std::vector<std::pair<GstClockTime, guint>> *>(data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  guint8 first = 0;
  gst_buffer_extract(buffer, 0, &first, 1);
  units->emplace_back(GST_BUFFER_PTS(buffer), first);
  return GST_PAD_PROBE_OK;
}

// Each stream the demuxer finds goes to a fakesink of its own: a file may hold a stream or not,
// and neither sink waits for the other to preroll.
void on_demuxed_pad(GstElement *demux, GstPad *pad, gpointer data) {
  auto *contents = static_cast<Contents *>(data);
  GstElement *sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(GST_ELEMENT_PARENT(demux)), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad *sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
  auto *units = g_str_has_prefix(GST_PAD_NAME(pad), "video") ? &contents->video : &contents->audio;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_read, units, nullptr);
}

testing::AssertionResult read_back(const std::string &file, Contents *contents) {
  GstElement *reader = gst_pipeline_new(nullptr);
  GstElement *source = gst_element_factory_make("filesrc", nullptr);
  GstElement *demux = gst_element_factory_make("matroskademux", nullptr);
  g_object_set(source, "location", file.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(reader), source, demux, nullptr);
  gst_element_link(source, demux);
  g_signal_connect(demux, "pad-added", G_CALLBACK(on_demuxed_pad), contents);
  gst_element_set_state(reader, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(reader);
  GstMessage *message = gst_bus_timed_pop_filtered(
      bus, kWaitLimit, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  gst_element_set_state(reader, GST_STATE_NULL);
  gst_object_unref(reader);
  const bool eos = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message != nullptr)
    gst_message_unref(message);
  if (!eos)
    return testing::AssertionFailure() << "reading " << file << " back did not reach EOS";
  return testing::AssertionSuccess();
}

// (timestamp, number) of the buffers first to last - 1 of a stream, in a file that starts at
// `start`.
std::vector<std::pair<GstClockTime, guint>> expected(guint64 first, guint64 last,
                                                     GstClockTime frame, GstClockTime start) {
  std::vector<std::pair<GstClockTime, guint>> units;
  for (guint64 n = first; n < last; n++)
    units.emplace_back(n * frame - start, static_cast<guint8>(n));
  return units;
}

class RecordSinkTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    load_system_plugin("coreelements");
    load_system_plugin("matroska");
  }

  void SetUp() override {
    descriptors_before_ = open_descriptor_count();
    directory_ = std::string(g_get_tmp_dir()) + "/spoolrecordsink-test.XXXXXX";
    ASSERT_NE(g_mkdtemp(directory_.data()), nullptr);
    bin_ = gst_element_factory_make("spoolrecordsink", nullptr);
    ASSERT_NE(bin_, nullptr);
    gst_object_ref_sink(bin_);
    g_object_set(bin_, "location", (directory_ + "/rec-%02d.mkv").c_str(), nullptr);
    bus_ = gst_bus_new();
    gst_element_set_bus(bin_, bus_);
  }

  void TearDown() override {
    video_.reset();
    audio_.reset();
    gst_element_set_state(bin_, GST_STATE_NULL);
    gst_element_set_bus(bin_, nullptr);
    gst_object_unref(bus_);
    // Every file's muxer and sink have gone from the bin.
    EXPECT_EQ(GST_BIN_NUMCHILDREN(bin_), 0);
    gst_object_unref(bin_);
    for (const std::string &name : directory_entries(directory_))
      g_unlink((directory_ + "/" + name).c_str());
    g_rmdir(directory_.c_str());
    EXPECT_EQ(open_descriptor_count(), descriptors_before_);
  }

  // The bin playing, with a video and an audio stream whose caps are set.
  void start() {
    video_ = std::make_unique<Feed>(bin_, kFrame, kVideoSize);
    audio_ = std::make_unique<Feed>(bin_, kAudioFrame, kAudioSize);
    ASSERT_NE(gst_element_set_state(bin_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    video_->set_caps(kVideoCaps);
    audio_->set_caps(kAudioCaps);
  }

  std::string file(guint index) const {
    gchar *name = g_strdup_printf("%s/rec-%02u.mkv", directory_.c_str(), index);
    std::string path(name);
    g_free(name);
    return path;
  }

  // The next message of the bin but for state changes and stream starts; nullptr after the
  // limit.
  GstMessage *next_message() {
    return gst_bus_timed_pop_filtered(
        bus_, kWaitLimit,
        static_cast<GstMessageType>(GST_MESSAGE_ELEMENT | GST_MESSAGE_EOS | GST_MESSAGE_ERROR |
                                    GST_MESSAGE_WARNING));
  }

  // Takes messages up to the element message `name`, which it returns (nullptr, with a failure,
  // where another kind comes first or none in time); the element messages before it are kept in
  // `seen`.
  GstMessage *wait_for(const char *name) {
    while (GstMessage *message = next_message()) {
      const GstStructure *structure = gst_message_get_structure(message);
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT &&
          gst_structure_has_name(structure, name))
        return message;
      seen_.push_back(GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT
                          ? gst_structure_get_name(structure)
                          : GST_MESSAGE_TYPE_NAME(message));
      gst_message_unref(message);
    }
    ADD_FAILURE() << "no " << name << " message within the limit";
    return nullptr;
  }

  // Waits for the file-closed message of the file `index`, and checks what it says.
  void expect_closed(guint index, GstClockTime start, GstClockTime stop) {
    GstMessage *message = wait_for("spoolrecordsink-file-closed");
    ASSERT_NE(message, nullptr);
    const GstStructure *structure = gst_message_get_structure(message);
    guint got_index = 0;
    guint64 got_start = 0, got_stop = 0, utc = 0;
    EXPECT_STREQ(gst_structure_get_string(structure, "location"), file(index).c_str());
    EXPECT_TRUE(gst_structure_get_uint(structure, "index", &got_index));
    EXPECT_TRUE(gst_structure_get_uint64(structure, "running-time", &got_start));
    EXPECT_TRUE(gst_structure_get_uint64(structure, "stop-running-time", &got_stop));
    EXPECT_TRUE(gst_structure_get_uint64(structure, "utc-time", &utc));
    EXPECT_EQ(got_index, index);
    EXPECT_EQ(got_start, start);
    EXPECT_EQ(got_stop, stop);
    EXPECT_EQ(utc, G_GUINT64_CONSTANT(1700000000) * GST_SECOND + start);
    EXPECT_EQ(GST_MESSAGE_SRC(message), GST_OBJECT_CAST(bin_));
    gst_message_unref(message);
  }

  std::string directory_;
  GstElement *bin_ = nullptr;
  GstBus *bus_ = nullptr;
  std::unique_ptr<Feed> video_, audio_;
  std::vector<std::string> seen_;

private:
  int descriptors_before_ = 0;
};

// Three recordings, each a second of video frames 25k+5 to 25k+15 and the audio buffers of the
// same time, with data before, between and after them that no file gets. Each file is complete
// (its closed message posted) before anything of the next recording comes.
TEST_F(RecordSinkTest, WritesOneFileForEachRecording) {
  start();
  for (guint k = 0; k < 3; k++) {
    const guint64 first = 25 * k + 5, last = first + 10; // video frames of the recording
    const GstClockTime start_time = video_->time(first), stop_time = video_->time(last);
    run_together(
        [&] {
          video_->buffers(25 * k, first);
          EXPECT_TRUE(video_->start(start_time));
          video_->buffers(first, last);
          EXPECT_TRUE(video_->stop(stop_time));
          video_->buffers(last, last + 2);
        },
        [&] {
          audio_->buffers(50 * k, 2 * first);
          EXPECT_TRUE(audio_->start(start_time));
          audio_->buffers(2 * first, 2 * last);
          EXPECT_TRUE(audio_->stop(stop_time));
          audio_->buffers(2 * last, 2 * last + 4);
        });
    expect_closed(k, start_time, stop_time);
    Contents contents;
    ASSERT_TRUE(read_back(file(k), &contents));
    EXPECT_EQ(contents.video, expected(first, last, kFrame, start_time)) << file(k);
    EXPECT_EQ(contents.audio, expected(2 * first, 2 * last, kAudioFrame, start_time)) << file(k);
  }
  EXPECT_EQ(seen_,
            (std::vector<std::string>{"spoolrecordsink-file-opened", "spoolrecordsink-file-opened",
                                      "spoolrecordsink-file-opened"}));
  EXPECT_EQ(directory_entries(directory_),
            (std::vector<std::string>{"rec-00.mkv", "rec-01.mkv", "rec-02.mkv"}));
}

// The video stops and starts the next recording at once while the audio is still in the last
// one: the next file opens while the last one waits for its audio, and each gets its own part.
TEST_F(RecordSinkTest, BackToBackRecordingsGoToTheirOwnFiles) {
  start();
  const GstClockTime cut = video_->time(10), end = video_->time(20);
  run_together(
      [&] {
        EXPECT_TRUE(video_->start(0));
        video_->buffers(0, 10);
        EXPECT_TRUE(video_->stop(cut));
        EXPECT_TRUE(video_->start(cut));
        video_->buffers(10, 20);
        EXPECT_TRUE(video_->stop(end));
      },
      [&] {
        EXPECT_TRUE(audio_->start(0));
        audio_->buffers(0, 20);
        EXPECT_TRUE(audio_->stop(cut));
        EXPECT_TRUE(audio_->start(cut));
        audio_->buffers(20, 40);
        EXPECT_TRUE(audio_->stop(end));
      });
  expect_closed(0, 0, cut);
  expect_closed(1, cut, end);
  for (guint k = 0; k < 2; k++) {
    Contents contents;
    ASSERT_TRUE(read_back(file(k), &contents));
    EXPECT_EQ(contents.video, expected(10 * k, 10 * k + 10, kFrame, k * cut)) << file(k);
    EXPECT_EQ(contents.audio, expected(20 * k, 20 * k + 20, kAudioFrame, k * cut)) << file(k);
  }
}

// EOS inside a recording ends its file, and the bin's own EOS comes once, after the file is
// complete.
TEST_F(RecordSinkTest, EosFinishesTheOpenFileThenEndsTheBin) {
  start();
  run_together(
      [&] {
        EXPECT_TRUE(video_->start(0));
        video_->buffers(0, 10);
        video_->eos();
      },
      [&] {
        EXPECT_TRUE(audio_->start(0));
        audio_->buffers(0, 20);
        audio_->eos();
      });
  expect_closed(0, 0, GST_CLOCK_TIME_NONE);
  // Nothing but the file's opening came before its closing: no EOS yet.
  EXPECT_EQ(seen_, std::vector<std::string>{"spoolrecordsink-file-opened"});
  GstMessage *message = next_message();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS);
  EXPECT_EQ(GST_MESSAGE_SRC(message), GST_OBJECT_CAST(bin_));
  gst_message_unref(message);
  // One EOS: nothing else is posted.
  EXPECT_EQ(gst_bus_pop_filtered(bus_, GST_MESSAGE_EOS), nullptr);
  Contents contents;
  ASSERT_TRUE(read_back(file(0), &contents));
  EXPECT_EQ(contents.video, expected(0, 10, kFrame, 0));
  EXPECT_EQ(contents.audio, expected(0, 20, kAudioFrame, 0));
}

// A stream that ends before it ever starts the recording under way: the muxer waits for it no
// more, and the file has the other stream's part.
TEST_F(RecordSinkTest, AStreamThatEndsOutsideTheRecordingLeavesItToTheOthers) {
  start();
  run_together(
      [&] {
        EXPECT_TRUE(video_->start(0));
        video_->buffers(0, 10);
        EXPECT_TRUE(video_->stop(video_->time(10)));
        video_->eos();
      },
      [&] {
        audio_->buffers(0, 5); // before any recording: dropped
        audio_->eos();
      });
  expect_closed(0, 0, video_->time(10));
  Contents contents;
  ASSERT_TRUE(read_back(file(0), &contents));
  EXPECT_EQ(contents.video, expected(0, 10, kFrame, 0));
  EXPECT_TRUE(contents.audio.empty());
  GstMessage *message = next_message();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS);
  gst_message_unref(message);
}

// The file's name comes from a format-location-full handler, with the recording's start; the
// muxer of each file gets muxer-properties.
TEST_F(RecordSinkTest, NamesAndMuxerPropertiesApplyToEachFile) {
  GstStructure *properties =
      gst_structure_from_string("properties,writing-app=spool-test-app", nullptr);
  g_object_set(bin_, "muxer-properties", properties, nullptr);
  gst_structure_free(properties);
  struct Call {
    guint index;
    guint64 running_time, utc_time;
  };
  std::vector<Call> calls;
  const std::string pattern = directory_ + "/event-%u-at-%" G_GUINT64_FORMAT ".mkv";
  struct Naming {
    std::vector<Call> *calls;
    const std::string *pattern;
  } naming{&calls, &pattern};
  g_signal_connect(bin_, "format-location-full",
                   G_CALLBACK(+[](GstElement *, guint index, guint64 running_time, guint64 utc_time,
                                  Naming *naming) -> gchar * {
                     naming->calls->push_back({index, running_time, utc_time});
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                     return g_strdup_printf(naming->pattern->c_str(), index,
                                            running_time / GST_MSECOND);
#pragma GCC diagnostic pop
                   }),
                   &naming);
  g_object_set(bin_, "start-index", 7u, nullptr);
  start();
  const GstClockTime start_time = video_->time(5);
  run_together(
      [&] {
        EXPECT_TRUE(video_->start(start_time));
        video_->buffers(5, 10);
        EXPECT_TRUE(video_->stop(video_->time(10)));
      },
      [&] {
        EXPECT_TRUE(audio_->start(start_time));
        audio_->buffers(10, 20);
        EXPECT_TRUE(audio_->stop(video_->time(10)));
      });
  GstMessage *message = wait_for("spoolrecordsink-file-closed");
  ASSERT_NE(message, nullptr);
  const std::string name = directory_ + "/event-7-at-200.mkv";
  EXPECT_STREQ(gst_structure_get_string(gst_message_get_structure(message), "location"),
               name.c_str());
  gst_message_unref(message);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].index, 7u);
  EXPECT_EQ(calls[0].running_time, start_time);
  EXPECT_EQ(calls[0].utc_time, G_GUINT64_CONSTANT(1700000000) * GST_SECOND + start_time);
  gchar *bytes = nullptr;
  gsize length = 0;
  ASSERT_TRUE(g_file_get_contents(name.c_str(), &bytes, &length, nullptr));
  // The file is binary: memmem, since g_strstr_len stops at the first zero byte.
  EXPECT_NE(memmem(bytes, length, "spool-test-app", std::strlen("spool-test-app")), nullptr);
  g_free(bytes);
}

// Settings that cannot work fail the way to PAUSED, with one error naming them.
struct BadSetting {
  const char *property;
  const char *value;
  const char *error;
};

class RecordSinkSettingsTest : public RecordSinkTest,
                               public testing::WithParamInterface<BadSetting> {};

TEST_P(RecordSinkSettingsTest, FailsTheWayToPaused) {
  g_object_set(bin_, GetParam().property, GetParam().value, nullptr);
  EXPECT_EQ(gst_element_set_state(bin_, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  GstMessage *message = gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR);
  ASSERT_NE(message, nullptr);
  GError *error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  EXPECT_STREQ(error->message, GetParam().error);
  g_error_free(error);
  gst_message_unref(message);
  EXPECT_EQ(gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RecordSinkSettingsTest,
    testing::Values(
        BadSetting{"location", "rec-%s.mkv",
                   "Invalid location pattern \"rec-%s.mkv\": it takes one integer at most, such "
                   "as %05d."},
        BadSetting{"location", "rec-%d-%d.mkv",
                   "Invalid location pattern \"rec-%d-%d.mkv\": it takes one integer at most, "
                   "such as %05d."},
        BadSetting{"muxer-factory", "nosuchmux", "No muxer \"nosuchmux\"."}));

// A file that cannot be opened: the file sink's error, which names it, is the first; the bin
// adds none of its own (GstBaseSink follows with its generic one, as for any filesink), and
// nothing of the recording goes anywhere.
TEST_F(RecordSinkTest, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  const std::string missing = directory_ + "/missing/rec-%02d.mkv";
  g_object_set(bin_, "location", missing.c_str(), nullptr);
  start();
  EXPECT_FALSE(video_->start(0));
  video_->buffers(0, 3);
  std::vector<std::string> errors;
  while (GstMessage *message = gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR)) {
    GError *error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(GST_MESSAGE_SRC(message)), "GstFileSink")
        << GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) << ": " << error->message;
    errors.emplace_back(error->message);
    g_error_free(error);
    gst_message_unref(message);
  }
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0],
            "Could not open file \"" + directory_ + "/missing/rec-00.mkv\" for writing.");
  EXPECT_EQ(GST_BIN_NUMCHILDREN(bin_), 0);
}

} // namespace
