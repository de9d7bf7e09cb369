// spoolqueue's warnings of a window that cannot hold what its properties say: a stream without a
// keyframe for longer than the window, buffers without timestamps in pre-record mode, and a full
// disk that cuts the window short. Each is posted once for each time its condition comes about,
// not for every buffer while it lasts, and without the lock, since a bus handler may read the
// element's properties.
#include "gstspoolqueue-private.h"
#include "window/records.h"

#include <errno.h>

#include <utility>

namespace spool {

// The wait is measured from the first delta unit dropped; the keyframe that ends it is counted
// in as the window takes it (window_rules.cpp), which starts the next wait afresh.
bool note_delta_without_keyframe(Stream *stream, GstBuffer *buffer) {
  const GstClockTimeDiff now =
      to_running_time(&stream->sink_segment, GST_BUFFER_DTS_OR_PTS(buffer));
  const guint64 window = stream->element->max_size_time;
  if (!GST_CLOCK_STIME_IS_VALID(now))
    return false;
  if (!GST_CLOCK_STIME_IS_VALID(stream->waits_for_keyframe_since) ||
      now < stream->waits_for_keyframe_since)
    stream->waits_for_keyframe_since = now;
  if (stream->warned_no_keyframe || window == 0 ||
      static_cast<guint64>(now - stream->waits_for_keyframe_since) <= window)
    return false;
  stream->warned_no_keyframe = TRUE;
  return true;
}

void post_no_keyframe_warning(Stream *stream) {
  GstSpoolQueue *self = stream->element;
  g_mutex_lock(&self->lock);
  const GstClockTime window = self->max_size_time;
  const GstClockTimeDiff since = stream->waits_for_keyframe_since;
  g_mutex_unlock(&self->lock);
  GST_ELEMENT_WARNING(
      self, STREAM, FORMAT,
      ("No keyframe on %s for longer than max-size-time (%" GST_TIME_FORMAT
       "): nothing can be recorded, since a recording starts at a keyframe.",
       GST_PAD_NAME(stream->sinkpad), GST_TIME_ARGS(window)),
      ("delta units dropped since running time %" GST_STIME_FORMAT, GST_STIME_ARGS(since)));
}

bool note_timestamps(Stream *stream, GstBuffer *buffer) {
  if (stream->element->mode != GST_SPOOL_QUEUE_MODE_PRE_RECORD)
    return false;
  if (GST_CLOCK_TIME_IS_VALID(GST_BUFFER_DTS_OR_PTS(buffer))) {
    stream->warned_no_timestamps = FALSE;
    return false;
  }
  if (stream->warned_no_timestamps)
    return false;
  stream->warned_no_timestamps = TRUE;
  return true;
}

void post_no_timestamps_warning(Stream *stream) {
  GST_ELEMENT_WARNING(stream->element, STREAM, FORMAT,
                      ("Buffers without timestamps on %s: the pre-record window cannot measure "
                       "max-size-time and is bounded by max-size-buffers and max-size-bytes alone.",
                       GST_PAD_NAME(stream->sinkpad)),
                      (nullptr));
}

GstClockTimeDiff window_start(const GstSpoolQueue *self) {
  GstClockTimeDiff oldest = GST_CLOCK_STIME_NONE;
  for (guint i = 0; i < self->streams->len; i++) {
    const auto *stream = static_cast<const Stream *>(g_ptr_array_index(self->streams, i));
    GstClockTimeDiff start = GST_CLOCK_STIME_NONE;
    if (first_buffer_start(stream, &start) && GST_CLOCK_STIME_IS_VALID(start) &&
        (!GST_CLOCK_STIME_IS_VALID(oldest) || start < oldest))
      oldest = start;
  }
  return oldest;
}

// The first cut of an episode is the one reported: while the disk stays full the window loses
// its oldest data at every few buffers, which the warning already says.
void note_disk_cut(GstSpoolQueue *self, guint drops, guint64 bytes, GstClockTime time) {
  if (drops == 0 || self->disk_cuts)
    return;
  self->disk_cuts = TRUE;
  self->disk_warning_due = TRUE;
  self->disk_cut_drops = drops;
  self->disk_cut_bytes = bytes;
  self->disk_cut_time = time;
}

void post_disk_warning(GstSpoolQueue *self) {
  g_mutex_lock(&self->lock);
  const bool due = std::exchange(self->disk_warning_due, FALSE);
  const bool groups = is_collecting(self);
  const guint drops = self->disk_cut_drops;
  const guint64 bytes = self->disk_cut_bytes;
  const GstClockTime time = self->disk_cut_time;
  gchar *path = due ? g_strdup(self->spool_path) : nullptr;
  g_mutex_unlock(&self->lock);
  if (!due)
    return;
  GST_ELEMENT_WARNING(self, RESOURCE, NO_SPACE_LEFT,
                      ("Not enough free space in spool directory \"%s\": dropped the oldest "
                       "%" GST_TIME_FORMAT " of the window.",
                       GST_STR_NULL(path), GST_TIME_ARGS(time)),
                      ("%u %s%s, %" G_GUINT64_FORMAT " bytes: %s", drops,
                       groups ? "group" : "buffer", drops == 1 ? "" : "s", bytes,
                       g_strerror(ENOSPC)));
  g_free(path);
}

} // namespace spool
