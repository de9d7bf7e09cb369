// The sink pad: the chain function, events, queries and the answer to the allocation query.
#include "gstspoolqueue-private.h"
#include "pool.h"

#include <gst/spoolchunk/gstspoolmemory.h>

#include <errno.h>

namespace spool {

// ---------------------------------------------------------------------------------------------
// The sink pad

namespace {

// A buffer on its way into the window: in spool memory as it came (or as a copy in the log), or
// with its bytes written to the log (`segment` set), the buffer then carrying only their
// metadata and its metas on a carrier.
struct Incoming {
  GstBuffer *buffer;
  GstSpoolLogSegment *segment;
  guint64 place;
  GstBuffer *metas;
  MetaValues meta_values;
  bool copied; // into the log, as a place or a copy
};

// Writes the buffer to the log, as a place or a copy. A full disk drops the oldest data where
// the queue may, and the write is tried again.
bool write_to_log(Stream *stream, Incoming *incoming, int *error, Room *room) {
  GstSpoolQueue *self = stream->element;
  g_mutex_lock(&self->lock);
  GstSpoolLog *log = self->log ? GST_SPOOL_LOG(gst_object_ref(self->log)) : nullptr;
  g_mutex_unlock(&self->lock);
  if (log == nullptr)
    return false;
  // The window keeps a buffer with bytes as a record of their place in the log: everything of it
  // but its bytes is in the record, and its metas are on a carrier.
  const bool as_record = gst_buffer_get_size(incoming->buffer) > 0;
  if (as_record)
    incoming->metas = carry_metas(&stream->meta_carriers, incoming->buffer, &incoming->meta_values);
  bool written = false;
  GstBuffer *copy = nullptr;
  while (!(written = as_record ? gst_spool_log_write(log, incoming->buffer, &incoming->segment,
                                                     &incoming->place)
                               : (copy = gst_spool_log_append(log, incoming->buffer)) != nullptr)) {
    *error = errno;
    g_mutex_lock(&self->lock);
    *room = make_room_for_allocation(self, *error);
    g_mutex_unlock(&self->lock);
    if (*room != Room::retry)
      break;
  }
  gst_object_unref(log);
  post_disk_warning(self);
  if (copy != nullptr) {
    gst_buffer_unref(incoming->buffer);
    incoming->buffer = copy;
  }
  return written;
}

// Brings the buffer into spool memory or the log; false, with *result set, when it is dropped
// or the window cannot take it.
bool to_spool_memory(Stream *stream, Incoming *incoming, GstFlowReturn *result) {
  GstSpoolQueue *self = stream->element;
  GstBuffer *buffer = incoming->buffer;
  if (gst_buffer_n_memory(buffer) == 0 || is_spool_buffer(buffer))
    return true;
  int error = EINVAL;
  Room room = Room::fail;
  if (write_to_log(stream, incoming, &error, &room)) {
    incoming->copied = true;
    return true;
  }
  gsize size = gst_buffer_get_size(buffer);
  gst_buffer_unref(buffer);
  gst_clear_buffer(&incoming->metas);
  if (room == Room::drop_new) {
    GST_DEBUG_OBJECT(self, "spool directory full, dropping the new buffer");
    g_mutex_lock(&self->lock);
    stream->tail_needs_discont = TRUE;
    g_mutex_unlock(&self->lock);
    *result = GST_FLOW_OK;
    return false;
  }
  post_allocation_error(self, error, size);
  *result = GST_FLOW_ERROR;
  return false;
}

// Drops a buffer that the window does not take, with its place in the log.
void drop_incoming(Incoming *incoming) {
  if (incoming->segment != nullptr)
    gst_memory_unref(gst_spool_log_segment_take_memory(incoming->segment, incoming->place,
                                                       gst_buffer_get_size(incoming->buffer)));
  gst_buffer_unref(incoming->buffer);
  gst_clear_buffer(&incoming->metas);
}

// Whether a stream still holds items collected before recording went on.
bool collects_left(const GstSpoolQueue *self) {
  for (guint i = 0; i < self->streams->len; i++)
    if (static_cast<const Stream *>(g_ptr_array_index(self->streams, i))->collected_items > 0)
      return true;
  return false;
}

// Waits, drops or leaks until the window has room for one more buffer; false when the new
// buffer itself is to be dropped. Returns with the lock held either way. As queue, it reports
// an overrun each time it finds the window full, and that it runs again once upstream has waited
// for room; a pre-record window that collects is full by design, and reports nothing. As
// multiqueue lets a stream whose queue ran empty grow the window, a stream without buffers in
// the window never waits for room: a muxer downstream may hold the other streams until it has
// this one's data.
bool make_room(Stream *stream) {
  GstSpoolQueue *self = stream->element;
  while (is_filled(self)) {
    if (is_collecting(self)) {
      leak_downstream(self);
      return true;
    }
    if (stream->store.buffers == 0)
      return true;
    if (!emit_signal(stream, Signal::overrun))
      return false;
    if (!is_filled(self)) // a handler may have raised a limit
      break;
    // The window collected before recording went on may exceed the limits by most of a group;
    // leaking would drop its keyframe or the data after the event, so upstream waits for it.
    switch (collects_left(self) ? GST_SPOOL_QUEUE_NO_LEAK : self->leaky) {
    case GST_SPOOL_QUEUE_LEAK_UPSTREAM:
      stream->tail_needs_discont = TRUE;
      return false;
    case GST_SPOOL_QUEUE_LEAK_DOWNSTREAM:
      leak_downstream(self);
      break;
    case GST_SPOOL_QUEUE_NO_LEAK:
      GST_DEBUG_OBJECT(self, "window full, waiting for room");
      // Until there is room, or the task stops pushing and collecting makes room.
      while (is_filled(self) && stream->srcresult == GST_FLOW_OK && !is_collecting(self) &&
             stream->store.buffers > 0) {
        self->chain_waiting++;
        g_cond_wait(&self->item_removed, &self->lock);
        self->chain_waiting--;
      }
      if (stream->srcresult != GST_FLOW_OK || !emit_signal(stream, Signal::running))
        return false;
      break;
    }
  }
  return true;
}

} // namespace

GstFlowReturn sink_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer) {
  auto *self = GST_SPOOL_QUEUE(parent);
  Stream *stream = stream_of(pad);
  GstFlowReturn result = GST_FLOW_OK;
  Incoming incoming = {buffer, nullptr, 0, nullptr, {}, false};
  if (!to_spool_memory(stream, &incoming, &result))
    return result;

  g_mutex_lock(&self->lock);
  if (incoming.copied)
    self->copied_buffers++;
  if (stream->srcresult != GST_FLOW_OK || stream->eos) {
    result = stream->eos ? GST_FLOW_EOS : stream->srcresult;
    g_mutex_unlock(&self->lock);
    drop_incoming(&incoming);
    return result;
  }
  if (stream->want_keyframe && !is_keyframe(incoming.buffer) && !is_header(incoming.buffer)) {
    GST_LOG_OBJECT(self, "dropping delta unit %" GST_PTR_FORMAT " before the first keyframe",
                   incoming.buffer);
    const bool warn = note_delta_without_keyframe(stream, incoming.buffer);
    g_mutex_unlock(&self->lock);
    drop_incoming(&incoming);
    if (warn)
      post_no_keyframe_warning(stream);
    return GST_FLOW_OK;
  }
  if (!make_room(stream) ||
      (stream->want_keyframe && !is_keyframe(incoming.buffer) && !is_header(incoming.buffer))) {
    result = stream->srcresult;
    g_mutex_unlock(&self->lock);
    GST_LOG_OBJECT(self, "window full, dropping the new buffer");
    drop_incoming(&incoming);
    return result;
  }
  const bool untimed = note_timestamps(stream, incoming.buffer);
  GstEvent *upstream_request = follow_post_record(stream, incoming.buffer);
  if (stream->tail_needs_discont) {
    incoming.buffer = gst_buffer_make_writable(incoming.buffer);
    GST_BUFFER_FLAG_SET(incoming.buffer, GST_BUFFER_FLAG_DISCONT);
    stream->tail_needs_discont = FALSE;
  }
  const bool task_waits = incoming.segment != nullptr
                              ? enqueue_record(stream, incoming.buffer, incoming.segment,
                                               incoming.place, incoming.metas, incoming.meta_values)
                              : enqueue_buffer(stream, incoming.buffer);
  GstMessage *buffering = take_buffering_message(self);
  g_mutex_unlock(&self->lock);
  if (task_waits)
    g_cond_signal(&stream->item_added);
  if (untimed)
    post_no_timestamps_warning(stream);
  post_buffering_message(self, buffering);
  send_upstream(self, upstream_request);
  return GST_FLOW_OK;
}

