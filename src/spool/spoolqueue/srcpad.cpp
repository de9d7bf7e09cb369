// The source pads: their tasks, pushing, their events and queries, and activation.
#include "gstspoolqueue-private.h"

#include <utility>

namespace spool {

// ---------------------------------------------------------------------------------------------
// The delay

bool below_threshold(const GstSpoolQueue *self) {
  return (self->min_threshold_buffers > 0 && self->level_buffers < self->min_threshold_buffers) ||
         (self->min_threshold_bytes > 0 && self->level_bytes < self->min_threshold_bytes) ||
         (self->min_threshold_time > 0 && self->level_time < self->min_threshold_time);
}

namespace {

bool has_threshold(const GstSpoolQueue *self) {
  return self->min_threshold_buffers > 0 || self->min_threshold_bytes > 0 ||
         self->min_threshold_time > 0;
}

// How much of one threshold the window holds, in whole percent, at most 100 (a 0 threshold:
// all of it).
gint percent_of(guint64 level, guint64 threshold) {
  if (threshold == 0 || level >= threshold)
    return 100;
  return static_cast<gint>(gst_util_uint64_scale(level, 100, threshold)); // no overflow
}

// Whether the head of the window may go whatever the thresholds say: as in is_ready, for any
// stream.
bool released(const GstSpoolQueue *self) {
  for (guint i = 0; i < self->streams->len; i++) {
    auto *stream = static_cast<const Stream *>(g_ptr_array_index(self->streams, i));
    if (stream->eos || stream->queued_queries > 0)
      return true;
  }
  return is_filled(self) || !below_threshold(self);
}

} // namespace

// As queue2 posts BUFFERING while it fills: a message each time the whole percent changes, and
// 100 as output starts. Every threshold must be reached, so the least of them is the percent.
GstMessage *take_buffering_message(GstSpoolQueue *self) {
  if (!self->filling || self->mode != GST_SPOOL_QUEUE_MODE_DELAY || !has_threshold(self))
    return nullptr;
  gint percent = 100;
  if (released(self)) {
    self->filling = FALSE;
    // Only a fill that has begun ends with 100.
    if (self->level_buffers == 0 && self->buffering_percent < 0)
      return nullptr;
  } else {
    percent = MIN(percent_of(self->level_buffers, self->min_threshold_buffers),
                  percent_of(self->level_bytes, self->min_threshold_bytes));
    percent = MIN(percent, percent_of(self->level_time, self->min_threshold_time));
    percent = MIN(percent, 99); // below the threshold, by less than a percent
  }
  if (percent == self->buffering_percent)
    return nullptr;
  self->buffering_percent = percent;
  GST_DEBUG_OBJECT(self, "buffering %d percent", percent);
  GstMessage *message = gst_message_new_buffering(GST_OBJECT_CAST(self), percent);
  gst_message_set_buffering_stats(message, GST_BUFFERING_STREAM, -1, -1, percent == 100 ? 0 : -1);
  return message;
}

void post_buffering_message(GstSpoolQueue *self, GstMessage *message) {
  if (message != nullptr)
    gst_element_post_message(GST_ELEMENT_CAST(self), message);
}

// ---------------------------------------------------------------------------------------------
// The source pad and its task

namespace {

Stream *stream_at(const GstSpoolQueue *self, guint i) {
  return static_cast<Stream *>(g_ptr_array_index(self->streams, i));
}

// Pre-record: as a recording starts, a stream's task holds its next buffer while another stream
// that has pushed nothing yet has older data, so that a muxer gets the streams in running-time
// order as far as the data allows. It never waits on a stream that has pushed already, or whose
// task is inside a push (still from the last recording): that one may be blocked downstream, in
// a muxer that waits for this very stream.
bool waits_for_older(const Stream *stream, const Entry &head) {
  const GstSpoolQueue *self = stream->element;
  if ((head.flags & GST_BUFFER_FLAG_HEADER) || !GST_CLOCK_STIME_IS_VALID(head.start))
    return false;
  for (guint i = 0; i < self->streams->len; i++) {
    const Stream *other = stream_at(self, i);
    GstClockTimeDiff start = GST_CLOCK_STIME_NONE;
    if (other == stream || other->started || other->downstream_busy ||
        other->srcresult != GST_FLOW_OK || stream_collects(other) ||
        !first_buffer_start(other, &start))
      continue;
    if (GST_CLOCK_STIME_IS_VALID(start) && start < head.start)
      return true;
  }
  return false;
}

// The stream whose keyframe the stop lands on: the first that cuts and still flows; nullptr
// where none cuts, and the first stream to reach a keyframe decides.
const Stream *deciding_stream(const GstSpoolQueue *self) {
  for (guint i = 0; i < self->streams->len; i++)
    if (stream_at(self, i)->cuts && stream_at(self, i)->srcresult == GST_FLOW_OK)
      return stream_at(self, i);
  return nullptr;
}

// While a stop waits for its keyframe, header buffers at the head of the stream that decides may
// be those that the force-key-unit asked for, sent before that keyframe: they belong to the next
// recording, with the keyframe, and wait until the buffer after them shows whether it is one.
bool holds_headers_for_stop(const Stream *stream) {
  const GstSpoolQueue *self = stream->element;
  if (!self->stop_at_keyframe || self->stop_landed || stream->stop_after_items > 0)
    return false;
  const Stream *decider = deciding_stream(self);
  GstClockTimeDiff keyframe_start = GST_CLOCK_STIME_NONE;
  return (decider == nullptr || decider == stream) &&
         headers_at_head(stream, &keyframe_start) == HeadHeaders::open;
}

// Whether what the stream pushes next is a buffer: a kept header, or the head of its window.
bool buffer_next(const Stream *stream) {
  Entry next;
  return stream->store.headers.buffers->len > 0 || (peek_head(stream, &next) && next.buffer);
}

// Pre-record: whether the stream is to send the start mark before its next buffer: it is in a
// recording whose start it has not marked, and has no part of the last one left to send.
bool starts_next(const Stream *stream) {
  return stream->element->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD && !stream->marked &&
         stream->stop_mark == nullptr && buffer_next(stream);
}

} // namespace

bool is_ready(const Stream *stream) {
  GstSpoolQueue *self = stream->element;
  // The stream's part of the last recording is out: its stop mark goes, also while collecting.
  if (stream->stop_mark != nullptr && !drains(stream))
    return true;
  // With record-on-eos a stream at EOS keeps its part of the window: record_at_eos lets it out.
  if (stream_collects(stream))
    return stream->eos && !self->record_on_eos;
  // What it still has from before the last stop goes, whatever the next recording holds.
  Entry next;
  if (stream->stop_mark != nullptr)
    return peek_head(stream, &next);
  // A stream's start mark carries the recording's first buffer, which some stream must hold.
  if (starts_next(stream))
    return fix_start_mark(self);
  if (stream->store.headers.buffers->len > 0)
    return true;
  // The oldest item is the next to go: an event goes at once, a buffer waits for the delay.
  if (!peek_head(stream, &next))
    return false;
  if (!next.buffer)
    return true;
  if (self->mode != GST_SPOOL_QUEUE_MODE_DELAY)
    return !waits_for_older(stream, next) && !holds_headers_for_stop(stream);
  if (stream->eos)
    return true;
  // As in queue: upstream waits in a serialized query (a drain) and sends nothing until it is
  // answered, so the data before the query goes without waiting for the threshold.
  if (stream->queued_queries > 0)
    return true;
  return !below_threshold(self) || is_filled(self);
}

namespace {

// Waits until the task has something to do. As queue, it reports an underrun when it finds
// nothing to push (a window that holds no item, or whose head the thresholds hold back), and
// that it runs and pushes again once it has; a pre-record window collecting is no underrun.
void wait_ready(Stream *stream) {
  GstSpoolQueue *self = stream->element;
  while (stream->srcresult == GST_FLOW_OK && !is_ready(stream)) {
    const bool underrun = !stream_collects(stream);
    if (underrun && !emit_signal(stream, Signal::underrun))
      return;
    while (stream->srcresult == GST_FLOW_OK && !is_ready(stream)) {
      stream->task_waiting++;
      g_cond_wait(&stream->item_added, &self->lock);
      stream->task_waiting--;
    }
    if (underrun && stream->srcresult == GST_FLOW_OK &&
        (!emit_signal(stream, Signal::running) || !emit_signal(stream, Signal::pushing)))
      return;
  }
}

// Tells the application that output started or stopped: the element message
// "spoolqueue-recording", as splitmuxsink tells its fragments. Posted without the lock, since
// a bus sync handler may call back into the element.
void post_recording(GstSpoolQueue *self, GstMessage *message) {
  if (message == nullptr)
    return;
  GST_DEBUG_OBJECT(self, "posting %" GST_PTR_FORMAT, gst_message_get_structure(message));
  gst_element_post_message(GST_ELEMENT_CAST(self), message);
}

// Pre-record: the times of a buffer about to go out, which is the last of its stream's recording
// until another follows.
void note_recorded(Stream *stream, GstBuffer *buffer) {
  const GstClockTime timestamp = timestamp_of(buffer);
  stream->last_running_time =
      gst_segment_to_running_time(&stream->src_segment, GST_FORMAT_TIME, timestamp);
  stream->last_stream_time =
      gst_segment_to_stream_time(&stream->src_segment, GST_FORMAT_TIME, timestamp);
  stream->last_utc = reference_time_of(buffer);
}

// Sends a mark (owned) down the stream's source pad in its place among the buffers, after the
// message (owned, or nullptr) that tells the application the same, with the lock let go.
void push_mark(Stream *stream, GstEvent *mark, GstMessage *message) {
  GstSpoolQueue *self = stream->element;
  g_mutex_unlock(&self->lock);
  post_recording(self, message);
  gst_pad_push_event(stream->srcpad, mark);
  g_mutex_lock(&self->lock);
}

// The start mark goes before the stream's first buffer of the recording, its kept headers
// included. The first stream to send it posts the start.
GstFlowReturn push_start_mark(Stream *stream) {
  GstSpoolQueue *self = stream->element;
  if (!fix_start_mark(self))
    return GST_FLOW_OK;
  stream->marked = TRUE;
  GstMessage *message = nullptr;
  if (std::exchange(self->announce_start, FALSE)) {
    self->announce_stop = TRUE;
    message = new_mark_message(self, self->start_mark);
  }
  wake_tasks(self); // the streams that waited for the recording's first buffer to be known
  push_mark(stream, gst_event_ref(self->start_mark), message);
  return GST_FLOW_OK;
}

// The stop mark (owned) goes once the stream's part of the stopped recording is out; a stream
// that sent no start mark in it sends none. The stream then starts afresh in the next recording.
GstFlowReturn push_stop_mark(Stream *stream, GstEvent *mark) {
  GstSpoolQueue *self = stream->element;
  const bool send = stream->marked;
  stream->marked = FALSE;
  stream->started = FALSE;
  if (std::exchange(stream->draining, FALSE) && is_collecting(self))
    leak_downstream(self);
  if (!send) {
    gst_event_unref(mark);
    return GST_FLOW_OK;
  }
  push_mark(stream, mark, nullptr);
  return GST_FLOW_OK;
}

GstFlowReturn push_buffer(Stream *stream, GstBuffer *buffer) {
  GstSpoolQueue *self = stream->element;
  // The discontinuity is in the data: kept headers go first without the mark.
  if (stream->head_needs_discont && !is_header(buffer)) {
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    stream->head_needs_discont = FALSE;
  }
  if (self->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD && !is_header(buffer))
    note_recorded(stream, buffer);
  if (!stream->started && !is_header(buffer)) {
    stream->started = TRUE;
    wake_tasks(self); // the tasks that held their buffers for this stream's older ones
  }
  g_mutex_unlock(&self->lock);
  GstFlowReturn result = gst_pad_push(stream->srcpad, buffer);
  g_mutex_lock(&self->lock);
  return result;
}

bool eos_at_head(const Stream *stream) {
  Entry head;
  return peek_head(stream, &head) && GST_IS_EVENT(head.object) &&
         GST_EVENT_TYPE(head.object) == GST_EVENT_EOS;
}

bool head_is_eos(const Stream *stream) {
  Entry head;
  return !peek_head(stream, &head) || eos_at_head(stream);
}

// Whether the stream's output reaches the stop here: the stream that decides at its first
// keyframe after the switch (which sets where the stop lands), every other stream at its first
// buffer from there on, or with nothing older left to push.
bool reaches_stop(Stream *stream) {
  GstSpoolQueue *self = stream->element;
  if (!self->stop_at_keyframe || stream->stop_after_items > 0)
    return false;
  Entry head;
  if (!self->stop_landed) {
    const Stream *decider = deciding_stream(self);
    if ((decider != nullptr && decider != stream) || !peek_head(stream, &head))
      return false;
    // Header buffers right before the keyframe (the force-key-unit's) stay with it.
    GstClockTimeDiff stop = head.start;
    if (!entry_is_keyframe(head) && headers_at_head(stream, &stop) != HeadHeaders::keyframe)
      return false;
    self->stop_landed = TRUE;
    self->stop_time = stop;
    GST_DEBUG_OBJECT(stream->srcpad, "the stop lands at the keyframe at %" GST_STIME_FORMAT,
                     GST_STIME_ARGS(stop));
    return true;
  }
  GstClockTimeDiff start = GST_CLOCK_STIME_NONE;
  return !first_buffer_start(stream, &start) || !GST_CLOCK_STIME_IS_VALID(start) ||
         !GST_CLOCK_STIME_IS_VALID(self->stop_time) || start >= self->stop_time;
}

// A stream that reached the stop with nothing from before it in its window yet drains: what
// still comes from before the stop keyframe (an audio encoder that runs behind the video, or
// just behind its own input) belongs to the recording that stopped, not to the next one's
// start, which would cut it.
void stop_stream(Stream *stream) {
  GstClockTimeDiff start = GST_CLOCK_STIME_NONE;
  GST_DEBUG_OBJECT(stream->srcpad, "reached the stop");
  stream->stopped = TRUE;
  if (stream->srcresult == GST_FLOW_OK && stream->marked && !stream->eos &&
      !first_buffer_start(stream, &start)) {
    GST_DEBUG_OBJECT(stream->srcpad, "drains what still comes from before the stop");
    stream->draining = TRUE;
  }
}

// The stop's times are those of the latest of the last buffers that each stream pushed in the
// recording.
GstEvent *new_stop_mark(GstSpoolQueue *self) {
  Mark mark = {FALSE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE};
  GstClockTime reference = GST_CLOCK_TIME_NONE;
  for (guint i = 0; i < self->streams->len; i++) {
    const Stream *stream = stream_at(self, i);
    if (stream->started && (!GST_CLOCK_TIME_IS_VALID(mark.running_time) ||
                            (GST_CLOCK_TIME_IS_VALID(stream->last_running_time) &&
                             stream->last_running_time > mark.running_time))) {
      mark.running_time = stream->last_running_time;
      mark.stream_time = stream->last_stream_time;
      reference = stream->last_utc;
    }
  }
  mark.utc_time = real_time_at(self, reference, mark.running_time);
  return new_mark_event(mark);
}

// Every stream that marked the recording's start gets its stop mark, to send once its part is
// out; the message of the same stop is returned.
GstMessage *hand_out_stop(GstSpoolQueue *self) {
  GstEvent *mark = new_stop_mark(self);
  for (guint i = 0; i < self->streams->len; i++) {
    Stream *stream = stream_at(self, i);
    if (stream->srcresult != GST_FLOW_OK || !stream->marked)
      continue;
    gst_clear_event(&stream->stop_mark);
    stream->stop_mark = gst_event_ref(mark);
  }
  GstMessage *message = new_mark_message(self, mark);
  gst_event_unref(mark);
  return message;
}

// Once the stop has landed: marks the streams that reach it, or that no longer flow; once all
// have, the window collects again. A stream whose task is inside a push counts as stopped: a
// muxer may hold it until the stream that cut sends more, which it does only in the next
// recording, and the stop must not wait for that. Such a stream drains: once let go, it still
// pushes what it has from before the stop, while the window collects. Returns the stop's
// message where the stop is to be posted.
GstMessage *settle_stop(GstSpoolQueue *self) {
  if (!self->stop_at_keyframe || !self->stop_landed)
    return nullptr;
  bool all = true;
  for (guint i = 0; i < self->streams->len; i++) {
    Stream *stream = stream_at(self, i);
    if (!stream->stopped && (stream->srcresult != GST_FLOW_OK || reaches_stop(stream))) {
      stop_stream(stream);
    } else if (!stream->stopped && stream->downstream_busy) {
      GST_DEBUG_OBJECT(stream->srcpad, "held downstream: drains up to the stop once let go");
      stream->stopped = TRUE;
      stream->draining = TRUE;
    }
    all = all && stream->stopped;
  }
  if (!all)
    return nullptr;
  GST_DEBUG_OBJECT(self, "recording stopped at a keyframe, collecting again");
  self->pushing = FALSE;
  self->stop_at_keyframe = FALSE;
  self->stop_landed = FALSE;
  for (guint i = 0; i < self->streams->len; i++) {
    Stream *stream = stream_at(self, i);
    stream->stopped = FALSE;
    if (stream->draining)
      stream->drain_until = self->stop_time;
  }
  GstMessage *message = std::exchange(self->announce_stop, FALSE) ? hand_out_stop(self) : nullptr;
  leak_downstream(self);
  g_cond_broadcast(&self->item_removed);
  wake_tasks(self);
  return message;
}

void post_unlocked(GstSpoolQueue *self, GstMessage *message) {
  if (message == nullptr)
    return;
  g_mutex_unlock(&self->lock);
  post_recording(self, message);
  g_mutex_lock(&self->lock);
}

// Once every stream of the recording that EOS let out has pushed its EOS, or flows no more: the
// recording stops there, and a new stream after the EOS collects. Returns the stop's message
// where the stop is to be posted: the mark that went before each stream's EOS.
GstMessage *settle_eos_recording(GstSpoolQueue *self) {
  if (!self->eos_recording)
    return nullptr;
  for (guint i = 0; i < self->streams->len; i++)
    if (stream_at(self, i)->srcresult == GST_FLOW_OK)
      return nullptr;
  self->eos_recording = FALSE;
  self->pushing = self->recording;
  if (!std::exchange(self->announce_stop, FALSE) || self->eos_stop_mark == nullptr)
    return nullptr;
  return new_mark_message(self, self->eos_stop_mark);
}

// The recording that EOS let out stops before each stream's EOS.
bool eos_stop_due(const Stream *stream) {
  const GstSpoolQueue *self = stream->element;
  return self->eos_recording && stream->marked && self->eos_stop_mark != nullptr &&
         eos_at_head(stream);
}

// Pre-record, a stream in a recording and done with the last one: data from before the
// recording's cut that came after it started goes as the window's did; then whether a mark goes
// before the next item.
bool mark_due(Stream *stream) {
  GstSpoolQueue *self = stream->element;
  if (self->mode != GST_SPOOL_QUEUE_MODE_PRE_RECORD || stream->stop_mark != nullptr)
    return false;
  if (!stream->started && GST_CLOCK_STIME_IS_VALID(self->start_cut))
    trim_to(stream, self->start_cut);
  return starts_next(stream) || eos_stop_due(stream);
}

GstFlowReturn push_due_mark(Stream *stream) {
  if (starts_next(stream))
    return push_start_mark(stream);
  return push_stop_mark(stream, gst_event_ref(stream->element->eos_stop_mark));
}

// Pushes the next item of the stream, with the lock held around it.
GstFlowReturn push_one(Stream *stream) {
  GstSpoolQueue *self = stream->element;
  if (stream->stop_mark != nullptr && !drains(stream))
    return push_stop_mark(stream, std::exchange(stream->stop_mark, nullptr));
  if (stream_collects(stream)) {
    // EOS while collecting: nothing was recorded, the stream's window goes and EOS follows.
    if (!head_is_eos(stream)) {
      while (!head_is_eos(stream))
        drop_head(stream);
      restart_log(self);
    }
  } else if (mark_due(stream)) {
    return push_due_mark(stream);
  } else if (stream->store.headers.buffers->len > 0) {
    return push_buffer(stream, static_cast<GstBuffer *>(
                                   g_ptr_array_steal_index(stream->store.headers.buffers, 0)));
  } else if (!stream->stopped && reaches_stop(stream)) {
    stop_stream(stream);
    conclude_stop(self);
    return GST_FLOW_OK;
  }

  GstMiniObject *object = dequeue(stream);
  if (object == nullptr)
    return GST_FLOW_OK;
  if (stream->draining && !drains(stream)) {
    GST_DEBUG_OBJECT(stream->srcpad, "drained up to the stop, collecting");
    stream->draining = FALSE;
    if (is_collecting(self))
      leak_downstream(self);
  }
  if (GST_IS_BUFFER(object))
    return push_buffer(stream, GST_BUFFER_CAST(object));
  if (GST_IS_EVENT(object)) {
    bool is_eos = GST_EVENT_TYPE(object) == GST_EVENT_EOS;
    follow_output_segment(stream, GST_EVENT_CAST(object));
    g_mutex_unlock(&self->lock);
    gst_pad_push_event(stream->srcpad, GST_EVENT_CAST(object));
    g_mutex_lock(&self->lock);
    return is_eos ? GST_FLOW_EOS : GST_FLOW_OK;
  }
  GstQuery *query = GST_QUERY_CAST(object);
  g_mutex_unlock(&self->lock);
  gboolean result = gst_pad_peer_query(stream->srcpad, query);
  g_mutex_lock(&self->lock);
  answer_query(stream, query, result);
  return GST_FLOW_OK;
}

void gst_spool_queue_loop(gpointer data) {
  Stream *stream = stream_of(static_cast<GstPad *>(data));
  GstSpoolQueue *self = stream->element;
  g_mutex_lock(&self->lock);
  wait_ready(stream);
  GstFlowReturn result = stream->srcresult;
  if (result == GST_FLOW_OK) {
    stream->downstream_busy = TRUE;
    result = push_one(stream);
    stream->downstream_busy = FALSE;
    // The push may have been this stream's last before a stop that landed meanwhile: with its
    // window empty, its task would wait without looking at the stop again.
    if (self->stop_landed)
      conclude_stop(self);
    // A flush while the lock was free wins over the push's own result.
    if (stream->srcresult == GST_FLOW_OK)
      stream->srcresult = result;
    result = stream->srcresult;
  }
  if (result == GST_FLOW_OK) {
    g_mutex_unlock(&self->lock);
    return;
  }
  bool eos = stream->eos;
  gst_pad_pause_task(stream->srcpad);
  GST_DEBUG_OBJECT(stream->srcpad, "pausing task: %s", gst_flow_get_name(result));
  if (result == GST_FLOW_FLUSHING)
    flush_stream(stream, true);
  g_cond_broadcast(&self->query_handled);
  g_cond_broadcast(&self->item_removed);
  // A stream that no longer flows holds neither the other streams' order nor a stop.
  wake_tasks(self);
  post_unlocked(self, settle_eos_recording(self));
  conclude_stop(self);
  g_mutex_unlock(&self->lock);
  // Upstream learns of other errors from the chain function's result; after EOS it cannot.
  if (eos && (result == GST_FLOW_NOT_LINKED || result < GST_FLOW_EOS)) {
    GST_ELEMENT_FLOW_ERROR(self, result);
    gst_pad_push_event(stream->srcpad, gst_event_new_eos());
  }
}

} // namespace

// The stop is posted before an EOS that waited for it lets the new window out, which posts its
// start.
void conclude_stop(GstSpoolQueue *self) {
  post_unlocked(self, settle_stop(self));
  record_at_eos(self);
}

void start_task(Stream *stream) {
  gst_pad_start_task(stream->srcpad, gst_spool_queue_loop, stream->srcpad, nullptr);
}

gboolean src_event(GstPad *pad, GstObject *parent, GstEvent *event) {
  auto *self = GST_SPOOL_QUEUE(parent);
  Stream *stream = stream_of(pad);
  if (GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE) {
    g_mutex_lock(&self->lock);
    // Downstream may be linked again: try pushing once more.
    if (stream->srcresult == GST_FLOW_NOT_LINKED) {
      stream->srcresult = GST_FLOW_OK;
      start_task(stream);
    }
    g_mutex_unlock(&self->lock);
    return gst_pad_push_event(stream->sinkpad, event);
  }
  return gst_pad_event_default(pad, parent, event);
}

namespace {

void adjust_latency(GstSpoolQueue *self, GstQuery *query) {
  gboolean live = FALSE;
  GstClockTime min = 0, max = 0;
  gst_query_parse_latency(query, &live, &min, &max);
  g_mutex_lock(&self->lock);
  if (self->max_size_time > 0 && max != GST_CLOCK_TIME_NONE &&
      self->leaky == GST_SPOOL_QUEUE_NO_LEAK)
    max += self->max_size_time;
  else if (self->max_size_time > 0 && self->leaky != GST_SPOOL_QUEUE_NO_LEAK)
    max = MAX(self->max_size_time, max);
  else
    max = GST_CLOCK_TIME_NONE;
  if (self->min_threshold_time > 0 && self->mode == GST_SPOOL_QUEUE_MODE_DELAY)
    min += self->min_threshold_time;
  g_mutex_unlock(&self->lock);
  gst_query_set_latency(query, live, min, max);
}

void adjust_position(GstSpoolQueue *self, GstQuery *query) {
  GstFormat format;
  gint64 position = 0;
  gst_query_parse_position(query, &format, &position);
  g_mutex_lock(&self->lock);
  gint64 held = format == GST_FORMAT_BYTES  ? static_cast<gint64>(self->level_bytes)
                : format == GST_FORMAT_TIME ? static_cast<gint64>(self->level_time)
                                            : 0;
  g_mutex_unlock(&self->lock);
  if (format == GST_FORMAT_BYTES || format == GST_FORMAT_TIME)
    gst_query_set_position(query, format, MAX(position - held, 0));
}

} // namespace

gboolean src_query(GstPad *pad, GstObject *parent, GstQuery *query) {
  auto *self = GST_SPOOL_QUEUE(parent);
  if (GST_QUERY_TYPE(query) == GST_QUERY_SCHEDULING) {
    gst_query_add_scheduling_mode(query, GST_PAD_MODE_PUSH);
    return TRUE;
  }
  if (!gst_pad_query_default(pad, parent, query))
    return FALSE;
  if (GST_QUERY_TYPE(query) == GST_QUERY_POSITION)
    adjust_position(self, query);
  else if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY)
    adjust_latency(self, query);
  return TRUE;
}

gboolean src_activate_mode(GstPad *pad, GstObject *, GstPadMode mode, gboolean active) {
  Stream *stream = stream_of(pad);
  GstSpoolQueue *self = stream->element;
  if (mode != GST_PAD_MODE_PUSH)
    return FALSE;
  g_mutex_lock(&self->lock);
  if (active) {
    stream->srcresult = GST_FLOW_OK;
    stream->eos = FALSE;
    gboolean started = gst_pad_start_task(pad, gst_spool_queue_loop, pad, nullptr);
    g_mutex_unlock(&self->lock);
    return started;
  }
  stream->srcresult = GST_FLOW_FLUSHING;
  g_cond_signal(&stream->item_added);
  g_mutex_unlock(&self->lock);
  gboolean stopped = gst_pad_stop_task(pad);
  g_mutex_lock(&self->lock);
  flush_stream(stream, false);
  // A stream gone holds no stop and no other stream's order.
  wake_tasks(self);
  g_mutex_unlock(&self->lock);
  return stopped;
}

} // namespace spool
