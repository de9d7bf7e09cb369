// spoolqueue's marks of its recordings in the stream: the custom downstream event
// "spoolqueue-recording" before each source pad's first buffer of a recording and right after
// its last, with the times that the element message of the same start or stop gives, and the
// data at a stop that belongs to the recording that stops or to the next one.
#include "debug_capture.h"
#include "element_harness.h"

#include <gst/check/gsttestclock.h>

#include <ostream>

namespace spool::test {
namespace {

constexpr GstClockTime second = GST_SECOND;
constexpr GstClockTime ms = GST_MSECOND;
constexpr guint64 header_id = 1000;
const std::string on = "event custom-downstream spoolqueue-recording on";
const std::string off = "event custom-downstream spoolqueue-recording off";

// Pictures of one second in groups of three: 0, 3, 6... are keyframes.
GstBuffer *picture(guint64 id) {
  auto flags = static_cast<GstBufferFlags>(id % 3 == 0 ? 0 : GST_BUFFER_FLAG_DELTA_UNIT);
  return numbered_buffer(id, 3000, id * second, second, flags);
}

GstBuffer *header(guint64 id) {
  return numbered_buffer(id, 100, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_BUFFER_FLAG_HEADER);
}

// Audio of one second beside picture k, starting `lag` after it: 100 + k.
GstBuffer *sound(guint64 k, GstClockTime lag) {
  return numbered_buffer(100 + k, 500, k * second + lag, second);
}

// The recorder's entries from the first mark or buffer on: the sticky events before them are
// the stream's own.
std::vector<std::string> from_first_mark(std::vector<std::string> seen) {
  auto first = std::find_if(seen.begin(), seen.end(), [](const std::string &entry) {
    return entry == on || entry.rfind("buffer ", 0) == 0;
  });
  return {first, seen.end()};
}

std::vector<std::string> entries(std::initializer_list<std::string> marks_and_buffers) {
  return marks_and_buffers;
}

std::string buffer(guint64 id) {
  return "buffer " + std::to_string(id);
}

// The marks that reached a harness' sink, in order, and every other event dropped: waits
// (bounded) for `expected` of them, since the task pushes a stop's mark after it posts its
// message, then takes any more that came.
std::vector<GstStructure *> take_marks(GstHarness *harness, std::size_t expected) {
  std::vector<GstStructure *> marks;
  for (;;) {
    GstEvent *event = marks.size() < expected ? gst_harness_pull_event(harness)
                                              : gst_harness_try_pull_event(harness);
    if (event == nullptr)
      return marks;
    const GstStructure *s = gst_event_get_structure(event);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM && s != nullptr &&
        gst_structure_has_name(s, "spoolqueue-recording"))
      marks.push_back(gst_structure_copy(s));
    gst_event_unref(event);
  }
}

void free_marks(std::vector<GstStructure *> &marks) {
  for (GstStructure *s : marks)
    gst_structure_free(s);
  marks.clear();
}

guint64 field(const GstStructure *s, const char *name) {
  guint64 value = 0;
  EXPECT_TRUE(gst_structure_get_uint64(s, name, &value)) << name;
  return value;
}

class MarksTest : public SpoolQueueTest {
protected:
  void TearDown() override {
    if (bus_ != nullptr) {
      gst_bus_set_flushing(bus_, TRUE);
      gst_object_unref(bus_);
    }
    SpoolQueueTest::TearDown();
  }

  void watch_messages() {
    bus_ = gst_bus_new();
    gst_element_set_bus(element(), bus_);
  }

  // The structures of the next n "spoolqueue-recording" messages (bounded waits).
  std::vector<GstStructure *> take_messages(std::size_t n) {
    std::vector<GstStructure *> structures;
    for (std::size_t i = 0; i < n; i++) {
      GstMessage *message = gst_bus_timed_pop_filtered(bus_, 60 * GST_SECOND, GST_MESSAGE_ELEMENT);
      if (message == nullptr) {
        ADD_FAILURE() << "no message " << i << " of " << n;
        break;
      }
      structures.push_back(gst_structure_copy(gst_message_get_structure(message)));
      gst_message_unref(message);
    }
    return structures;
  }

  void set_recording(bool recording) {
    g_object_set(element(), "recording", recording ? TRUE : FALSE, nullptr);
  }

