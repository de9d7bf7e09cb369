// spoolqueue's window: its buffers, its levels, parking, dropping and fitting the limits.
#include "gstspoolqueue-private.h"
#include "window/group_limits.h"
#include "window/records.h"

#include <gst/spoolchunk/gstspoolmemory.h>

namespace spool {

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
  return flags_start_group(GST_BUFFER_FLAGS(buffer));
}

bool entry_is_keyframe(const Entry &entry) {
  return entry.buffer && flags_start_group(entry.flags);
}

namespace {

Stream *stream_at(const GstSpoolQueue *self, guint i) {
  return static_cast<Stream *>(g_ptr_array_index(self->streams, i));
}

} // namespace

bool first_buffer_start(const Stream *stream, GstClockTimeDiff *start) {
  bool found = false;
  store_visit(&stream->store, [&](const Entry &entry) {
    if (!entry.buffer || (entry.flags & GST_BUFFER_FLAG_HEADER))
      return true;
    *start = entry.start;
    found = true;
    return false;
  });
  return found;
}

GstSpoolLogSegment *head_segment(const Stream *stream) {
  return store_head_segment(&stream->store);
}

bool peek_head(const Stream *stream, Entry *entry) {
  return store_peek(&stream->store, entry);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Levels, under the lock

// Delay mode: a stream's own time, as queue measures its one, whatever the stream holds: the
// running time at its input less that at its output, both moved by segments and gaps as by data.
guint64 stream_time_level(const Stream *stream) {
  if (stream->element->mode != GST_SPOOL_QUEUE_MODE_DELAY ||
      !GST_CLOCK_STIME_IS_VALID(stream->sink_time) || !GST_CLOCK_STIME_IS_VALID(stream->src_time) ||
      stream->sink_time < stream->src_time)
    return 0;
  return static_cast<guint64>(stream->sink_time - stream->src_time);
}

// The window's time: from the oldest running time at the head of any stream that holds buffers
// to the newest at the tail of any, and in delay mode at least any stream's own time.
void update_time_level(GstSpoolQueue *self) {
  GstClockTimeDiff newest = GST_CLOCK_STIME_NONE, oldest = GST_CLOCK_STIME_NONE;
  for (guint i = 0; i < self->streams->len; i++) {
    const Stream *stream = stream_at(self, i);
    if (stream->store.buffers == 0 || !GST_CLOCK_STIME_IS_VALID(stream->sink_time) ||
        !GST_CLOCK_STIME_IS_VALID(stream->src_time))
      continue;
    if (!GST_CLOCK_STIME_IS_VALID(newest) || stream->sink_time > newest)
      newest = stream->sink_time;
    if (!GST_CLOCK_STIME_IS_VALID(oldest) || stream->src_time < oldest)
      oldest = stream->src_time;
  }
  if (GST_CLOCK_STIME_IS_VALID(newest) && newest >= oldest)
    self->level_time = static_cast<guint64>(newest - oldest);
  else
    self->level_time = 0;
  for (guint i = 0; i < self->streams->len; i++)
    self->level_time = MAX(self->level_time, stream_time_level(stream_at(self, i)));
}

// A g_cond_signal is a futex call whether anyone waits or not: the window's every item would
// cost one in each thread.
void wake_task(Stream *stream) {
  if (stream->task_waiting > 0)
    g_cond_signal(&stream->item_added);
}

// Every chain function waits on the one condition, for room in the one window.
void wake_chain(GstSpoolQueue *self) {
  if (self->chain_waiting > 0)
    g_cond_broadcast(&self->item_removed);
}

// In delay mode the thresholds hold every stream's head back on the levels of the whole window:
// the other streams' tasks look again at each new buffer.
void wake_others(Stream *stream) {
  GstSpoolQueue *self = stream->element;
  if (self->mode != GST_SPOOL_QUEUE_MODE_DELAY ||
      (self->min_threshold_buffers == 0 && self->min_threshold_bytes == 0 &&
       self->min_threshold_time == 0))
    return;
  for (guint i = 0; i < self->streams->len; i++)
    if (stream_at(self, i) != stream)
      wake_task(stream_at(self, i));
}

} // namespace

