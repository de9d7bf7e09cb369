// spoolqueue: queue's threading and limits over a window whose buffers live in spool memory.
//
// The sink pad's chain function copies each buffer that is not in spool memory into it, keeps
// the newest hot-buffers of the window mapped and parks every older one, and makes room by the
// leaky rule. A task on the source pad pushes the window in order. In pre-record mode the task
// pushes only while recording: until then the window keeps its limits by dropping whole groups
// of pictures from its head, storing the sticky events it drops on the source pad so that they
// go out before the first buffer once recording starts.

#include "gstspoolqueue.h"

#include <gst/base/gstqueuearray.h>
#include <gst/spoolchunk/gstspoolmemory.h>

#include <errno.h>
#include <glib/gstdio.h>

GST_DEBUG_CATEGORY_STATIC(spool_queue_debug);
#define GST_CAT_DEFAULT spool_queue_debug

namespace {

constexpr guint default_max_size_buffers = 0;
constexpr guint64 default_max_size_bytes = 0;
constexpr guint64 default_max_size_time = 60 * GST_SECOND;
constexpr guint64 default_min_threshold_time = 0;
constexpr guint default_hot_buffers = 2;

enum {
  PROP_0,
  PROP_DIRECTORY,
  PROP_MAX_SIZE_BUFFERS,
  PROP_MAX_SIZE_BYTES,
  PROP_MAX_SIZE_TIME,
  PROP_MIN_THRESHOLD_TIME,
  PROP_LEAKY,
  PROP_HOT_BUFFERS,
  PROP_MODE,
  PROP_RECORDING,
  PROP_CURRENT_LEVEL_BUFFERS,
  PROP_CURRENT_LEVEL_BYTES,
  PROP_CURRENT_LEVEL_TIME,
  PROP_PARKED_BUFFERS,
  PROP_COPIED_BUFFERS
};

// One entry of the window: a buffer, a serialized event or a serialized query (not owned).
struct Item {
  GstMiniObject *object;
  gsize size;
  GstClockTimeDiff start; // running time of a buffer's start and end, if known
  GstClockTimeDiff end;
  gboolean parked;
};

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

} // namespace

struct _GstSpoolQueue {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;

  // Under the object lock: the directory property.
  gchar *directory;

  // Under `lock`: the window and everything below. item_added wakes the task, item_removed
  // the chain function, query_handled the thread waiting for a serialized query.
  GMutex lock;
  GCond item_added;
  GCond item_removed;
  GCond query_handled;
  GstQueueArray *items;
  GstQueueArray *headers; // header buffers dropped off the head, sent first when recording

  guint max_size_buffers;
  guint64 max_size_bytes;
  guint64 max_size_time;
  guint64 min_threshold_time;
  GstSpoolQueueLeaky leaky;
  guint hot_buffers;
  GstSpoolQueueMode mode;
  gboolean recording;

  guint level_buffers;
  guint64 level_bytes;
  guint64 level_time;
  GstClockTimeDiff sink_time; // running time at the tail and at the head of the window
  GstClockTimeDiff src_time;
  GstSegment sink_segment;
  guint parked_buffers;
  guint64 copied_buffers;

  gboolean pushing;          // the task pushes (always in delay mode)
  gboolean stop_at_keyframe; // recording was switched off: push up to the next keyframe
  gboolean want_keyframe;    // pre-record: delta units are dropped until a keyframe comes
  gboolean head_needs_discont;
  gboolean tail_needs_discont;
  gboolean eos;
  GstFlowReturn srcresult;
  GstQuery *last_handled_query;
  gboolean last_query_result;

  // Set while PAUSED or PLAYING.
  gchar *spool_path;
  GstAllocator *allocator;
};

G_DEFINE_TYPE(GstSpoolQueue, gst_spool_queue, GST_TYPE_ELEMENT)

namespace {

// ---------------------------------------------------------------------------------------------
// Enumerations

GType leaky_get_type() {
  static gsize type = 0;
  static const GEnumValue values[] = {
      {GST_SPOOL_QUEUE_NO_LEAK, "Not Leaky", "no"},
      {GST_SPOOL_QUEUE_LEAK_UPSTREAM, "Leaky on upstream (new buffers)", "upstream"},
      {GST_SPOOL_QUEUE_LEAK_DOWNSTREAM, "Leaky on downstream (old buffers)", "downstream"},
      {0, nullptr, nullptr}};
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("GstSpoolQueueLeaky", values));
  return type;
}

GType mode_get_type() {
  static gsize type = 0;
  static const GEnumValue values[] = {
      {GST_SPOOL_QUEUE_MODE_DELAY, "A queue whose content waits on disk", "delay"},
      {GST_SPOOL_QUEUE_MODE_PRE_RECORD,
       "Hold a window of the latest data until recording is switched on", "pre-record"},
      {0, nullptr, nullptr}};
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("GstSpoolQueueMode", values));
  return type;
}

// ---------------------------------------------------------------------------------------------
// Buffers

bool is_spool_buffer(GstBuffer *buffer) {
  guint n = gst_buffer_n_memory(buffer);
  for (guint i = 0; i < n; i++) {
    if (!gst_is_spool_memory(gst_buffer_peek_memory(buffer, i)))
      return false;
  }
  return n > 0;
}

bool is_header(GstBuffer *buffer) {
  return GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER);
}

// A buffer that starts a decodable group: neither a delta unit nor a header.
bool is_keyframe(GstBuffer *buffer) {
  return !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) && !is_header(buffer);
}

bool item_is_keyframe(const Item *item) {
  return GST_IS_BUFFER(item->object) && is_keyframe(GST_BUFFER_CAST(item->object));
}

GstClockTimeDiff to_running_time(const GstSegment *segment, GstClockTime time) {
  if (!GST_CLOCK_TIME_IS_VALID(time))
    return GST_CLOCK_STIME_NONE;
  guint64 running = 0;
  int sign = gst_segment_to_running_time_full(segment, GST_FORMAT_TIME, time, &running);
  if (sign > 0)
    return static_cast<GstClockTimeDiff>(running);
  if (sign < 0)
    return -static_cast<GstClockTimeDiff>(running);
  return GST_CLOCK_STIME_NONE;
}

