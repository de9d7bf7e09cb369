// spoolqueue's controls that queue users rely on, with queue's meanings: the min-threshold-*
// that hold a delay's output back, flush-on-eos, the underrun, running, overrun and pushing
// signals (silent turns them off), and the BUFFERING messages that queue2 posts while it fills.
#include "element_harness.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace spool::test {
namespace {

constexpr GstClockTime second = GST_SECOND;
constexpr GstClockTime millisecond = GST_MSECOND;

// queue itself, from the system's core elements, to hold spoolqueue's controls against.
// The tests' registry holds the build tree's plug-in alone: queue's is loaded into it here.
GstElement *make_queue() {
  if (GstElement *queue = gst_element_factory_make("queue", nullptr))
    return queue;
  GError *error = nullptr;
  GstPlugin *plugin =
      gst_plugin_load_file(SPOOL_SYSTEM_PLUGIN_DIR "/libgstcoreelements.so", &error);
  if (plugin == nullptr) {
    ADD_FAILURE() << "cannot load queue's plug-in: " << error->message;
    g_error_free(error);
    return nullptr;
  }
  gst_object_unref(plugin);
  return gst_element_factory_make("queue", nullptr);
}

std::string default_text(GParamSpec *spec) {
  gchar *text = gst_value_serialize(g_param_spec_get_default_value(spec));
  std::string result = text != nullptr ? text : "(none)";
  g_free(text);
  return result;
}

// Each control is queue's: name, type, nick, blurb, default and flags.
TEST(QueueControls, PropertiesAreQueues) {
  GstElement *queue = make_queue();
  ASSERT_NE(queue, nullptr);
  GstElement *spool = gst_element_factory_make("spoolqueue", nullptr);
  ASSERT_NE(spool, nullptr);
  for (const char *name :
       {"min-threshold-buffers", "min-threshold-bytes", "flush-on-eos", "silent"}) {
    SCOPED_TRACE(name);
    GParamSpec *theirs = g_object_class_find_property(G_OBJECT_GET_CLASS(queue), name);
    GParamSpec *ours = g_object_class_find_property(G_OBJECT_GET_CLASS(spool), name);
    ASSERT_NE(theirs, nullptr);
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->value_type, theirs->value_type);
    EXPECT_STREQ(g_param_spec_get_nick(ours), g_param_spec_get_nick(theirs));
    EXPECT_STREQ(g_param_spec_get_blurb(ours), g_param_spec_get_blurb(theirs));
    EXPECT_EQ(default_text(ours), default_text(theirs));
    EXPECT_EQ(ours->flags & ~G_PARAM_STATIC_STRINGS, theirs->flags & ~G_PARAM_STATIC_STRINGS);
  }
  for (const char *name : {"underrun", "running", "overrun", "pushing"}) {
    SCOPED_TRACE(name);
    GSignalQuery theirs, ours;
    g_signal_query(g_signal_lookup(name, G_OBJECT_TYPE(queue)), &theirs);
    g_signal_query(g_signal_lookup(name, G_OBJECT_TYPE(spool)), &ours);
    ASSERT_NE(ours.signal_id, 0u);
    EXPECT_EQ(ours.signal_flags, theirs.signal_flags);
    EXPECT_EQ(ours.return_type, theirs.return_type);
    EXPECT_EQ(ours.n_params, theirs.n_params);
  }
  gst_object_unref(spool);
  gst_object_unref(queue);
}

using Properties = std::vector<std::pair<const char *, std::string>>;

// Watches for a while, long enough for a task woken too early to push: nothing may come out.
testing::AssertionResult nothing_comes_out(GstHarness *harness) {
  for (int turn = 0; turn < 30 && gst_harness_buffers_in_queue(harness) == 0; turn++)
    g_usleep(10 * G_TIME_SPAN_MILLISECOND);
  if (gst_harness_buffers_in_queue(harness) == 0)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "a buffer came out before the threshold was reached";
}

// ---------------------------------------------------------------------------------------------
// The thresholds: the head waits until every threshold set is reached, or the window is full.

struct ThresholdCase {
  const char *name;
  Properties properties;
  guint released_by; // the buffer (of 1000 bytes and 1 s each) whose arrival lets the first go
};

