// spoolsink: the writer of a time-shift window. It never waits for a reader: each buffer goes
// to the window's log and the oldest groups go when the window passes its limits, or when the
// disk is full. Its always pad writes the window's first stream, as GstBaseSink's; each
// requested sink_%u one more, from its own streaming thread, as multiqueue takes them.
#include "gstspoolsink.h"
#include "request_pads.h"
#include "window/timeshift_window.h"

#include <gst/spoolchunk/gstspoollog.h>

#include <spool_directory.h>

#include <errno.h>

#include <utility>

GST_DEBUG_CATEGORY_STATIC(spool_sink_debug);
#define GST_CAT_DEFAULT spool_sink_debug

using namespace spool;

struct _GstSpoolSink {
  GstBaseSink parent;

  // Under the object lock: the properties, and the window while the element runs.
  gchar *window_name;
  gchar *directory;
  guint64 max_size_time;
  guint64 max_size_bytes;
  guint64 segment_size;
  gboolean persistent;
  guint64 sync_interval;
  TimeWindow *window;
  // Under the object lock: the requested pads' streams (SinkStream), in the order requested.
  GPtrArray *streams;
  guint next_stream_id;

  // Under eos_lock: the always pad's EOS waits there until every requested pad had its own, so
  // that the element posts its EOS once the whole window ended.
  GMutex eos_lock;
  GCond eos_changed;
  guint eos_pending; // requested pads without EOS
  bool flushing;
};

namespace {

// A requested pad's stream: the pad (not a reference: the element's) and the window's stream
// that it writes, while the element runs.
struct SinkStream {
  GstPad *pad;
  guint id;
  guint index;
  bool eos;
};

} // namespace

G_DEFINE_TYPE(GstSpoolSink, gst_spool_sink, GST_TYPE_BASE_SINK)