// ---------------------------------------------------------------------------------------------
// Levels, under the lock

void update_time_level(GstSpoolQueue *self) {
  if (self->level_buffers > 0 && GST_CLOCK_STIME_IS_VALID(self->sink_time) &&
      GST_CLOCK_STIME_IS_VALID(self->src_time) && self->sink_time >= self->src_time)
    self->level_time = static_cast<guint64>(self->sink_time - self->src_time);
  else
    self->level_time = 0;
}

bool is_filled(const GstSpoolQueue *self) {
  return (self->max_size_buffers > 0 && self->level_buffers >= self->max_size_buffers) ||
         (self->max_size_bytes > 0 && self->level_bytes >= self->max_size_bytes) ||
         (self->max_size_time > 0 && self->level_time >= self->max_size_time);
}

bool is_collecting(const GstSpoolQueue *self) {
  return self->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD && !self->pushing;
}

// Parks every buffer of the window older than the newest hot-buffers ones.
void park_cold_buffers(GstSpoolQueue *self, bool whole_window) {
  guint seen = 0;
  for (guint i = gst_queue_array_get_length(self->items); i-- > 0;) {
    auto *item = static_cast<Item *>(gst_queue_array_peek_nth_struct(self->items, i));
    if (!GST_IS_BUFFER(item->object) || ++seen <= self->hot_buffers)
      continue;
    if (!item->parked && is_spool_buffer(GST_BUFFER_CAST(item->object))) {
      item->parked = gst_spool_buffer_park(GST_BUFFER_CAST(item->object));
      if (item->parked)
        self->parked_buffers++;
      else
        GST_DEBUG_OBJECT(self, "buffer %p is mapped elsewhere, left hot", item->object);
    }
    // Each enqueue parks the one buffer that leaves the hot part; the older ones already are.
    if (!whole_window)
      break;
  }
}

void enqueue_buffer(GstSpoolQueue *self, GstBuffer *buffer) {
  GstClockTime timestamp = GST_BUFFER_DTS_OR_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(timestamp))
    timestamp = self->sink_segment.position;
  GstClockTime end = timestamp;
  if (GST_CLOCK_TIME_IS_VALID(timestamp) && GST_BUFFER_DURATION_IS_VALID(buffer))
    end += GST_BUFFER_DURATION(buffer);
  if (GST_CLOCK_TIME_IS_VALID(end))
    self->sink_segment.position = end;

  Item item = {GST_MINI_OBJECT_CAST(buffer), gst_buffer_get_size(buffer),
               to_running_time(&self->sink_segment, timestamp),
               to_running_time(&self->sink_segment, end), FALSE};
  if (!GST_CLOCK_STIME_IS_VALID(self->src_time))
    self->src_time = item.start;
  if (GST_CLOCK_STIME_IS_VALID(item.end))
    self->sink_time = item.end;
  self->level_buffers++;
  self->level_bytes += item.size;
  update_time_level(self);
  if (is_keyframe(buffer))
    self->want_keyframe = FALSE;
  gst_queue_array_push_tail_struct(self->items, &item);
  park_cold_buffers(self, false);
  g_cond_signal(&self->item_added);
}

// An event or a query. A gap moves the tail's running time as data would.
void enqueue_object(GstSpoolQueue *self, GstMiniObject *object) {
  Item item = {object, 0, GST_CLOCK_STIME_NONE, GST_CLOCK_STIME_NONE, FALSE};
  GstClockTime timestamp = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
  if (GST_IS_EVENT(object) && GST_EVENT_TYPE(object) == GST_EVENT_GAP)
    gst_event_parse_gap(GST_EVENT_CAST(object), &timestamp, &duration);
  if (GST_CLOCK_TIME_IS_VALID(timestamp)) {
    GstClockTime end = timestamp + (GST_CLOCK_TIME_IS_VALID(duration) ? duration : 0);
    self->sink_segment.position = end;
    item.end = to_running_time(&self->sink_segment, end);
    if (GST_CLOCK_STIME_IS_VALID(item.end))
      self->sink_time = item.end;
    update_time_level(self);
  }
  gst_queue_array_push_tail_struct(self->items, &item);
  g_cond_signal(&self->item_added);
}

// Takes the head of the window off and brings the levels up to date; the caller owns the
// returned object (queries excepted, which belong to their waiting thread).
GstMiniObject *dequeue(GstSpoolQueue *self) {
  auto *item = static_cast<Item *>(gst_queue_array_pop_head_struct(self->items));
  if (item == nullptr)
    return nullptr;
  GstMiniObject *object = item->object;
  if (GST_IS_BUFFER(object)) {
    self->level_buffers--;
    self->level_bytes -= item->size;
    if (item->parked)
      self->parked_buffers--;
  }
  if (GST_CLOCK_STIME_IS_VALID(item->end))
    self->src_time = item->end;
  if (self->level_buffers == 0)
    self->src_time = GST_CLOCK_STIME_NONE;
  update_time_level(self);
  g_cond_signal(&self->item_removed);
  return object;
}

void answer_query(GstSpoolQueue *self, GstQuery *query, gboolean result) {
  self->last_query_result = result;
  self->last_handled_query = query;
  g_cond_broadcast(&self->query_handled);
}

void clear_headers(GstSpoolQueue *self) {
  while (!gst_queue_array_is_empty(self->headers))
    gst_buffer_unref(static_cast<GstBuffer *>(gst_queue_array_pop_head(self->headers)));
}

// Drops the head of the window. Sticky events stay in effect on the source pad and go out
// before the next buffer; in pre-record mode header buffers are kept to be sent first.
void drop_head(GstSpoolQueue *self) {
  GstMiniObject *object = dequeue(self);
  if (GST_IS_QUERY(object)) {
    answer_query(self, GST_QUERY_CAST(object), FALSE);
    return;
  }
  if (GST_IS_EVENT(object)) {
    GstEvent *event = GST_EVENT_CAST(object);
    // New caps make the headers kept so far useless.
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS)
      clear_headers(self);
    if (GST_EVENT_IS_STICKY(event) && GST_EVENT_TYPE(event) != GST_EVENT_EOS)
      gst_pad_store_sticky_event(self->srcpad, event);
    gst_event_unref(event);
    return;
  }
  if (self->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD && is_header(GST_BUFFER_CAST(object))) {
    GST_LOG_OBJECT(self, "keeping header buffer %p", object);
    gst_queue_array_push_tail(self->headers, object);
    return;
  }
  GST_LOG_OBJECT(self, "dropping %" GST_PTR_FORMAT, object);
  gst_buffer_unref(GST_BUFFER_CAST(object));
  self->head_needs_discont = TRUE;
}