GstClockTimeDiff window_end(const GstSpoolQueue *self) {
  GstClockTimeDiff newest = GST_CLOCK_STIME_NONE;
  for (guint i = 0; i < self->streams->len; i++) {
    const Stream *stream = stream_at(self, i);
    if (GST_CLOCK_STIME_IS_VALID(stream->sink_time) &&
        (!GST_CLOCK_STIME_IS_VALID(newest) || stream->sink_time > newest))
      newest = stream->sink_time;
  }
  return newest;
}

void wake_tasks(GstSpoolQueue *self) {
  for (guint i = 0; i < self->streams->len; i++)
    wake_task(stream_at(self, i));
}

bool is_filled(const GstSpoolQueue *self) {
  return (self->max_size_buffers > 0 && self->level_buffers >= self->max_size_buffers) ||
         (self->max_size_bytes > 0 && self->level_bytes >= self->max_size_bytes) ||
         (self->max_size_time > 0 && self->level_time >= self->max_size_time);
}

bool is_collecting(const GstSpoolQueue *self) {
  return self->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD && !self->pushing;
}

bool drains(const Stream *stream) {
  GstClockTimeDiff start = GST_CLOCK_STIME_NONE;
  if (!stream->draining || !GST_CLOCK_STIME_IS_VALID(stream->drain_until))
    return false;
  // Until its input reaches the stop, what comes may still be from before it.
  if (!first_buffer_start(stream, &start))
    return !stream->eos && stream->srcresult == GST_FLOW_OK;
  return GST_CLOCK_STIME_IS_VALID(start) && start < stream->drain_until;
}

bool stream_collects(const Stream *stream) {
  return (is_collecting(stream->element) && !drains(stream)) ||
         (stream->element->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD && stream->stopped);
}

