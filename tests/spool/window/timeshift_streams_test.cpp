// A time-shift window of two streams, video that leads and audio that follows, through the
// window's own interface: where the readers of each stream start, what the limits drop of each,
// and when the window ends.
#include "window/timeshift_window.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <ostream>
#include <thread>
#include <utility>
#include <vector>

namespace spool {
namespace {

// Video: ten pictures a second, a keyframe every fifth; audio: fifty buffers a second.
constexpr GstClockTime kPicture = GST_SECOND / 10;
constexpr GstClockTime kAudio = GST_SECOND / 50;
constexpr int kGroupPictures = 5;

GstBuffer *timed(GstClockTime pts, GstClockTime duration, bool delta) {
  GstBuffer *buffer = gst_buffer_new_allocate(nullptr, 100, nullptr);
  // Bytes of its own: the log writes them all, and memcheck follows them there.
  gst_buffer_memset(buffer, 0, static_cast<guint8>(pts / kAudio), 100);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration;
  if (delta)
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  return buffer;
}

class TimeshiftStreamsTest : public testing::Test {
protected:
  void SetUp() override {
    directory_ = g_dir_make_tmp("streams-XXXXXX", nullptr);
    ASSERT_NE(directory_, nullptr);
    writer_ = GST_ELEMENT(g_object_ref_sink(gst_bin_new("writer")));
    window_ = time_window_get("streams");
  }

  void TearDown() override {
    for (WindowReader *reader : readers_)
      window_reader_free(reader);
    if (attached_)
      time_window_detach_writer(window_, writer_);
    time_window_unref(window_);
    gst_object_unref(writer_);
    EXPECT_EQ(g_rmdir(directory_), 0) << "the window left files behind";
    g_free(directory_);
  }

  // Attaches the writer with stream 0, audio, and stream 1, video, their caps and segments sent.
  void attach(guint64 max_size_time) {
    ASSERT_TRUE(
        time_window_attach_writer(window_, writer_, directory_, {max_size_time, 0, 1 << 20}));
    attached_ = true;
    ASSERT_EQ(time_window_add_stream(window_), 1u);
    const char *caps[] = {"audio/x-test", "video/x-test"};
    for (guint stream = 0; stream < 2; ++stream) {
      send(stream, gst_event_new_stream_start("s"));
      GstCaps *stream_caps = gst_caps_from_string(caps[stream]);
      send(stream, gst_event_new_caps(stream_caps));
      gst_caps_unref(stream_caps);
      GstSegment segment;
      gst_segment_init(&segment, GST_FORMAT_TIME);
      send(stream, gst_event_new_segment(&segment));
    }
  }

  void send(guint stream, GstEvent *event) {
    time_window_event(window_, stream, event);
    gst_event_unref(event);
  }

  void write(guint stream, GstBuffer *buffer) {
    TimeWindowShrink shrink;
    EXPECT_TRUE(time_window_write(window_, stream, buffer, &shrink));
    gst_buffer_unref(buffer);
  }

  // Writes both streams up to `end`, as a camera's encoders do: the audio a little behind, so
  // that each keyframe comes before the audio of its instant.
  void write_until(GstClockTime end) {
    for (; video_ < end; video_ += kPicture) {
      write(1, timed(video_, kPicture, (video_ / kPicture) % kGroupPictures != 0));
      for (; audio_ < video_; audio_ += kAudio)
        write(0, timed(audio_, kAudio, false));
    }
  }

  WindowReader *reader(guint stream, bool from_oldest) {
    readers_.push_back(window_reader_new(window_, stream, from_oldest, 0));
    return readers_.back();
  }

  // The PTS of the reader's next buffer, a header or a record.
  static GstClockTime next_pts(WindowReader *reader) {
    GstBuffer *buffer = nullptr;
    GstCaps *caps = nullptr;
    ReaderTags tags;
    GstClockTime lost = GST_CLOCK_TIME_NONE;
    bool restarted = false;
    if (window_reader_read(reader, &buffer, &caps, &tags, &lost, &restarted) != ReadResult::buffer)
      return GST_CLOCK_TIME_NONE;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    gst_buffer_unref(buffer);
    gst_clear_caps(&caps);
    gst_clear_tag_list(&tags.stream);
    gst_clear_tag_list(&tags.global);
    return pts;
  }