void PrintTo(const ThresholdCase &c, std::ostream *out) {
  *out << c.name;
}

class ThresholdTest : public SpoolQueueTest, public testing::WithParamInterface<ThresholdCase> {};

TEST_P(ThresholdTest, HoldsTheOutputBackUntilReached) {
  const ThresholdCase &c = GetParam();
  start(c.properties);
  for (guint64 id = 0; id < c.released_by; id++)
    push(numbered_buffer(id, 1000, id * second, second));
  EXPECT_TRUE(nothing_comes_out(harness_));
  EXPECT_EQ(uint_property("current-level-buffers"), c.released_by);
  push(numbered_buffer(c.released_by, 1000, c.released_by * second, second));
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{0});
  // One went: the window is below the threshold again, and the rest waits for more (or EOS).
  EXPECT_TRUE(nothing_comes_out(harness_));
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  std::vector<guint64> rest;
  for (guint64 id = 1; id <= c.released_by; id++)
    rest.push_back(id);
  EXPECT_EQ(pull_ids(c.released_by), rest);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, ThresholdTest,
    testing::Values(ThresholdCase{"Buffers", {{"min-threshold-buffers", "3"}}, 2},
                    ThresholdCase{"Bytes", {{"min-threshold-bytes", "3500"}}, 3},
                    ThresholdCase{"Time", {{"min-threshold-time", "3000000000"}}, 2},
                    // Every threshold must be reached: the buffers are, the bytes not yet.
                    ThresholdCase{"BuffersAndBytes",
                                  {{"min-threshold-buffers", "2"}, {"min-threshold-bytes", "4000"}},
                                  3},
                    // A full window lets its head go whatever the thresholds say.
                    ThresholdCase{"FullWindow",
                                  {{"min-threshold-buffers", "10"}, {"max-size-buffers", "3"}},
                                  2}),
    [](const testing::TestParamInfo<ThresholdCase> &info) { return std::string(info.param.name); });

// A threshold lowered while the task waits lets the head go at once.
TEST_F(SpoolQueueTest, LoweredThresholdReleasesTheHead) {
  start({{"min-threshold-bytes", "100000"}});
  push(numbered_buffer(0, 1000, 0, second));
  EXPECT_TRUE(nothing_comes_out(harness_));
  g_object_set(element(), "min-threshold-bytes", 1000u, nullptr);
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{0});
}

// ---------------------------------------------------------------------------------------------
// flush-on-eos

struct FlushOnEosCase {
  const char *name;
  const char *flush_on_eos;
  std::vector<std::string> output;
};

void PrintTo(const FlushOnEosCase &c, std::ostream *out) {
  *out << c.name;
}

class FlushOnEosTest : public SpoolQueueTest, public testing::WithParamInterface<FlushOnEosCase> {};

TEST_P(FlushOnEosTest, DiscardsTheWindowOnEosOrNot) {
  start({{"flush-on-eos", GetParam().flush_on_eos}}, true);
  {
    Gate gate(src_pad());
    push(numbered_buffer(0));
    ASSERT_TRUE(gate.wait_held());
    for (guint64 id = 1; id <= 3; id++)
      push(numbered_buffer(id));
    ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  }
  ASSERT_TRUE(wait_eos());
  std::vector<std::string> output = recorder_->take();
  output.erase(output.begin(), output.begin() + 3); // stream-start, caps, segment
  EXPECT_EQ(output, GetParam().output);
  EXPECT_EQ(uint_property("current-level-buffers"), 0u);
}

