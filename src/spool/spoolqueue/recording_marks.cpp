// The marks of a pre-record element's recordings: the times of a start and a stop, which the
// element message "spoolqueue-recording" tells the application and the serialized event of the
// same name tells downstream, on every source pad, in order with the buffers.
#include "gstspoolqueue-private.h"

namespace spool {

namespace {

// The caps of the reference timestamps that name the wall clock (as rtpjitterbuffer, v4l2src
// and ntp-synchronised senders attach them). Constant-initialised: no global constructor.
GstStaticCaps unix_caps = GST_STATIC_CAPS("timestamp/x-unix");

Stream *stream_at(const GstSpoolQueue *self, guint i) {
  return static_cast<Stream *>(g_ptr_array_index(self->streams, i));
}

// The wall-clock time of a running time, from the element's clock: real time now less how long
// ago, by that clock, the running time was (base time plus running time). Without a clock, or a
// running time, the time now.
GstClockTime real_time_of(GstSpoolQueue *self, GstClockTime running_time) {
  const GstClockTimeDiff now = g_get_real_time() * 1000;
  GstClock *clock = gst_element_get_clock(GST_ELEMENT_CAST(self));
  if (clock == nullptr || !GST_CLOCK_TIME_IS_VALID(running_time)) {
    if (clock != nullptr)
      gst_object_unref(clock);
    return static_cast<GstClockTime>(now);
  }
  const GstClockTimeDiff ago = GST_CLOCK_DIFF(
      gst_element_get_base_time(GST_ELEMENT_CAST(self)) + running_time, gst_clock_get_time(clock));
  gst_object_unref(clock);
  return now > ago ? static_cast<GstClockTime>(now - ago) : 0;
}

// Where the stream's first or last buffer that is no header lies in its window, and the segment
// it is in: the segment that reaches the source pad then, the window's segments followed.
struct Placed {
  guint64 serial;
  GstSegment segment;
};

bool place_buffer(const Stream *stream, bool last, Placed *placed) {
  GstSegment segment = stream->src_segment;
  guint64 serial = stream->store.first_serial;
  bool found = false;
  store_visit(&stream->store, [&](const Entry &entry) {
    const guint64 at = serial++;
    if (!entry.buffer) {
      if (entry.object != nullptr && GST_IS_EVENT(entry.object) &&
          GST_EVENT_TYPE(entry.object) == GST_EVENT_SEGMENT)
        follow_segment(&segment, GST_EVENT_CAST(entry.object));
      return true;
    }
    if (entry.flags & GST_BUFFER_FLAG_HEADER)
      return true;
    *placed = {at, segment};
    found = true;
    return last;
  });
  return found;
}

// The mark of the buffer at `placed`: its times from its PTS (its DTS without one), as the
// messages have always given them, and its wall-clock time from its reference timestamp where it
// carries one: on the buffer, or on the carrier of a record's metas.
Mark mark_of(GstSpoolQueue *self, const Stream *stream, const Placed &placed, gboolean recording) {
  const Item *item = store_item_of(&stream->store, placed.serial);
  GstClockTime timestamp = GST_CLOCK_TIME_NONE, reference = GST_CLOCK_TIME_NONE;
  if (item->run == nullptr) {
    GstBuffer *buffer = GST_BUFFER_CAST(item->object);
    timestamp = timestamp_of(buffer);
    reference = reference_time_of(buffer);
  } else {
    StorePosition position = store_position(&stream->store, placed.serial);
    Record record;
    if (run_read(item->run, &position.run, &record)) {
      timestamp = GST_CLOCK_TIME_IS_VALID(record.pts) ? record.pts : record.dts;
      if (record.metas != nullptr)
        reference = reference_time_of(record.metas);
    }
  }
  Mark mark = {recording, gst_segment_to_running_time(&placed.segment, GST_FORMAT_TIME, timestamp),
               gst_segment_to_stream_time(&placed.segment, GST_FORMAT_TIME, timestamp), reference};
  if (!GST_CLOCK_TIME_IS_VALID(mark.utc_time))
    mark.utc_time = real_time_of(self, mark.running_time);
  return mark;
}

// A stream still finishing the last recording takes no part in the next one's start.
bool joins_start(const Stream *stream) {
  return stream->srcresult == GST_FLOW_OK && stream->stop_mark == nullptr;
}

// The stream whose first buffer starts the recording: the first that cuts and holds a keyframe,
// as the window is cut; without one, the one whose first buffer is the oldest.
const Stream *starting_stream(const GstSpoolQueue *self, Placed *placed) {
  const Stream *oldest = nullptr;
  GstClockTimeDiff oldest_start = GST_CLOCK_STIME_NONE;
  for (guint i = 0; i < self->streams->len; i++) {
    const Stream *stream = stream_at(self, i);
    Keyframe keyframe;
    if (joins_start(stream) && stream->cuts && store_first_keyframe(&stream->store, &keyframe))
      return place_buffer(stream, false, placed) ? stream : nullptr;
  }
  for (guint i = 0; i < self->streams->len; i++) {
    const Stream *stream = stream_at(self, i);
    GstClockTimeDiff start = GST_CLOCK_STIME_NONE;
    if (!joins_start(stream) || !first_buffer_start(stream, &start))
      continue;
    if (oldest == nullptr || (GST_CLOCK_STIME_IS_VALID(start) &&
                              (!GST_CLOCK_STIME_IS_VALID(oldest_start) || start < oldest_start))) {
      oldest = stream;
      oldest_start = start;
    }
  }
  return oldest != nullptr && place_buffer(oldest, false, placed) ? oldest : nullptr;
}

} // namespace

GstClockTime reference_time_of(GstBuffer *buffer) {
  GstCaps *caps = gst_static_caps_get(&unix_caps);
  GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta(buffer, caps);
  gst_caps_unref(caps);
  return meta != nullptr ? meta->timestamp : GST_CLOCK_TIME_NONE;
}

void follow_segment(GstSegment *segment, GstEvent *event) {
  gst_event_copy_segment(event, segment);
  if (segment->format != GST_FORMAT_TIME)
    gst_segment_init(segment, GST_FORMAT_TIME);
}

GstEvent *new_mark_event(const Mark &mark) {
  return gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                              gst_structure_new("spoolqueue-recording", "recording", G_TYPE_BOOLEAN,
                                                mark.recording, "running-time", G_TYPE_UINT64,
                                                mark.running_time, "stream-time", G_TYPE_UINT64,
                                                mark.stream_time, "utc-time", G_TYPE_UINT64,
                                                mark.utc_time, nullptr));
}