  gchar *directory_ = nullptr;
  GstElement *writer_ = nullptr;
  TimeWindow *window_ = nullptr;
  bool attached_ = false;
  std::vector<WindowReader *> readers_;
  GstClockTime video_ = 0;
  GstClockTime audio_ = 0;
};

// Wherever a reader starts or seeks, a reader of the video starts at a keyframe and a reader of
// the audio at the first audio buffer from that keyframe's running time on.
struct StartCase {
  const char *name;
  bool from_oldest;
  GstClockTime seek;  // NONE: no seek
  GstClockTime video; // the first picture read
};

void PrintTo(const StartCase &param, std::ostream *out) {
  *out << param.name;
}

class TimeshiftStreamsStartTest : public TimeshiftStreamsTest,
                                  public testing::WithParamInterface<StartCase> {};

TEST_P(TimeshiftStreamsStartTest, AudioStartsAtTheVideoKeyframesRunningTime) {
  const StartCase &param = GetParam();
  attach(2 * GST_SECOND);
  write_until(4 * GST_SECOND);
  WindowReader *video = reader(1, param.from_oldest);
  WindowReader *audio = reader(0, param.from_oldest);
  GstClockTime landed = GST_CLOCK_TIME_NONE;
  if (GST_CLOCK_TIME_IS_VALID(param.seek)) {
    window_reader_seek(video, param.seek, false, &landed);
    GstClockTime audio_landed = GST_CLOCK_TIME_NONE;
    window_reader_seek(audio, param.seek, false, &audio_landed);
    EXPECT_EQ(landed, param.video);
    EXPECT_EQ(audio_landed, landed);
  }
  EXPECT_EQ(next_pts(video), param.video);
  EXPECT_EQ(next_pts(audio), param.video);
  EXPECT_EQ(next_pts(audio), param.video + kAudio);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, TimeshiftStreamsStartTest,
    testing::Values(
        // The window of 2 s up to 4.0 s: groups from 2.0 s; at its limit, read from 2.5 s.
        StartCase{"oldest", true, GST_CLOCK_TIME_NONE, 2500 * GST_MSECOND},
        StartCase{"live", false, GST_CLOCK_TIME_NONE, 3500 * GST_MSECOND},
        StartCase{"seek_inside_a_group", false, 2700 * GST_MSECOND, 2500 * GST_MSECOND},
        StartCase{"seek_before_the_window", false, 0, 2500 * GST_MSECOND}),
    [](const testing::TestParamInfo<StartCase> &info) { return info.param.name; });

// The window is cut by the video's whole groups, and the audio from before the oldest kept
// keyframe goes with them, counted in the window's bytes; audio that comes late for an instant
// before the cut is not kept.
TEST_F(TimeshiftStreamsTest, TheLimitsDropTheLeadersGroupsAndTheAudioBeforeThem) {
  attach(0);
  // 3000 bytes a group of 0.5 s, of both streams: two groups stay.
  time_window_set_limits(window_, 0, 6500);
  write_until(3 * GST_SECOND);
  write(0, timed(200 * GST_MSECOND, kAudio, false));
  GstClockTime oldest = GST_CLOCK_TIME_NONE, edge = GST_CLOCK_TIME_NONE;
  ASSERT_TRUE(time_window_range(window_, &oldest, &edge));
  EXPECT_EQ(oldest, 2 * GST_SECOND);
  send(0, gst_event_new_eos());
  send(1, gst_event_new_eos());
  std::vector<GstClockTime> read;
  WindowReader *audio = reader(0, true);
  for (GstClockTime pts; GST_CLOCK_TIME_IS_VALID(pts = next_pts(audio));)
    read.push_back(pts);
  std::vector<GstClockTime> written;
  for (GstClockTime pts = 2 * GST_SECOND; pts < audio_; pts += kAudio)
    written.push_back(pts);
  EXPECT_EQ(read, written);
}

// Audio alone, before the video's first keyframe, collects; the keyframe then cuts it.
TEST_F(TimeshiftStreamsTest, TheFirstVideoKeyframeCutsTheAudioBeforeIt) {
  attach(0);
  for (; audio_ < GST_SECOND; audio_ += kAudio)
    write(0, timed(audio_, kAudio, false));
  video_ = 500 * GST_MSECOND;
  write_until(2 * GST_SECOND);
  WindowReader *audio = reader(0, true);
  EXPECT_EQ(next_pts(audio), 500 * GST_MSECOND);
}

// The window ends once both streams had EOS: a reader of the audio that read all of it waits on
// while the video goes on, and ends after the video's EOS.
TEST_F(TimeshiftStreamsTest, TheWindowEndsOnceEveryStreamHadEos) {
  attach(0);
  write_until(GST_SECOND);
  WindowReader *audio = reader(0, true);
  for (GstClockTime pts = 0; pts < audio_; pts += kAudio)
    ASSERT_EQ(next_pts(audio), pts);
  send(0, gst_event_new_eos());
  ReadResult result = ReadResult::buffer;
  std::thread waiting([&] {
    GstBuffer *buffer = nullptr;
    GstCaps *caps = nullptr;
    ReaderTags tags;
    GstClockTime lost;
    bool restarted;
    result = window_reader_read(audio, &buffer, &caps, &tags, &lost, &restarted);
  });
  // Not a measure: time for an EOS given too soon to come before the unlock.
  g_usleep(50 * 1000);
  window_reader_unlock(audio);
  waiting.join();
  EXPECT_EQ(result, ReadResult::flushing);
  window_reader_unlock_stop(audio);
  send(1, gst_event_new_eos());
  EXPECT_EQ(next_pts(audio), GST_CLOCK_TIME_NONE);
}

// The leader's keyframe that a seek lands on, which a reader of several streams takes for all
// of them: the one at or before the target, clamped to what a reader can read, or the newest
// for live and past the live edge; the same as a reader's seek lands on. None before a group.
TEST_F(TimeshiftStreamsTest, TheKeyframeIsWhereASeekLands) {
  GstClockTime keyframe = 0;
  EXPECT_FALSE(time_window_keyframe(window_, 0, true, &keyframe));
  attach(2 * GST_SECOND);
  write_until(4 * GST_SECOND);
  const struct {
    GstClockTime target;
    bool live;
    GstClockTime keyframe;
  } cases[] = {{2700 * GST_MSECOND, false, 2500 * GST_MSECOND},
               {0, false, 2500 * GST_MSECOND},
               {0, true, 3500 * GST_MSECOND},
               {10 * GST_SECOND, false, 3500 * GST_MSECOND}};
  WindowReader *audio = reader(0, false);
  for (const auto &seek : cases) {
    ASSERT_TRUE(time_window_keyframe(window_, seek.target, seek.live, &keyframe));
    EXPECT_EQ(keyframe, seek.keyframe) << GST_TIME_AS_MSECONDS(seek.target) << " ms";
    GstClockTime landed = GST_CLOCK_TIME_NONE;
    window_reader_seek(audio, seek.target, seek.live, &landed);
    EXPECT_EQ(landed, keyframe);
  }
}

} // namespace
} // namespace spool