INSTANTIATE_TEST_SUITE_P(FlushOnEos, FlushOnEosTest,
                         testing::Values(FlushOnEosCase{"Off",
                                                        "false",
                                                        {"buffer 0", "buffer 1", "buffer 2",
                                                         "buffer 3", "event eos"}},
                                         // Buffer 0 was already on its way out when EOS came.
                                         FlushOnEosCase{"On", "true", {"buffer 0", "event eos"}}),
                         [](const testing::TestParamInfo<FlushOnEosCase> &info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Signals

// Records every signal the element emits, in the thread that emitted it, and notes it in a
// recorder's timeline ("signal underrun") where one is given.
class SignalLog {
public:
  SignalLog(GstElement *element, Recorder *timeline)
      : element_(GST_ELEMENT(gst_object_ref(element))), timeline_(timeline) {
    g_mutex_init(&lock_);
    for (guint i = 0; i < 4; i++) {
      hooks_[i] = {this, names_[i]};
      handlers_[i] = g_signal_connect(element, names_[i], G_CALLBACK(emitted), &hooks_[i]);
    }
  }
  ~SignalLog() {
    for (gulong handler : handlers_)
      g_signal_handler_disconnect(element_, handler);
    gst_object_unref(element_);
    g_mutex_clear(&lock_);
  }
  SignalLog(const SignalLog &) = delete;
  SignalLog &operator=(const SignalLog &) = delete;

  // How many times the signal was emitted, in any thread.
  size_t count(const std::string &name) {
    g_mutex_lock(&lock_);
    size_t n = std::count_if(seen_.begin(), seen_.end(),
                             [&name](const auto &entry) { return entry.second == name; });
    g_mutex_unlock(&lock_);
    return n;
  }

  // The signals emitted in `thread`, in order.
  std::vector<std::string> in(GThread *thread) {
    std::vector<std::string> names;
    g_mutex_lock(&lock_);
    for (const auto &[emitter, name] : seen_)
      if (emitter == thread)
        names.push_back(name);
    g_mutex_unlock(&lock_);
    return names;
  }

private:
  struct Hook {
    SignalLog *log;
    const char *name;
  };

  static void emitted(GstElement *, gpointer data) {
    auto *hook = static_cast<Hook *>(data);
    g_mutex_lock(&hook->log->lock_);
    hook->log->seen_.emplace_back(g_thread_self(), hook->name);
    g_mutex_unlock(&hook->log->lock_);
    if (hook->log->timeline_ != nullptr)
      hook->log->timeline_->note(std::string("signal ") + hook->name);
  }

  static constexpr const char *names_[4] = {"underrun", "running", "overrun", "pushing"};
  GstElement *element_;
  Recorder *timeline_;
  Hook hooks_[4];
  gulong handlers_[4];
  GMutex lock_;
  std::vector<std::pair<GThread *, std::string>> seen_;
};

// The streaming thread may emit a signal until the element stops: a log of them goes after.
void stop(GstHarness *&harness) {
  gst_harness_teardown(harness);
  harness = nullptr;
}

bool contains_after(const std::vector<std::string> &seen, const std::string &entry,
                    const std::string &after) {
  auto from = std::find(seen.begin(), seen.end(), after);
  return from != seen.end() && std::find(from, seen.end(), entry) != seen.end();
}

// The task's signals among what it pushes, from the moment it waits on an empty window after
// the stream's first events, to EOS.
struct TaskSignalCase {
  const char *name;
  Properties properties;
  std::vector<std::string> output;
};

void PrintTo(const TaskSignalCase &c, std::ostream *out) {
  *out << c.name;
}

class TaskSignalTest : public SpoolQueueTest, public testing::WithParamInterface<TaskSignalCase> {};

TEST_P(TaskSignalTest, ReportsUnderrunRunningAndPushingInTurn) {
  const TaskSignalCase &c = GetParam();
  std::unique_ptr<SignalLog> log;
  start(c.properties, true,
        [&](GstElement *queue) { log = std::make_unique<SignalLog>(queue, recorder_.get()); });
  // The task's first turns race the stream's first events: what it reported before them may
  // vary. Once the segment is out it waits on an empty window, and has said so unless silent.
  const bool silent = property_text(element(), "silent") == "true";
  ASSERT_TRUE(recorder_->wait_until([silent](const std::vector<std::string> &seen) {
    return silent ? std::find(seen.begin(), seen.end(), "event segment") != seen.end()
                  : contains_after(seen, "signal underrun", "event segment");
  }));
  recorder_->take();
  for (guint64 id = 0; id < 3; id++)
    push(numbered_buffer(id, 1000, id * second, second));
  // The first buffer goes, and the task waits below the threshold again before EOS comes.
  ASSERT_TRUE(recorder_->wait_until([silent](const std::vector<std::string> &seen) {
    return silent ? std::find(seen.begin(), seen.end(), "buffer 0") != seen.end()
                  : contains_after(seen, "signal underrun", "buffer 0");
  }));
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  ASSERT_TRUE(wait_eos());
  EXPECT_EQ(recorder_->take(), c.output);
  stop(harness_);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TaskSignalTest,
    testing::Values(TaskSignalCase{"BufferThreshold",
                                   {{"min-threshold-buffers", "3"}},
                                   {"signal running", "signal pushing", "buffer 0",
                                    "signal underrun", "signal running", "signal pushing",
                                    "buffer 1", "buffer 2", "event eos"}},
                    TaskSignalCase{"Silent",
                                   {{"min-threshold-buffers", "3"}, {"silent", "true"}},
                                   {"buffer 0", "buffer 1", "buffer 2", "event eos"}}),
    [](const testing::TestParamInfo<TaskSignalCase> &info) {
      return std::string(info.param.name);
    });

// Without a threshold the task pushes each buffer as it comes, and reports each empty window.
TEST_F(SpoolQueueTest, ReportsEachEmptyWindowAndTheDataAfterIt) {
  std::unique_ptr<SignalLog> log;
  start({}, true,
        [&](GstElement *queue) { log = std::make_unique<SignalLog>(queue, recorder_.get()); });
  ASSERT_TRUE(recorder_->wait_until([](const std::vector<std::string> &seen) {
    return contains_after(seen, "signal underrun", "event segment");
  }));
  recorder_->take();
  for (guint64 id = 0; id < 2; id++) {
    push(numbered_buffer(id));
    ASSERT_TRUE(recorder_->wait_until([](const std::vector<std::string> &seen) {
      return std::find(seen.begin(), seen.end(), "signal underrun") != seen.end();
    }));
    EXPECT_EQ(recorder_->take(),
              (std::vector<std::string>{"signal running", "signal pushing",
                                        "buffer " + std::to_string(id), "signal underrun"}));
  }
  stop(harness_);
}

// The chain function's signals: overrun each time it finds the window full, running once an
// upstream that waited for room goes on.
struct OverrunCase {
  const char *name;
  const char *leaky;
  const char *silent;
  guint pushed; // buffers pushed into the full window
  std::vector<std::string> signals;
};

void PrintTo(const OverrunCase &c, std::ostream *out) {
  *out << c.name;
}

class OverrunTest : public SpoolQueueTest, public testing::WithParamInterface<OverrunCase> {};

TEST_P(OverrunTest, ReportsAFullWindowInUpstreamsThread) {
  const OverrunCase &c = GetParam();
  start({{"max-size-buffers", "2"}, {"leaky", c.leaky}, {"silent", c.silent}});
  SignalLog log(element(), nullptr);
  Gate gate(src_pad());
  push(numbered_buffer(0));
  ASSERT_TRUE(gate.wait_held());
  push(numbered_buffer(1));
  push(numbered_buffer(2));
  GThread *upstream_thread = nullptr;
  std::thread upstream([&] {
    upstream_thread = g_thread_self();
    for (guint64 id = 3; id < 3 + c.pushed; id++)
      push(numbered_buffer(id));
  });
  if (std::strcmp(c.leaky, "no") == 0) {
    // Upstream waits for room until the task goes on: once it has reported the overrun (or,
    // silent, after a while), the task may.
    for (int turn = 0; turn < (*c.silent == 't' ? 30 : 6000) && log.count("overrun") == 0; turn++)
      g_usleep(10 * G_TIME_SPAN_MILLISECOND);
    gate.open();
    upstream.join();
  } else {
    upstream.join();
    gate.open();
  }
  EXPECT_EQ(log.in(upstream_thread), c.signals);
  // What the window let through, so that the task is idle when the harness goes.
  EXPECT_EQ(pull_ids(std::strcmp(c.leaky, "no") == 0 ? 4 : 3).size(),
            std::strcmp(c.leaky, "no") == 0 ? 4u : 3u);
  stop(harness_);
}

INSTANTIATE_TEST_SUITE_P(
    Overrun, OverrunTest,
    testing::Values(OverrunCase{"LeakyUpstream", "upstream", "false", 2, {"overrun", "overrun"}},
                    OverrunCase{
                        "LeakyDownstream", "downstream", "false", 2, {"overrun", "overrun"}},
                    OverrunCase{"NotLeaky", "no", "false", 1, {"overrun", "running"}},
                    OverrunCase{"Silent", "no", "true", 1, {}}),
    [](const testing::TestParamInfo<OverrunCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// BUFFERING

struct BufferingCase {
  const char *name;
  Properties properties;
  guint buffers;
  gsize size;
  GstClockTime duration;
  bool eos; // EOS after the buffers
  std::vector<gint> percents;
};

void PrintTo(const BufferingCase &c, std::ostream *out) {
  *out << c.name;
}

std::vector<gint> steps(gint from, gint step, gint to) {
  std::vector<gint> percents;
  for (gint percent = from; percent <= to; percent += step)
    percents.push_back(percent);
  return percents;
}

class BufferingTest : public SpoolQueueTest, public testing::WithParamInterface<BufferingCase> {};

TEST_P(BufferingTest, PostsThePercentOfTheThresholdAsTheDelayFills) {
  const BufferingCase &c = GetParam();
  start(c.properties);
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(element(), bus);
  for (guint64 id = 0; id < c.buffers; id++)
    push(numbered_buffer(id, c.size, id * c.duration, c.duration));
  if (c.eos) {
    ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  }
  // The chain function posts before it returns.
  std::vector<gint> percents;
  while (GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_BUFFERING)) {
    gint percent = -1;
    gst_message_parse_buffering(message, &percent);
    GstBufferingMode mode = GST_BUFFERING_DOWNLOAD;
    gst_message_parse_buffering_stats(message, &mode, nullptr, nullptr, nullptr);
    EXPECT_EQ(mode, GST_BUFFERING_STREAM);
    EXPECT_EQ(GST_MESSAGE_SRC(message), GST_OBJECT(element()));
    percents.push_back(percent);
    gst_message_unref(message);
  }
  EXPECT_EQ(percents, c.percents);
  // Everything out, so that the task is idle when the harness goes.
  if (!c.eos) {
    ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  }
  EXPECT_TRUE(wait_eos());
  gst_element_set_bus(element(), nullptr);
  gst_object_unref(bus);
}

INSTANTIATE_TEST_SUITE_P(
    Buffering, BufferingTest,
    testing::Values(
        // Buffers of 100 ms into a delay of 1 s: 10 % each, 100 as output starts, then no more.
        BufferingCase{"Time",
                      {{"min-threshold-time", "1000000000"}},
                      12,
                      64,
                      100 * millisecond,
                      false,
                      steps(10, 10, 100)},
        BufferingCase{
            "Buffers", {{"min-threshold-buffers", "3"}}, 5, 64, second, false, {33, 66, 100}},
        // 4 bytes of 1000 at a time: a message only where the whole percent changes.
        BufferingCase{"Bytes",
                      {{"min-threshold-bytes", "1000"}},
                      260,
                      4,
                      millisecond,
                      false,
                      steps(0, 1, 100)},
        // Every threshold must be reached: the least of them is the percent.
        BufferingCase{"LeastOfTwo",
                      {{"min-threshold-buffers", "2"}, {"min-threshold-time", "1000000000"}},
                      10,
                      64,
                      250 * millisecond,
                      false,
                      {25, 50, 75, 100}},
        BufferingCase{"EosEndsTheFill",
                      {{"min-threshold-time", "1000000000"}},
                      3,
                      64,
                      100 * millisecond,
                      true,
                      {10, 20, 30, 100}},
        BufferingCase{"FullWindowEndsTheFill",
                      {{"min-threshold-buffers", "5"}, {"max-size-buffers", "3"}},
                      3,
                      64,
                      second,
                      false,
                      {20, 40, 100}},
        BufferingCase{"NoThreshold", {}, 5, 64, second, false, {}}),
    [](const testing::TestParamInfo<BufferingCase> &info) { return std::string(info.param.name); });

// A flush starts the fill again.
TEST_F(SpoolQueueTest, BufferingStartsAgainAfterAFlush) {
  start({{"min-threshold-buffers", "2"}});
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(element(), bus);
  auto percents = [bus] {
    std::vector<gint> seen;
    while (GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_BUFFERING)) {
      gint percent = -1;
      gst_message_parse_buffering(message, &percent);
      seen.push_back(percent);
      gst_message_unref(message);
    }
    return seen;
  };
  push(numbered_buffer(0, 64, 0, second));
  push(numbered_buffer(1, 64, second, second));
  EXPECT_EQ(percents(), (std::vector<gint>{50, 100}));
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{0});
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_flush_start()));
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_flush_stop(TRUE)));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_segment(&segment)));
  push(numbered_buffer(2, 64, 0, second));
  push(numbered_buffer(3, 64, second, second));
  EXPECT_EQ(percents(), (std::vector<gint>{50, 100}));
  gst_element_set_bus(element(), nullptr);
  gst_object_unref(bus);
}

