// The window: its buffers, its levels, parking, dropping and fitting the limits.
#include "gstspoolqueue-private.h"
#include "records.h"

#include <gst/spoolchunk/gstspoolmemory.h>

namespace spoolqueue {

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

bool entry_is_keyframe(const Entry &entry) {
  return entry.buffer && !(entry.flags & (GST_BUFFER_FLAG_DELTA_UNIT | GST_BUFFER_FLAG_HEADER));
}

namespace {

bool entry_is_picture(const Entry &entry) {
  return entry.buffer && !(entry.flags & GST_BUFFER_FLAG_HEADER);
}

Entry entry_of(const Item *item) {
  const bool buffer = GST_IS_BUFFER(item->object);
  return {item->object, buffer ? GST_BUFFER_FLAGS(item->object) : 0, item->start, buffer};
}

Entry entry_of(const Record &record) {
  return {nullptr, record.flags, record.start, true};
}

// Calls visit on every entry of the window from the oldest on, until it returns false.
template <typename Visit> void visit_entries(const GstSpoolQueue *self, Visit visit) {
  const guint length = gst_queue_array_get_length(self->items);
  for (guint i = 0; i < length; i++) {
    auto *item = static_cast<const Item *>(gst_queue_array_peek_nth_struct(self->items, i));
    if (item->run == nullptr) {
      if (!visit(entry_of(item)))
        return;
      continue;
    }
    RunCursor records{item->run};
    Record record;
    while (records.next(&record))
      if (!visit(entry_of(record)))
        return;
  }
}

} // namespace

GstSpoolLogSegment *head_segment(const GstSpoolQueue *self) {
  auto *head = static_cast<const Item *>(gst_queue_array_peek_head_struct(self->items));
  return head != nullptr && head->run != nullptr ? head->run->segment : nullptr;
}

bool peek_head(const GstSpoolQueue *self, Entry *entry) {
  auto *head = static_cast<const Item *>(gst_queue_array_peek_head_struct(self->items));
  if (head == nullptr)
    return false;
  if (head->run == nullptr) {
    *entry = entry_of(head);
    return true;
  }
  Record record;
  run_peek(head->run, &record);
  *entry = entry_of(record);
  return true;
}

namespace {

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

// A g_cond_signal is a futex call whether anyone waits or not: the window's every item would
// cost one in each thread.
void wake_task(GstSpoolQueue *self) {
  if (self->task_waiting > 0)
    g_cond_signal(&self->item_added);
}

void wake_chain(GstSpoolQueue *self) {
  if (self->chain_waiting > 0)
    g_cond_signal(&self->item_removed);
}

} // namespace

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
    // Records are of buffers in the log, cold from the start.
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

namespace {

// The running times of a buffer's start and end; a buffer without a timestamp starts where the
// last one ended.
void place_in_time(GstSpoolQueue *self, GstBuffer *buffer, GstClockTimeDiff *start,
                   GstClockTimeDiff *end) {
  GstClockTime timestamp = GST_BUFFER_DTS_OR_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(timestamp))
    timestamp = self->sink_segment.position;
  GstClockTime stop = timestamp;
  if (GST_CLOCK_TIME_IS_VALID(timestamp) && GST_BUFFER_DURATION_IS_VALID(buffer))
    stop += GST_BUFFER_DURATION(buffer);
  if (GST_CLOCK_TIME_IS_VALID(stop))
    self->sink_segment.position = stop;
  *start = to_running_time(&self->sink_segment, timestamp);
  *end = to_running_time(&self->sink_segment, stop);
}

// Counts a new buffer into the levels and lets the window fit its limits again; true where the
// task waits for it.
bool count_in(GstSpoolQueue *self, gsize size, GstClockTimeDiff start, GstClockTimeDiff end,
              bool keyframe) {
  // In delay mode, as queue: until a segment has reached the output, it stands at running time 0.
  if (!GST_CLOCK_STIME_IS_VALID(self->src_time))
    self->src_time = self->mode == GST_SPOOL_QUEUE_MODE_DELAY ? 0 : start;
  if (GST_CLOCK_STIME_IS_VALID(end))
    self->sink_time = end;
  self->level_buffers++;
  self->level_bytes += size;
  self->entries++;
  update_time_level(self);
  if (keyframe)
    self->want_keyframe = FALSE;
  // The new buffer can be the keyframe that lets the oldest group go.
  if (is_collecting(self))
    leak_downstream(self);
  park_cold_buffers(self, false);
  return self->task_waiting > 0;
}

} // namespace

bool enqueue_buffer(GstSpoolQueue *self, GstBuffer *buffer) {
  Item item = {GST_MINI_OBJECT_CAST(buffer), nullptr,
               gst_buffer_get_size(buffer),  GST_CLOCK_STIME_NONE,
               GST_CLOCK_STIME_NONE,         FALSE};
  place_in_time(self, buffer, &item.start, &item.end);
  gst_queue_array_push_tail_struct(self->items, &item);
  return count_in(self, item.size, item.start, item.end, is_keyframe(buffer));
}

