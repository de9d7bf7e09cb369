// spoolqueue's request pads: sink_%u with its src_%u, their names, each stream's own links for
// upstream events and queries, and a stream released while the element plays.
#include "element_harness.h"

#include <log_capture.h>

#include <memory>
#include <string>
#include <vector>

namespace spool::test {
namespace {

using spoolchunk::test::is_one_critical;
using spoolchunk::test::LogCapture;

std::vector<std::string> pad_names(GstElement *element) {
  std::vector<std::string> names;
  GST_OBJECT_LOCK(element);
  for (GList *l = element->pads; l != nullptr; l = l->next)
    names.emplace_back(GST_OBJECT_NAME(l->data));
  GST_OBJECT_UNLOCK(element);
  return names;
}

// The peer pads of one requested stream: a source pad that feeds sink_N, a sink pad that takes
// what src_N pushes (the offsets of its buffers) and the upstream events that reach the source
// pad, and the caps the source pad answers a caps query with.
class RequestedStream {
public:
  RequestedStream(GstElement *element, const char *name, const char *caps)
      : element_(element), caps_(gst_caps_from_string(caps)) {
    g_mutex_init(&lock_);
    g_cond_init(&changed_);
    sinkpad_ = gst_element_request_pad_simple(element, name);
    if (sinkpad_ == nullptr)
      return;
    gchar *number = g_strdup(GST_OBJECT_NAME(sinkpad_) + 5);
    gchar *src_name = g_strconcat("src_", number, nullptr);
    srcpad_ = gst_element_get_static_pad(element, src_name);
    g_free(src_name);
    g_free(number);
    upstream_ = gst_pad_new("upstream", GST_PAD_SRC);
    downstream_ = gst_pad_new("downstream", GST_PAD_SINK);
    gst_pad_set_element_private(upstream_, this);
    gst_pad_set_element_private(downstream_, this);
    gst_pad_set_event_function(upstream_, upstream_event);
    gst_pad_set_query_function(upstream_, upstream_query);
    gst_pad_set_chain_function(downstream_, chain);
    gst_pad_set_active(upstream_, TRUE);
    gst_pad_set_active(downstream_, TRUE);
    EXPECT_EQ(gst_pad_link(upstream_, sinkpad_), GST_PAD_LINK_OK);
    EXPECT_EQ(gst_pad_link(srcpad_, downstream_), GST_PAD_LINK_OK);
    gst_pad_push_event(upstream_, gst_event_new_stream_start(name));
    gst_pad_push_event(upstream_, gst_event_new_caps(caps_));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(upstream_, gst_event_new_segment(&segment));
  }
  ~RequestedStream() {
    if (sinkpad_ != nullptr && !released_)
      release();
    if (upstream_ != nullptr) {
      gst_pad_set_active(upstream_, FALSE);
      gst_pad_set_active(downstream_, FALSE);
      gst_object_unref(upstream_);
      gst_object_unref(downstream_);
    }
    gst_caps_unref(caps_);
    g_cond_clear(&changed_);
    g_mutex_clear(&lock_);
  }
  RequestedStream(const RequestedStream &) = delete;
  RequestedStream &operator=(const RequestedStream &) = delete;

  GstPad *sinkpad() const { return sinkpad_; }
  GstPad *srcpad() const { return srcpad_; }
  GstPad *downstream() const { return downstream_; }
  GstFlowReturn push(GstBuffer *buffer) { return gst_pad_push(upstream_, buffer); }
  void release() {
    released_ = true;
    gst_element_release_request_pad(element_, sinkpad_);
    gst_object_unref(srcpad_);
    gst_object_unref(sinkpad_);
  }
  // Waits (bounded) until n buffers arrived; their offsets.
  std::vector<guint64> wait_buffers(size_t n) {
    const gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    g_mutex_lock(&lock_);
    while (received_.size() < n && g_cond_wait_until(&changed_, &lock_, deadline)) {
    }
    std::vector<guint64> ids = received_;
    g_mutex_unlock(&lock_);
    return ids;
  }
  size_t received() {
    g_mutex_lock(&lock_);
    size_t n = received_.size();
    g_mutex_unlock(&lock_);
    return n;
  }
  // The custom upstream events that reached the source pad.
  std::vector<std::string> upstream_events() {
    g_mutex_lock(&lock_);
    std::vector<std::string> events = upstream_events_;
    g_mutex_unlock(&lock_);
    return events;
  }

private:
  static RequestedStream *of(GstPad *pad) {
    return static_cast<RequestedStream *>(gst_pad_get_element_private(pad));
  }
  static GstFlowReturn chain(GstPad *pad, GstObject *, GstBuffer *buffer) {
    RequestedStream *self = of(pad);
    g_mutex_lock(&self->lock_);
    self->received_.push_back(GST_BUFFER_OFFSET(buffer));
    g_cond_broadcast(&self->changed_);
    g_mutex_unlock(&self->lock_);
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  static gboolean upstream_event(GstPad *pad, GstObject *, GstEvent *event) {
    RequestedStream *self = of(pad);
    const GstStructure *s = gst_event_get_structure(event);
    g_mutex_lock(&self->lock_);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM)
      self->upstream_events_.emplace_back(gst_structure_get_name(s));
    g_mutex_unlock(&self->lock_);
    gst_event_unref(event);
    return TRUE;
  }
  static gboolean upstream_query(GstPad *pad, GstObject *parent, GstQuery *query) {
    if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS)
      return gst_pad_query_default(pad, parent, query);
    gst_query_set_caps_result(query, of(pad)->caps_);
    return TRUE;
  }