// Drops the oldest group of pictures: the head buffer and everything up to the next keyframe.
void drop_head_group(GstSpoolQueue *self) {
  bool dropped_buffer = false;
  while (!gst_queue_array_is_empty(self->items)) {
    auto *head = static_cast<Item *>(gst_queue_array_peek_head_struct(self->items));
    if (dropped_buffer && item_is_keyframe(head))
      break;
    dropped_buffer = dropped_buffer ||
                     (GST_IS_BUFFER(head->object) && !is_header(GST_BUFFER_CAST(head->object)));
    drop_head(self);
  }
  if (self->level_buffers == 0)
    self->want_keyframe = TRUE;
}

// Makes the window fit its limits again, by the rule of the mode: whole groups while
// collecting, single items when leaky downstream.
void leak_downstream(GstSpoolQueue *self) {
  while (is_filled(self) && self->level_buffers > 0) {
    if (is_collecting(self))
      drop_head_group(self);
    else
      drop_head(self);
  }
}

void flush_window(GstSpoolQueue *self, bool keep_sticky) {
  while (!gst_queue_array_is_empty(self->items)) {
    GstMiniObject *object = dequeue(self);
    if (GST_IS_QUERY(object)) {
      answer_query(self, GST_QUERY_CAST(object), FALSE);
      continue;
    }
    if (keep_sticky && GST_IS_EVENT(object) && GST_EVENT_IS_STICKY(object) &&
        GST_EVENT_TYPE(object) != GST_EVENT_SEGMENT && GST_EVENT_TYPE(object) != GST_EVENT_EOS)
      gst_pad_store_sticky_event(self->srcpad, GST_EVENT_CAST(object));
    gst_mini_object_unref(object);
  }
  clear_headers(self);
  self->last_handled_query = nullptr;
  self->last_query_result = FALSE;
  g_cond_broadcast(&self->query_handled);
  self->level_buffers = 0;
  self->level_bytes = 0;
  self->level_time = 0;
  self->parked_buffers = 0;
  self->sink_time = self->src_time = GST_CLOCK_STIME_NONE;
  gst_segment_init(&self->sink_segment, GST_FORMAT_TIME);
  self->pushing = self->mode == GST_SPOOL_QUEUE_MODE_DELAY || self->recording;
  self->stop_at_keyframe = FALSE;
  self->want_keyframe = self->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD;
  self->head_needs_discont = self->tail_needs_discont = FALSE;
  g_cond_signal(&self->item_removed);
}

// ---------------------------------------------------------------------------------------------
// The sink pad

// Gives the buffer in spool memory (itself, or a copy) or nullptr with *result set when it is
// dropped or the window cannot take it. A full disk drops the oldest data when the queue may.
GstBuffer *to_spool_memory(GstSpoolQueue *self, GstBuffer *buffer, GstFlowReturn *result) {
  if (gst_buffer_n_memory(buffer) == 0 || is_spool_buffer(buffer))
    return buffer;
  g_mutex_lock(&self->lock);
  GstAllocator *allocator =
      self->allocator ? GST_ALLOCATOR(gst_object_ref(self->allocator)) : nullptr;
  g_mutex_unlock(&self->lock);
  GstBuffer *copy = nullptr;
  int error = EINVAL;
  while (allocator != nullptr && (copy = gst_spool_buffer_copy(allocator, buffer)) == nullptr) {
    error = errno;
    g_mutex_lock(&self->lock);
    bool drop_oldest = error == ENOSPC && self->level_buffers > 0 &&
                       (is_collecting(self) || self->leaky == GST_SPOOL_QUEUE_LEAK_DOWNSTREAM);
    if (drop_oldest) {
      GST_DEBUG_OBJECT(self, "spool directory full, dropping the oldest data");
      if (is_collecting(self))
        drop_head_group(self);
      else
        drop_head(self);
    }
    g_mutex_unlock(&self->lock);
    if (!drop_oldest)
      break;
  }
  if (allocator != nullptr)
    gst_object_unref(allocator);
  if (copy != nullptr) {
    g_mutex_lock(&self->lock);
    self->copied_buffers++;
    g_mutex_unlock(&self->lock);
    gst_buffer_unref(buffer);
    return copy;
  }
  gsize size = gst_buffer_get_size(buffer);
  gst_buffer_unref(buffer);
  *result = GST_FLOW_OK;
  if (error == ENOSPC && self->leaky == GST_SPOOL_QUEUE_LEAK_UPSTREAM) {
    GST_DEBUG_OBJECT(self, "spool directory full, dropping the new buffer");
    g_mutex_lock(&self->lock);
    self->tail_needs_discont = TRUE;
    g_mutex_unlock(&self->lock);
    return nullptr;
  }
  *result = GST_FLOW_ERROR;
  if (error == ENOSPC)
    GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT,
                      ("Not enough free space in spool directory \"%s\": %" G_GSIZE_FORMAT
                       " bytes needed.",
                       self->spool_path, size),
                      ("%s", g_strerror(error)));
  else
    GST_ELEMENT_ERROR(self, RESOURCE, WRITE,
                      ("Could not write %" G_GSIZE_FORMAT " bytes to spool directory \"%s\".", size,
                       GST_STR_NULL(self->spool_path)),
                      ("%s", g_strerror(error)));
  return nullptr;
}