bool enqueue_record(GstSpoolQueue *self, GstBuffer *buffer, GstSpoolLogSegment *segment,
                    guint64 place) {
  Record record = {
      GST_BUFFER_FLAGS(buffer),  gst_buffer_get_size(buffer),   place,
      GST_BUFFER_PTS(buffer),    GST_BUFFER_DTS(buffer),        GST_BUFFER_DURATION(buffer),
      GST_BUFFER_OFFSET(buffer), GST_BUFFER_OFFSET_END(buffer), GST_CLOCK_STIME_NONE,
      GST_CLOCK_STIME_NONE};
  place_in_time(self, buffer, &record.start, &record.end);
  const bool keyframe = is_keyframe(buffer);
  gst_buffer_unref(buffer);
  // The newest run takes it where it is of the same segment and has room; otherwise a new one.
  auto *tail = static_cast<Item *>(gst_queue_array_peek_tail_struct(self->items));
  if (tail == nullptr || tail->run == nullptr || tail->run->segment != segment ||
      !run_add(tail->run, record)) {
    Item item = {nullptr, run_new(segment), 0, GST_CLOCK_STIME_NONE, GST_CLOCK_STIME_NONE, TRUE};
    run_add(item.run, record);
    gst_queue_array_push_tail_struct(self->items, &item);
  }
  self->parked_buffers++;
  return count_in(self, static_cast<gsize>(record.size), record.start, record.end, keyframe);
}

// An event or a query. A gap moves the tail's running time as data would.
void enqueue_object(GstSpoolQueue *self, GstMiniObject *object) {
  Item item = {object, nullptr, 0, GST_CLOCK_STIME_NONE, GST_CLOCK_STIME_NONE, FALSE};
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
  // As queue measures a delay: the output starts at the position of its segment before anything
  // has left, so a stream whose data starts late in its segment fills the window by that much.
  if (self->mode == GST_SPOOL_QUEUE_MODE_DELAY && GST_IS_EVENT(object) &&
      GST_EVENT_TYPE(object) == GST_EVENT_SEGMENT && gst_queue_array_is_empty(self->items)) {
    self->src_time = to_running_time(&self->sink_segment, self->sink_segment.position);
    self->segment_applied_to_src = TRUE;
    update_time_level(self);
  }
  if (GST_IS_QUERY(object))
    self->queued_queries++;
  self->entries++;
  gst_queue_array_push_tail_struct(self->items, &item);
  if (is_collecting(self))
    leak_downstream(self);
  wake_task(self);
}

namespace {

// Delay mode: a segment that leaves starts the output's running time at its position, unless it
// did as it came into an empty window. A buffer's end moves it on, and an empty window keeps
// it, as in queue: data after a pause counts from where the output stopped.
void leave_segment(GstSpoolQueue *self, GstMiniObject *object) {
  if (!GST_IS_EVENT(object) || GST_EVENT_TYPE(object) != GST_EVENT_SEGMENT)
    return;
  if (self->segment_applied_to_src) {
    self->segment_applied_to_src = FALSE;
    return;
  }
  GstSegment segment;
  gst_event_copy_segment(GST_EVENT_CAST(object), &segment);
  if (segment.format != GST_FORMAT_TIME)
    gst_segment_init(&segment, GST_FORMAT_TIME);
  self->src_time = to_running_time(&segment, segment.position);
}

} // namespace

// Takes the head of the window off and brings the levels up to date; the caller owns the
// returned object (queries excepted, which belong to their waiting thread).
GstMiniObject *dequeue(GstSpoolQueue *self) {
  auto *item = static_cast<Item *>(gst_queue_array_peek_head_struct(self->items));
  if (item == nullptr)
    return nullptr;
  GstMiniObject *object = item->object;
  gsize size = item->size;
  GstClockTimeDiff end = item->end;
  gboolean parked = item->parked;
  if (item->run != nullptr) {
    Record record;
    object = GST_MINI_OBJECT_CAST(run_take(item->run, &record));
    size = static_cast<gsize>(record.size);
    end = record.end;
    if (item->run->count == 0) {
      run_free(item->run);
      gst_queue_array_pop_head_struct(self->items);
    }
  } else {
    gst_queue_array_pop_head_struct(self->items);
  }
  if (GST_IS_BUFFER(object)) {
    self->level_buffers--;
    self->level_bytes -= size;
    if (parked)
      self->parked_buffers--;
  } else if (GST_IS_QUERY(object)) {
    self->queued_queries--;
  }
  self->entries--;
  if (self->collected_items > 0)
    self->collected_items--;
  if (self->stop_after_items > 0)
    self->stop_after_items--;
  if (GST_CLOCK_STIME_IS_VALID(end))
    self->src_time = end;
  if (self->mode == GST_SPOOL_QUEUE_MODE_DELAY)
    leave_segment(self, object);
  else if (self->level_buffers == 0)
    self->src_time = GST_CLOCK_STIME_NONE;
  update_time_level(self);
  wake_chain(self);
  return object;
}