// ---------------------------------------------------------------------------------------------
// The time level in delay mode, against queue's own: the running time at the input minus the
// running time at the output, which starts at its segment's position before anything has left,
// and which segments and gaps move as data does, also while the window holds no buffer.

struct LevelStep {
  // gate: the next item pushed holds each element's streaming thread inside its push of it, so
  // that what follows waits in the window, as behind a slow downstream.
  enum Kind { buffer, segment, gap, pull, hold, gate } kind;
  GstClockTime time = 0; // a buffer's or gap's pts, a segment's start
  GstClockTime duration = 0;
  GstClockTime base = 0; // a segment's running time at its start
};

struct LevelCase {
  const char *name;
  std::vector<LevelStep> steps;
};

void PrintTo(const LevelCase &c, std::ostream *out) {
  *out << c.name;
}

class TimeLevelTest : public SpoolQueueTest, public testing::WithParamInterface<LevelCase> {};

// Waits (bounded) until the stream's first events have left the element.
testing::AssertionResult events_out(GstHarness *harness) {
  while (GstEvent *event = gst_harness_pull_event(harness)) {
    bool segment = GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT;
    gst_event_unref(event);
    if (segment)
      return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "no segment came out";
}

guint64 level_time(GstElement *element) {
  guint64 level = 0;
  g_object_get(element, "current-level-time", &level, nullptr);
  return level;
}

TEST_P(TimeLevelTest, IsQueues) {
  start({{"max-size-time", "0"}});
  GstElement *queue = make_queue();
  ASSERT_NE(queue, nullptr);
  g_object_set(queue, "max-size-time", G_GUINT64_CONSTANT(0), "max-size-buffers", 0u,
               "max-size-bytes", 0u, nullptr);
  GstHarness *theirs = gst_harness_new_with_element(queue, "sink", "src");
  gst_object_unref(queue);
  gst_harness_set_src_caps_str(theirs, "application/x-test");
  ASSERT_TRUE(events_out(harness_));
  ASSERT_TRUE(events_out(theirs));
  guint64 id = 0;
  guint n = 0;
  bool held = false;
  std::vector<std::unique_ptr<Gate>> gates;
  bool gate_reached = false;
  for (const LevelStep &step : GetParam().steps) {
    n++;
    for (GstHarness *harness : {harness_, theirs}) {
      switch (step.kind) {
      case LevelStep::buffer:
        ASSERT_EQ(gst_harness_push(harness, numbered_buffer(id, 64, step.time, step.duration)),
                  GST_FLOW_OK);
        break;
      case LevelStep::segment: {
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        segment.start = segment.position = step.time;
        segment.base = step.base;
        ASSERT_TRUE(gst_harness_push_event(harness, gst_event_new_segment(&segment)));
        break;
      }
      case LevelStep::gap:
        ASSERT_TRUE(gst_harness_push_event(harness, gst_event_new_gap(step.time, step.duration)));
        break;
      case LevelStep::pull:
        gst_buffer_unref(gst_harness_pull(harness));
        break;
      case LevelStep::gate: {
        GstPad *src = gst_element_get_static_pad(harness->element, "src");
        gates.push_back(std::make_unique<Gate>(
            src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                              GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)));
        gst_object_unref(src);
        break;
      }
      case LevelStep::hold: // a threshold that holds the rest of the data
        g_object_set(harness->element, "min-threshold-time", 100 * second, nullptr);
        break;
      }
    }
    if (step.kind == LevelStep::buffer)
      id++;
    if (!gates.empty() && !gate_reached && step.kind != LevelStep::gate) {
      for (const auto &gate : gates)
        ASSERT_TRUE(gate->wait_held()) << "after step " << n;
      gate_reached = held = true;
    }
    held = held || step.kind == LevelStep::hold;
    // Data that may leave at once leaves the levels racing the streaming threads.
    if (held || step.kind == LevelStep::pull) {
      EXPECT_EQ(level_time(element()), level_time(theirs->element)) << "after step " << n;
    }
  }
  gates.clear();
  gst_harness_teardown(theirs);
}