// Parks every buffer of the stream older than its newest hot-buffers ones.
void park_cold_buffers(Stream *stream, bool whole_window) {
  GstSpoolQueue *self = stream->element;
  guint seen = 0;
  GstQueueArray *items = stream->store.items;
  for (guint i = gst_queue_array_get_length(items); i-- > 0;) {
    auto *item = static_cast<Item *>(gst_queue_array_peek_nth_struct(items, i));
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

// Counts a new buffer into the levels and lets the window fit its limits again; true where the
// task waits and can now push: a task that could not (a pre-record window collecting, a delay
// that the thresholds hold) would only wake to wait again, a futex call in each thread a buffer.
bool count_in(Stream *stream, gsize size, GstClockTimeDiff start, GstClockTimeDiff end,
              guint64 flags) {
  GstSpoolQueue *self = stream->element;
  // In delay mode, as queue: until a segment has reached the output, it stands at running time 0.
  if (!GST_CLOCK_STIME_IS_VALID(stream->src_time))
    stream->src_time = self->mode == GST_SPOOL_QUEUE_MODE_DELAY ? 0 : start;
  if (GST_CLOCK_STIME_IS_VALID(end))
    stream->sink_time = end;
  self->level_buffers++;
  self->level_bytes += size;
  self->entries++;
  update_time_level(self);
  if (flags_start_group(flags)) {
    stream->want_keyframe = FALSE;
    stream->waits_for_keyframe_since = GST_CLOCK_STIME_NONE;
    stream->warned_no_keyframe = FALSE;
  }
  if (flags & GST_BUFFER_FLAG_DELTA_UNIT)
    stream->cuts = TRUE;
  // The new buffer can be the keyframe that lets the oldest group go.
  if (is_collecting(self))
    leak_downstream(self);
  park_cold_buffers(stream, false);
  wake_others(stream);
  return stream->task_waiting > 0 && is_ready(stream);
}

bool is_video_caps(GstEvent *event) {
  GstCaps *caps = nullptr;
  gst_event_parse_caps(event, &caps);
  return caps_are_video(caps);
}

} // namespace

bool enqueue_buffer(Stream *stream, GstBuffer *buffer) {
  GstClockTimeDiff start, end;
  place_in_time(&stream->sink_segment, buffer, &start, &end);
  const gsize size = gst_buffer_get_size(buffer);
  const guint64 flags = GST_BUFFER_FLAGS(buffer);
  store_push_buffer(&stream->store, buffer, start, end, nullptr);
  return count_in(stream, size, start, end, flags);
}

bool enqueue_record(Stream *stream, GstBuffer *buffer, GstSpoolLogSegment *segment, guint64 place,
                    GstBuffer *metas, const MetaValues &meta_values) {
  Record record = record_of(buffer, place);
  record.metas = metas;
  record.meta_values = meta_values;
  place_in_time(&stream->sink_segment, buffer, &record.start, &record.end);
  store_push_record(&stream->store, segment, record, timestamp_of(buffer), nullptr);
  gst_buffer_unref(buffer);
  stream->element->parked_buffers++;
  return count_in(stream, static_cast<gsize>(record.size), record.start, record.end, record.flags);
}

// An event or a query. A gap moves the tail's running time as data would.
void enqueue_object(Stream *stream, GstMiniObject *object) {
  GstSpoolQueue *self = stream->element;
  GstClockTimeDiff gap_end = GST_CLOCK_STIME_NONE;
  GstClockTime timestamp = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
  if (GST_IS_EVENT(object) && GST_EVENT_TYPE(object) == GST_EVENT_GAP)
    gst_event_parse_gap(GST_EVENT_CAST(object), &timestamp, &duration);
  if (GST_CLOCK_TIME_IS_VALID(timestamp)) {
    GstClockTime end = timestamp + (GST_CLOCK_TIME_IS_VALID(duration) ? duration : 0);
    stream->sink_segment.position = end;
    gap_end = to_running_time(&stream->sink_segment, end);
    if (GST_CLOCK_STIME_IS_VALID(gap_end))
      stream->sink_time = gap_end;
    update_time_level(self);
  }
  // As queue measures a delay: a segment moves the input's running time to its position, as data
  // would, so one with a new base fills the window by the jump. One that comes into an empty
  // window starts the output there before anything has left, so a stream whose data starts late
  // in its segment fills the window by that much.
  if (self->mode == GST_SPOOL_QUEUE_MODE_DELAY && GST_IS_EVENT(object) &&
      GST_EVENT_TYPE(object) == GST_EVENT_SEGMENT) {
    const GstClockTimeDiff position =
        to_running_time(&stream->sink_segment, stream->sink_segment.position);
    if (GST_CLOCK_STIME_IS_VALID(position))
      stream->sink_time = position;
    if (store_is_empty(&stream->store)) {
      stream->src_time = position;
      stream->segment_applied_to_src = TRUE;
    }
    update_time_level(self);
  }
  // Video cuts the window at its keyframes, even before its first delta unit shows it.
  if (GST_IS_EVENT(object) && GST_EVENT_TYPE(object) == GST_EVENT_CAPS &&
      is_video_caps(GST_EVENT_CAST(object)))
    stream->cuts = TRUE;
  if (GST_IS_QUERY(object))
    stream->queued_queries++;
  self->entries++;
  store_push_object(&stream->store, object, gap_end);
  if (is_collecting(self))
    leak_downstream(self);
  wake_task(stream);
}

namespace {

// Delay mode: a segment that leaves starts the output's running time at its position, unless it
// did as it came into an empty window. A buffer's end moves it on, and an empty window keeps
// it, as in queue: data after a pause counts from where the output stopped.
void leave_segment(Stream *stream, GstMiniObject *object) {
  if (!GST_IS_EVENT(object) || GST_EVENT_TYPE(object) != GST_EVENT_SEGMENT)
    return;
  if (stream->segment_applied_to_src) {
    stream->segment_applied_to_src = FALSE;
    return;
  }
  GstSegment segment;
  gst_event_copy_segment(GST_EVENT_CAST(object), &segment);
  if (segment.format != GST_FORMAT_TIME)
    gst_segment_init(&segment, GST_FORMAT_TIME);
  stream->src_time = to_running_time(&segment, segment.position);
}

} // namespace

// Takes the head of the stream off and brings the levels up to date; the caller owns the
// returned object (queries excepted, which belong to their waiting thread).
GstMiniObject *dequeue(Stream *stream) {
  GstSpoolQueue *self = stream->element;
  Taken taken;
  if (!store_take(&stream->store, &taken))
    return nullptr;
  GstMiniObject *object = taken.object;
  const GstClockTimeDiff end = taken.end;
  if (GST_IS_BUFFER(object)) {
    self->level_buffers--;
    self->level_bytes -= taken.size;
    if (taken.parked)
      self->parked_buffers--;
  } else if (GST_IS_QUERY(object)) {
    stream->queued_queries--;
  }
  self->entries--;
  if (stream->collected_items > 0)
    stream->collected_items--;
  if (stream->stop_after_items > 0)
    stream->stop_after_items--;
  if (GST_CLOCK_STIME_IS_VALID(end))
    stream->src_time = end;
  if (self->mode == GST_SPOOL_QUEUE_MODE_DELAY)
    leave_segment(stream, object);
  else if (stream->store.buffers == 0)
    stream->src_time = GST_CLOCK_STIME_NONE;
  update_time_level(self);
  wake_chain(self);
  return object;
}

void answer_query(Stream *stream, GstQuery *query, gboolean result) {
  stream->last_query_result = result;
  stream->last_handled_query = query;
  g_cond_broadcast(&stream->element->query_handled);
}

// Drops the head of the stream. Sticky events stay in effect on the source pad and go out
// before the next buffer; in pre-record mode header buffers are kept to be sent first.
void drop_head(Stream *stream) {
  GstSpoolQueue *self = stream->element;
  GstMiniObject *object = dequeue(stream);
  if (GST_IS_QUERY(object)) {
    answer_query(stream, GST_QUERY_CAST(object), FALSE);
    return;
  }
  if (GST_IS_EVENT(object)) {
    GstEvent *event = GST_EVENT_CAST(object);
    // New caps make the headers kept so far useless.
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS)
      header_set_clear(&stream->store.headers);
    if (GST_EVENT_IS_STICKY(event) && GST_EVENT_TYPE(event) != GST_EVENT_EOS)
      gst_pad_store_sticky_event(stream->srcpad, event);
    follow_output_segment(stream, event);
    gst_event_unref(event);
    return;
  }
  if (self->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD && is_header(GST_BUFFER_CAST(object))) {
    GST_LOG_OBJECT(stream->srcpad, "keeping header buffer %p", object);
    header_set_add(&stream->store.headers, GST_BUFFER_CAST(object));
    gst_buffer_unref(GST_BUFFER_CAST(object));
    return;
  }
  header_set_pass(&stream->store.headers);
  GST_LOG_OBJECT(stream->srcpad, "dropping %" GST_PTR_FORMAT, object);
  gst_buffer_unref(GST_BUFFER_CAST(object));
  stream->head_needs_discont = TRUE;
}

