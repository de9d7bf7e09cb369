// spoolqueue carrying several streams through its request pads sink_%u/src_%u beside the
// always pads: one window and one cut for all of them, each stream's sticky events and headers
// before its data, limits over the whole window, a stream that ends or goes while the others
// flow or while a stop is pending, the delay's thresholds over all streams, and one stream
// through a request pad as through the always pads.
#include "element_harness.h"

#include <algorithm>
#include <ostream>

namespace spool::test {
namespace {

constexpr GstClockTime ms = GST_MSECOND;
constexpr GstClockTime second = GST_SECOND;

// A stream's buffers: `count` of them, one every `period` from `first` (running time), numbered
// from `first_id`; in groups of `group`, the first of each a keyframe and the rest delta units
// (0: no delta units, as audio). Their timestamps lie `segment_start` into their segment, which
// starts there.
struct Feed {
  guint64 first_id;
  GstClockTime first;
  GstClockTime period;
  guint count;
  guint group = 0;
  gsize size = 500;
  GstClockTime segment_start = 0;
};

GstBuffer *buffer_of(const Feed &feed, guint k) {
  auto flags = static_cast<GstBufferFlags>(
      feed.group > 0 && k % feed.group != 0 ? GST_BUFFER_FLAG_DELTA_UNIT : 0);
  return numbered_buffer(feed.first_id + k, feed.size,
                         feed.segment_start + feed.first + k * feed.period, feed.period, flags);
}

// Pictures of a second in groups of three: 0, 3, 6, 9 are keyframes.
Feed video(guint count) {
  return {0, 0, second, count, 3, 3000};
}

// Audio every half second, a quarter of a second off the pictures: 100 at 0.25 s, 112 at 6.25 s.
Feed audio(guint count, GstClockTime segment_start = 0) {
  return {100, 250 * ms, 500 * ms, count, 0, 500, segment_start};
}

// A third stream every 0.3 s from 0.1 s: 220 at 6.1 s.
Feed text(guint count) {
  return {200, 100 * ms, 300 * ms, count, 0, 100};
}

// The pads of the streams, in the order of the feeds.
using Pads = std::vector<std::pair<const char *, const char *>>;
const Pads video_audio{{"sink", "video/x-test"}, {"sink_%u", "audio/x-test"}};
const Pads video_audio_text{
    {"sink", "video/x-test"}, {"sink_%u", "audio/x-test"}, {"sink_%u", "text/x-test"}};

// The ids first..last; none where last < first.
struct Ids {
  guint64 first, last;
  std::vector<guint64> list() const {
    std::vector<guint64> ids;
    for (guint64 id = first; id <= last && last >= first; id++)
      ids.push_back(id);
    return ids;
  }
};
constexpr Ids no_ids{1, 0};

using Properties = std::vector<std::pair<const char *, std::string>>;

class StreamsTest : public SpoolQueueTest {
protected:
  // The element carries every stream it was asked for.
  testing::AssertionResult started(std::size_t n) {
    if (streams_.size() != n)
      return testing::AssertionFailure() << streams_.size() << " streams of " << n;
    for (const auto &stream : streams_)
      if (stream->harness() == nullptr)
        return testing::AssertionFailure() << "no harness for " << stream->sink_name();
    return testing::AssertionSuccess();
  }

  // Sends a segment that starts at `segment_start` into each stream whose feed lies there.
  void send_segments(const std::vector<Feed> &feeds) {
    for (std::size_t i = 0; i < feeds.size(); i++) {
      if (feeds[i].segment_start == 0)
        continue;
      GstSegment segment;
      gst_segment_init(&segment, GST_FORMAT_TIME);
      segment.start = feeds[i].segment_start;
      EXPECT_TRUE(gst_harness_push_event(streams_[i]->harness(), gst_event_new_segment(&segment)));
    }
  }

  // Pushes every feed's buffers from `from[i]` on, the streams interleaved in running-time
  // order as a demuxer or live sources would send them (the earlier stream first on a tie).
  void push_feeds(const std::vector<Feed> &feeds, std::vector<guint> from = {}) {
    from.resize(feeds.size(), 0);
    for (;;) {
      std::size_t next = feeds.size();
      for (std::size_t i = 0; i < feeds.size(); i++) {
        if (from[i] < feeds[i].count &&
            (next == feeds.size() || feeds[i].first + from[i] * feeds[i].period <
                                         feeds[next].first + from[next] * feeds[next].period))
          next = i;
      }
      if (next == feeds.size())
        return;
      streams_[next]->push(buffer_of(feeds[next], from[next]++));
    }
  }