  GstElement *element_;
  GstCaps *caps_;
  GstPad *sinkpad_ = nullptr;
  GstPad *srcpad_ = nullptr;
  GstPad *upstream_ = nullptr;
  GstPad *downstream_ = nullptr;
  bool released_ = false;
  GMutex lock_;
  GCond changed_;
  std::vector<guint64> received_;
  std::vector<std::string> upstream_events_;
};

using PadsTest = SpoolQueueTest;

// A second request of a sink_N that exists is the caller's mistake, which GStreamer flags with a
// critical before it asks the element: the element makes no second stream of that number, the
// request gets no pad, and the stream that has the number carries on through its own pads.
TEST_F(PadsTest, SecondRequestOfATakenNameGetsNoPadAndChangesNothing) {
  start();
  RequestedStream stream{element(), "sink_3", "audio/x-raw"};
  ASSERT_NE(stream.sinkpad(), nullptr);
  const std::vector<std::string> before = pad_names(element());
  GstPad *again = nullptr;
  {
    LogCapture capture;
    again = gst_element_request_pad_simple(element(), "sink_3");
    EXPECT_TRUE(is_one_critical(capture.messages(),
                                std::string("Element ") + GST_OBJECT_NAME(element()) +
                                    " already has a pad named sink_3, the behaviour of  "
                                    "gst_element_get_request_pad() for existing pads is undefined!",
                                "GStreamer"));
  }
  EXPECT_EQ(again, nullptr);
  if (again != nullptr)
    gst_object_unref(again);
  EXPECT_EQ(pad_names(element()), before);
  EXPECT_EQ(stream.push(numbered_buffer(7, 10, 0, GST_SECOND)), GST_FLOW_OK);
  EXPECT_EQ(stream.wait_buffers(1), std::vector<guint64>{7});
  EXPECT_EQ(uint_property("current-level-buffers"), 0u);
  GstPad *next = gst_element_request_pad_simple(element(), "sink_%u");
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(GST_OBJECT_NAME(next), "sink_4");
  gst_element_release_request_pad(element(), next);
  gst_object_unref(next);
}

// Each requested sink_N comes with its src_N at once, numbered from 0 or as named; a name not of
// the template gets no pad; releasing sink_N removes both, and its number is not
// given again.
TEST_F(PadsTest, RequestedSinkPadsComeWithTheirSourcePads) {
  GstElement *element = gst_element_factory_make("spoolqueue", nullptr);
  ASSERT_NE(element, nullptr);
  GstPad *first = gst_element_request_pad_simple(element, "sink_%u");
  GstPad *named = gst_element_request_pad_simple(element, "sink_5");
  GstPad *next = gst_element_request_pad_simple(element, "sink_%u");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(named, nullptr);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(pad_names(element), (std::vector<std::string>{"sink", "src", "sink_0", "src_0",
                                                          "sink_5", "src_5", "sink_6", "src_6"}));
  GstPad *src = gst_element_get_static_pad(element, "src_5");
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(GST_PAD_TEMPLATE_PRESENCE(GST_PAD_PAD_TEMPLATE(src)), GST_PAD_SOMETIMES);
  EXPECT_EQ(GST_PAD_TEMPLATE_PRESENCE(GST_PAD_PAD_TEMPLATE(named)), GST_PAD_REQUEST);
  gst_object_unref(src);
  EXPECT_EQ(gst_element_request_pad_simple(element, "sink_x"), nullptr);
  gst_element_release_request_pad(element, named);
  EXPECT_EQ(pad_names(element),
            (std::vector<std::string>{"sink", "src", "sink_0", "src_0", "sink_6", "src_6"}));
  GstPad *after = gst_element_request_pad_simple(element, "sink_%u");
  ASSERT_NE(after, nullptr);
  EXPECT_STREQ(GST_OBJECT_NAME(after), "sink_7");
  for (GstPad *pad : {first, named, next, after})
    gst_object_unref(pad);
  gst_object_unref(element);
}

// Upstream events and caps queries of a stream stay with it: a force-key-unit event from behind
// src_0 reaches sink_0's upstream only, and a caps query on src_0 is answered by it.
TEST_F(PadsTest, UpstreamEventsAndQueriesStayWithTheirStream) {
  start();
  RequestedStream stream{element(), "sink_%u", "audio/x-opus"};
  ASSERT_NE(stream.sinkpad(), nullptr);
  const guint first_stream_events = gst_harness_upstream_events_received(harness_);
  gst_pad_push_event(
      stream.downstream(),
      gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("GstForceKeyUnit")));
  EXPECT_EQ(stream.upstream_events(), std::vector<std::string>{"GstForceKeyUnit"});
  EXPECT_EQ(gst_harness_upstream_events_received(harness_), first_stream_events);
  GstCaps *caps = gst_pad_peer_query_caps(stream.downstream(), nullptr);
  gchar *text = gst_caps_to_string(caps);
  EXPECT_STREQ(text, "audio/x-opus");
  g_free(text);
  gst_caps_unref(caps);
}