namespace {

// The start of the stream's oldest keyframe; false when it holds none.
bool first_keyframe_start(const Stream *stream, GstClockTimeDiff *start) {
  Keyframe first;
  if (!store_first_keyframe(&stream->store, &first))
    return false;
  *start = first.start;
  return true;
}

// While collecting, the oldest group goes when the buffer or byte limit is exceeded, or when
// the window after it still spans max-size-time (the next cut point, `next`, is at or before
// newest − max-size-time). The group of the newest cut point always stays: the window starts at
// a keyframe and holds at least max-size-time whenever the streams have that much, however
// long their groups are, and nothing from the newest keyframe on is lost.
bool head_group_may_go(const GstSpoolQueue *self, GstClockTimeDiff next) {
  return oldest_group_may_go({self->max_size_buffers, self->max_size_bytes, self->max_size_time},
                             {self->level_buffers, self->level_bytes}, next, window_end(self));
}

// Whether the stream's head (into *head) falls before the cut at running time `cut`, as trim_to
// drops it.
bool head_falls_before(const Stream *stream, GstClockTimeDiff cut, Entry *head) {
  if (!peek_head(stream, head))
    return false;
  if (GST_IS_EVENT(head->object) && GST_EVENT_TYPE(head->object) == GST_EVENT_EOS)
    return false;
  if (!head->buffer)
    return stream->store.buffers > 0;
  return (head->flags & GST_BUFFER_FLAG_HEADER) || !GST_CLOCK_STIME_IS_VALID(head->start) ||
         head->start < cut || (stream->cuts && !entry_is_keyframe(*head));
}

// After a trim: a stream whose keyframes cut and that has no buffer left waits for a keyframe.
void trimmed(Stream *stream) {
  if (stream->cuts && stream->store.buffers == 0)
    stream->want_keyframe = TRUE;
}

// A stream that still drains up to the last stop keeps what it has from before it.
void trim_others(GstSpoolQueue *self, const Stream *leader) {
  GstClockTimeDiff cut = GST_CLOCK_STIME_NONE;
  if (!first_keyframe_start(leader, &cut) || !GST_CLOCK_STIME_IS_VALID(cut))
    return;
  for (guint i = 0; i < self->streams->len; i++)
    if (stream_at(self, i) != leader && !drains(stream_at(self, i)))
      trim_to(stream_at(self, i), cut);
}

// Drops the head of the stream up to the entry of serial `end`.
void drop_until(Stream *stream, guint64 end) {
  while (stream->store.first_serial < end)
    drop_head(stream);
  if (stream->store.buffers == 0)
    stream->want_keyframe = TRUE;
}

// Drops the leader's entries before the one of serial `end` and every other stream's head up to
// the cut at running time `cut` (none where it is NONE), as drop_until and trim_to do, but the
// oldest running time first across the streams: in the order in which the buffers came, which is
// the order of their bytes in the log. Their frees then give back one range of the log's current
// segment, where a stream dropped whole before the other would leave a range for each of its
// buffers between the other's live ones, more than the log tracks, whose pages would come back
// only with the segment's file.
void drop_group(GstSpoolQueue *self, Stream *leader, guint64 end, GstClockTimeDiff cut) {
  for (;;) {
    Stream *oldest = nullptr;
    GstClockTimeDiff oldest_start = 0;
    for (guint i = 0; i < self->streams->len; i++) {
      Stream *stream = stream_at(self, i);
      Entry head;
      const bool goes = stream == leader
                            ? stream->store.first_serial < end && peek_head(stream, &head)
                            : GST_CLOCK_STIME_IS_VALID(cut) && !drains(stream) &&
                                  head_falls_before(stream, cut, &head);
      // An entry without a running time (an event, NONE) goes before any buffer that has one.
      if (goes && (oldest == nullptr || head.start < oldest_start)) {
        oldest = stream;
        oldest_start = head.start;
      }
    }
    if (oldest == nullptr)
      break;
    drop_head(oldest);
  }
  if (leader->store.buffers == 0)
    leader->want_keyframe = TRUE;
  for (guint i = 0; i < self->streams->len; i++)
    if (stream_at(self, i) != leader && GST_CLOCK_STIME_IS_VALID(cut) &&
        !drains(stream_at(self, i)))
      trimmed(stream_at(self, i));
}

// The serial at which the stream's oldest group ends: its next keyframe's, or its end.
guint64 head_group_end(const Stream *stream, const Keyframe *next, bool found) {
  return found ? next->serial : stream->store.next_serial;
}

// With no stream that cuts: the start of the window once the oldest stream's oldest group went,
// and where that group ends.
bool next_cut_without_leader(const GstSpoolQueue *self, const Stream *oldest,
                             GstClockTimeDiff *next, guint64 *end) {
  Keyframe keyframe;
  bool found = store_next_keyframe(&oldest->store, &keyframe);
  *end = head_group_end(oldest, &keyframe, found);
  if (found)
    *next = keyframe.start;
  for (guint i = 0; i < self->streams->len; i++) {
    const Stream *stream = stream_at(self, i);
    GstClockTimeDiff start = GST_CLOCK_STIME_NONE;
    if (stream == oldest || !first_buffer_start(stream, &start) || !GST_CLOCK_STIME_IS_VALID(start))
      continue;
    if (!found || !GST_CLOCK_STIME_IS_VALID(*next) || start < *next)
      *next = start;
    found = true;
  }
  return found;
}

} // namespace