namespace {

void flush_start(Stream *stream) {
  GstSpoolQueue *self = stream->element;
  g_mutex_lock(&self->lock);
  stream->srcresult = GST_FLOW_FLUSHING;
  g_cond_signal(&stream->item_added);
  g_cond_broadcast(&self->item_removed);
  g_mutex_unlock(&self->lock);
  gst_pad_pause_task(stream->srcpad);
  g_mutex_lock(&self->lock);
  stream->last_handled_query = nullptr;
  g_cond_broadcast(&self->query_handled);
  g_mutex_unlock(&self->lock);
}

void flush_stop(Stream *stream) {
  GstSpoolQueue *self = stream->element;
  g_mutex_lock(&self->lock);
  flush_stream(stream, true);
  stream->srcresult = GST_FLOW_OK;
  stream->eos = FALSE;
  if (gst_pad_is_active(stream->srcpad))
    start_task(stream);
  g_mutex_unlock(&self->lock);
}

// Queues a serialized event behind the data, as queue does with its flow rules.
GstFlowReturn queue_event(Stream *stream, GstEvent *event) {
  GstSpoolQueue *self = stream->element;
  g_mutex_lock(&self->lock);
  GstEventType type = GST_EVENT_TYPE(event);
  bool restarts = type == GST_EVENT_STREAM_START || type == GST_EVENT_SEGMENT;
  if (stream->srcresult == GST_FLOW_EOS && restarts) {
    // Downstream wanted no more of the old stream: what still waits for it goes.
    flush_stream(stream, true);
    stream->srcresult = GST_FLOW_OK;
    start_task(stream);
  }
  if (stream->srcresult != GST_FLOW_OK && (!GST_EVENT_IS_STICKY(event) || type == GST_EVENT_EOS)) {
    GstFlowReturn result = stream->srcresult;
    g_mutex_unlock(&self->lock);
    if (type == GST_EVENT_EOS && (result == GST_FLOW_NOT_LINKED || result < GST_FLOW_EOS))
      GST_ELEMENT_FLOW_ERROR(self, result);
    gst_event_unref(event);
    return result;
  }
  if (stream->eos) {
    if (!restarts) {
      g_mutex_unlock(&self->lock);
      gst_event_unref(event);
      return GST_FLOW_EOS;
    }
    stream->eos = FALSE;
    stream->srcresult = GST_FLOW_OK;
    self->filling = TRUE;
    self->buffering_percent = -1;
    start_task(stream);
  }
  if (type == GST_EVENT_SEGMENT) {
    gst_event_copy_segment(event, &stream->sink_segment);
    if (stream->sink_segment.format != GST_FORMAT_TIME) {
      gst_segment_init(&stream->sink_segment, GST_FORMAT_TIME);
    }
  } else if (type == GST_EVENT_EOS) {
    // As queue's flush-on-eos: what waits goes, and EOS follows at once.
    if (self->flush_on_eos)
      flush_stream(stream, true);
    stream->eos = TRUE;
  }
  enqueue_object(stream, GST_MINI_OBJECT_CAST(event));
  if (type == GST_EVENT_EOS)
    record_at_eos(self);
  // EOS lets the window out: a fill under way ends.
  GstMessage *buffering = type == GST_EVENT_EOS ? take_buffering_message(self) : nullptr;
  g_mutex_unlock(&self->lock);
  post_buffering_message(self, buffering);
  return GST_FLOW_OK;
}

bool is_record_event(GstEvent *event) {
  return GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM &&
         gst_event_has_name(event, "spoolqueue-record");
}

// Switches recording at the event's place in the stream: this runs in the streaming thread, in
// order with the chain function. In pre-record mode the element acts on the event and it ends
// here: it is addressed to this element, the application hears of its effect from the element's
// messages, and a second pre-record element downstream would act on it again, after the window
// that this one pushed. In delay mode, where recording means nothing, it goes on with the data,
// as any custom event, to an element downstream that records.
GstFlowReturn record_event(Stream *stream, GstEvent *event) {
  GstSpoolQueue *self = stream->element;
  gboolean recording = FALSE;
  const GstStructure *s = gst_event_get_structure(event);
  const bool valid = gst_structure_get_boolean(s, "recording", &recording);
  if (!valid) {
    gchar *text = gst_structure_to_string(s);
    GST_WARNING_OBJECT(
        self, "ignoring a spoolqueue-record event without a boolean field \"recording\": %s", text);
    g_free(text);
  }
  g_mutex_lock(&self->lock);
  GstEvent *upstream_request = valid ? set_recording(self, recording) : nullptr;
  const bool delay = self->mode == GST_SPOOL_QUEUE_MODE_DELAY;
  g_mutex_unlock(&self->lock);
  send_upstream(self, upstream_request);
  if (delay)
    return queue_event(stream, event);
  gst_event_unref(event);
  return GST_FLOW_OK;
}

} // namespace