// Waits, drops or leaks until the window has room for one more buffer; false when the new
// buffer itself is to be dropped. Returns with the lock held either way.
bool make_room(GstSpoolQueue *self) {
  while (is_filled(self)) {
    if (is_collecting(self)) {
      leak_downstream(self);
      return true;
    }
    switch (self->leaky) {
    case GST_SPOOL_QUEUE_LEAK_UPSTREAM:
      self->tail_needs_discont = TRUE;
      return false;
    case GST_SPOOL_QUEUE_LEAK_DOWNSTREAM:
      leak_downstream(self);
      break;
    case GST_SPOOL_QUEUE_NO_LEAK:
      GST_DEBUG_OBJECT(self, "window full, waiting for room");
      // Until there is room, or the task stops pushing and collecting makes room.
      while (is_filled(self) && self->srcresult == GST_FLOW_OK && !is_collecting(self))
        g_cond_wait(&self->item_removed, &self->lock);
      if (self->srcresult != GST_FLOW_OK)
        return false;
      break;
    }
  }
  return true;
}

GstFlowReturn sink_chain(GstPad *, GstObject *parent, GstBuffer *buffer) {
  auto *self = GST_SPOOL_QUEUE(parent);
  GstFlowReturn result = GST_FLOW_OK;
  buffer = to_spool_memory(self, buffer, &result);
  if (buffer == nullptr)
    return result;

  g_mutex_lock(&self->lock);
  if (self->srcresult != GST_FLOW_OK || self->eos) {
    result = self->eos ? GST_FLOW_EOS : self->srcresult;
    g_mutex_unlock(&self->lock);
    gst_buffer_unref(buffer);
    return result;
  }
  if (self->want_keyframe && !is_keyframe(buffer) && !is_header(buffer)) {
    GST_LOG_OBJECT(self, "dropping delta unit %" GST_PTR_FORMAT " before the first keyframe",
                   buffer);
    g_mutex_unlock(&self->lock);
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  if (!make_room(self) || (self->want_keyframe && !is_keyframe(buffer) && !is_header(buffer))) {
    result = self->srcresult;
    g_mutex_unlock(&self->lock);
    GST_LOG_OBJECT(self, "window full, dropping the new buffer");
    gst_buffer_unref(buffer);
    return result;
  }
  if (self->tail_needs_discont) {
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    self->tail_needs_discont = FALSE;
  }
  enqueue_buffer(self, buffer);
  g_mutex_unlock(&self->lock);
  return GST_FLOW_OK;
}

void gst_spool_queue_loop(gpointer data);

void start_task(GstSpoolQueue *self) {
  gst_pad_start_task(self->srcpad, gst_spool_queue_loop, self->srcpad, nullptr);
}

void flush_start(GstSpoolQueue *self) {
  g_mutex_lock(&self->lock);
  self->srcresult = GST_FLOW_FLUSHING;
  g_cond_signal(&self->item_added);
  g_cond_signal(&self->item_removed);
  g_mutex_unlock(&self->lock);
  gst_pad_pause_task(self->srcpad);
  g_mutex_lock(&self->lock);
  self->last_handled_query = nullptr;
  g_cond_broadcast(&self->query_handled);
  g_mutex_unlock(&self->lock);
}

void flush_stop(GstSpoolQueue *self) {
  g_mutex_lock(&self->lock);
  flush_window(self, true);
  self->srcresult = GST_FLOW_OK;
  self->eos = FALSE;
  if (gst_pad_is_active(self->srcpad))
    start_task(self);
  g_mutex_unlock(&self->lock);
}

// Queues a serialized event behind the data, as queue does with its flow rules.
GstFlowReturn queue_event(GstSpoolQueue *self, GstEvent *event) {
  g_mutex_lock(&self->lock);
  GstEventType type = GST_EVENT_TYPE(event);
  bool restarts = type == GST_EVENT_STREAM_START || type == GST_EVENT_SEGMENT;
  if (self->srcresult == GST_FLOW_EOS && restarts) {
    // Downstream wanted no more of the old stream: what still waits for it goes.
    flush_window(self, true);
    self->srcresult = GST_FLOW_OK;
    start_task(self);
  }
  if (self->srcresult != GST_FLOW_OK && (!GST_EVENT_IS_STICKY(event) || type == GST_EVENT_EOS)) {
    GstFlowReturn result = self->srcresult;
    g_mutex_unlock(&self->lock);
    if (type == GST_EVENT_EOS && (result == GST_FLOW_NOT_LINKED || result < GST_FLOW_EOS))
      GST_ELEMENT_FLOW_ERROR(self, result);
    gst_event_unref(event);
    return result;
  }
  if (self->eos) {
    if (!restarts) {
      g_mutex_unlock(&self->lock);
      gst_event_unref(event);
      return GST_FLOW_EOS;
    }
    self->eos = FALSE;
    self->srcresult = GST_FLOW_OK;
    start_task(self);
  }
  if (type == GST_EVENT_SEGMENT) {
    gst_event_copy_segment(event, &self->sink_segment);
    if (self->sink_segment.format != GST_FORMAT_TIME) {
      gst_segment_init(&self->sink_segment, GST_FORMAT_TIME);
    }
  } else if (type == GST_EVENT_EOS) {
    self->eos = TRUE;
  }
  enqueue_object(self, GST_MINI_OBJECT_CAST(event));
  g_mutex_unlock(&self->lock);
  return GST_FLOW_OK;
}

GstFlowReturn sink_event(GstPad *, GstObject *parent, GstEvent *event) {
  auto *self = GST_SPOOL_QUEUE(parent);
  GST_LOG_OBJECT(self, "received %" GST_PTR_FORMAT, event);
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_FLUSH_START:
    gst_pad_push_event(self->srcpad, event);
    flush_start(self);
    return GST_FLOW_OK;
  case GST_EVENT_FLUSH_STOP:
    gst_pad_push_event(self->srcpad, event);
    flush_stop(self);
    return GST_FLOW_OK;
  default:
    if (GST_EVENT_IS_SERIALIZED(event))
      return queue_event(self, event);
    return gst_pad_push_event(self->srcpad, event) ? GST_FLOW_OK : GST_FLOW_ERROR;
  }
}