void trim_to(Stream *stream, GstClockTimeDiff cut) {
  Entry head;
  while (head_falls_before(stream, cut, &head))
    drop_head(stream);
  trimmed(stream);
}

// Drops the stream's oldest group of pictures: the head buffer and everything up to the next
// keyframe.
void drop_head_group(Stream *stream) {
  Keyframe next;
  const bool found = store_next_keyframe(&stream->store, &next);
  drop_until(stream, head_group_end(stream, &next, found));
}

GstClockTimeDiff window_cut(const GstSpoolQueue *self) {
  GstClockTimeDiff cut = GST_CLOCK_STIME_NONE;
  const Stream *leader = cut_stream(self);
  if (leader == nullptr || !first_keyframe_start(leader, &cut))
    return GST_CLOCK_STIME_NONE;
  return cut;
}

Stream *cut_stream(const GstSpoolQueue *self) {
  for (guint i = 0; i < self->streams->len; i++) {
    Stream *stream = stream_at(self, i);
    Keyframe first;
    if (stream->cuts && store_first_keyframe(&stream->store, &first))
      return stream;
  }
  return nullptr;
}

Stream *oldest_stream(const GstSpoolQueue *self) {
  Stream *oldest = nullptr, *any = nullptr;
  GstClockTimeDiff oldest_start = GST_CLOCK_STIME_NONE;
  for (guint i = 0; i < self->streams->len; i++) {
    Stream *stream = stream_at(self, i);
    if (store_entries(&stream->store) == 0)
      continue;
    if (any == nullptr)
      any = stream;
    GstClockTimeDiff start = GST_CLOCK_STIME_NONE;
    if (!first_buffer_start(stream, &start))
      continue;
    if (oldest == nullptr || (GST_CLOCK_STIME_IS_VALID(start) &&
                              (!GST_CLOCK_STIME_IS_VALID(oldest_start) || start < oldest_start))) {
      oldest = stream;
      oldest_start = start;
    }
  }
  return oldest != nullptr ? oldest : any;
}