INSTANTIATE_TEST_SUITE_P(
    TimeLevel, TimeLevelTest,
    testing::Values(
        // A stream whose data starts 5 s into its segment.
        LevelCase{"LateFirstBuffer",
                  {{LevelStep::hold},
                   {LevelStep::buffer, 5 * second, second},
                   {LevelStep::buffer, 6 * second, second}}},
        // After the window ran empty, the data after a pause counts from where output stopped.
        LevelCase{"AfterAPause",
                  {{LevelStep::buffer, 0, second},
                   {LevelStep::pull},
                   {LevelStep::hold},
                   {LevelStep::buffer, 4 * second, second},
                   {LevelStep::buffer, 5 * second, second}}},
        // A segment of its own: the output starts at its position.
        LevelCase{"SegmentStart",
                  {{LevelStep::hold},
                   {LevelStep::segment, 10 * second},
                   {LevelStep::buffer, 12 * second, second},
                   {LevelStep::buffer, 13 * second, second}}},
        // One whose running time starts at 20 s: so does the output's.
        LevelCase{"SegmentBase",
                  {{LevelStep::hold},
                   {LevelStep::segment, 10 * second, 0, 20 * second},
                   {LevelStep::buffer, 12 * second, second}}},
        // Behind a held output, a segment comes into an empty window and starts the output at
        // once; the same segment with a new base moves the input by the jump.
        LevelCase{"SegmentWithANewBaseBehindAHeldOutput",
                  {{LevelStep::gate},
                   {LevelStep::buffer, 0, second},
                   {LevelStep::segment, 0},
                   {LevelStep::segment, 0, 0, 4 * second},
                   {LevelStep::buffer, 0, second}}},
        LevelCase{"SegmentHeldAtTheOutputThenANewBase",
                  {{LevelStep::gate},
                   {LevelStep::segment, 0},
                   {LevelStep::segment, 0, 0, 4 * second},
                   {LevelStep::gap, 0, second}}},
        // Gaps in a window without buffers fill it as data would.
        LevelCase{"Gaps",
                  {{LevelStep::gate},
                   {LevelStep::buffer, 0, second},
                   {LevelStep::gap, second, second},
                   {LevelStep::gap, 2 * second, second},
                   {LevelStep::gap, 3 * second, second}}},
        LevelCase{"GapsAtTheOutput",
                  {{LevelStep::gate},
                   {LevelStep::gap, 0, second},
                   {LevelStep::gap, second, second},
                   {LevelStep::gap, 2 * second, second}}},
        LevelCase{"GapWithoutDuration",
                  {{LevelStep::gate},
                   {LevelStep::buffer, 0, second},
                   {LevelStep::gap, 3 * second, GST_CLOCK_TIME_NONE},
                   {LevelStep::gap, 5 * second, GST_CLOCK_TIME_NONE}}},
        LevelCase{"BuffersAndGapsMixed",
                  {{LevelStep::gate},
                   {LevelStep::buffer, 0, second},
                   {LevelStep::gap, second, second},
                   {LevelStep::buffer, 2 * second, second},
                   {LevelStep::gap, 3 * second, 2 * second},
                   {LevelStep::segment, 0, 0, 10 * second},
                   {LevelStep::gap, 0, second},
                   {LevelStep::buffer, second, second}}}),
    [](const testing::TestParamInfo<LevelCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace spool::test