  GstBus *bus_ = nullptr;
};

// Video with its headers on the always pads, audio a quarter second later on a request pad:
// each pad marks the start before its first buffer (the kept header first among them) and the
// stop right after its last, and back to back, a stop then a start. The marks carry what the
// messages say: a start at its cut, the keyframe; a stop at the last buffer any stream pushed.
TEST_F(MarksTest, MarkEachPadsRecordingInOrderWithItsBuffers) {
  start_streams({{"mode", "pre-record"}, {"max-size-time", "5000000000"}},
                {{"sink", "video/x-test"}, {"sink_%u", "audio/x-test"}});
  ASSERT_EQ(streams_.size(), 2u);
  watch_messages();
  Stream &pictures = *streams_[0], &audio = *streams_[1];
  pictures.push(header(header_id));
  for (guint64 k = 0; k <= 5; k++) {
    pictures.push(picture(k));
    audio.push(sound(k, 250 * ms));
  }
  set_recording(true);
  EXPECT_EQ(pictures.pull_ids(7), (std::vector<guint64>{header_id, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(audio.pull_ids(6), (std::vector<guint64>{100, 101, 102, 103, 104, 105}));
  // The stop lands at keyframe 6, and the audio from 6.25 s is the next recording's; the stop is
  // posted once both streams reached it, and the next start follows at once.
  set_recording(false);
  pictures.push(picture(6));
  std::vector<GstStructure *> messages = take_messages(2);
  audio.push(sound(6, 250 * ms));
  ASSERT_TRUE(audio.recorder().wait_until(
      [](const std::vector<std::string> &seen) { return !seen.empty() && seen.back() == off; }));
  set_recording(true);
  EXPECT_EQ(pictures.pull_ids(1), std::vector<guint64>{6});
  EXPECT_EQ(audio.pull_ids(1), std::vector<guint64>{106});
  std::vector<GstStructure *> more = take_messages(1);
  messages.insert(messages.end(), more.begin(), more.end());

  EXPECT_EQ(from_first_mark(pictures.recorder().take()),
            entries({on, buffer(header_id), buffer(0), buffer(1), buffer(2), buffer(3), buffer(4),
                     buffer(5), off, on, buffer(6)}));
  EXPECT_EQ(from_first_mark(audio.recorder().take()),
            entries({on, buffer(100), buffer(101), buffer(102), buffer(103), buffer(104),
                     buffer(105), off, on, buffer(106)}));
  // start at keyframe 0; stop at audio 105, the latest last buffer; start at keyframe 6.
  const GstClockTime running_times[] = {0, 5 * second + 250 * ms, 6 * second};
  ASSERT_EQ(messages.size(), 3u);
  for (Stream *stream : {&pictures, &audio}) {
    SCOPED_TRACE(stream->src_name());
    std::vector<GstStructure *> marks = take_marks(stream->harness(), 3);
    ASSERT_EQ(marks.size(), 3u);
    for (std::size_t i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(gst_structure_is_equal(marks[i], messages[i]))
          << gst_structure_to_string(marks[i]) << " against "
          << gst_structure_to_string(messages[i]);
      gboolean recording = !(i % 2 == 0);
      EXPECT_TRUE(gst_structure_get_boolean(marks[i], "recording", &recording));
      EXPECT_EQ(recording != FALSE, i % 2 == 0);
      EXPECT_EQ(field(marks[i], "running-time"), running_times[i]);
      EXPECT_EQ(field(marks[i], "stream-time"), running_times[i]);
    }
    free_marks(marks);
  }
  free_marks(messages);
}

// ---------------------------------------------------------------------------------------------
// utc-time

enum class Wall { reference_meta, clock, no_clock };

struct WallCase {
  const char *name;
  Wall wall;
};

void PrintTo(const WallCase &c, std::ostream *out) {
  *out << c.name;
}

class UtcTimeTest : public MarksTest, public testing::WithParamInterface<WallCase> {};

constexpr GstClockTime epoch_of_zero = 1700000000 * second;

GstBuffer *stamped_picture(guint64 id) {
  GstBuffer *buffer = picture(id);
  GstCaps *caps = gst_caps_from_string("timestamp/x-unix");
  gst_buffer_add_reference_timestamp_meta(buffer, caps, epoch_of_zero + id * second + 7 * ms,
                                          GST_CLOCK_TIME_NONE);
  gst_caps_unref(caps);
  return buffer;
}

// The start at keyframe 3 (running time 3 s), the stop at picture 5 (5 s): their wall-clock
// time from the reference timestamps of those two buffers where they carry them, otherwise the
// pipeline clock's time of their running time mapped to the real-time clock (base time 1 s,
// clock at 100 s: the real time then less 96 s for the start), or, without a clock, the real
// time when the mark is made.
TEST_P(UtcTimeTest, IsTheReferenceTimestampOrTheClocksTimeOfTheRunningTime) {
  const WallCase &c = GetParam();
  start({{"mode", "pre-record"}, {"max-size-time", "3000000000"}}, true);
  watch_messages();
  if (c.wall == Wall::clock) {
    gst_harness_use_testclock(harness_);
    ASSERT_TRUE(gst_harness_set_time(harness_, 100 * second));
    gst_element_set_base_time(element(), second);
  } else if (c.wall == Wall::no_clock) {
    gst_element_set_clock(element(), nullptr);
  }
  for (guint64 id = 0; id <= 5; id++)
    push(c.wall == Wall::reference_meta ? stamped_picture(id) : picture(id));
  const GstClockTime before = g_get_real_time() * 1000;
  set_recording(true);
  EXPECT_EQ(pull_ids(3), (std::vector<guint64>{3, 4, 5}));
  set_recording(false);
  push(c.wall == Wall::reference_meta ? stamped_picture(6) : picture(6));
  std::vector<GstStructure *> messages = take_messages(2);
  const GstClockTime after = g_get_real_time() * 1000;
  std::vector<GstStructure *> marks = take_marks(harness_, 2);
  ASSERT_EQ(marks.size(), 2u);
  ASSERT_EQ(messages.size(), 2u);
  const guint64 ids[] = {3, 5};
  for (std::size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(gst_structure_is_equal(marks[i], messages[i]));
    EXPECT_EQ(field(marks[i], "running-time"), ids[i] * second);
    const guint64 utc = field(marks[i], "utc-time");
    switch (c.wall) {
    case Wall::reference_meta:
      EXPECT_EQ(utc, epoch_of_zero + ids[i] * second + 7 * ms);
      break;
    case Wall::clock: {
      const GstClockTime ago = 100 * second - (second + ids[i] * second);
      EXPECT_GE(utc, before - ago);
      EXPECT_LE(utc, after - ago);
      break;
    }
    case Wall::no_clock:
      EXPECT_GE(utc, before);
      EXPECT_LE(utc, after);
      break;
    }
  }
  free_marks(marks);
  free_marks(messages);
}

INSTANTIATE_TEST_SUITE_P(
    Walls, UtcTimeTest,
    testing::Values(WallCase{"FromTheReferenceTimestampMeta", Wall::reference_meta},
                    WallCase{"FromThePipelineClock", Wall::clock},
                    WallCase{"WithoutAClockTheTimeNow", Wall::no_clock}),
    [](const testing::TestParamInfo<WallCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// What belongs to which recording at a stop

struct LateCase {
  const char *name;
  bool next_start_first; // the next recording starts before the late audio comes
};

void PrintTo(const LateCase &c, std::ostream *out) {
  *out << c.name;
}

class LateAudioTest : public MarksTest, public testing::WithParamInterface<LateCase> {};

// The audio runs behind the video, as an encoder's: when keyframe 3 lands the stop, the audio
// has pushed all it had, and its buffer that starts at 2.5 s comes after. It is the stopped
// recording's, also when the next recording starts first at keyframe 3 (back to back): it goes
// out before that recording's stop mark, and the audio that starts at 3.5 s, after the
// keyframe, is the next recording's.
TEST_P(LateAudioTest, StartingBeforeTheStopKeyframeGoesWithTheRecordingThatStops) {
  const LateCase &c = GetParam();
  start_streams({{"mode", "pre-record"}, {"max-size-time", "5000000000"}, {"recording", "true"}},
                {{"sink", "video/x-test"}, {"sink_%u", "audio/x-test"}});
  ASSERT_EQ(streams_.size(), 2u);
  watch_messages();
  Stream &pictures = *streams_[0], &audio = *streams_[1];
  for (guint64 k = 0; k <= 2; k++)
    pictures.push(picture(k));
  audio.push(sound(0, 500 * ms));
  audio.push(sound(1, 500 * ms));
  EXPECT_EQ(pictures.pull_ids(3), (std::vector<guint64>{0, 1, 2}));
  EXPECT_EQ(audio.pull_ids(2), (std::vector<guint64>{100, 101}));
  set_recording(false);
  pictures.push(picture(3));
  std::vector<GstStructure *> messages = take_messages(2); // its start and its stop
  if (c.next_start_first) {
    set_recording(true);
    EXPECT_EQ(pictures.pull_ids(1), std::vector<guint64>{3});
  }
  audio.push(sound(2, 500 * ms));
  EXPECT_EQ(audio.pull_ids(1), std::vector<guint64>{102});
  audio.push(sound(3, 500 * ms));
  if (!c.next_start_first) {
    ASSERT_TRUE(audio.recorder().wait_until(
        [](const std::vector<std::string> &seen) { return !seen.empty() && seen.back() == off; }));
    EXPECT_EQ(uint_property("current-level-buffers"), 2u); // keyframe 3 and audio 103
    set_recording(true);
    EXPECT_EQ(pictures.pull_ids(1), std::vector<guint64>{3});
  }
  EXPECT_EQ(audio.pull_ids(1), std::vector<guint64>{103});
  EXPECT_EQ(from_first_mark(audio.recorder().take()),
            entries({on, buffer(100), buffer(101), buffer(102), off, on, buffer(103)}));
  EXPECT_EQ(from_first_mark(pictures.recorder().take()),
            entries({on, buffer(0), buffer(1), buffer(2), off, on, buffer(3)}));
  free_marks(messages);
}

INSTANTIATE_TEST_SUITE_P(Stops, LateAudioTest,
                         testing::Values(LateCase{"BeforeTheNextStart", false},
                                         LateCase{"AfterTheNextStartBackToBack", true}),
                         [](const testing::TestParamInfo<LateCase> &info) {
                           return std::string(info.param.name);
                         });

struct HeaderCase {
  const char *name;
  bool keyframe_follows;
  std::vector<std::string> recorded; // after picture 2
  guint kept;
};

void PrintTo(const HeaderCase &c, std::ostream *out) {
  *out << c.name;
}

class StopHeadersTest : public MarksTest, public testing::WithParamInterface<HeaderCase> {};

// An encoder that the force-key-unit asks for a keyframe with all headers sends the headers
// first: those right before the keyframe where the stop lands start the next recording with it,
// and none goes after the last picture of the one that stops. Headers before a delta unit are
// the recording's own.
TEST_P(StopHeadersTest, BeforeTheStopKeyframeGoWithTheNextRecording) {
  const HeaderCase &c = GetParam();
  start({{"mode", "pre-record"}, {"max-size-time", "5000000000"}, {"recording", "true"}}, true);
  for (guint64 id = 0; id <= 2; id++)
    push(picture(id));
  EXPECT_EQ(pull_ids(3), (std::vector<guint64>{0, 1, 2}));
  set_recording(false);
  push(header(header_id));
  push(header(header_id + 1));
  if (c.keyframe_follows) {
    push(picture(3));
  } else {
    push(numbered_buffer(3, 3000, 3 * second, second, GST_BUFFER_FLAG_DELTA_UNIT));
    push(picture(6));
  }
  ASSERT_TRUE(recorder_->wait_until(
      [](const std::vector<std::string> &seen) { return !seen.empty() && seen.back() == off; }));
  std::vector<std::string> expected{on, buffer(0), buffer(1), buffer(2)};
  expected.insert(expected.end(), c.recorded.begin(), c.recorded.end());
  expected.push_back(off);
  EXPECT_EQ(from_first_mark(recorder_->take()), expected);
  EXPECT_EQ(uint_property("current-level-buffers"), c.kept);
  set_recording(true);
  if (c.keyframe_follows) {
    EXPECT_EQ(pull_ids(3), (std::vector<guint64>{header_id, header_id + 1, 3}));
    ASSERT_TRUE(recorder_->wait_until(
        [](const std::vector<std::string> &seen) { return seen.size() == 4; }));
    EXPECT_EQ(recorder_->take(),
              entries({on, buffer(header_id), buffer(header_id + 1), buffer(3)}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, StopHeadersTest,
    testing::Values(HeaderCase{"BeforeTheKeyframeStayForTheNextRecording", true, {}, 3},
                    HeaderCase{"BeforeADeltaUnitAreTheRecordingsOwn",
                               false,
                               {"buffer 1000", "buffer 1001", "buffer 3"},
                               1}),
    [](const testing::TestParamInfo<HeaderCase> &info) { return std::string(info.param.name); });

// A second pre-record element downstream of a first takes the first one's marks for what they
// are, serialized events of the stream: none switches its recording, and none is taken for a
// malformed switch.
TEST_F(MarksTest, AnotherElementsMarkSwitchesNothing) {
  start({{"mode", "pre-record"}, {"max-size-time", "5000000000"}}, true);
  for (guint64 id = 0; id <= 2; id++)
    push(picture(id));
  spoolchunk::test::DebugCapture capture("spoolqueue");
  for (bool recording : {true, false, true}) {
    EXPECT_TRUE(gst_harness_push_event(
        harness_, gst_event_new_custom(
                      GST_EVENT_CUSTOM_DOWNSTREAM,
                      gst_structure_new("spoolqueue-recording", "recording", G_TYPE_BOOLEAN,
                                        recording ? TRUE : FALSE, "running-time", G_TYPE_UINT64,
                                        guint64{0}, "stream-time", G_TYPE_UINT64, guint64{0},
                                        "utc-time", G_TYPE_UINT64, guint64{0}, nullptr))));
    EXPECT_EQ(property_text(element(), "recording"), "false");
  }
  EXPECT_EQ(capture.take().size(), 0u);
  EXPECT_EQ(gst_harness_buffers_received(harness_), 0u);
}

} // namespace
} // namespace spool::test