// Offers a pool of spool memory, so that upstream writes straight into spool files.
gboolean answer_allocation(GstSpoolQueue *self, GstQuery *query) {
  g_mutex_lock(&self->lock);
  GstAllocator *allocator =
      self->allocator ? GST_ALLOCATOR(gst_object_ref(self->allocator)) : nullptr;
  g_mutex_unlock(&self->lock);
  if (allocator == nullptr)
    return FALSE;
  GstCaps *caps = nullptr;
  gboolean need_pool = FALSE;
  gst_query_parse_allocation(query, &caps, &need_pool);
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  if (need_pool) {
    // The size is upstream's to set: without parsing the caps it is not known here.
    GstBufferPool *pool = gst_buffer_pool_new();
    GstStructure *config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, 0, 0, 0);
    gst_buffer_pool_config_set_allocator(config, allocator, &params);
    if (gst_buffer_pool_set_config(pool, config))
      gst_query_add_allocation_pool(query, pool, 0, 0, 0);
    gst_object_unref(pool);
  }
  gst_query_add_allocation_param(query, allocator, &params);
  gst_object_unref(allocator);
  GST_DEBUG_OBJECT(self, "answered %" GST_PTR_FORMAT, query);
  return TRUE;
}

// A serialized query waits in the window for its turn, as in queue.
gboolean queue_query(GstSpoolQueue *self, GstQuery *query) {
  g_mutex_lock(&self->lock);
  if (self->srcresult != GST_FLOW_OK) {
    g_mutex_unlock(&self->lock);
    return FALSE;
  }
  enqueue_object(self, GST_MINI_OBJECT_CAST(query));
  while (self->srcresult == GST_FLOW_OK && self->last_handled_query != query)
    g_cond_wait(&self->query_handled, &self->lock);
  gboolean result = self->last_handled_query == query && self->last_query_result;
  self->last_handled_query = nullptr;
  g_mutex_unlock(&self->lock);
  return result;
}

gboolean sink_query(GstPad *pad, GstObject *parent, GstQuery *query) {
  auto *self = GST_SPOOL_QUEUE(parent);
  if (GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION)
    return answer_allocation(self, query);
  // In pre-record mode nothing of the window may have gone out before a query: it is answered
  // at once, which keeps downstream's order.
  if (GST_QUERY_IS_SERIALIZED(query) && self->mode == GST_SPOOL_QUEUE_MODE_DELAY)
    return queue_query(self, query);
  return gst_pad_query_default(pad, parent, query);
}

gboolean sink_activate_mode(GstPad *pad, GstObject *parent, GstPadMode mode, gboolean active) {
  auto *self = GST_SPOOL_QUEUE(parent);
  if (mode != GST_PAD_MODE_PUSH)
    return FALSE;
  g_mutex_lock(&self->lock);
  if (active) {
    self->srcresult = GST_FLOW_OK;
    self->eos = FALSE;
    g_mutex_unlock(&self->lock);
    return TRUE;
  }
  self->srcresult = GST_FLOW_FLUSHING;
  g_cond_signal(&self->item_removed);
  g_mutex_unlock(&self->lock);
  // Once the chain function has left, the window can go.
  GST_PAD_STREAM_LOCK(pad);
  g_mutex_lock(&self->lock);
  flush_window(self, false);
  g_mutex_unlock(&self->lock);
  GST_PAD_STREAM_UNLOCK(pad);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// The source pad and its task

// Whether the task has something to do, under the lock.
bool is_ready(const GstSpoolQueue *self) {
  if (is_collecting(self))
    return self->eos;
  if (!gst_queue_array_is_empty(self->headers))
    return true;
  // The oldest item is the next to go: an event goes at once, a buffer waits for the delay.
  auto *next = static_cast<Item *>(gst_queue_array_peek_head_struct(self->items));
  if (next == nullptr)
    return false;
  if (!GST_IS_BUFFER(next->object) || self->eos || self->mode != GST_SPOOL_QUEUE_MODE_DELAY)
    return true;
  return self->min_threshold_time == 0 || self->level_time >= self->min_threshold_time ||
         is_filled(self);
}

GstFlowReturn push_buffer(GstSpoolQueue *self, GstBuffer *buffer) {
  // The discontinuity is in the data: kept headers go first without the mark.
  if (self->head_needs_discont && !is_header(buffer)) {
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    self->head_needs_discont = FALSE;
  }
  g_mutex_unlock(&self->lock);
  GstFlowReturn result = gst_pad_push(self->srcpad, buffer);
  g_mutex_lock(&self->lock);
  return result;
}

bool head_is_eos(GstSpoolQueue *self) {
  auto *head = static_cast<Item *>(gst_queue_array_peek_head_struct(self->items));
  return head == nullptr ||
         (GST_IS_EVENT(head->object) && GST_EVENT_TYPE(head->object) == GST_EVENT_EOS);
}

// Pushes the next item of the window, with the lock held around it.
GstFlowReturn push_one(GstSpoolQueue *self) {
  if (is_collecting(self)) {
    // EOS while collecting: nothing was recorded, the window goes and EOS follows.
    while (!head_is_eos(self))
      drop_head(self);
  } else if (!gst_queue_array_is_empty(self->headers)) {
    return push_buffer(self, static_cast<GstBuffer *>(gst_queue_array_pop_head(self->headers)));
  } else if (self->stop_at_keyframe &&
             item_is_keyframe(static_cast<Item *>(gst_queue_array_peek_head_struct(self->items)))) {
    GST_DEBUG_OBJECT(self, "recording stopped at a keyframe, collecting again");
    self->pushing = FALSE;
    self->stop_at_keyframe = FALSE;
    g_cond_signal(&self->item_removed);
    return GST_FLOW_OK;
  }

  GstMiniObject *object = dequeue(self);
  if (object == nullptr)
    return GST_FLOW_OK;
  if (GST_IS_BUFFER(object))
    return push_buffer(self, GST_BUFFER_CAST(object));
  if (GST_IS_EVENT(object)) {
    bool is_eos = GST_EVENT_TYPE(object) == GST_EVENT_EOS;
    g_mutex_unlock(&self->lock);
    gst_pad_push_event(self->srcpad, GST_EVENT_CAST(object));
    g_mutex_lock(&self->lock);
    return is_eos ? GST_FLOW_EOS : GST_FLOW_OK;
  }
  GstQuery *query = GST_QUERY_CAST(object);
  g_mutex_unlock(&self->lock);
  gboolean result = gst_pad_peer_query(self->srcpad, query);
  g_mutex_lock(&self->lock);
  answer_query(self, query, result);
  return GST_FLOW_OK;
}

void gst_spool_queue_loop(gpointer data) {
  auto *self = GST_SPOOL_QUEUE(GST_PAD_PARENT(static_cast<GstPad *>(data)));
  g_mutex_lock(&self->lock);
  while (self->srcresult == GST_FLOW_OK && !is_ready(self))
    g_cond_wait(&self->item_added, &self->lock);
  GstFlowReturn result = self->srcresult;
  if (result == GST_FLOW_OK) {
    result = push_one(self);
    // A flush while the lock was free wins over the push's own result.
    if (self->srcresult == GST_FLOW_OK)
      self->srcresult = result;
    result = self->srcresult;
  }
  if (result == GST_FLOW_OK) {
    g_mutex_unlock(&self->lock);
    return;
  }
  bool eos = self->eos;
  gst_pad_pause_task(self->srcpad);
  GST_DEBUG_OBJECT(self, "pausing task: %s", gst_flow_get_name(result));
  if (result == GST_FLOW_FLUSHING)
    flush_window(self, true);
  g_cond_broadcast(&self->query_handled);
  g_cond_signal(&self->item_removed);
  g_mutex_unlock(&self->lock);
  // Upstream learns of other errors from the chain function's result; after EOS it cannot.
  if (eos && (result == GST_FLOW_NOT_LINKED || result < GST_FLOW_EOS)) {
    GST_ELEMENT_FLOW_ERROR(self, result);
    gst_pad_push_event(self->srcpad, gst_event_new_eos());
  }
}

gboolean src_event(GstPad *pad, GstObject *parent, GstEvent *event) {
  auto *self = GST_SPOOL_QUEUE(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE) {
    g_mutex_lock(&self->lock);
    // Downstream may be linked again: try pushing once more.
    if (self->srcresult == GST_FLOW_NOT_LINKED) {
      self->srcresult = GST_FLOW_OK;
      start_task(self);
    }
    g_mutex_unlock(&self->lock);
    return gst_pad_push_event(self->sinkpad, event);
  }
  return gst_pad_event_default(pad, parent, event);
}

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

gboolean src_activate_mode(GstPad *pad, GstObject *parent, GstPadMode mode, gboolean active) {
  auto *self = GST_SPOOL_QUEUE(parent);
  if (mode != GST_PAD_MODE_PUSH)
    return FALSE;
  g_mutex_lock(&self->lock);
  if (active) {
    self->srcresult = GST_FLOW_OK;
    self->eos = FALSE;
    gboolean started = gst_pad_start_task(pad, gst_spool_queue_loop, pad, nullptr);
    g_mutex_unlock(&self->lock);
    return started;
  }
  self->srcresult = GST_FLOW_FLUSHING;
  g_cond_signal(&self->item_added);
  g_mutex_unlock(&self->lock);
  gboolean stopped = gst_pad_stop_task(pad);
  g_mutex_lock(&self->lock);
  flush_window(self, false);
  g_mutex_unlock(&self->lock);
  return stopped;
}

// ---------------------------------------------------------------------------------------------
// The spool directory

bool open_spool(GstSpoolQueue *self) {
  GST_OBJECT_LOCK(self);
  gchar *path = g_build_filename(self->directory ? self->directory : g_get_tmp_dir(),
                                 "spoolqueue-XXXXXX", nullptr);
  GST_OBJECT_UNLOCK(self);
  // mkdtemp scribbles on the template even when it fails: the message names the template.
  gchar *name_template = g_strdup(path);
  if (g_mkdtemp_full(path, 0700) == nullptr) {
    int error = errno;
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE,
                      ("Could not create spool directory \"%s\".", name_template),
                      ("mkdtemp: %s", g_strerror(error)));
    g_free(name_template);
    g_free(path);
    return false;
  }
  g_free(name_template);
  GstAllocator *allocator = gst_spool_allocator_new(path);
  GST_INFO_OBJECT(self, "spooling in %s", path);
  g_mutex_lock(&self->lock);
  self->spool_path = path;
  self->allocator = allocator;
  self->copied_buffers = 0;
  self->pushing = self->mode == GST_SPOOL_QUEUE_MODE_DELAY || self->recording;
  self->stop_at_keyframe = FALSE;
  self->want_keyframe = self->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD;
  g_mutex_unlock(&self->lock);
  return true;
}

