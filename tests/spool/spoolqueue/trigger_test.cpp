// spoolqueue's recording switched from inside the stream, by the custom event
// "spoolqueue-record" at its place among the buffers, and the element messages
// "spoolqueue-recording" that tell where each recording starts and stops.
#include "debug_capture.h"
#include "element_harness.h"

#include <ostream>

namespace spool::test {
namespace {

constexpr GstClockTime second = GST_SECOND;
constexpr guint64 header_id = 1000;

// The segment of every stream here: running time is stream time less 43 s, and neither is the
// timestamp, so a message that mixes them up shows.
constexpr GstClockTime segment_start = 2 * second;
constexpr GstClockTime segment_base = 7 * second;
constexpr GstClockTime segment_time = 50 * second;

GstClockTime running_time_of(guint64 id) {
  return id * second + segment_base;
}

GstClockTime stream_time_of(guint64 id) {
  return id * second + segment_time;
}

// Pictures of one second in groups of three: 0, 3, 6... are keyframes.
GstBuffer *picture(guint64 id) {
  auto flags = static_cast<GstBufferFlags>(id % 3 == 0 ? 0 : GST_BUFFER_FLAG_DELTA_UNIT);
  return numbered_buffer(id, 3000, segment_start + id * second, second, flags);
}

GstEvent *record_event(const char *structure) {
  return gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                              gst_structure_from_string(structure, nullptr));
}

GstEvent *record_event(bool recording) {
  return gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                              gst_structure_new("spoolqueue-record", "recording", G_TYPE_BOOLEAN,
                                                recording ? TRUE : FALSE, nullptr));
}

// Whether an entry of the recorder is a custom downstream event other than the element's own
// marks of a recording's start and stop: the switch, which the element consumes.
bool is_switch_event(const std::string &entry) {
  return entry.find("custom-downstream") != std::string::npos &&
         entry.rfind("event custom-downstream spoolqueue-recording ", 0) != 0;
}

// What a "spoolqueue-recording" message says, in the ids of the test's pictures.
struct Switch {
  bool recording;
  guint64 id;
  bool operator==(const Switch &) const = default;
};

void PrintTo(const Switch &change, std::ostream *out) {
  *out << (change.recording ? "start at " : "stop at ") << change.id;
}

class TriggerTest : public SpoolQueueTest {
protected:
  void TearDown() override {
    if (bus_ != nullptr) {
      gst_bus_set_flushing(bus_, TRUE);
      gst_object_unref(bus_);
    }
    SpoolQueueTest::TearDown();
  }

  // A spoolqueue in the given mode whose messages go to bus_, in the segment above.
  void start_in(const char *mode, const char *recording = "false",
                std::vector<std::pair<const char *, std::string>> more = {}) {
    more.insert(more.begin(),
                {{"mode", mode}, {"max-size-time", "5000000000"}, {"recording", recording}});
    start(more, true);
    bus_ = gst_bus_new();
    gst_element_set_bus(element(), bus_);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.start = segment_start;
    segment.base = segment_base;
    segment.time = segment_time;
    ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_segment(&segment)));
  }
  void push_pictures(guint64 first, guint64 last) {
    for (guint64 id = first; id <= last; id++)
      push(picture(id));
  }
  void send(bool recording) {
    EXPECT_TRUE(gst_harness_push_event(harness_, record_event(recording)));
    // The event took effect when it was handed on: the property reads its value at once.
    EXPECT_EQ(property_text(element(), "recording"), recording ? "true" : "false");
  }
  void set_recording(bool recording) {
    g_object_set(element(), "recording", recording ? TRUE : FALSE, nullptr);
  }

  // The next n messages (bounded waits), checked field by field and told as switches; then
  // there must be no other message on the bus.
  std::vector<Switch> take_switches(std::size_t n) {
    std::vector<Switch> switches;
    for (std::size_t i = 0; i < n; i++) {
      GstMessage *message = gst_bus_timed_pop_filtered(bus_, 60 * GST_SECOND, GST_MESSAGE_ELEMENT);
      if (message == nullptr) {
        ADD_FAILURE() << "no message " << i << " of " << n;
        break;
      }
      switches.push_back(switch_of(message));
      gst_message_unref(message);
    }
    if (GstMessage *extra = next_element_message()) {
      ADD_FAILURE() << "one message too many: "
                    << gst_structure_get_name(gst_message_get_structure(extra));
      gst_message_unref(extra);
    }
    return switches;
  }

  // The next element message already posted, or nullptr; other messages go.
  GstMessage *next_element_message() { return gst_bus_pop_filtered(bus_, GST_MESSAGE_ELEMENT); }

  GstBus *bus_ = nullptr;