namespace {

constexpr guint64 default_max_size_time = 60 * GST_SECOND;
constexpr guint64 default_max_size_bytes = 0;
constexpr guint64 min_segment_size = 4096;
constexpr guint64 default_sync_interval = GST_SECOND;

enum {
  PROP_0,
  PROP_WINDOW,
  PROP_DIRECTORY,
  PROP_MAX_SIZE_TIME,
  PROP_MAX_SIZE_BYTES,
  PROP_SEGMENT_SIZE,
  PROP_PERSISTENT,
  PROP_SYNC_INTERVAL,
};

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate request_template =
    GST_STATIC_PAD_TEMPLATE("sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);

GstSpoolSink *to_sink(gpointer object) {
  return GST_SPOOL_SINK(object);
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  GstSpoolSink *self = to_sink(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
  case PROP_WINDOW:
    g_free(self->window_name);
    self->window_name = g_value_dup_string(value);
    break;
  case PROP_DIRECTORY:
    g_free(self->directory);
    self->directory = g_value_dup_string(value);
    break;
  case PROP_MAX_SIZE_TIME:
    self->max_size_time = g_value_get_uint64(value);
    break;
  case PROP_MAX_SIZE_BYTES:
    self->max_size_bytes = g_value_get_uint64(value);
    break;
  case PROP_SEGMENT_SIZE:
    self->segment_size = g_value_get_uint64(value);
    break;
  case PROP_PERSISTENT:
    self->persistent = g_value_get_boolean(value);
    break;
  case PROP_SYNC_INTERVAL:
    self->sync_interval = g_value_get_uint64(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  if ((id == PROP_MAX_SIZE_TIME || id == PROP_MAX_SIZE_BYTES) && self->window != nullptr)
    time_window_set_limits(self->window, self->max_size_time, self->max_size_bytes);
  GST_OBJECT_UNLOCK(self);
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  GstSpoolSink *self = to_sink(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
  case PROP_WINDOW:
    g_value_set_string(value, self->window_name);
    break;
  case PROP_DIRECTORY:
    // The directory in effect, as spoolqueue reports its own: the default where none was set.
    g_value_set_string(value, self->directory != nullptr ? self->directory
                                                         : spoolchunk::default_spool_directory());
    break;
  case PROP_MAX_SIZE_TIME:
    g_value_set_uint64(value, self->max_size_time);
    break;
  case PROP_MAX_SIZE_BYTES:
    g_value_set_uint64(value, self->max_size_bytes);
    break;
  case PROP_SEGMENT_SIZE:
    g_value_set_uint64(value, self->segment_size);
    break;
  case PROP_PERSISTENT:
    g_value_set_boolean(value, self->persistent);
    break;
  case PROP_SYNC_INTERVAL:
    g_value_set_uint64(value, self->sync_interval);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  GST_OBJECT_UNLOCK(self);
}

SinkStream *stream_at(GstSpoolSink *self, guint i) {
  return static_cast<SinkStream *>(g_ptr_array_index(self->streams, i));
}

gboolean start(GstBaseSink *sink) {
  GstSpoolSink *self = to_sink(sink);
  GST_OBJECT_LOCK(self);
  gchar *name = g_strdup(self->window_name);
  gchar *directory = g_strdup(self->directory);
  const TimeWindowLimits limits{self->max_size_time, self->max_size_bytes, self->segment_size,
                                self->persistent != FALSE, self->sync_interval};
  GST_OBJECT_UNLOCK(self);
  bool started = false;
  if (name == nullptr || *name == '\0') {
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("No time-shift window name set."),
                      ("set the window property"));
  } else {
    TimeWindow *window = time_window_get(name);
    started = time_window_attach_writer(window, GST_ELEMENT_CAST(self), directory, limits);
    if (started) {
      GST_OBJECT_LOCK(self);
      self->window = window;
      for (guint i = 0; i < self->streams->len; ++i)
        stream_at(self, i)->index = time_window_add_stream(window);
      GST_OBJECT_UNLOCK(self);
    } else {
      time_window_unref(window);
    }
  }
  g_free(name);
  g_free(directory);
  return started;
}

gboolean stop(GstBaseSink *sink) {
  GstSpoolSink *self = to_sink(sink);
  GST_OBJECT_LOCK(self);
  TimeWindow *window = std::exchange(self->window, nullptr);
  GST_OBJECT_UNLOCK(self);
  if (window != nullptr) {
    time_window_detach_writer(window, GST_ELEMENT_CAST(self));
    time_window_unref(window);
  }
  return TRUE;
}

// The window, while the element runs: start() sets it before the first buffer or event and
// stop() clears it after the last, so the streaming thread reads it without the lock.
TimeWindow *window_of(GstSpoolSink *self) {
  return self->window;
}

// One warning for each buffer that found the disk full and made the window drop its oldest
// groups: the recording goes on, shorter than max-size-time says.
void warn_shrink(GstSpoolSink *self, const TimeWindowShrink &shrink) {
  GST_ELEMENT_WARNING(self, RESOURCE, NO_SPACE_LEFT,
                      ("Not enough free space in spool directory \"%s\": dropped the oldest "
                       "%" GST_TIME_FORMAT " of the time-shift window.",
                       GST_STR_NULL(time_window_spool_path(window_of(self))),
                       GST_TIME_ARGS(shrink.duration)),
                      ("%u group%s, %" G_GUINT64_FORMAT " bytes: %s", shrink.groups,
                       shrink.groups == 1 ? "" : "s", shrink.bytes, g_strerror(ENOSPC)));
}

// The error of a buffer whose group alone does not fit on the disk, with what to change: the
// group's bytes, its room (the bytes free beside the window's, which the newest group holds alone
// now), and the remedies: more room, shorter groups, or a smaller segment-size, so that the bytes
// that the log could not give back yet (those of freed ranges that it stopped tracking) come back
// sooner with their segment's file.
void fail_full_disk(GstSpoolSink *self, gsize size) {
  TimeWindowFullDisk full;
  time_window_full_disk(window_of(self), size, &full);
  const bool known = full.free_bytes != G_MAXUINT64;
  gchar *room =
      known ? g_strdup_printf("%" G_GUINT64_FORMAT " bytes", full.free_bytes + full.window_bytes)
            : g_strdup("an unknown number of bytes");
  gchar *free_bytes =
      known ? g_strdup_printf("%" G_GUINT64_FORMAT, full.free_bytes) : g_strdup("unknown");
  GST_ELEMENT_ERROR(
      self, RESOURCE, NO_SPACE_LEFT,
      ("Not enough free space for the time-shift window. Its newest group of pictures comes to "
       "%" G_GUINT64_FORMAT " bytes, and spool directory \"%s\" has room for %s: give it more "
       "room, make the stream's keyframes come more often, or lower segment-size "
       "(%" G_GUINT64_FORMAT " bytes).",
       full.group_bytes, GST_STR_NULL(time_window_spool_path(window_of(self))), room,
       full.segment_size),
      ("group of %" G_GUINT64_FORMAT " bytes, %" G_GSIZE_FORMAT " of them the buffer's; free: %s "
       "bytes, beside the window's %" G_GUINT64_FORMAT ": %s",
       full.group_bytes, size, free_bytes, full.window_bytes, g_strerror(ENOSPC)));
  g_free(free_bytes);
  g_free(room);
}

// Writes a buffer of the window's stream `index`.
GstFlowReturn write(GstSpoolSink *self, guint index, GstBuffer *buffer) {
  TimeWindowShrink shrink;
  const bool written = time_window_write(window_of(self), index, buffer, &shrink);
  const int error = errno;
  if (shrink.groups > 0)
    warn_shrink(self, shrink);
  if (written)
    return GST_FLOW_OK;
  if (error == ENOSPC)
    fail_full_disk(self, gst_buffer_get_size(buffer));
  else
    GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("Could not write to the time-shift window."),
                      ("%s", g_strerror(error)));
  return GST_FLOW_ERROR;
}

GstFlowReturn render(GstBaseSink *sink, GstBuffer *buffer) {
  return write(to_sink(sink), 0, buffer);
}

// The always pad's EOS goes on, and the element posts it, once every requested pad had its own
// (or a flush or a state change unlocks the wait).
void wait_for_streams_eos(GstSpoolSink *self) {
  g_mutex_lock(&self->eos_lock);
  while (self->eos_pending > 0 && !self->flushing)
    g_cond_wait(&self->eos_changed, &self->eos_lock);
  g_mutex_unlock(&self->eos_lock);
}

// A requested pad's EOS, or its release: one stream fewer for the always pad's EOS to wait for.
void stream_ended(GstSpoolSink *self, SinkStream *stream) {
  g_mutex_lock(&self->eos_lock);
  if (!stream->eos && self->eos_pending > 0)
    self->eos_pending--;
  stream->eos = true;
  g_cond_broadcast(&self->eos_changed);
  g_mutex_unlock(&self->eos_lock);
}

// A new stream of a requested pad, or one flushed: it has its EOS to come.
void stream_flows(GstSpoolSink *self, SinkStream *stream) {
  g_mutex_lock(&self->eos_lock);
  if (stream->eos)
    self->eos_pending++;
  stream->eos = false;
  g_mutex_unlock(&self->eos_lock);
}

gboolean event(GstBaseSink *sink, GstEvent *event) {
  GstSpoolSink *self = to_sink(sink);
  if (TimeWindow *window = window_of(self))
    time_window_event(window, event);
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS)
    wait_for_streams_eos(self);
  return GST_BASE_SINK_CLASS(gst_spool_sink_parent_class)->event(sink, event);
}

gboolean unlock(GstBaseSink *sink) {
  GstSpoolSink *self = to_sink(sink);
  g_mutex_lock(&self->eos_lock);
  self->flushing = true;
  g_cond_broadcast(&self->eos_changed);
  g_mutex_unlock(&self->eos_lock);
  return TRUE;
}

gboolean unlock_stop(GstBaseSink *sink) {
  GstSpoolSink *self = to_sink(sink);
  g_mutex_lock(&self->eos_lock);
  self->flushing = false;
  g_mutex_unlock(&self->eos_lock);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Requested pads: sink_%u

SinkStream *sink_stream_of(GstPad *pad) {
  return static_cast<SinkStream *>(gst_pad_get_element_private(pad));
}

GstFlowReturn stream_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer) {
  const GstFlowReturn result = write(to_sink(parent), sink_stream_of(pad)->index, buffer);
  gst_buffer_unref(buffer);
  return result;
}

// The requested pads' events go to their streams of the window; a sink pad has nowhere to
// forward them, and the pad keeps the sticky ones.
gboolean stream_event(GstPad *pad, GstObject *parent, GstEvent *event) {
  GstSpoolSink *self = to_sink(parent);
  SinkStream *stream = sink_stream_of(pad);
  if (TimeWindow *window = window_of(self))
    time_window_event(window, stream->index, event);
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS)
    stream_ended(self, stream);
  else if (GST_EVENT_TYPE(event) == GST_EVENT_STREAM_START ||
           GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
    stream_flows(self, stream);
  gst_event_unref(event);
  return TRUE;
}

// The number of a requested "sink_N", or the next free one for "sink_%u" or no name; false for a
// name taken or not of the template. Under the object lock.
bool stream_id_for(GstSpoolSink *self, const gchar *name, guint *id) {
  if (!request_pad_number(name, "sink_", self->next_stream_id, id))
    return false;
  for (guint i = 0; i < self->streams->len; i++)
    if (stream_at(self, i)->id == *id)
      return false;
  self->next_stream_id = MAX(self->next_stream_id, *id + 1);
  return true;
}

// A new stream: in a running element, the window's next stream at once; otherwise when it starts.
GstPad *request_new_pad(GstElement *element, GstPadTemplate *templ, const gchar *name,
                        const GstCaps *) {
  GstSpoolSink *self = to_sink(element);
  guint id = 0;
  GST_OBJECT_LOCK(self);
  const bool free = stream_id_for(self, name, &id);
  GST_OBJECT_UNLOCK(self);
  if (!free) {
    GST_WARNING_OBJECT(self, "no pad %s: taken or not of the template sink_%%u", name);
    return nullptr;
  }
  gchar *pad_name = g_strdup_printf("sink_%u", id);
  GstPad *pad = gst_pad_new_from_template(templ, pad_name);
  g_free(pad_name);
  auto *stream = g_new0(SinkStream, 1);
  *stream = {pad, id, G_MAXUINT, false};
  gst_pad_set_element_private(pad, stream);
  gst_pad_set_chain_function(pad, stream_chain);
  gst_pad_set_event_function(pad, stream_event);
  GST_PAD_SET_PROXY_ALLOCATION(pad);
  g_mutex_lock(&self->eos_lock);
  self->eos_pending++;
  g_mutex_unlock(&self->eos_lock);
  GST_OBJECT_LOCK(self);
  g_ptr_array_add(self->streams, stream);
  if (self->window != nullptr)
    stream->index = time_window_add_stream(self->window);
  const bool running =
      GST_STATE(self) > GST_STATE_READY || GST_STATE_NEXT(self) == GST_STATE_PAUSED;
  GST_OBJECT_UNLOCK(self);
  if (running)
    gst_pad_set_active(pad, TRUE);
  gst_element_add_pad(element, pad);
  return pad;
}

// Releases a requested pad in any state: its stream of the window ends there, as with EOS.
void release_pad(GstElement *element, GstPad *pad) {
  GstSpoolSink *self = to_sink(element);
  SinkStream *stream = sink_stream_of(pad);
  if (stream == nullptr)
    return;
  gst_pad_set_active(pad, FALSE);
  stream_ended(self, stream);
  GST_OBJECT_LOCK(self);
  guint at = 0;
  if (g_ptr_array_find(self->streams, stream, &at))
    g_ptr_array_steal_index(self->streams, at);
  TimeWindow *window = self->window;
  GST_OBJECT_UNLOCK(self);
  if (window != nullptr && stream->index != G_MAXUINT) {
    GstEvent *eos = gst_event_new_eos();
    time_window_event(window, stream->index, eos);
    gst_event_unref(eos);
  }
  gst_pad_set_element_private(pad, nullptr);
  gst_element_remove_pad(element, pad);
  g_free(stream);
}

void finalize(GObject *object) {
  GstSpoolSink *self = to_sink(object);
  g_free(self->window_name);
  g_free(self->directory);
  g_ptr_array_unref(self->streams);
  g_mutex_clear(&self->eos_lock);
  g_cond_clear(&self->eos_changed);
  G_OBJECT_CLASS(gst_spool_sink_parent_class)->finalize(object);
}

constexpr GParamFlags read_write_ready =
    static_cast<GParamFlags>(G_PARAM_READWRITE | GST_PARAM_MUTABLE_READY | G_PARAM_STATIC_STRINGS);
constexpr GParamFlags read_write_playing = static_cast<GParamFlags>(
    G_PARAM_READWRITE | GST_PARAM_MUTABLE_PLAYING | G_PARAM_STATIC_STRINGS);

} // namespace

static void gst_spool_sink_class_init(GstSpoolSinkClass *klass) {
  GST_DEBUG_CATEGORY_INIT(spool_sink_debug, "spoolsink", 0, "time-shift window writer");
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  g_object_class_install_property(
      object_class, PROP_WINDOW,
      g_param_spec_string("window", "Window",
                          "Name of the time-shift window, by which spoolsrc elements of the "
                          "same process read it",
                          nullptr, read_write_ready));
  g_object_class_install_property(
      object_class, PROP_DIRECTORY,
      g_param_spec_string(
          "directory", "Directory",
          "Directory in which the window makes its spool subdirectory (spoolqueue-XXXXXX), "
          "removed with its files when the sink and the last reader of the window are gone; "
          "the subdirectories of elements whose process died are removed too; a persistent "
          "window's (spoolwindow-NAME) stays "
          "(default: $TMPDIR when set, otherwise /var/tmp; NULL restores it)",
          nullptr, read_write_ready));
  g_object_class_install_property(
      object_class, PROP_MAX_SIZE_TIME,
      g_param_spec_uint64("max-size-time", "Max. size (ns)",
                          "Max. amount of data in the window (in ns, 0=disable): the oldest "
                          "whole groups of pictures go past it",
                          0, G_MAXUINT64, default_max_size_time, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_MAX_SIZE_BYTES,
      g_param_spec_uint64("max-size-bytes", "Max. size (bytes)",
                          "Max. amount of payload in the window, the sum of the buffer sizes, "
                          "not the disk use (bytes, 0=disable)",
                          0, G_MAXUINT64, default_max_size_bytes, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_SEGMENT_SIZE,
      g_param_spec_uint64("segment-size", "Segment size",
                          "Size in bytes at which a spool segment is closed and the next one "
                          "started; a segment's file goes with the last of its buffers",
                          min_segment_size, G_MAXUINT64, GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE,
                          read_write_ready));
  g_object_class_install_property(
      object_class, PROP_PERSISTENT,
      g_param_spec_boolean(
          "persistent", "Persistent",
          "Keep the window on disk for a later sink of the same window, in this process or "
          "another: its subdirectory is spoolwindow-NAME in the directory, with a journal of "
          "its streams beside the segment files, and stays until the limits drop its data or "
          "someone removes it (FALSE: a subdirectory of its own that goes with the window)",
          FALSE, read_write_ready));
  g_object_class_install_property(
      object_class, PROP_SYNC_INTERVAL,
      g_param_spec_uint64("sync-interval", "Sync interval (ns)",
                          "For a persistent window: at least this often the sink makes the "
                          "data written durable, and then the journal entries that name it; a "
                          "power cut loses at most this much (in ns, 0=after every buffer)",
                          0, G_MAXUINT64, default_sync_interval, read_write_ready));
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &request_template);
  element_class->request_new_pad = request_new_pad;
  element_class->release_pad = release_pad;
  gst_element_class_set_static_metadata(
      element_class, "Time-shift window sink", "Sink",
      "Keeps the newest part of a stream on disk for spoolsrc elements to read back",
      "libgstspoolchunk");
  GstBaseSinkClass *sink_class = GST_BASE_SINK_CLASS(klass);
  sink_class->start = start;
  sink_class->stop = stop;
  sink_class->render = render;
  sink_class->event = event;
  sink_class->unlock = unlock;
  sink_class->unlock_stop = unlock_stop;
}

static void gst_spool_sink_init(GstSpoolSink *self) {
  self->max_size_time = default_max_size_time;
  self->max_size_bytes = default_max_size_bytes;
  self->segment_size = GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE;
  self->sync_interval = default_sync_interval;
  self->streams = g_ptr_array_new_with_free_func(g_free);
  g_mutex_init(&self->eos_lock);
  g_cond_init(&self->eos_changed);
  gst_base_sink_set_sync(GST_BASE_SINK(self), FALSE);
  gst_base_sink_set_async_enabled(GST_BASE_SINK(self), FALSE);
}