// A stream requested while the element plays carries data at once; released while its data
// waits in the window (delay mode, held by the threshold), its part of the window goes and the
// levels are the first stream's alone; the fixture then finds no file or descriptor left.
TEST_F(PadsTest, StreamRequestedAndReleasedWhilePlaying) {
  start({{"min-threshold-buffers", "4"}});
  RequestedStream stream{element(), "sink_%u", "audio/x-raw"};
  ASSERT_NE(stream.sinkpad(), nullptr);
  EXPECT_EQ(stream.push(numbered_buffer(1, 100, 0, GST_SECOND)), GST_FLOW_OK);
  push(numbered_buffer(2, 10, 0, GST_SECOND));
  EXPECT_EQ(uint_property("current-level-buffers"), 2u);
  EXPECT_EQ(uint_property("current-level-bytes"), 110u);
  stream.release();
  EXPECT_EQ(uint_property("current-level-buffers"), 1u);
  EXPECT_EQ(uint_property("current-level-bytes"), 10u);
  EXPECT_EQ(pad_names(element()), (std::vector<std::string>{"sink", "src"}));
  // The first stream goes on alone, through the one window.
  g_object_set(element(), "min-threshold-buffers", 0u, nullptr);
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{2});
}

// The levels and the threshold are of the whole window: three buffers of two streams hold
// nothing back from min-threshold-buffers=4 alone, and a fourth, of either stream, lets the
// head of a stream go.
TEST_F(PadsTest, StreamsShareTheLevelsOfOneWindow) {
  start({{"min-threshold-buffers", "4"}});
  RequestedStream stream{element(), "sink_%u", "audio/x-raw"};
  ASSERT_NE(stream.sinkpad(), nullptr);
  EXPECT_EQ(stream.push(numbered_buffer(10, 100, 0, GST_SECOND)), GST_FLOW_OK);
  push(numbered_buffer(1, 10, 0, GST_SECOND));
  EXPECT_EQ(stream.push(numbered_buffer(11, 100, GST_SECOND, GST_SECOND)), GST_FLOW_OK);
  EXPECT_EQ(uint_property("current-level-buffers"), 3u);
  EXPECT_EQ(uint_property("current-level-bytes"), 210u);
  EXPECT_EQ(uint_property("current-level-time"), 2 * GST_SECOND);
  EXPECT_EQ(gst_harness_buffers_received(harness_) + stream.received(), 0u);
  push(numbered_buffer(2, 10, GST_SECOND, GST_SECOND));
  const gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
  while (gst_harness_buffers_received(harness_) + stream.received() == 0 &&
         g_get_monotonic_time() < deadline)
    g_usleep(1000);
  EXPECT_GT(gst_harness_buffers_received(harness_) + stream.received(), 0u);
  // Both streams' data goes out once the threshold lets the window go, each on its own pad.
  g_object_set(element(), "min-threshold-buffers", 0u, nullptr);
  EXPECT_EQ(pull_ids(2), (std::vector<guint64>{1, 2}));
  EXPECT_EQ(stream.wait_buffers(2), (std::vector<guint64>{10, 11}));
}