// Removes the spool subdirectory with whatever is left in it: the files of buffers that
// elements beside this one still held when it went to READY, for instance in a pool that
// upstream had not stopped yet.
void remove_spool_directory(GstSpoolQueue *self, const gchar *path) {
  if (GDir *dir = g_dir_open(path, 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(dir)) {
      gchar *file = g_build_filename(path, name, nullptr);
      GST_DEBUG_OBJECT(self, "removing %s, left behind", file);
      if (g_remove(file) != 0)
        GST_WARNING_OBJECT(self, "could not remove %s: %s", file, g_strerror(errno));
      g_free(file);
    }
    g_dir_close(dir);
  }
  if (g_rmdir(path) != 0)
    GST_WARNING_OBJECT(self, "could not remove spool directory %s: %s", path, g_strerror(errno));
}

// Empties the window, which removes its files, and then the subdirectory. Going to READY, files
// that others still hold are left to them: upstream's pool lets its buffers go when upstream
// stops, right after this element, and the subdirectory then goes at the latest on the way to
// NULL, with everything in it.
void close_spool(GstSpoolQueue *self, bool whatever_is_left) {
  g_mutex_lock(&self->lock);
  flush_window(self, false);
  GstAllocator *allocator = self->allocator;
  gchar *path = self->spool_path;
  self->allocator = nullptr;
  self->spool_path = nullptr;
  g_mutex_unlock(&self->lock);
  if (allocator != nullptr)
    gst_object_unref(allocator);
  if (path == nullptr)
    return;
  if (whatever_is_left) {
    remove_spool_directory(self, path);
  } else if (g_rmdir(path) != 0) {
    GST_DEBUG_OBJECT(self, "spool directory %s still in use (%s), removed later", path,
                     g_strerror(errno));
    g_mutex_lock(&self->lock);
    self->spool_path = g_steal_pointer(&path);
    g_mutex_unlock(&self->lock);
  }
  g_free(path);
}