GstFlowReturn sink_event(GstPad *pad, GstObject *, GstEvent *event) {
  Stream *stream = stream_of(pad);
  GST_LOG_OBJECT(pad, "received %" GST_PTR_FORMAT, event);
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_FLUSH_START:
    gst_pad_push_event(stream->srcpad, event);
    flush_start(stream);
    return GST_FLOW_OK;
  case GST_EVENT_FLUSH_STOP:
    gst_pad_push_event(stream->srcpad, event);
    flush_stop(stream);
    return GST_FLOW_OK;
  default:
    if (is_record_event(event))
      return record_event(stream, event);
    if (GST_EVENT_IS_SERIALIZED(event))
      return queue_event(stream, event);
    return gst_pad_push_event(stream->srcpad, event) ? GST_FLOW_OK : GST_FLOW_ERROR;
  }
}

namespace {

// Offers a pool of spool memory to an upstream that asks for a pool, so that it writes its
// buffers straight into spool files of their own: such an upstream makes buffers of one size,
// frames of raw video most often, each pages long. No allocator is offered: an upstream that
// takes the allocator rather than the pool (an encoder, a parser) makes buffers of every size,
// small ones most often, which are copied into the log, where they take no more disk than their
// bytes, rather than each into a file of its own.
gboolean answer_allocation(GstSpoolQueue *self, GstQuery *query) {
  GstCaps *caps = nullptr;
  gboolean need_pool = FALSE;
  gst_query_parse_allocation(query, &caps, &need_pool);
  if (!need_pool) {
    GST_DEBUG_OBJECT(self, "no pool asked for: nothing offered");
    return TRUE;
  }
  g_mutex_lock(&self->lock);
  GstAllocator *allocator =
      self->allocator ? GST_ALLOCATOR(gst_object_ref(self->allocator)) : nullptr;
  g_mutex_unlock(&self->lock);
  if (allocator == nullptr)
    return FALSE;
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  // The size is upstream's to set: without parsing the caps it is not known here.
  GstBufferPool *pool = pool_new(self, allocator);
  GstStructure *config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, caps, 0, 0, 0);
  gst_buffer_pool_config_set_allocator(config, allocator, &params);
  if (gst_buffer_pool_set_config(pool, config))
    gst_query_add_allocation_pool(query, pool, 0, 0, 0);
  gst_object_unref(pool);
  gst_object_unref(allocator);
  GST_DEBUG_OBJECT(self, "answered %" GST_PTR_FORMAT, query);
  return TRUE;
}