// A full window (leaky=no) makes a stream wait only while it has buffers of its own in it: a
// muxer downstream may hold the other streams' tasks until this one's data comes. Here the
// first stream fills the window while its task is held downstream, and the second stream's
// buffer still gets in at once.
TEST_F(PadsTest, StreamWithoutBuffersGetsIntoAFullWindow) {
  start({{"max-size-buffers", "2"}});
  RequestedStream stream{element(), "sink_%u", "audio/x-raw"};
  ASSERT_NE(stream.sinkpad(), nullptr);
  Gate gate(src_pad());
  push(numbered_buffer(1, 10, 0, GST_SECOND));
  ASSERT_TRUE(gate.wait_held());
  push(numbered_buffer(2, 10, GST_SECOND, GST_SECOND));
  push(numbered_buffer(3, 10, 2 * GST_SECOND, GST_SECOND));
  EXPECT_EQ(uint_property("current-level-buffers"), 2u);
  EXPECT_EQ(stream.push(numbered_buffer(10, 10, 0, GST_SECOND)), GST_FLOW_OK);
  EXPECT_EQ(stream.wait_buffers(1), std::vector<guint64>{10});
  gate.open();
  EXPECT_EQ(pull_ids(3), (std::vector<guint64>{1, 2, 3}));
}

// A stop lands on a keyframe of the stream that cuts, and does not wait for a stream whose task
// is held downstream: a muxer holds the audio until video that comes only with the next
// recording. Once let go, the held stream still pushes its data from before the stop keyframe,
// and nothing after it.
TEST_F(PadsTest, StopDoesNotWaitForAStreamHeldDownstreamThatDrainsAfterIt) {
  start({{"mode", "pre-record"}, {"max-size-time", "10000000000"}});
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(element(), bus);
  // The bus goes on every return, its descriptor with it.
  std::unique_ptr<GstBus, void (*)(GstBus *)> bus_holder{bus, [](GstBus *held) {
                                                           gst_bus_set_flushing(held, TRUE);
                                                           gst_object_unref(held);
                                                         }};
  RequestedStream audio{element(), "sink_%u", "audio/x-raw"};
  ASSERT_NE(audio.sinkpad(), nullptr);
  const auto picture = [](guint64 id, bool keyframe) {
    return numbered_buffer(id, 100, id * GST_SECOND, GST_SECOND,
                           keyframe ? static_cast<GstBufferFlags>(0) : GST_BUFFER_FLAG_DELTA_UNIT);
  };
  push(picture(0, true));
  push(picture(1, false));
  EXPECT_EQ(audio.push(numbered_buffer(10, 10, 0, GST_SECOND)), GST_FLOW_OK);
  EXPECT_EQ(audio.push(numbered_buffer(11, 10, GST_SECOND, GST_SECOND)), GST_FLOW_OK);
  Gate gate(audio.srcpad());
  g_object_set(element(), "recording", TRUE, nullptr);
  ASSERT_TRUE(gate.wait_held());
  EXPECT_EQ(pull_ids(2), (std::vector<guint64>{0, 1}));
  EXPECT_EQ(audio.push(numbered_buffer(12, 10, 2 * GST_SECOND, GST_SECOND)), GST_FLOW_OK);
  g_object_set(element(), "recording", FALSE, nullptr);
  push(picture(2, false));
  push(picture(3, true));
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{2});
  GstMessage *started = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ELEMENT);
  GstMessage *stopped = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ELEMENT);
  ASSERT_NE(started, nullptr);
  ASSERT_NE(stopped, nullptr) << "the stop waited for the stream held downstream";
  gboolean recording = TRUE;
  EXPECT_TRUE(
      gst_structure_get_boolean(gst_message_get_structure(stopped), "recording", &recording));
  EXPECT_FALSE(recording);
  // The stop's keyframe, and the audio from before it that waits for the held push.
  EXPECT_EQ(uint_property("current-level-buffers"), 3u);
  EXPECT_EQ(audio.push(numbered_buffer(13, 10, 3 * GST_SECOND, GST_SECOND)), GST_FLOW_OK);
  gate.open();
  EXPECT_EQ(audio.wait_buffers(3), (std::vector<guint64>{10, 11, 12}));
  // The window collects: the stop's keyframe and the audio from it on.
  const gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
  while (uint_property("current-level-buffers") != 2 && g_get_monotonic_time() < deadline)
    g_usleep(1000);
  EXPECT_EQ(uint_property("current-level-buffers"), 2u);
  EXPECT_EQ(audio.received(), 3u);
  gst_message_unref(started);
  gst_message_unref(stopped);
}

} // namespace
} // namespace spool::test