void drop_oldest_group(GstSpoolQueue *self) {
  if (Stream *leader = cut_stream(self)) {
    Keyframe next;
    if (store_next_keyframe(&leader->store, &next))
      drop_group(self, leader, next.serial, next.start);
    else
      drop_until(leader, leader->store.next_serial);
  } else if (Stream *oldest = oldest_stream(self)) {
    drop_head_group(oldest);
  }
  if (self->level_buffers == 0)
    for (guint i = 0; i < self->streams->len; i++)
      stream_at(self, i)->want_keyframe = TRUE;
}

// Makes the window fit its limits again, by the rule of the mode: whole groups while
// collecting (never the newest), single items of the oldest stream when leaky downstream.
// While collecting, the window starts at a keyframe of the stream that cuts, and every other
// stream at its first buffer from there on.
void leak_downstream(GstSpoolQueue *self) {
  if (!is_collecting(self)) {
    while (is_filled(self) && self->level_buffers > 0) {
      drop_head(oldest_stream(self));
      note_limits_cut(self);
    }
    return;
  }
  for (;;) {
    if (Stream *leader = cut_stream(self)) {
      trim_others(self, leader);
      Keyframe next;
      if (!store_next_keyframe(&leader->store, &next) || !head_group_may_go(self, next.start))
        return;
      drop_group(self, leader, next.serial, next.start);
      note_limits_cut(self);
      continue;
    }
    Stream *oldest = oldest_stream(self);
    GstClockTimeDiff next = GST_CLOCK_STIME_NONE;
    guint64 end = 0;
    if (oldest == nullptr || oldest->store.buffers == 0 ||
        !next_cut_without_leader(self, oldest, &next, &end) || !head_group_may_go(self, next))
      return;
    drop_until(oldest, end);
    note_limits_cut(self);
  }
}