GstStateChangeReturn change_state(GstElement *element, GstStateChange transition) {
  auto *self = GST_SPOOL_QUEUE(element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    close_spool(self, true); // a subdirectory still in use after the last READY
    if (!open_spool(self))
      return GST_STATE_CHANGE_FAILURE;
  }
  GstStateChangeReturn result =
      GST_ELEMENT_CLASS(gst_spool_queue_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
    close_spool(self, false);
  else if (transition == GST_STATE_CHANGE_READY_TO_NULL ||
           (transition == GST_STATE_CHANGE_READY_TO_PAUSED && result == GST_STATE_CHANGE_FAILURE))
    close_spool(self, true);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Properties

void set_recording(GstSpoolQueue *self, gboolean recording) {
  if (recording == self->recording)
    return;
  self->recording = recording;
  if (self->mode != GST_SPOOL_QUEUE_MODE_PRE_RECORD)
    return;
  if (recording) {
    GST_DEBUG_OBJECT(self, "recording: pushing the window");
    self->pushing = TRUE;
    self->stop_at_keyframe = FALSE;
  } else if (self->pushing) {
    GST_DEBUG_OBJECT(self, "recording off: pushing up to the next keyframe");
    self->stop_at_keyframe = TRUE;
  }
  g_cond_signal(&self->item_added);
}

// A new limit can make room, or overfill the window; either way both sides look again.
void limits_changed(GstSpoolQueue *self) {
  if (is_collecting(self) || self->leaky == GST_SPOOL_QUEUE_LEAK_DOWNSTREAM)
    leak_downstream(self);
  g_cond_signal(&self->item_removed);
  g_cond_signal(&self->item_added);
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = GST_SPOOL_QUEUE(object);
  if (id == PROP_DIRECTORY) {
    GST_OBJECT_LOCK(self);
    g_free(self->directory);
    self->directory = g_value_dup_string(value);
    GST_OBJECT_UNLOCK(self);
    return;
  }
  g_mutex_lock(&self->lock);
  switch (id) {
  case PROP_MAX_SIZE_BUFFERS:
    self->max_size_buffers = g_value_get_uint(value);
    limits_changed(self);
    break;
  case PROP_MAX_SIZE_BYTES:
    self->max_size_bytes = g_value_get_uint64(value);
    limits_changed(self);
    break;
  case PROP_MAX_SIZE_TIME:
    self->max_size_time = g_value_get_uint64(value);
    limits_changed(self);
    break;
  case PROP_MIN_THRESHOLD_TIME:
    self->min_threshold_time = g_value_get_uint64(value);
    g_cond_signal(&self->item_added);
    break;
  case PROP_LEAKY:
    self->leaky = static_cast<GstSpoolQueueLeaky>(g_value_get_enum(value));
    limits_changed(self);
    break;
  case PROP_HOT_BUFFERS:
    self->hot_buffers = g_value_get_uint(value);
    park_cold_buffers(self, true);
    break;
  case PROP_MODE:
    self->mode = static_cast<GstSpoolQueueMode>(g_value_get_enum(value));
    break;
  case PROP_RECORDING:
    set_recording(self, g_value_get_boolean(value));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  g_mutex_unlock(&self->lock);
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = GST_SPOOL_QUEUE(object);
  if (id == PROP_DIRECTORY) {
    GST_OBJECT_LOCK(self);
    g_value_set_string(value, self->directory ? self->directory : g_get_tmp_dir());
    GST_OBJECT_UNLOCK(self);
    return;
  }
  g_mutex_lock(&self->lock);
  switch (id) {
  case PROP_MAX_SIZE_BUFFERS:
    g_value_set_uint(value, self->max_size_buffers);
    break;
  case PROP_MAX_SIZE_BYTES:
    g_value_set_uint64(value, self->max_size_bytes);
    break;
  case PROP_MAX_SIZE_TIME:
    g_value_set_uint64(value, self->max_size_time);
    break;
  case PROP_MIN_THRESHOLD_TIME:
    g_value_set_uint64(value, self->min_threshold_time);
    break;
  case PROP_LEAKY:
    g_value_set_enum(value, self->leaky);
    break;
  case PROP_HOT_BUFFERS:
    g_value_set_uint(value, self->hot_buffers);
    break;
  case PROP_MODE:
    g_value_set_enum(value, self->mode);
    break;
  case PROP_RECORDING:
    g_value_set_boolean(value, self->recording);
    break;
  case PROP_CURRENT_LEVEL_BUFFERS:
    g_value_set_uint(value, self->level_buffers);
    break;
  case PROP_CURRENT_LEVEL_BYTES:
    g_value_set_uint64(value, self->level_bytes);
    break;
  case PROP_CURRENT_LEVEL_TIME:
    g_value_set_uint64(value, self->level_time);
    break;
  case PROP_PARKED_BUFFERS:
    g_value_set_uint(value, self->parked_buffers);
    break;
  case PROP_COPIED_BUFFERS:
    g_value_set_uint64(value, self->copied_buffers);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  g_mutex_unlock(&self->lock);
}

constexpr GParamFlags read_write_ready =
    static_cast<GParamFlags>(G_PARAM_READWRITE | GST_PARAM_MUTABLE_READY | G_PARAM_STATIC_STRINGS);
constexpr GParamFlags read_write_playing = static_cast<GParamFlags>(
    G_PARAM_READWRITE | GST_PARAM_MUTABLE_PLAYING | G_PARAM_STATIC_STRINGS);
constexpr GParamFlags read_only =
    static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

void install_properties(GObjectClass *object_class) {
  g_object_class_install_property(
      object_class, PROP_DIRECTORY,
      g_param_spec_string(
          "directory", "Directory",
          "Directory in which the element makes its spool subdirectory (spoolqueue-XXXXXX) "
          "going to PAUSED and removes it with its files back to READY; files that others "
          "still hold then, such as an upstream pool, go with it on the way to NULL "
          "(default: the directory of temporary files, g_get_tmp_dir ())",
          nullptr, read_write_ready));
  g_object_class_install_property(
      object_class, PROP_MAX_SIZE_BUFFERS,
      g_param_spec_uint("max-size-buffers", "Max. size (buffers)",
                        "Max. number of buffers in the window (0=disable)", 0, G_MAXUINT,
                        default_max_size_buffers, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_MAX_SIZE_BYTES,
      g_param_spec_uint64("max-size-bytes", "Max. size (kB)",
                          "Max. amount of data in the window (bytes, 0=disable)", 0, G_MAXUINT64,
                          default_max_size_bytes, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_MAX_SIZE_TIME,
      g_param_spec_uint64("max-size-time", "Max. size (ns)",
                          "Max. amount of data in the window (in ns, 0=disable)", 0, G_MAXUINT64,
                          default_max_size_time, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_MIN_THRESHOLD_TIME,
      g_param_spec_uint64("min-threshold-time", "Min. threshold (ns)",
                          "Delay mode: min. amount of data in the window before output starts "
                          "(in ns, 0=disable); a fixed delay, added to the latency",
                          0, G_MAXUINT64, default_min_threshold_time, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_LEAKY,
      g_param_spec_enum("leaky", "Leaky",
                        "Where the queue leaks, if at all, when it is full (while recording in "
                        "pre-record mode; while collecting the oldest group always goes)",
                        leaky_get_type(), GST_SPOOL_QUEUE_NO_LEAK, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_HOT_BUFFERS,
      g_param_spec_uint("hot-buffers", "Hot buffers",
                        "Number of the newest buffers that stay mapped; every older one is "
                        "parked, holding neither a descriptor nor a mapping",
                        0, G_MAXUINT, default_hot_buffers, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_MODE,
      g_param_spec_enum("mode", "Mode",
                        "delay: a queue whose content waits on disk; pre-record: hold the "
                        "latest window and push it when recording is switched on",
                        mode_get_type(), GST_SPOOL_QUEUE_MODE_DELAY, read_write_ready));
  g_object_class_install_property(
      object_class, PROP_RECORDING,
      g_param_spec_boolean("recording", "Recording",
                           "Pre-record mode: TRUE pushes the window in order and then live "
                           "data; FALSE stops pushing at the next keyframe and collects again",
                           FALSE, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_CURRENT_LEVEL_BUFFERS,
      g_param_spec_uint("current-level-buffers", "Current level (buffers)",
                        "Current number of buffers in the window", 0, G_MAXUINT, 0, read_only));
  g_object_class_install_property(
      object_class, PROP_CURRENT_LEVEL_BYTES,
      g_param_spec_uint64("current-level-bytes", "Current level (kB)",
                          "Current amount of data in the window (bytes)", 0, G_MAXUINT64, 0,
                          read_only));
  g_object_class_install_property(
      object_class, PROP_CURRENT_LEVEL_TIME,
      g_param_spec_uint64("current-level-time", "Current level (ns)",
                          "Current amount of data in the window (in ns)", 0, G_MAXUINT64, 0,
                          read_only));
  g_object_class_install_property(
      object_class, PROP_PARKED_BUFFERS,
      g_param_spec_uint("parked-buffers", "Parked buffers",
                        "Buffers of the window that are parked: cut to their payload, "
                        "unmapped and without a descriptor",
                        0, G_MAXUINT, 0, read_only));
  g_object_class_install_property(
      object_class, PROP_COPIED_BUFFERS,
      g_param_spec_uint64("copied-buffers", "Copied buffers",
                          "Buffers that arrived outside spool memory and were copied into it "
                          "since the element went to PAUSED",
                          0, G_MAXUINT64, 0, read_only));
}

void finalize(GObject *object) {
  auto *self = GST_SPOOL_QUEUE(object);
  gst_queue_array_free(self->items);
  gst_queue_array_free(self->headers);
  g_mutex_clear(&self->lock);
  g_cond_clear(&self->item_added);
  g_cond_clear(&self->item_removed);
  g_cond_clear(&self->query_handled);
  g_free(self->directory);
  G_OBJECT_CLASS(gst_spool_queue_parent_class)->finalize(object);
}

} // namespace

static void gst_spool_queue_class_init(GstSpoolQueueClass *klass) {
  auto *object_class = G_OBJECT_CLASS(klass);
  auto *element_class = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(spool_queue_debug, "spoolqueue", 0,
                          "queue holding its window in spool memory");
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  install_properties(object_class);
  gst_type_mark_as_plugin_api(leaky_get_type(), static_cast<GstPluginAPIFlags>(0));
  gst_type_mark_as_plugin_api(mode_get_type(), static_cast<GstPluginAPIFlags>(0));

  gst_element_class_set_static_metadata(
      element_class, "Spool queue", "Generic",
      "Queue whose window of buffers waits on disk in spool memory, for long delays and "
      "pre-record",
      "libgstspoolchunk developers");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  element_class->change_state = change_state;
}

static void gst_spool_queue_init(GstSpoolQueue *self) {
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sinkpad, sink_chain);
  gst_pad_set_activatemode_function(self->sinkpad, sink_activate_mode);
  gst_pad_set_event_full_function(self->sinkpad, sink_event);
  gst_pad_set_query_function(self->sinkpad, sink_query);
  GST_PAD_SET_PROXY_CAPS(self->sinkpad);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_activatemode_function(self->srcpad, src_activate_mode);
  gst_pad_set_event_function(self->srcpad, src_event);
  gst_pad_set_query_function(self->srcpad, src_query);
  GST_PAD_SET_PROXY_CAPS(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

  g_mutex_init(&self->lock);
  g_cond_init(&self->item_added);
  g_cond_init(&self->item_removed);
  g_cond_init(&self->query_handled);
  self->items = gst_queue_array_new_for_struct(sizeof(Item), 64);
  self->headers = gst_queue_array_new(8);
  self->max_size_buffers = default_max_size_buffers;
  self->max_size_bytes = default_max_size_bytes;
  self->max_size_time = default_max_size_time;
  self->min_threshold_time = default_min_threshold_time;
  self->leaky = GST_SPOOL_QUEUE_NO_LEAK;
  self->hot_buffers = default_hot_buffers;
  self->mode = GST_SPOOL_QUEUE_MODE_DELAY;
  self->sink_time = self->src_time = GST_CLOCK_STIME_NONE;
  gst_segment_init(&self->sink_segment, GST_FORMAT_TIME);
  self->srcresult = GST_FLOW_FLUSHING;
  self->pushing = TRUE;
}