  void set_recording(bool recording) {
    g_object_set(element(), "recording", recording ? TRUE : FALSE, nullptr);
  }
};

// ---------------------------------------------------------------------------------------------
// One window for all streams

// Each case pushes its feeds into a pre-record window, checks the window's levels and what
// each stream records when recording goes on.
struct WindowCase {
  const char *name;
  Properties limits;
  Pads pads;
  std::vector<Feed> feeds;
  std::vector<Ids> kept;
  GstClockTime level_time;
};

void PrintTo(const WindowCase &c, std::ostream *out) {
  *out << c.name;
}

class StreamWindowTest : public StreamsTest, public testing::WithParamInterface<WindowCase> {};

TEST_P(StreamWindowTest, StartsEveryStreamAtTheCutOfTheVideo) {
  const WindowCase &c = GetParam();
  Properties properties{{"mode", "pre-record"}};
  properties.insert(properties.end(), c.limits.begin(), c.limits.end());
  start_streams(properties, c.pads);
  ASSERT_TRUE(started(c.pads.size()));
  send_segments(c.feeds);
  push_feeds(c.feeds);
  guint64 buffers = 0, bytes = 0;
  for (std::size_t i = 0; i < c.kept.size(); i++) {
    buffers += c.kept[i].list().size();
    bytes += c.kept[i].list().size() * c.feeds[i].size;
  }
  // The window is what goes out: what lies before the cut has gone, in every stream.
  EXPECT_EQ(uint_property("current-level-buffers"), buffers);
  EXPECT_EQ(uint_property("current-level-bytes"), bytes);
  EXPECT_EQ(uint_property("current-level-time"), c.level_time);
  for (const auto &stream : streams_)
    EXPECT_EQ(gst_harness_buffers_received(stream->harness()), 0u) << stream->src_name();
  set_recording(true);
  for (std::size_t i = 0; i < streams_.size(); i++) {
    SCOPED_TRACE(streams_[i]->src_name());
    EXPECT_EQ(streams_[i]->pull_ids(c.kept[i].list().size()), c.kept[i].list());
  }
  // From the switch on, every stream records everything.
  for (std::size_t i = 0; i < streams_.size(); i++) {
    SCOPED_TRACE(streams_[i]->src_name());
    streams_[i]->push(buffer_of(c.feeds[i], c.feeds[i].count));
    EXPECT_EQ(streams_[i]->pull_ids(1),
              std::vector<guint64>{c.feeds[i].first_id + c.feeds[i].count});
    EXPECT_EQ(gst_harness_buffers_in_queue(streams_[i]->harness()), 0u);
  }
}

const std::pair<const char *, std::string> five_seconds{"max-size-time", "5000000000"};

// Pictures 0 to 11 end at 12 s: 5 s of window start at keyframe 6, and every other stream at
// its first buffer at or after 6 s. A buffer that starts before the cut and ends after it (audio
// 111, 5.75 s to 6.25 s) is not of the window.
INSTANTIATE_TEST_SUITE_P(
    Cuts, StreamWindowTest,
    testing::Values(WindowCase{"AudioBetweenThePictures",
                               {five_seconds},
                               video_audio,
                               {video(12), audio(24)},
                               {{6, 11}, {112, 123}},
                               6250 * ms},
                    // Audio on the cut's running time is the first of the window.
                    WindowCase{"AudioOnTheCut",
                               {five_seconds},
                               video_audio,
                               {video(12), {100, 0, 400 * ms, 30}},
                               {{6, 11}, {115, 129}},
                               6 * second},
                    // The stream that cuts need not be the first.
                    WindowCase{"VideoOnARequestPad",
                               {five_seconds},
                               {{"sink", "audio/x-test"}, {"sink_%u", "video/x-test"}},
                               {audio(24), video(12)},
                               {{112, 123}, {6, 11}},
                               6250 * ms},
                    // Pictures of an intra-only codec (motion JPEG from a camera) cut as video:
                    // every one is a keyframe.
                    WindowCase{"ImagesOnARequestPad",
                               {five_seconds},
                               {{"sink", "audio/x-test"}, {"sink_%u", "image/jpeg"}},
                               {audio(24), {0, 0, second, 12, 0, 3000}},
                               {{114, 123}, {7, 11}},
                               5250 * ms},
                    // The cut is a running time: the audio's timestamps lie 100 s into its segment.
                    WindowCase{"AudioInASegmentOfItsOwn",
                               {five_seconds},
                               video_audio,
                               {video(12), audio(24, 100 * second)},
                               {{6, 11}, {112, 123}},
                               6250 * ms},
                    WindowCase{"ThreeStreams",
                               {five_seconds},
                               video_audio_text,
                               {video(12), audio(24), text(40)},
                               {{6, 11}, {112, 123}, {220, 239}},
                               6250 * ms},
                    WindowCase{"AudioStartingAfterTheCut",
                               {five_seconds},
                               video_audio,
                               {video(12), {100, 8 * second, 500 * ms, 8}},
                               {{6, 11}, {100, 107}},
                               6 * second},
                    // A stream that lags or has sent nothing yet holds no other back.
                    WindowCase{"AudioBehindThePictures",
                               {five_seconds},
                               video_audio,
                               {video(12), audio(18)},
                               {{6, 11}, {112, 117}},
                               6 * second},
                    WindowCase{"AudioWithoutBuffers",
                               {five_seconds},
                               video_audio,
                               {video(12), {100, 12 * second, 500 * ms, 0}},
                               {{6, 11}, no_ids},
                               6 * second}),
    [](const testing::TestParamInfo<WindowCase> &info) { return std::string(info.param.name); });

// The limits hold for the window of all streams: max-size-time from the oldest start in any
// stream to the newest end in any, buffers and bytes summed over the streams. Measured on the
// pictures alone, each of these would keep keyframe 6 (or 3).
INSTANTIATE_TEST_SUITE_P(
    Limits, StreamWindowTest,
    testing::Values(
        // Audio up to 14.75 s: 5 s back is 9.75 s, so the window starts at keyframe 9.
        WindowCase{"TimeFromTheNewestEndOfAnyStream",
                   {five_seconds},
                   video_audio,
                   {video(12), audio(29)},
                   {{9, 11}, {118, 128}},
                   5750 * ms},
        // From keyframe 6, 6 pictures and 12 audio buffers: 18 > 10; from 9, 3 and 6.
        WindowCase{"BuffersOfAllStreams",
                   {{"max-size-time", "0"}, {"max-size-buffers", "10"}},
                   video_audio,
                   {video(12), audio(24)},
                   {{9, 11}, {118, 123}},
                   3250 * ms},
        // From keyframe 6, 18000 + 6000 bytes > 20000; from 9, 9000 + 3000.
        WindowCase{"BytesOfAllStreams",
                   {{"max-size-time", "0"}, {"max-size-bytes", "20000"}},
                   video_audio,
                   {video(12), audio(24)},
                   {{9, 11}, {118, 123}},
                   3250 * ms},
        // The newest group stays whatever the limits say, and every stream's data with it.
        WindowCase{"NewestGroupOfAllStreamsStays",
                   {{"max-size-time", "0"}, {"max-size-buffers", "2"}},
                   video_audio_text,
                   {video(12), audio(24), text(40)},
                   {{9, 11}, {118, 123}, {230, 239}},
                   3250 * ms}),
    [](const testing::TestParamInfo<WindowCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Sticky events and headers

// An audio encoder behind the video: audio from before the cut that comes after recording went
// on goes as the window's own did, and the audio starts at its first buffer at or after the cut.
TEST_F(StreamsTest, LateDataFromBeforeTheCutGoesAsTheWindowsDid) {
  start_streams({{"mode", "pre-record"}, five_seconds}, video_audio);
  ASSERT_TRUE(started(2));
  const Feed pictures = video(12), sound = audio(16);
  // The pictures up to 12 s, the audio only up to 4 s: the window is cut at keyframe 6.
  push_feeds({pictures, audio(8)});
  set_recording(true);
  EXPECT_EQ(streams_[0]->pull_ids(6), Ids({6, 11}).list());
  // Audio 108 to 111 start from 4.25 s to 5.75 s, before the cut; 112 starts at 6.25 s.
  for (guint k = 8; k < sound.count; k++)
    streams_[1]->push(buffer_of(sound, k));
  EXPECT_EQ(streams_[1]->pull_ids(4), Ids({112, 115}).list());
}

// Each stream gets its own sticky events and kept headers before its first buffer: the
// pictures' header, the audio's header of its newest caps (the caps of 0.5 s made the first
// two useless) and its tags, and the third stream, which has no headers, its events alone.
TEST_F(StreamsTest, EachStreamGetsItsStickyEventsAndHeadersBeforeItsBuffers) {
  start_streams({{"mode", "pre-record"}, five_seconds}, video_audio_text);
  ASSERT_TRUE(started(3));
  Stream &pictures = *streams_[0], &sound = *streams_[1], &words = *streams_[2];
  const std::vector<Feed> feeds{video(12), audio(24), text(40)};
  auto header = [](guint64 id) {
    return numbered_buffer(id, 100, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                           GST_BUFFER_FLAG_HEADER);
  };
  pictures.push(header(1000));
  sound.push(header(2000));
  sound.push(header(2001));
  GstTagList *tags = gst_tag_list_new(GST_TAG_TITLE, "sound", nullptr);
  EXPECT_TRUE(gst_harness_push_event(sound.harness(), gst_event_new_tag(tags)));
  // Up to 0.5 s; then, before the audio's second buffer, new caps and their header.
  push_feeds({video(1), audio(1), text(2)});
  GstCaps *caps = gst_caps_from_string("audio/x-test, rate=(int)2");
  EXPECT_TRUE(gst_harness_push_event(sound.harness(), gst_event_new_caps(caps)));
  gst_caps_unref(caps);
  sound.push(header(2002));
  push_feeds(feeds, {1, 1, 2});
  set_recording(true);
  EXPECT_EQ(pictures.pull_ids(7), (std::vector<guint64>{1000, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(sound.pull_ids(13).size(), 13u);
  EXPECT_EQ(words.pull_ids(20).size(), 20u);
  auto expected = [](std::vector<std::string> first, Ids ids) {
    for (guint64 id : ids.list())
      first.push_back("buffer " + std::to_string(id) + (id == ids.first ? " discont" : ""));
    return first;
  };
  EXPECT_EQ(pictures.recorder().take(),
            expected({"event stream-start", "event caps", "event segment",
                      "event custom-downstream spoolqueue-recording on", "buffer 1000"},
                     {6, 11}));
  EXPECT_EQ(sound.recorder().take(),
            expected({"event stream-start", "event caps", "event segment", "event tag",
                      "event custom-downstream spoolqueue-recording on", "buffer 2002"},
                     {112, 123}));
  EXPECT_EQ(words.recorder().take(), expected({"event stream-start", "event caps", "event segment",
                                               "event custom-downstream spoolqueue-recording on"},
                                              {220, 239}));
  // The audio's caps are its newest; the pictures' are theirs.
  GstCaps *sound_caps = gst_pad_get_current_caps(sound.harness()->sinkpad);
  GstCaps *picture_caps = gst_pad_get_current_caps(pictures.harness()->sinkpad);
  ASSERT_NE(sound_caps, nullptr);
  ASSERT_NE(picture_caps, nullptr);
  gchar *sound_text = gst_caps_to_string(sound_caps),
        *picture_text = gst_caps_to_string(picture_caps);
  EXPECT_STREQ(sound_text, "audio/x-test, rate=(int)2");
  EXPECT_STREQ(picture_text, "video/x-test");
  g_free(sound_text);
  g_free(picture_text);
  gst_caps_unref(sound_caps);
  gst_caps_unref(picture_caps);
}

// ---------------------------------------------------------------------------------------------
// A stream that ends

struct EndCase {
  const char *name;
  Properties properties;
};

void PrintTo(const EndCase &c, std::ostream *out) {
  *out << c.name;
}

class StreamEndTest : public StreamsTest, public testing::WithParamInterface<EndCase> {};

// EOS on the audio pad at 3 s: the audio gets its data and EOS and refuses more; the pictures
// flow on to their own EOS.
TEST_P(StreamEndTest, EndsOneStreamAndTheOthersFlowOn) {
  start_streams(GetParam().properties, video_audio);
  ASSERT_TRUE(started(2));
  Stream &pictures = *streams_[0], &sound = *streams_[1];
  push_feeds({video(3), audio(6)});
  ASSERT_TRUE(gst_harness_push_event(sound.harness(), gst_event_new_eos()));
  EXPECT_EQ(sound.pull_ids(6), (std::vector<guint64>{100, 101, 102, 103, 104, 105}));
  EXPECT_TRUE(sound.wait_eos());
  sound.push(buffer_of(audio(7), 6), GST_FLOW_EOS);
  push_feeds({video(12)}, {3});
  EXPECT_EQ(pictures.pull_ids(12), (Ids{0, 11}.list()));
  ASSERT_TRUE(gst_harness_push_event(pictures.harness(), gst_event_new_eos()));
  EXPECT_TRUE(pictures.wait_eos());
  EXPECT_EQ(uint_property("current-level-buffers"), 0u);
  std::vector<std::string> sound_output = sound.recorder().take();
  ASSERT_FALSE(sound_output.empty());
  EXPECT_EQ(sound_output.back(), "event eos");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StreamEndTest,
    testing::Values(EndCase{"Delay", {{"mode", "delay"}}},
                    EndCase{"Recording", {{"mode", "pre-record"}, {"recording", "true"}}}),
    [](const testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

// EOS on the audio pad while collecting: nothing of the audio was recorded, so its window goes
// and EOS goes out at once, as for a single stream; the pictures collect on and record.
TEST_F(StreamsTest, EndsOneStreamWhileCollectingAndTheOthersRecord) {
  start_streams({{"mode", "pre-record"}, five_seconds}, video_audio);
  ASSERT_TRUE(started(2));
  Stream &pictures = *streams_[0], &sound = *streams_[1];
  push_feeds({video(3), audio(6)});
  ASSERT_TRUE(gst_harness_push_event(sound.harness(), gst_event_new_eos()));
  EXPECT_TRUE(sound.wait_eos());
  EXPECT_EQ(gst_harness_buffers_received(sound.harness()), 0u);
  sound.push(buffer_of(audio(7), 6), GST_FLOW_EOS);
  push_feeds({video(12)}, {3});
  EXPECT_EQ(uint_property("current-level-buffers"), 6u);
  set_recording(true);
  EXPECT_EQ(pictures.pull_ids(6), (Ids{6, 11}.list()));
  EXPECT_EQ(gst_harness_buffers_received(sound.harness()), 0u);
}

// ---------------------------------------------------------------------------------------------
// Request pads released in PLAYING

enum class Moment { collecting, recording, held_downstream };

struct ReleaseCase {
  const char *name;
  Moment moment;
};

void PrintTo(const ReleaseCase &c, std::ostream *out) {
  *out << c.name;
}

class StreamReleaseTest : public StreamsTest, public testing::WithParamInterface<ReleaseCase> {};

// The third stream's pads go while the element plays: its buffers leave the window, its pads
// are finalized, and the other two streams go on, in the window and out of it. A task held in
// its push downstream does not hold the release up.
TEST_P(StreamReleaseTest, ReleasesTheStreamAndTheOthersGoOn) {
  const Moment moment = GetParam().moment;
  start_streams({{"mode", "pre-record"}, five_seconds}, video_audio_text);
  ASSERT_TRUE(started(3));
  Stream &pictures = *streams_[0], &sound = *streams_[1], &words = *streams_[2];
  GstPad *sinkpad = gst_element_get_static_pad(element(), words.sink_name().c_str());
  GstPad *srcpad = gst_element_get_static_pad(element(), words.src_name().c_str());
  ASSERT_NE(sinkpad, nullptr);
  ASSERT_NE(srcpad, nullptr);
  g_object_add_weak_pointer(G_OBJECT(sinkpad), reinterpret_cast<gpointer *>(&sinkpad));
  g_object_add_weak_pointer(G_OBJECT(srcpad), reinterpret_cast<gpointer *>(&srcpad));
  gst_object_unref(sinkpad);
  gst_object_unref(srcpad);

  std::unique_ptr<Gate> gate;
  if (moment == Moment::held_downstream)
    gate = std::make_unique<Gate>(srcpad);
  if (moment != Moment::collecting)
    set_recording(true);
  // Everything up to 4 s, less than the window: the held stream does not fill it.
  push_feeds({video(4), audio(8), text(13)});
  if (moment != Moment::collecting) {
    EXPECT_EQ(pictures.pull_ids(4), (Ids{0, 3}.list()));
    EXPECT_EQ(sound.pull_ids(8), (Ids{100, 107}.list()));
  }
  if (moment == Moment::recording) {
    EXPECT_EQ(words.pull_ids(13), (Ids{200, 212}.list()));
  }
  if (gate != nullptr) {
    ASSERT_TRUE(gate->wait_held());
  }

  words.release();
  gate.reset();
  EXPECT_EQ(sinkpad, nullptr) << "the released sink pad is still referenced";
  EXPECT_EQ(srcpad, nullptr) << "the source pad of the released stream is still referenced";
  if (sinkpad != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(sinkpad), reinterpret_cast<gpointer *>(&sinkpad));
  if (srcpad != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(srcpad), reinterpret_cast<gpointer *>(&srcpad));
  EXPECT_EQ(element()->numsinkpads, 2);
  EXPECT_EQ(element()->numsrcpads, 2);
  EXPECT_EQ(uint_property("current-level-buffers"), moment == Moment::collecting ? 12u : 0u);

  // The pictures and the audio go on, to 12 s: a window from keyframe 6 while collecting.
  push_feeds({video(12), audio(24)}, {4, 8});
  if (moment == Moment::collecting) {
    EXPECT_EQ(uint_property("current-level-buffers"), 18u);
    set_recording(true);
    EXPECT_EQ(pictures.pull_ids(6), (Ids{6, 11}.list()));
    EXPECT_EQ(sound.pull_ids(12), (Ids{112, 123}.list()));
  } else {
    EXPECT_EQ(pictures.pull_ids(8), (Ids{4, 11}.list()));
    EXPECT_EQ(sound.pull_ids(16), (Ids{108, 123}.list()));
  }
  // A stream requested anew records too.
  streams_.push_back(std::make_unique<Stream>(element(), "sink_%u", "text/x-test"));
  ASSERT_NE(streams_.back()->harness(), nullptr);
  streams_.back()->push(buffer_of(text(41), 40));
  EXPECT_EQ(streams_.back()->pull_ids(1), std::vector<guint64>{240});
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StreamReleaseTest,
    testing::Values(ReleaseCase{"WhileCollecting", Moment::collecting},
                    ReleaseCase{"WhileRecording", Moment::recording},
                    ReleaseCase{"WhileItsTaskWaitsDownstream", Moment::held_downstream}),
    [](const testing::TestParamInfo<ReleaseCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A stop pending while a stream goes

enum class Interruption { flush, release };

struct PendingStopCase {
  const char *name;
  Interruption interruption;
};

void PrintTo(const PendingStopCase &c, std::ostream *out) {
  *out << c.name;
}

class PendingStopTest : public StreamsTest, public testing::WithParamInterface<PendingStopCase> {
protected:
  void TearDown() override {
    if (bus_ != nullptr) {
      gst_bus_set_flushing(bus_, TRUE);
      gst_object_unref(bus_);
    }
    StreamsTest::TearDown();
  }

  // What the next "spoolqueue-recording" message says (a bounded wait): "start", "stop", or
  // "none" where no message came.
  std::string next_switch() {
    GstMessage *message = gst_bus_timed_pop_filtered(bus_, 60 * GST_SECOND, GST_MESSAGE_ELEMENT);
    if (message == nullptr)
      return "none";
    const GstStructure *s = gst_message_get_structure(message);
    gboolean recording = FALSE;
    std::string text = gst_structure_has_name(s, "spoolqueue-recording") &&
                               gst_structure_get_boolean(s, "recording", &recording)
                           ? (recording ? "start" : "stop")
                           : gst_structure_get_name(s);
    gst_message_unref(message);
    return text;
  }

  GstBus *bus_ = nullptr;
};

// Recording goes off once everything recorded has gone out, so that the stop waits for the
// pictures' next keyframe in an empty window. The audio flushed or released then empties only
// its own part of it: the pictures flow on, so the stop stays pending, the delta unit before the
// keyframe is recorded, and the stop lands on the keyframe with its message.
TEST_P(PendingStopTest, OutlivesAStreamThatGoesWhileTheWindowIsEmpty) {
  start_streams({{"mode", "pre-record"}, five_seconds}, video_audio);
  ASSERT_TRUE(started(2));
  bus_ = gst_bus_new();
  gst_element_set_bus(element(), bus_);
  Stream &pictures = *streams_[0], &sound = *streams_[1];
  const Feed feed = video(6);
  push_feeds({video(2), audio(4)});
  set_recording(true);
  EXPECT_EQ(pictures.pull_ids(2), (Ids{0, 1}.list()));
  EXPECT_EQ(sound.pull_ids(4), (Ids{100, 103}.list()));
  EXPECT_EQ(next_switch(), "start");
  set_recording(false);
  if (GetParam().interruption == Interruption::flush) {
    ASSERT_TRUE(gst_harness_push_event(sound.harness(), gst_event_new_flush_start()));
    ASSERT_TRUE(gst_harness_push_event(sound.harness(), gst_event_new_flush_stop(TRUE)));
  } else {
    sound.release();
  }
  pictures.push(buffer_of(feed, 2));
  pictures.push(buffer_of(feed, 3));
  EXPECT_EQ(pictures.pull_ids(1), std::vector<guint64>{2});
  EXPECT_EQ(next_switch(), "stop");
  // The stop was posted as the window went back to collecting: the keyframe and what follows
  // stay in it.
  pictures.push(buffer_of(feed, 4));
  EXPECT_EQ(uint_property("current-level-buffers"), 2u);
  EXPECT_EQ(gst_harness_buffers_received(pictures.harness()), 3u);
  GstMessage *extra = gst_bus_pop_filtered(bus_, GST_MESSAGE_ELEMENT);
  EXPECT_EQ(extra, nullptr) << "a message after the stop";
  if (extra != nullptr)
    gst_message_unref(extra);
}

INSTANTIATE_TEST_SUITE_P(Interruptions, PendingStopTest,
                         testing::Values(PendingStopCase{"AudioFlushed", Interruption::flush},
                                         PendingStopCase{"AudioReleased", Interruption::release}),
                         [](const testing::TestParamInfo<PendingStopCase> &info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// The delay over several streams

struct ThresholdCase {
  const char *name;
  const char *property;
  const char *value;
};

void PrintTo(const ThresholdCase &c, std::ostream *out) {
  *out << c.name;
}

class StreamThresholdTest : public StreamsTest,
                            public testing::WithParamInterface<ThresholdCase> {};

// Notes each "underrun" that the element emits among what a stream records, while it lives.
class UnderrunNotes {
public:
  UnderrunNotes(GstElement *element, Recorder &recorder)
      : element_(element),
        handler_(g_signal_connect(element, "underrun", G_CALLBACK(noted), &recorder)) {}
  ~UnderrunNotes() { g_signal_handler_disconnect(element_, handler_); }
  UnderrunNotes(const UnderrunNotes &) = delete;
  UnderrunNotes &operator=(const UnderrunNotes &) = delete;

private:
  static void noted(GstElement *, gpointer recorder) {
    static_cast<Recorder *>(recorder)->note("signal underrun");
  }

  GstElement *element_;
  gulong handler_;
};

// The thresholds hold the whole window: the picture that reaches one lets the audio's head go,
// though the audio sends nothing more. Both streams have pushed already, so no first push wakes
// the other's task, and the pictures' task stays held in its push of picture 0, so that only
// the audio's task takes from the window. The audio's task finds its next buffer held back
// (its underrun) before the picture that reaches the threshold comes.
TEST_P(StreamThresholdTest, LetsASparseStreamGoOnceAnotherReachesTheThreshold) {
  const ThresholdCase &c = GetParam();
  start_streams({}, video_audio);
  ASSERT_TRUE(started(2));
  Stream &pictures = *streams_[0], &sound = *streams_[1];
  const Feed feed = video(3), sparse = audio(2);
  GstPad *picture_pad = gst_element_get_static_pad(element(), pictures.src_name().c_str());
  GstPad *sound_pad = gst_element_get_static_pad(element(), sound.src_name().c_str());
  ASSERT_NE(picture_pad, nullptr);
  ASSERT_NE(sound_pad, nullptr);
  Gate picture_gate(picture_pad), sound_gate(sound_pad);
  gst_object_unref(picture_pad);
  gst_object_unref(sound_pad);
  push_feeds({video(1), audio(1)});
  ASSERT_TRUE(picture_gate.wait_held());
  ASSERT_TRUE(sound_gate.wait_held());
  gst_util_set_object_arg(G_OBJECT(element()), c.property, c.value);
  // Audio 101 (0.75 s to 1.25 s) and picture 1 stay below the threshold; picture 2 reaches
  // three buffers, 6500 bytes, and 2.25 s from the audio's head to the newest end.
  sound.push(buffer_of(sparse, 1));
  pictures.push(buffer_of(feed, 1));
  {
    UnderrunNotes underruns(element(), sound.recorder());
    sound_gate.open();
    EXPECT_EQ(sound.pull_ids(1), std::vector<guint64>{100});
    ASSERT_TRUE(sound.recorder().wait_until([](const std::vector<std::string> &seen) {
      return std::find(seen.begin(), seen.end(), "signal underrun") != seen.end();
    }));
  }
  EXPECT_EQ(gst_harness_buffers_received(sound.harness()), 1u);
  pictures.push(buffer_of(feed, 2));
  EXPECT_EQ(sound.pull_ids(1), std::vector<guint64>{101});
  picture_gate.open();
  gst_util_set_object_arg(G_OBJECT(element()), c.property, "0");
  EXPECT_EQ(pictures.pull_ids(3), (Ids{0, 2}.list()));
}

INSTANTIATE_TEST_SUITE_P(Thresholds, StreamThresholdTest,
                         testing::Values(ThresholdCase{"Buffers", "min-threshold-buffers", "3"},
                                         ThresholdCase{"Bytes", "min-threshold-bytes", "6500"},
                                         ThresholdCase{"Time", "min-threshold-time", "2250000000"}),
                         [](const testing::TestParamInfo<ThresholdCase> &info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// One stream through a request pad

class SingleStreamTest : public StreamsTest, public testing::WithParamInterface<const char *> {};

// The pre-record of prerecord_test's first case, through the always pads or sink_0/src_0 alike.
TEST_P(SingleStreamTest, PreRecordsAsThroughTheAlwaysPads) {
  start_streams({{"mode", "pre-record"}, five_seconds}, {{GetParam(), "video/x-test"}});
  ASSERT_TRUE(started(1));
  Stream &pictures = *streams_[0];
  pictures.push(
      numbered_buffer(1000, 100, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_BUFFER_FLAG_HEADER));
  push_feeds({video(12)});
  EXPECT_EQ(uint_property("current-level-buffers"), 6u);
  EXPECT_EQ(uint_property("current-level-time"), 6 * second);
  EXPECT_EQ(gst_harness_buffers_received(pictures.harness()), 0u);
  set_recording(true);
  EXPECT_EQ(pictures.pull_ids(7), (std::vector<guint64>{1000, 6, 7, 8, 9, 10, 11}));
  push_feeds({video(14)}, {12});
  EXPECT_EQ(pictures.pull_ids(2), (std::vector<guint64>{12, 13}));
  ASSERT_TRUE(gst_harness_push_event(pictures.harness(), gst_event_new_eos()));
  EXPECT_TRUE(pictures.wait_eos());
  EXPECT_EQ(
      pictures.recorder().take(),
      (std::vector<std::string>{"event stream-start", "event caps", "event segment",
                                "event custom-downstream spoolqueue-recording on", "buffer 1000",
                                "buffer 6 discont", "buffer 7", "buffer 8", "buffer 9", "buffer 10",
                                "buffer 11", "buffer 12", "buffer 13", "event eos"}));
}

// A delay of 2 s: the output waits for the threshold, then everything follows in order.
TEST_P(SingleStreamTest, DelaysAsThroughTheAlwaysPads) {
  start_streams({{"min-threshold-time", "2000000000"}}, {{GetParam(), "video/x-test"}});
  ASSERT_TRUE(started(1));
  Stream &pictures = *streams_[0];
  push_feeds({video(1)});
  EXPECT_EQ(gst_harness_buffers_received(pictures.harness()), 0u);
  EXPECT_EQ(uint_property("current-level-time"), 1 * second);
  // 5 s in the window: what is more than 2 s old goes; EOS lets the rest follow.
  push_feeds({video(5)}, {1});
  EXPECT_EQ(pictures.pull_ids(4), (Ids{0, 3}.list()));
  ASSERT_TRUE(gst_harness_push_event(pictures.harness(), gst_event_new_eos()));
  EXPECT_EQ(pictures.pull_ids(1), std::vector<guint64>{4});
  EXPECT_TRUE(pictures.wait_eos());
  EXPECT_EQ(
      pictures.recorder().take(),
      (std::vector<std::string>{"event stream-start", "event caps", "event segment", "buffer 0",
                                "buffer 1", "buffer 2", "buffer 3", "buffer 4", "event eos"}));
}

INSTANTIATE_TEST_SUITE_P(Pads, SingleStreamTest, testing::Values("sink", "sink_%u", "sink_5"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           std::string name = info.param;
                           return name == "sink"     ? std::string("AlwaysPads")
                                  : name == "sink_5" ? std::string("RequestPadByName")
                                                     : std::string("RequestPad");
                         });

} // namespace
} // namespace spool::test