private:
  Switch switch_of(GstMessage *message) {
    EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_ELEMENT);
    EXPECT_EQ(GST_MESSAGE_SRC(message), GST_OBJECT(element()));
    const GstStructure *s = gst_message_get_structure(message);
    if (s == nullptr) {
      ADD_FAILURE() << "a message without a structure";
      return {false, G_MAXUINT64};
    }
    EXPECT_STREQ(gst_structure_get_name(s), "spoolqueue-recording");
    EXPECT_EQ(gst_structure_n_fields(s), 4);
    EXPECT_EQ(gst_structure_get_field_type(s, "recording"), G_TYPE_BOOLEAN);
    EXPECT_EQ(gst_structure_get_field_type(s, "running-time"), G_TYPE_UINT64);
    EXPECT_EQ(gst_structure_get_field_type(s, "stream-time"), G_TYPE_UINT64);
    EXPECT_EQ(gst_structure_get_field_type(s, "utc-time"), G_TYPE_UINT64);
    gboolean recording = FALSE;
    guint64 running_time = 0, stream_time = 0;
    gst_structure_get(s, "recording", G_TYPE_BOOLEAN, &recording, "running-time", G_TYPE_UINT64,
                      &running_time, "stream-time", G_TYPE_UINT64, &stream_time, nullptr);
    // Both times name the same picture.
    EXPECT_GE(running_time, segment_base);
    const guint64 id = (running_time - segment_base) / second;
    EXPECT_EQ(running_time, running_time_of(id));
    EXPECT_EQ(stream_time, stream_time_of(id)) << "running time " << running_time;
    return {recording != FALSE, id};
  }
};

// ---------------------------------------------------------------------------------------------
// The event at its place in the stream, against the property set at the same point

enum class Step { event_on, event_off, property_on, property_off, hold, open };

struct Pictures {
  guint64 first, last;
};

struct PlaceCase {
  const char *name;
  // Each stage pushes its pictures, then takes its step.
  std::vector<std::pair<Pictures, Step>> stages;
  Pictures last; // pushed after the last step
  std::vector<guint64> pushed;
  std::vector<Switch> switches;
  guint kept; // buffers left in the window once the last message was posted
  bool recording;
};

void PrintTo(const PlaceCase &c, std::ostream *out) {
  *out << c.name;
}

class EventPlaceTest : public TriggerTest, public testing::WithParamInterface<PlaceCase> {
protected:
  void push_range(Pictures pictures) {
    if (pictures.last >= pictures.first)
      push_pictures(pictures.first, pictures.last);
  }
};

constexpr Pictures none{1, 0};