GstMessage *new_mark_message(GstSpoolQueue *self, GstEvent *mark) {
  return gst_message_new_element(GST_OBJECT_CAST(self),
                                 gst_structure_copy(gst_event_get_structure(mark)));
}

bool fix_start_mark(GstSpoolQueue *self) {
  if (self->start_mark != nullptr)
    return true;
  Placed placed;
  const Stream *stream = starting_stream(self, &placed);
  if (stream == nullptr)
    return false;
  self->start_mark = new_mark_event(mark_of(self, stream, placed, TRUE));
  GST_DEBUG_OBJECT(self, "recording starts: %" GST_PTR_FORMAT,
                   gst_event_get_structure(self->start_mark));
  return true;
}

GstClockTime real_time_at(GstSpoolQueue *self, GstClockTime reference, GstClockTime running_time) {
  return GST_CLOCK_TIME_IS_VALID(reference) ? reference : real_time_of(self, running_time);
}

// The whole recording is in the window as EOS lets it out: its stop is the latest of the last
// buffers that the streams will push.
void fix_eos_stop_mark(GstSpoolQueue *self) {
  gst_clear_event(&self->eos_stop_mark);
  Mark latest = {FALSE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE};
  for (guint i = 0; i < self->streams->len; i++) {
    const Stream *stream = stream_at(self, i);
    Placed placed;
    if (!joins_start(stream) || !place_buffer(stream, true, &placed))
      continue;
    const Mark mark = mark_of(self, stream, placed, FALSE);
    if (!GST_CLOCK_TIME_IS_VALID(latest.running_time) ||
        (GST_CLOCK_TIME_IS_VALID(mark.running_time) && mark.running_time > latest.running_time))
      latest = mark;
  }
  if (!GST_CLOCK_TIME_IS_VALID(latest.utc_time))
    latest.utc_time = real_time_of(self, latest.running_time);
  self->eos_stop_mark = new_mark_event(latest);
}

HeadHeaders headers_at_head(const Stream *stream, GstClockTimeDiff *keyframe_start) {
  HeadHeaders found = HeadHeaders::none;
  store_visit(&stream->store, [&](const Entry &entry) {
    if (entry.buffer && (entry.flags & GST_BUFFER_FLAG_HEADER)) {
      found = HeadHeaders::open;
      return true;
    }
    if (found == HeadHeaders::open && entry_is_keyframe(entry)) {
      found = HeadHeaders::keyframe;
      *keyframe_start = entry.start;
    } else if (found == HeadHeaders::open) {
      found = HeadHeaders::other;
    }
    return false;
  });
  return found;
}

void clear_marks(Stream *stream) {
  gst_clear_event(&stream->stop_mark);
  stream->draining = FALSE;
}

} // namespace spool