// A serialized query waits in the window for its turn, as in queue.
gboolean queue_query(Stream *stream, GstQuery *query) {
  GstSpoolQueue *self = stream->element;
  g_mutex_lock(&self->lock);
  if (stream->srcresult != GST_FLOW_OK) {
    g_mutex_unlock(&self->lock);
    return FALSE;
  }
  enqueue_object(stream, GST_MINI_OBJECT_CAST(query));
  GstMessage *buffering = take_buffering_message(self);
  g_mutex_unlock(&self->lock);
  post_buffering_message(self, buffering);
  g_mutex_lock(&self->lock);
  while (stream->srcresult == GST_FLOW_OK && stream->last_handled_query != query)
    g_cond_wait(&self->query_handled, &self->lock);
  gboolean result = stream->last_handled_query == query && stream->last_query_result;
  stream->last_handled_query = nullptr;
  g_mutex_unlock(&self->lock);
  return result;
}

} // namespace

gboolean sink_query(GstPad *pad, GstObject *parent, GstQuery *query) {
  auto *self = GST_SPOOL_QUEUE(parent);
  if (GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION)
    return answer_allocation(self, query);
  // In pre-record mode nothing of the window may have gone out before a query: it is answered
  // at once, which keeps downstream's order.
  if (GST_QUERY_IS_SERIALIZED(query) && self->mode == GST_SPOOL_QUEUE_MODE_DELAY)
    return queue_query(stream_of(pad), query);
  return gst_pad_query_default(pad, parent, query);
}

// The pad may not have its parent yet: a requested pad is activated before it is added.
gboolean sink_activate_mode(GstPad *pad, GstObject *, GstPadMode mode, gboolean active) {
  Stream *stream = stream_of(pad);
  GstSpoolQueue *self = stream->element;
  if (mode != GST_PAD_MODE_PUSH)
    return FALSE;
  g_mutex_lock(&self->lock);
  if (active) {
    stream->srcresult = GST_FLOW_OK;
    stream->eos = FALSE;
    g_mutex_unlock(&self->lock);
    return TRUE;
  }
  stream->srcresult = GST_FLOW_FLUSHING;
  g_cond_broadcast(&self->item_removed);
  g_mutex_unlock(&self->lock);
  // Once the chain function has left, the stream's part of the window can go.
  GST_PAD_STREAM_LOCK(pad);
  g_mutex_lock(&self->lock);
  flush_stream(stream, false);
  g_mutex_unlock(&self->lock);
  GST_PAD_STREAM_UNLOCK(pad);
  return TRUE;
}

} // namespace spool