namespace {

bool others_flow(const Stream *stream) {
  const GstSpoolQueue *self = stream->element;
  for (guint i = 0; i < self->streams->len; i++)
    if (stream_at(self, i) != stream && stream_at(self, i)->srcresult == GST_FLOW_OK)
      return true;
  return false;
}

} // namespace

// Empties the stream's part of the window. Once the whole window is empty and no other stream
// flows, the recording state starts again as after a start; a flush of one stream among others
// that flow (a stream released, a seek on one pad) leaves the element's recording as it is.
void flush_stream(Stream *stream, bool keep_sticky) {
  GstSpoolQueue *self = stream->element;
  while (!store_is_empty(&stream->store)) {
    GstMiniObject *object = dequeue(stream);
    if (GST_IS_QUERY(object)) {
      answer_query(stream, GST_QUERY_CAST(object), FALSE);
      continue;
    }
    if (keep_sticky && GST_IS_EVENT(object) && GST_EVENT_IS_STICKY(object) &&
        GST_EVENT_TYPE(object) != GST_EVENT_SEGMENT && GST_EVENT_TYPE(object) != GST_EVENT_EOS)
      gst_pad_store_sticky_event(stream->srcpad, GST_EVENT_CAST(object));
    gst_mini_object_unref(object);
  }
  header_set_clear(&stream->store.headers);
  stream->last_handled_query = nullptr;
  stream->last_query_result = FALSE;
  g_cond_broadcast(&self->query_handled);
  stream->sink_time = stream->src_time = GST_CLOCK_STIME_NONE;
  stream->segment_applied_to_src = FALSE;
  gst_segment_init(&stream->sink_segment, GST_FORMAT_TIME);
  gst_segment_init(&stream->src_segment, GST_FORMAT_TIME);
  stream->stop_after_items = 0;
  stream->collected_items = 0;
  clear_marks(stream);
  stream->want_keyframe = self->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD;
  stream->waits_for_keyframe_since = GST_CLOCK_STIME_NONE;
  stream->warned_no_keyframe = stream->warned_no_timestamps = FALSE;
  stream->head_needs_discont = stream->tail_needs_discont = FALSE;
  update_time_level(self);
  if (self->entries == 0 && !others_flow(stream)) {
    self->level_time = 0;
    self->pushing = self->mode == GST_SPOOL_QUEUE_MODE_DELAY || self->recording;
    self->stop_at_keyframe = FALSE;
    self->stop_time = GST_CLOCK_STIME_NONE;
    self->start_cut = GST_CLOCK_STIME_NONE;
    // A flush that ends a recording before its stop landed posts no stop: none is announced.
    self->announce_start = self->announce_start && self->pushing;
    self->announce_stop = self->announce_stop && self->pushing;
    self->eos_recording = FALSE;
    gst_clear_event(&self->eos_stop_mark);
    // A recording that no message announced has no marks either: the next start is marked anew.
    if (!self->announce_stop) {
      gst_clear_event(&self->start_mark);
      for (guint i = 0; i < self->streams->len; i++)
        stream_at(self, i)->marked = FALSE;
    }
    for (guint i = 0; i < self->streams->len; i++)
      stream_at(self, i)->stopped = FALSE;
    self->filling = TRUE;
    self->buffering_percent = -1;
    self->disk_cuts = FALSE;
    restart_log(self);
  }
  g_cond_broadcast(&self->item_removed);
}

void flush_window(GstSpoolQueue *self, bool keep_sticky) {
  for (guint i = 0; i < self->streams->len; i++)
    flush_stream(stream_at(self, i), keep_sticky);
}

void follow_output_segment(Stream *stream, GstEvent *event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT)
    follow_segment(&stream->src_segment, event);
}

// The log goes only with the last buffer of the window: the other streams' records are in it.
void restart_log(GstSpoolQueue *self) {
  if (self->log == nullptr || self->level_buffers > 0)
    return;
  gst_object_unref(self->log);
  self->log = gst_spool_log_new(self->spool_path, self->segment_size);
}

} // namespace spool