void answer_query(GstSpoolQueue *self, GstQuery *query, gboolean result) {
  self->last_query_result = result;
  self->last_handled_query = query;
  g_cond_broadcast(&self->query_handled);
}

namespace {

void clear_headers(GstSpoolQueue *self) {
  while (!gst_queue_array_is_empty(self->headers))
    gst_buffer_unref(static_cast<GstBuffer *>(gst_queue_array_pop_head(self->headers)));
}

} // namespace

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
    follow_output_segment(self, event);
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

namespace {

// The start of the keyframe that starts the second group of the window; false when the window
// holds one group at most. drop_head_group drops everything before it.
bool second_group_start(const GstSpoolQueue *self, GstClockTimeDiff *start) {
  bool seen_picture = false;
  bool found = false;
  visit_entries(self, [&](const Entry &entry) {
    if (seen_picture && entry_is_keyframe(entry)) {
      *start = entry.start;
      found = true;
      return false;
    }
    seen_picture = seen_picture || entry_is_picture(entry);
    return true;
  });
  return found;
}

// While collecting, the oldest group goes when the buffer or byte limit is exceeded, or when
// the groups after it still span max-size-time (the next group starts at or before newest −
// max-size-time). The group of the newest keyframe always stays: the window starts at a
// keyframe and holds at least max-size-time whenever the stream has that much, however long
// its groups are, and nothing from the newest keyframe on is lost.
bool head_group_may_go(const GstSpoolQueue *self) {
  GstClockTimeDiff next = GST_CLOCK_STIME_NONE;
  if (!second_group_start(self, &next))
    return false;
  if ((self->max_size_buffers > 0 && self->level_buffers > self->max_size_buffers) ||
      (self->max_size_bytes > 0 && self->level_bytes > self->max_size_bytes))
    return true;
  return self->max_size_time > 0 && GST_CLOCK_STIME_IS_VALID(next) &&
         GST_CLOCK_STIME_IS_VALID(self->sink_time) && next <= self->sink_time &&
         static_cast<guint64>(self->sink_time - next) >= self->max_size_time;
}

} // namespace

// Drops the oldest group of pictures: the head buffer and everything up to the next keyframe.
void drop_head_group(GstSpoolQueue *self) {
  bool dropped_picture = false;
  Entry head;
  while (peek_head(self, &head)) {
    if (dropped_picture && entry_is_keyframe(head))
      break;
    dropped_picture = dropped_picture || entry_is_picture(head);
    drop_head(self);
  }
  if (self->level_buffers == 0)
    self->want_keyframe = TRUE;
}

// Makes the window fit its limits again, by the rule of the mode: whole groups while
// collecting (never the newest), single items when leaky downstream.
void leak_downstream(GstSpoolQueue *self) {
  if (is_collecting(self)) {
    while (head_group_may_go(self))
      drop_head_group(self);
    return;
  }
  while (is_filled(self) && self->level_buffers > 0)
    drop_head(self);
}

bool holds_keyframe(const GstSpoolQueue *self) {
  guint length = gst_queue_array_get_length(self->items);
  for (guint i = 0; i < length; i++) {
    auto *item = static_cast<const Item *>(gst_queue_array_peek_nth_struct(self->items, i));
    if (item->run != nullptr ? item->run->keyframes > 0 : entry_is_keyframe(entry_of(item)))
      return true;
  }
  return false;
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
  self->segment_applied_to_src = FALSE;
  gst_segment_init(&self->sink_segment, GST_FORMAT_TIME);
  gst_segment_init(&self->src_segment, GST_FORMAT_TIME);
  self->pushing = self->mode == GST_SPOOL_QUEUE_MODE_DELAY || self->recording;
  self->stop_at_keyframe = FALSE;
  self->stop_after_items = 0;
  // A flush that ends a recording before its stop landed posts no stop: none is announced.
  self->announce_start = self->announce_start && self->pushing;
  self->announce_stop = self->announce_stop && self->pushing;
  self->want_keyframe = self->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD;
  self->head_needs_discont = self->tail_needs_discont = FALSE;
  self->filling = TRUE;
  self->buffering_percent = -1;
  restart_log(self);
  g_cond_signal(&self->item_removed);
}

void follow_output_segment(GstSpoolQueue *self, GstEvent *event) {
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT)
    return;
  gst_event_copy_segment(event, &self->src_segment);
  if (self->src_segment.format != GST_FORMAT_TIME)
    gst_segment_init(&self->src_segment, GST_FORMAT_TIME);
}

void restart_log(GstSpoolQueue *self) {
  if (self->log == nullptr)
    return;
  gst_object_unref(self->log);
  self->log = gst_spool_log_new(self->spool_path, self->segment_size);
}

} // namespace spoolqueue