TEST_P(EventPlaceTest, SwitchesRecordingAtItsPlaceInTheStream) {
  const PlaceCase &c = GetParam();
  start_in("pre-record");
  std::unique_ptr<Gate> gate;
  for (const auto &[pictures, step] : c.stages) {
    if (step == Step::hold) {
      // Holds the task in its push of the stage's first picture, so that the rest waits in
      // the window, as behind a slow downstream.
      gate = std::make_unique<Gate>(src_pad());
      push(picture(pictures.first));
      ASSERT_TRUE(gate->wait_held());
      push_range({pictures.first + 1, pictures.last});
      continue;
    }
    push_range(pictures);
    switch (step) {
    case Step::event_on:
    case Step::event_off:
      send(step == Step::event_on);
      break;
    case Step::property_on:
    case Step::property_off:
      set_recording(step == Step::property_on);
      break;
    case Step::hold:
      break;
    case Step::open:
      gate.reset();
      break;
    }
  }
  push_range(c.last);
  EXPECT_EQ(pull_ids(c.pushed.size()), c.pushed);
  EXPECT_EQ(take_switches(c.switches.size()), c.switches);
  EXPECT_EQ(uint_property("current-level-buffers"), c.kept);
  EXPECT_EQ(gst_harness_buffers_in_queue(harness_), 0u);
  EXPECT_EQ(property_text(element(), "recording"), c.recording ? "true" : "false");
  // The element acted on the events; none went downstream.
  for (const std::string &seen : recorder_->take())
    EXPECT_FALSE(is_switch_event(seen)) << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Places, EventPlaceTest,
    testing::Values(
        // 5 s of window: the pictures before the event hold it from keyframe 3 on.
        PlaceCase{"OnPushesTheWindowCollectedBeforeIt",
                  {{{0, 7}, Step::event_on}},
                  {8, 9},
                  {3, 4, 5, 6, 7, 8, 9},
                  {{true, 3}},
                  0,
                  true},
        // Behind a slow downstream, pictures 1 to 4 wait in the window when recording goes
        // off: they were recorded, and the stop lands at the first keyframe after the switch,
        // 6, which starts the window. The property stops there too.
        PlaceCase{"OffStopsAtTheFirstKeyframeAfterIt",
                  {{none, Step::event_on},
                   {{0, 4}, Step::hold},
                   {none, Step::event_off},
                   {none, Step::open}},
                  {5, 7},
                  {0, 1, 2, 3, 4, 5},
                  {{true, 0}, {false, 5}},
                  2,
                  false},
        PlaceCase{"OffByPropertyStopsAtTheFirstKeyframeAfterIt",
                  {{none, Step::event_on},
                   {{0, 4}, Step::hold},
                   {none, Step::property_off},
                   {none, Step::open}},
                  {5, 7},
                  {0, 1, 2, 3, 4, 5},
                  {{true, 0}, {false, 5}},
                  2,
                  false},
        // The last picture queued while recording was on is a keyframe, 3: it was recorded,
        // and the stop lands at the next one after the switch, 6.
        PlaceCase{"OffRecordsAKeyframeQueuedLastBeforeIt",
                  {{none, Step::event_on},
                   {{0, 3}, Step::hold},
                   {none, Step::event_off},
                   {none, Step::open}},
                  {4, 7},
                  {0, 1, 2, 3, 4, 5},
                  {{true, 0}, {false, 5}},
                  2,
                  false},
        // Once recording is off the stop is set: another switch off, by event, after keyframe
        // 3, does not move it to 6.
        PlaceCase{"OffAfterThePropertyKeepsThePropertysStop",
                  {{none, Step::event_on},
                   {{0, 2}, Step::hold},
                   {none, Step::property_off},
                   {{3, 4}, Step::event_off},
                   {none, Step::open}},
                  {5, 7},
                  {0, 1, 2},
                  {{true, 0}, {false, 2}},
                  5,
                  false},
        // Switched on again before a keyframe came after the switch off: nothing stopped.
        PlaceCase{"OnBeforeTheStopLandedGoesOnRecording",
                  {{none, Step::property_on},
                   {{0, 1}, Step::hold},
                   {none, Step::event_off},
                   {{2, 2}, Step::event_on},
                   {none, Step::open}},
                  {3, 7},
                  {0, 1, 2, 3, 4, 5, 6, 7},
                  {{true, 0}},
                  0,
                  true},
        // The property switched on while the window holds a switch off that has not landed:
        // recording goes on from there, and the event's stop is gone.
        PlaceCase{"PropertyOnCancelsTheEventsStop",
                  {{none, Step::event_on},
                   {{0, 4}, Step::hold},
                   {none, Step::event_off},
                   {{5, 5}, Step::property_on},
                   {none, Step::open}},
                  {6, 8},
                  {0, 1, 2, 3, 4, 5, 6, 7, 8},
                  {{true, 0}},
                  0,
                  true}),
    [](const testing::TestParamInfo<PlaceCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Events the element cannot read

struct BadEventCase {
  const char *name;
  const char *structure;
  const char *warning;
};

void PrintTo(const BadEventCase &c, std::ostream *out) {
  *out << c.name;
}

class BadEventTest : public TriggerTest, public testing::WithParamInterface<BadEventCase> {};

TEST_P(BadEventTest, IsIgnoredWithOneWarning) {
  const BadEventCase &c = GetParam();
  start_in("pre-record");
  push_pictures(0, 4);
  {
    spoolchunk::test::DebugCapture capture("spoolqueue");
    EXPECT_TRUE(gst_harness_push_event(harness_, record_event(c.structure)));
    std::vector<spoolchunk::test::DebugCapture::Message> messages = capture.take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].level, GST_LEVEL_WARNING);
    EXPECT_EQ(messages[0].text, c.warning);
  }
  EXPECT_EQ(property_text(element(), "recording"), "false");
  push_pictures(5, 6);
  EXPECT_EQ(gst_harness_buffers_received(harness_), 0u);
  // A good event still works, and the window it pushes had nothing taken from it.
  send(true);
  EXPECT_EQ(pull_ids(7), (std::vector<guint64>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(take_switches(1), (std::vector<Switch>{{true, 0}}));
  for (const std::string &seen : recorder_->take())
    EXPECT_FALSE(is_switch_event(seen)) << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, BadEventTest,
    testing::Values(
        BadEventCase{"WithoutTheField", "spoolqueue-record",
                     "ignoring a spoolqueue-record event without a boolean field \"recording\": "
                     "spoolqueue-record;"},
        BadEventCase{"WithAString", "spoolqueue-record, recording=(string)true",
                     "ignoring a spoolqueue-record event without a boolean field \"recording\": "
                     "spoolqueue-record, recording=(string)true;"},
        BadEventCase{"WithAnInteger", "spoolqueue-record, recording=(int)1",
                     "ignoring a spoolqueue-record event without a boolean field \"recording\": "
                     "spoolqueue-record, recording=(int)1;"}),
    [](const testing::TestParamInfo<BadEventCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Delay mode

// Recording means nothing in delay mode: the event goes on at its place, for an element that
// records downstream, and no message is posted.
TEST_F(TriggerTest, InDelayModeTheEventGoesOnInItsPlaceAndNoMessageIsPosted) {
  start_in("delay", "true");
  push(picture(0));
  send(false);
  push(picture(1));
  set_recording(true);
  push(picture(2));
  send(true);
  EXPECT_EQ(pull_ids(3), (std::vector<guint64>{0, 1, 2}));
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  ASSERT_TRUE(wait_eos());
  EXPECT_EQ(recorder_->take(),
            (std::vector<std::string>{
                "event stream-start", "event caps", "event segment", "event segment", "buffer 0",
                "event custom-downstream spoolqueue-record", "buffer 1", "buffer 2",
                "event custom-downstream spoolqueue-record", "event eos"}));
  GstMessage *message = next_element_message();
  EXPECT_EQ(message, nullptr) << gst_structure_get_name(gst_message_get_structure(message));
  if (message != nullptr)
    gst_message_unref(message);
}

// ---------------------------------------------------------------------------------------------
// Messages

// A header buffer that goes first does not start the recording: its first picture does. Each
// start and each stop posts one message, by the property or the event alike.
TEST_F(TriggerTest, PostsOneMessageAtEachStartAndStop) {
  start_in("pre-record");
  push(numbered_buffer(header_id, 100, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                       GST_BUFFER_FLAG_HEADER));
  push_pictures(0, 7);
  set_recording(true);
  EXPECT_EQ(pull_ids(6), (std::vector<guint64>{header_id, 3, 4, 5, 6, 7}));
  EXPECT_EQ(take_switches(1), (std::vector<Switch>{{true, 3}}));
  guint64 next = 8;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    // Off before picture `next`: pictures go up to the next keyframe, where the stop lands.
    const guint64 keyframe = next + (3 - next % 3) % 3;
    round % 2 == 0 ? send(false) : set_recording(false);
    push_pictures(next, keyframe + 1);
    std::vector<guint64> recorded;
    for (guint64 id = next; id < keyframe; id++)
      recorded.push_back(id);
    EXPECT_EQ(pull_ids(recorded.size()), recorded);
    EXPECT_EQ(take_switches(1), (std::vector<Switch>{{false, keyframe - 1}}));
    // The window from that keyframe, when switched on again.
    round % 2 == 0 ? set_recording(true) : send(true);
    EXPECT_EQ(pull_ids(2), (std::vector<guint64>{keyframe, keyframe + 1}));
    EXPECT_EQ(take_switches(1), (std::vector<Switch>{{true, keyframe}}));
    next = keyframe + 2;
  }
}

// ---------------------------------------------------------------------------------------------
// The window kept at EOS

// record-on-eos: EOS while collecting lets the whole window out as a recording, from its oldest
// keyframe with the headers and sticky events first, announced as a start, and stopped at EOS.
TEST_F(TriggerTest, RecordOnEosPushesTheWindowAsARecordingAndThenEos) {
  start_in("pre-record", "false", {{"record-on-eos", "true"}});
  push(numbered_buffer(header_id, 100, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                       GST_BUFFER_FLAG_HEADER));
  push_pictures(0, 11);
  EXPECT_EQ(gst_harness_buffers_received(harness_), 0u);
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  EXPECT_EQ(pull_ids(7), (std::vector<guint64>{header_id, 6, 7, 8, 9, 10, 11}));
  ASSERT_TRUE(wait_eos());
  EXPECT_EQ(take_switches(2), (std::vector<Switch>{{true, 6}, {false, 11}}));
  EXPECT_EQ(recorder_->take(),
            (std::vector<std::string>{
                "event stream-start", "event caps", "event segment",
                "event custom-downstream spoolqueue-recording on", "buffer 1000",
                "buffer 6 discont", "buffer 7", "buffer 8", "buffer 9", "buffer 10", "buffer 11",
                "event custom-downstream spoolqueue-recording off", "event eos"}));
  EXPECT_EQ(property_text(element(), "recording"), "false");
  EXPECT_EQ(uint_property("current-level-buffers"), 0u);
}

// EOS after a recording stopped: the window collected since the stop goes, as a recording of
// its own with its own messages.
TEST_F(TriggerTest, RecordOnEosAfterAStopPushesTheWindowCollectedSince) {
  start_in("pre-record", "false", {{"record-on-eos", "true"}});
  push_pictures(0, 7);
  set_recording(true);
  EXPECT_EQ(pull_ids(5), (std::vector<guint64>{3, 4, 5, 6, 7}));
  set_recording(false);
  push_pictures(8, 9);
  EXPECT_EQ(pull_ids(1), (std::vector<guint64>{8}));
  EXPECT_EQ(take_switches(2), (std::vector<Switch>{{true, 3}, {false, 8}}));
  push_pictures(10, 14);
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  EXPECT_EQ(pull_ids(6), (std::vector<guint64>{9, 10, 11, 12, 13, 14}));
  ASSERT_TRUE(wait_eos());
  EXPECT_EQ(take_switches(2), (std::vector<Switch>{{true, 9}, {false, 14}}));
}

// ---------------------------------------------------------------------------------------------
// The post-record timer

enum class Again { none, event, property };

struct PostRecordCase {
  const char *name;
  const char *post_record_time;
  Again again;  // a second switch on after pictures 8 and 9
  guint64 last; // pictures 8..last follow the first switch on, after picture 7
  std::vector<guint64> pushed;
  std::vector<Switch> switches;
  bool recording;
};

void PrintTo(const PostRecordCase &c, std::ostream *out) {
  *out << c.name;
}

class PostRecordTest : public TriggerTest, public testing::WithParamInterface<PostRecordCase> {};

// Switched on after picture 7, which ends at 8 s: the timer runs from there.
TEST_P(PostRecordTest, StopsAtTheKeyframeFromTheBufferThatReachesTheTime) {
  const PostRecordCase &c = GetParam();
  start_in("pre-record", "false", {{"post-record-time", c.post_record_time}});
  push_pictures(0, 7);
  send(true);
  guint64 next = 8;
  if (c.again != Again::none) {
    push_pictures(8, 9);
    c.again == Again::event ? send(true) : set_recording(true);
    next = 10;
  }
  push_pictures(next, c.last);
  EXPECT_EQ(pull_ids(c.pushed.size()), c.pushed);
  EXPECT_EQ(take_switches(c.switches.size()), c.switches);
  EXPECT_EQ(gst_harness_buffers_in_queue(harness_), 0u);
  EXPECT_EQ(property_text(element(), "recording"), c.recording ? "true" : "false");
}

std::vector<guint64> id_range(guint64 first, guint64 last) {
  std::vector<guint64> list;
  for (guint64 id = first; id <= last; id++)
    list.push_back(id);
  return list;
}

INSTANTIATE_TEST_SUITE_P(
    Timer, PostRecordTest,
    testing::Values(
        // 4 s: picture 12, a keyframe, reaches 12 s; the stop lands there.
        PostRecordCase{"LandsOnTheKeyframeThatReachesIt",
                       "4000000000",
                       Again::none,
                       14,
                       id_range(3, 11),
                       {{true, 3}, {false, 11}},
                       false},
        // 5 s: picture 13 reaches 13 s; the stop lands at the next keyframe, 15.
        PostRecordCase{"LandsOnTheNextKeyframeAfterIt",
                       "5000000000",
                       Again::none,
                       16,
                       id_range(3, 14),
                       {{true, 3}, {false, 14}},
                       false},
        // Switched on again after picture 9, at 10 s: 4 s from there is picture 14, and the
        // stop lands at 15 rather than at 12; by the event or the property alike.
        PostRecordCase{"ASecondEventStartsItAgain",
                       "4000000000",
                       Again::event,
                       16,
                       id_range(3, 14),
                       {{true, 3}, {false, 14}},
                       false},
        PostRecordCase{"ThePropertySetAgainStartsItAgain",
                       "4000000000",
                       Again::property,
                       16,
                       id_range(3, 14),
                       {{true, 3}, {false, 14}},
                       false},
        // 0: no timer; the recording goes on as long as the data.
        PostRecordCase{"ZeroNeverStops", "0", Again::none, 40, id_range(3, 40), {{true, 3}}, true}),
    [](const testing::TestParamInfo<PostRecordCase> &info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------------------------
// Asking upstream for a keyframe

// The next upstream force-key-unit events of the harness.
guint force_key_unit_requests(GstHarness *harness) {
  guint requests = 0;
  while (GstEvent *event = gst_harness_try_pull_upstream_event(harness)) {
    const GstStructure *s = gst_event_get_structure(event);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && s != nullptr &&
        gst_structure_has_name(s, "GstForceKeyUnit"))
      requests++;
    gst_event_unref(event);
  }
  return requests;
}

struct RequestCase {
  const char *name;
  bool by_event;
  guint64 last; // pictures 0..last wait behind a held task when recording goes off
};

void PrintTo(const RequestCase &c, std::ostream *out) {
  *out << c.name;
}

class KeyframeRequestTest : public TriggerTest, public testing::WithParamInterface<RequestCase> {};

// The stop lands after what waits in the window, where no keyframe has come yet, even with a
// keyframe among what waits: the element asks once, whichever switched recording off.
TEST_P(KeyframeRequestTest, AsksUpstreamOnceForTheKeyframeAfterTheSwitch) {
  const RequestCase &c = GetParam();
  start_in("pre-record");
  set_recording(true);
  {
    Gate gate(src_pad());
    push(picture(0));
    ASSERT_TRUE(gate.wait_held());
    push_pictures(1, c.last);
    c.by_event ? send(false) : set_recording(false);
    EXPECT_EQ(force_key_unit_requests(harness_), 1u);
  }
  // The stop lands at the next keyframe, which the test does not send.
  EXPECT_EQ(pull_ids(c.last + 1).size(), c.last + 1);
  EXPECT_EQ(force_key_unit_requests(harness_), 0u) << "asked again";
}

INSTANTIATE_TEST_SUITE_P(Requests, KeyframeRequestTest,
                         testing::Values(RequestCase{"EventWithAKeyframeBeforeIt", true, 4},
                                         RequestCase{"EventWithoutAKeyframe", true, 2},
                                         RequestCase{"PropertyWithAKeyframeInTheWindow", false, 4},
                                         RequestCase{"PropertyWithoutAKeyframe", false, 2}),
                         [](const testing::TestParamInfo<RequestCase> &info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Several streams: one recording for all of them

constexpr GstClockTime ms = GST_MSECOND;

// Beside the pictures, audio every half second from 0.25 s (100, 101...) and text every 0.3 s
// from 0.1 s (200, 201...), in the same segment.
GstBuffer *sound(guint64 k) {
  return numbered_buffer(100 + k, 500, segment_start + 250 * ms + k * 500 * ms, 500 * ms);
}

GstBuffer *words(guint64 k) {
  return numbered_buffer(200 + k, 100, segment_start + 100 * ms + k * 300 * ms, 300 * ms);
}

struct Recorded {
  bool recording;
  GstClockTime running_time;
};

class StreamTriggerTest : public TriggerTest, public testing::WithParamInterface<std::size_t> {
protected:
  // Pictures on the always pads, audio and text on request pads, in the segment above.
  void start_streams_in(std::vector<std::pair<const char *, std::string>> more = {}) {
    more.insert(more.begin(), {{"mode", "pre-record"}, {"max-size-time", "5000000000"}});
    start_streams(
        more, {{"sink", "video/x-test"}, {"sink_%u", "audio/x-test"}, {"sink_%u", "text/x-test"}});
    ASSERT_EQ(streams_.size(), 3u);
    bus_ = gst_bus_new();
    gst_element_set_bus(element(), bus_);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.start = segment_start;
    segment.base = segment_base;
    segment.time = segment_time;
    for (const auto &stream : streams_) {
      ASSERT_NE(stream->harness(), nullptr);
      ASSERT_TRUE(gst_harness_push_event(stream->harness(), gst_event_new_segment(&segment)));
    }
  }

  // Every buffer of the three streams that starts before `end` (seconds into the segment) and
  // has not gone in yet, in running-time order; the `ended` stream's are passed over.
  void push_until(GstClockTime end, std::size_t ended = 3) {
    for (;;) {
      const GstClockTime starts[] = {next_[0] * second, 250 * ms + next_[1] * 500 * ms,
                                     100 * ms + next_[2] * 300 * ms};
      std::size_t first = 0;
      for (std::size_t i = 1; i < 3; i++)
        if (starts[i] < starts[first])
          first = i;
      if (starts[first] >= end)
        return;
      GstBuffer *buffer = first == 0   ? picture(next_[0])
                          : first == 1 ? sound(next_[1])
                                       : words(next_[2]);
      next_[first]++;
      if (first == ended)
        gst_buffer_unref(buffer);
      else
        streams_[first]->push(buffer);
    }
  }

  void send_to(std::size_t stream, bool recording) {
    EXPECT_TRUE(gst_harness_push_event(streams_[stream]->harness(), record_event(recording)));
    EXPECT_EQ(property_text(element(), "recording"), recording ? "true" : "false");
  }

  // The next n messages (bounded waits), their stream time checked against their running time;
  // then no other message.
  std::vector<Recorded> take_recorded(std::size_t n) {
    std::vector<Recorded> recorded;
    for (std::size_t i = 0; i < n; i++) {
      GstMessage *message = gst_bus_timed_pop_filtered(bus_, 60 * GST_SECOND, GST_MESSAGE_ELEMENT);
      if (message == nullptr) {
        ADD_FAILURE() << "no message " << i << " of " << n;
        break;
      }
      const GstStructure *s = gst_message_get_structure(message);
      EXPECT_EQ(GST_MESSAGE_SRC(message), GST_OBJECT(element()));
      EXPECT_TRUE(gst_structure_has_name(s, "spoolqueue-recording"));
      gboolean on = FALSE;
      guint64 running_time = 0, stream_time = 0;
      EXPECT_TRUE(gst_structure_get(s, "recording", G_TYPE_BOOLEAN, &on, "running-time",
                                    G_TYPE_UINT64, &running_time, "stream-time", G_TYPE_UINT64,
                                    &stream_time, nullptr));
      EXPECT_EQ(stream_time + segment_base, running_time + segment_time);
      recorded.push_back({on != FALSE, running_time});
      gst_message_unref(message);
    }
    if (GstMessage *extra = next_element_message()) {
      ADD_FAILURE() << "one message too many: "
                    << gst_structure_get_name(gst_message_get_structure(extra));
      gst_message_unref(extra);
    }
    return recorded;
  }

  guint64 next_[3] = {0, 0, 0};
};

std::vector<guint64> ids(guint64 first, guint64 last) {
  std::vector<guint64> list;
  for (guint64 id = first; id <= last; id++)
    list.push_back(id);
  return list;
}

// The event on any stream's pad switches the recording of all of them at its place, and the
// element posts one message at each start and stop. Off stops at the first keyframe after the
// event, 9 s: every other stream stops at its first buffer from there on, also one whose task
// is held downstream then, and what starts from 9 s on starts the next window with the keyframe.
TEST_P(StreamTriggerTest, EventOnAnyPadSwitchesEveryStream) {
  const std::size_t pad = GetParam();
  start_streams_in();
  push_until(8 * second);
  send_to(pad, true);
  // 5 s back from the newest end, 8.25 s: the window starts at keyframe 3.
  EXPECT_EQ(streams_[0]->pull_ids(5), ids(3, 7));
  EXPECT_EQ(streams_[1]->pull_ids(10), ids(106, 115));
  EXPECT_EQ(streams_[2]->pull_ids(17), ids(210, 226));
  std::vector<Recorded> started = take_recorded(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].recording);
  EXPECT_EQ(started[0].running_time, running_time_of(3));

  send_to(pad, false);
  // The stream that cuts is asked for a keyframe, whichever pad the event came by.
  EXPECT_EQ(force_key_unit_requests(streams_[0]->harness()), 1u);
  std::vector<Recorded> stopped;
  {
    // The stop lands at keyframe 9 while the audio task is held in its push of 116 (8.25 s), as
    // behind a muxer that waits for more video, with 117 (8.75 s) queued: the stop does not wait
    // for the audio, which drains once let go, its buffers from before the stop and no more.
    GstPad *sound_pad = gst_element_get_static_pad(element(), streams_[1]->src_name().c_str());
    ASSERT_NE(sound_pad, nullptr);
    Gate gate(sound_pad);
    gst_object_unref(sound_pad);
    push_until(9 * second);
    ASSERT_TRUE(gate.wait_held());
    EXPECT_EQ(streams_[0]->pull_ids(1), ids(8, 8));
    EXPECT_EQ(streams_[2]->pull_ids(3), ids(227, 229));
    streams_[0]->push(picture(9));
    stopped = take_recorded(1);
  }
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_FALSE(stopped[0].recording);
  // The last buffer pushed before the keyframe, of whichever stream.
  EXPECT_GE(stopped[0].running_time, running_time_of(8));
  EXPECT_LT(stopped[0].running_time, running_time_of(9));
  EXPECT_EQ(streams_[1]->pull_ids(2), ids(116, 117));
  // What starts at 9 s or later waits in the window, in every stream.
  next_[0]++;
  push_until(9500 * ms);
  streams_[0]->push(picture(10));
  EXPECT_EQ(uint_property("current-level-buffers"), 5u); // 9, 10, 118, 230, 231
  for (const auto &stream : streams_)
    EXPECT_EQ(gst_harness_buffers_in_queue(stream->harness()), 0u) << stream->src_name();

  send_to(pad, true);
  EXPECT_EQ(streams_[0]->pull_ids(2), ids(9, 10));
  EXPECT_EQ(streams_[1]->pull_ids(1), ids(118, 118));
  EXPECT_EQ(streams_[2]->pull_ids(2), ids(230, 231));
  std::vector<Recorded> again = take_recorded(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].recording);
  EXPECT_EQ(again[0].running_time, running_time_of(9));
  // The element acted on the events; none went downstream.
  for (const auto &stream : streams_)
    for (const std::string &seen : stream->recorder().take())
      EXPECT_FALSE(is_switch_event(seen)) << seen;
}

// record-on-eos with EOS first on the parameter's stream at 8 s: its window waits for the
// others, which go on collecting to 12 s, so that every stream's window is cut as a recording's
// start would cut it then, at keyframe 6, the ended stream's too. Once the last stream has EOS,
// the whole window goes out, announced as a recording that stops at the EOS.
TEST_P(StreamTriggerTest, RecordOnEosWaitsForEveryStreamAndPushesTheWholeWindow) {
  const std::size_t ended = GetParam();
  start_streams_in({{"record-on-eos", "true"}});
  push_until(8 * second);
  ASSERT_TRUE(gst_harness_push_event(streams_[ended]->harness(), gst_event_new_eos()));
  push_until(12 * second, ended);
  for (std::size_t i = 0; i < 3; i++) {
    if (i == ended)
      continue;
    ASSERT_TRUE(gst_harness_push_event(streams_[i]->harness(), gst_event_new_eos()));
  }
  // From 6 s: picture 6, audio 112 at 6.25 s, text 220 at 6.1 s; up to 8 s on the ended stream.
  const std::vector<guint64> expected[] = {ids(6, ended == 0 ? 7 : 11),
                                           ids(112, ended == 1 ? 115 : 123),
                                           ids(220, ended == 2 ? 226 : 239)};
  for (std::size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(streams_[i]->sink_name());
    EXPECT_EQ(streams_[i]->pull_ids(expected[i].size()), expected[i]);
    EXPECT_TRUE(streams_[i]->wait_eos());
    std::vector<std::string> seen = streams_[i]->recorder().take();
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen[3], "event custom-downstream spoolqueue-recording on");
    EXPECT_EQ(seen[4], "buffer " + std::to_string(expected[i].front()) + " discont");
    EXPECT_EQ(seen[seen.size() - 2], "event custom-downstream spoolqueue-recording off");
    EXPECT_EQ(seen.back(), "event eos");
  }
  std::vector<Recorded> recorded = take_recorded(2);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(recorded[0].recording);
  EXPECT_EQ(recorded[0].running_time, running_time_of(6));
  // The stop is at the latest last buffer: text 239 at 11.8 s, or audio 123 at 11.75 s.
  EXPECT_FALSE(recorded[1].recording);
  EXPECT_EQ(recorded[1].running_time, segment_base + (ended == 2 ? 11750 : 11800) * ms);
  EXPECT_EQ(property_text(element(), "recording"), "false");
}

std::string pad_name(const testing::TestParamInfo<std::size_t> &info) {
  const char *names[] = {"OnThePicturesPad", "OnTheAudioRequestPad", "OnTheTextRequestPad"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Pads, StreamTriggerTest, testing::Values(0, 1, 2), pad_name);

// Holds a stream's task inside queue's "running" signal, where it waits on nothing downstream:
// the task's thread is the one that pushes through `pad`; once armed, the next "running" from it
// is held until released.
class RunningHold {
public:
  RunningHold(GstElement *element, GstPad *pad) : element_(element), pad_(pad) {
    g_mutex_init(&lock_);
    g_cond_init(&changed_);
    probe_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, pushed, this, nullptr);
    underrun_id_ = g_signal_connect(element_, "underrun", G_CALLBACK(underrun), this);
    running_id_ = g_signal_connect(element_, "running", G_CALLBACK(running), this);
  }
  ~RunningHold() {
    release();
    g_signal_handler_disconnect(element_, underrun_id_);
    g_signal_handler_disconnect(element_, running_id_);
    gst_pad_remove_probe(pad_, probe_);
    g_cond_clear(&changed_);
    g_mutex_clear(&lock_);
  }
  RunningHold(const RunningHold &) = delete;
  RunningHold &operator=(const RunningHold &) = delete;

  // Waits (bounded) until the task has found nothing to push since its last buffer.
  testing::AssertionResult wait_underrun() { return wait_for(underrun_, "no underrun"); }
  void arm() {
    g_mutex_lock(&lock_);
    armed_ = true;
    g_mutex_unlock(&lock_);
  }
  testing::AssertionResult wait_held() { return wait_for(held_, "the task never ran again"); }
  void release() {
    g_mutex_lock(&lock_);
    released_ = true;
    g_cond_broadcast(&changed_);
    g_mutex_unlock(&lock_);
  }

private:
  testing::AssertionResult wait_for(const bool &flag, const char *failure) {
    const gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
    g_mutex_lock(&lock_);
    while (!flag && g_cond_wait_until(&changed_, &lock_, deadline)) {
    }
    const bool seen = flag;
    g_mutex_unlock(&lock_);
    return seen ? testing::AssertionSuccess() : testing::AssertionFailure() << failure;
  }
  static GstPadProbeReturn pushed(GstPad *, GstPadProbeInfo *, gpointer data) {
    auto *self = static_cast<RunningHold *>(data);
    g_mutex_lock(&self->lock_);
    self->thread_ = g_thread_self();
    self->underrun_ = false;
    g_mutex_unlock(&self->lock_);
    return GST_PAD_PROBE_OK;
  }
  static void underrun(GstElement *, gpointer data) {
    auto *self = static_cast<RunningHold *>(data);
    g_mutex_lock(&self->lock_);
    if (self->thread_ == g_thread_self()) {
      self->underrun_ = true;
      g_cond_broadcast(&self->changed_);
    }
    g_mutex_unlock(&self->lock_);
  }
  static void running(GstElement *, gpointer data) {
    auto *self = static_cast<RunningHold *>(data);
    g_mutex_lock(&self->lock_);
    if (self->armed_ && self->thread_ == g_thread_self()) {
      self->armed_ = false;
      self->held_ = true;
      g_cond_broadcast(&self->changed_);
      while (!self->released_)
        g_cond_wait(&self->changed_, &self->lock_);
    }
    g_mutex_unlock(&self->lock_);
  }

  GstElement *element_;
  GstPad *pad_;
  gulong probe_ = 0, underrun_id_ = 0, running_id_ = 0;
  GMutex lock_;
  GCond changed_;
  GThread *thread_ = nullptr;
  bool underrun_ = false, armed_ = false, held_ = false, released_ = false;
};

// Audio stamped exactly at the stop keyframe is the next recording's, as the keyframe is, also
// when it waits in the window as the stop lands: here the audio task has it and is about to push
// it (held in its "running" signal) when the video brings the keyframe.
TEST_F(TriggerTest, BufferAtTheStopKeyframeStartsTheNextRecording) {
  start_streams({{"mode", "pre-record"}, {"recording", "true"}, {"max-size-time", "5000000000"}},
                {{"sink", "video/x-test"}, {"sink_%u", "audio/x-test"}});
  ASSERT_EQ(streams_.size(), 2u);
  bus_ = gst_bus_new();
  gst_element_set_bus(element(), bus_);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  segment.start = segment_start;
  segment.base = segment_base;
  segment.time = segment_time;
  for (const auto &stream : streams_)
    ASSERT_TRUE(gst_harness_push_event(stream->harness(), gst_event_new_segment(&segment)));
  // Audio of one second beside each picture, from the same time.
  const auto audio = [](guint64 k) {
    return numbered_buffer(100 + k, 500, segment_start + k * second, second);
  };
  GstPad *audio_pad = gst_element_get_static_pad(element(), streams_[1]->src_name().c_str());
  ASSERT_NE(audio_pad, nullptr);
  RunningHold hold(element(), audio_pad);
  gst_object_unref(audio_pad);
  for (guint64 k = 0; k <= 2; k++) {
    streams_[0]->push(picture(k));
    streams_[1]->push(audio(k));
  }
  EXPECT_EQ(streams_[0]->pull_ids(3), ids(0, 2));
  EXPECT_EQ(streams_[1]->pull_ids(3), ids(100, 102));
  ASSERT_TRUE(hold.wait_underrun());
  set_recording(false);
  hold.arm();
  streams_[1]->push(audio(3));
  ASSERT_TRUE(hold.wait_held());
  streams_[0]->push(picture(3));
  EXPECT_EQ(take_switches(2), (std::vector<Switch>{{true, 0}, {false, 2}}));
  hold.release();
  EXPECT_EQ(uint_property("current-level-buffers"), 2u);
  EXPECT_EQ(gst_harness_buffers_in_queue(streams_[1]->harness()), 0u);
  set_recording(true);
  EXPECT_EQ(streams_[0]->pull_ids(1), ids(3, 3));
  EXPECT_EQ(streams_[1]->pull_ids(1), ids(103, 103));
  EXPECT_EQ(take_switches(1), (std::vector<Switch>{{true, 3}}));
}

// The stream that cuts need not be on the always pads: video on a requested pad is asked for
// its keyframe at the switch off as the audio on the always pads is, once each, so that the
// stop lands at once and not a whole group late.
TEST_F(TriggerTest, SwitchOffAsksEveryStreamsUpstreamForAKeyframe) {
  start_streams({{"mode", "pre-record"}, {"recording", "true"}},
                {{"sink", "audio/x-test"}, {"sink_%u", "video/x-test"}});
  ASSERT_EQ(streams_.size(), 2u);
  streams_[1]->push(picture(0));
  streams_[0]->push(sound(0));
  EXPECT_EQ(streams_[1]->pull_ids(1), ids(0, 0));
  EXPECT_EQ(streams_[0]->pull_ids(1), ids(100, 100));
  for (const auto &stream : streams_)
    EXPECT_EQ(force_key_unit_requests(stream->harness()), 0u) << stream->sink_name();
  set_recording(false);
  for (const auto &stream : streams_)
    EXPECT_EQ(force_key_unit_requests(stream->harness()), 1u) << stream->sink_name();
}

} // namespace
} // namespace spool::test
