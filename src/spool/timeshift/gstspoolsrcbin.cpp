// spoolsrcbin: every stream of a time-shift window, each read by a spoolsrc of its own (with
// its own streaming thread) behind a sometimes pad src_%u, as a demuxer exposes its streams:
// one group id for all of them, a GstStream on each stream-start, a stream collection, then
// no-more-pads. uridecodebin, and so playbin, links a source's pads once at its start and
// watches for more only where it has none and a sometimes template, which this bin has.
//
// The streams are those that the window's writer writes when the first stream's first buffer
// (or its EOS) comes: src_0 is there from the start, the pads of the others come then, from
// that stream's streaming thread, as a demuxer's come once it read its headers. A reader of a
// window that no writer wrote yet so waits for one, as spoolsrc does, and then reads all its
// streams.
//
// A seek that reaches one pad, as playsink sends it to one of its sinks only, or the element,
// moves every stream, as a demuxer's seek does, once for its seqnum: each spoolsrc moves its
// reader to the leader's keyframe, the others' from that keyframe's running time on. A seek to
// live, or one that lands on a keyframe, goes to that keyframe as the window has it when the seek
// comes, so that the readers, which take it one after the other, land on one keyframe while the
// writer adds more.
#include "gstspoolsrcbin.h"
#include "gstspoolsrc.h"
#include "reader_properties.h"
#include "window/timeshift_window.h"

#include <utility>

GST_DEBUG_CATEGORY_STATIC(spool_src_bin_debug);
#define GST_CAT_DEFAULT spool_src_bin_debug

using namespace spool;

namespace {

// One stream that the bin reads: its spoolsrc, the pad that ghosts the spoolsrc's, and the
// GstStream that its stream-start carries.
struct BinStream {
  GstSpoolSrcBin *bin; // not a reference: the bin frees its streams
  guint index;
  GstElement *source; // a child of the bin
  GstPad *pad;        // the bin's, not a reference
  GstStream *stream;
};

} // namespace

struct _GstSpoolSrcBin {
  GstBin parent;

  // Under the object lock: the reader's properties, handed to each spoolsrc; the window while
  // the bin reads.
  GValue properties[READER_PROP_COUNT + 1];
  TimeWindow *window;
  // Under seek_lock, which takes seeks one at a time: the seqnum of the last one.
  GMutex seek_lock;
  bool seeked;
  guint32 seek_seqnum;

  // Under streams_lock: the streams exposed (BinStream), added by the first stream's streaming
  // thread and taken away once the streaming threads stopped.
  GMutex streams_lock;
  GPtrArray *streams;
  // Set once by the bin as it starts and by the first stream's thread where it exposed them all.
  guint group_id;
  gint complete; // atomic: every stream has its pad
};

G_DEFINE_TYPE_WITH_CODE(GstSpoolSrcBin, gst_spool_src_bin, GST_TYPE_BIN,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, reader_uri_handler_init))

namespace {

GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src_%u", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);

// The reader's properties by id, as class_init installed them.
GParamSpec *reader_specs[READER_PROP_COUNT + 1];

GstSpoolSrcBin *to_bin(gpointer object) {
  return GST_SPOOL_SRC_BIN(object);
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  GstSpoolSrcBin *self = to_bin(object);
  if (id == 0 || id > READER_PROP_COUNT) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(self);
  g_value_copy(value, &self->properties[id]);
  GST_OBJECT_UNLOCK(self);
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  GstSpoolSrcBin *self = to_bin(object);
  if (id == 0 || id > READER_PROP_COUNT) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(self);
  g_value_copy(&self->properties[id], value);
  GST_OBJECT_UNLOCK(self);
}

// What kind of stream its caps make it, for the GstStream of its pad.
GstStreamType type_of(GstCaps *caps) {
  if (caps == nullptr || gst_caps_is_empty(caps) || gst_caps_is_any(caps))
    return GST_STREAM_TYPE_UNKNOWN;
  const gchar *name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  if (g_str_has_prefix(name, "video/") || g_str_has_prefix(name, "image/"))
    return GST_STREAM_TYPE_VIDEO;
  if (g_str_has_prefix(name, "audio/"))
    return GST_STREAM_TYPE_AUDIO;
  if (g_str_has_prefix(name, "text/") || g_str_has_prefix(name, "subpicture/") ||
      g_str_has_prefix(name, "subtitle/"))
    return GST_STREAM_TYPE_TEXT;
  return GST_STREAM_TYPE_UNKNOWN;
}

// The stream-start of the stream's pad, in place of the one that its spoolsrc made for a stream
// of its own: the bin's stream id and group id, and its GstStream.
GstEvent *stream_start_of(const BinStream *stream, GstEvent *original) {
  GstEvent *event = gst_event_new_stream_start(gst_stream_get_stream_id(stream->stream));
  gst_event_set_seqnum(event, gst_event_get_seqnum(original));
  gst_event_set_group_id(event, stream->bin->group_id);
  gst_event_set_stream(event, stream->stream);
  gst_event_set_stream_flags(event, gst_stream_get_stream_flags(stream->stream));
  gst_event_unref(original);
  return event;
}

void expose_all(GstSpoolSrcBin *self);

// On each spoolsrc's pad: the stream-start becomes the bin's; the first stream's first buffer or
// its EOS means that the window's writer has written its streams: the bin exposes the others.
GstPadProbeReturn on_source_data(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *stream = static_cast<BinStream *>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_STREAM_START) {
      GST_PAD_PROBE_INFO_DATA(info) = stream_start_of(stream, event);
      return GST_PAD_PROBE_OK;
    }
    if (GST_EVENT_TYPE(event) != GST_EVENT_EOS)
      return GST_PAD_PROBE_OK;
  }
  if (stream->index == 0 && !g_atomic_int_get(&stream->bin->complete))
    expose_all(stream->bin);
  return GST_PAD_PROBE_OK;
}

gboolean seek_all(GstSpoolSrcBin *self, GstEvent *seek);

gboolean on_pad_event(GstPad *pad, GstObject *parent, GstEvent *event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK && parent != nullptr)
    return seek_all(to_bin(parent), event);
  return gst_pad_event_default(pad, parent, event);
}

// The spoolsrc of stream `index`, with the bin's properties (a floating reference).
GstElement *make_source(GstSpoolSrcBin *self, guint index) {
  gchar *name = g_strdup_printf("reader%u", index);
  GstElement *source =
      GST_ELEMENT(g_object_new(GST_TYPE_SPOOL_SRC, "name", name, "stream", index, nullptr));
  g_free(name);
  GST_OBJECT_LOCK(self);
  for (guint id = 1; id <= READER_PROP_COUNT; ++id)
    g_object_set_property(G_OBJECT(source), reader_specs[id]->name, &self->properties[id]);
  GST_OBJECT_UNLOCK(self);
  return source;
}

// The GstStream of pad `pad`, stream `index`: a stream id of the bin's URI and the number, and
// the type and caps of what the window's writer writes there, where it wrote any.
GstStream *make_stream(GstSpoolSrcBin *self, GstPad *pad, guint index) {
  GST_OBJECT_LOCK(self);
  TimeWindow *window = self->window;
  GST_OBJECT_UNLOCK(self);
  gchar *stream_id = gst_pad_create_stream_id_printf(pad, GST_ELEMENT(self), "%u", index);
  GstCaps *caps = window != nullptr ? time_window_caps(window, index) : nullptr;
  GstStream *stream = gst_stream_new(stream_id, caps, type_of(caps), GST_STREAM_FLAG_SELECT);
  if (caps != nullptr)
    gst_caps_unref(caps);
  g_free(stream_id);
  return stream;
}

// Makes the spoolsrc of stream `index` and its pad, and adds both: the pad's handlers link it
// before the spoolsrc starts, which it does with the bin's state where `running` (the bin
// starts the first one itself).
BinStream *expose_stream(GstSpoolSrcBin *self, guint index, bool running) {
  auto *stream = g_new0(BinStream, 1);
  stream->bin = self;
  stream->index = index;
  stream->source = make_source(self, index);
  gst_bin_add(GST_BIN(self), stream->source);
  GstPad *target = gst_element_get_static_pad(stream->source, "src");
  gchar *name = g_strdup_printf("src_%u", index);
  stream->pad = gst_ghost_pad_new_from_template(
      name, target, gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), "src_%u"));
  g_free(name);
  gst_pad_set_event_function(stream->pad, on_pad_event);
  stream->stream = make_stream(self, stream->pad, index);
  // The first stream's buffers tell that the writer has written the window.
  gst_pad_add_probe(target,
                    index == 0 ? static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                              GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
                               : GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                    on_source_data, stream, nullptr);
  gst_object_unref(target);
  gst_pad_set_active(stream->pad, TRUE);
  gst_element_add_pad(GST_ELEMENT(self), stream->pad);
  if (running)
    gst_element_sync_state_with_parent(stream->source);
  g_mutex_lock(&self->streams_lock);
  g_ptr_array_add(self->streams, stream);
  g_mutex_unlock(&self->streams_lock);
  return stream;
}

// Once the writer wrote the window: the pads of the streams after the first, the collection of
// them all, and no-more-pads. In the first stream's streaming thread, once.
void expose_all(GstSpoolSrcBin *self) {
  GST_OBJECT_LOCK(self);
  TimeWindow *window = self->window;
  GST_OBJECT_UNLOCK(self);
  const guint count = window != nullptr ? time_window_streams(window) : 1;
  GstStreamCollection *collection = gst_stream_collection_new(nullptr);
  g_mutex_lock(&self->streams_lock);
  GstStream *first = static_cast<BinStream *>(g_ptr_array_index(self->streams, 0))->stream;
  g_mutex_unlock(&self->streams_lock);
  gst_stream_collection_add_stream(collection, GST_STREAM(gst_object_ref(first)));
  for (guint index = 1; index < count; ++index)
    gst_stream_collection_add_stream(
        collection, GST_STREAM(gst_object_ref(expose_stream(self, index, true)->stream)));
  GST_DEBUG_OBJECT(self, "reading %u streams", count);
  g_atomic_int_set(&self->complete, TRUE);
  gst_element_post_message(GST_ELEMENT(self),
                           gst_message_new_stream_collection(GST_OBJECT(self), collection));
  gst_object_unref(collection);
  gst_element_no_more_pads(GST_ELEMENT(self));
}

// READY to PAUSED: the window, a group id, and the first stream's pad.
void begin_reading(GstSpoolSrcBin *self) {
  GST_OBJECT_LOCK(self);
  const gchar *name = g_value_get_string(&self->properties[READER_PROP_WINDOW]);
  // Without a name the spoolsrc refuses to start, and says so.
  self->window = name != nullptr && *name != '\0' ? time_window_get(name) : nullptr;
  GST_OBJECT_UNLOCK(self);
  g_mutex_lock(&self->seek_lock);
  self->seeked = false;
  g_mutex_unlock(&self->seek_lock);
  self->group_id = gst_util_group_id_next();
  g_atomic_int_set(&self->complete, FALSE);
  expose_stream(self, 0, false);
}

// PAUSED to READY, with every streaming thread stopped, or where the start failed: the streams
// and their pads go, and the window.
void end_reading(GstSpoolSrcBin *self) {
  g_mutex_lock(&self->streams_lock);
  GPtrArray *streams = std::exchange(self->streams, g_ptr_array_new());
  g_mutex_unlock(&self->streams_lock);
  for (guint i = 0; i < streams->len; ++i) {
    auto *stream = static_cast<BinStream *>(g_ptr_array_index(streams, i));
    gst_pad_set_active(stream->pad, FALSE);
    gst_element_remove_pad(GST_ELEMENT(self), stream->pad);
    gst_element_set_state(stream->source, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(self), stream->source);
    gst_object_unref(stream->stream);
    g_free(stream);
  }
  g_ptr_array_unref(streams);
  GST_OBJECT_LOCK(self);
  TimeWindow *window = std::exchange(self->window, nullptr);
  GST_OBJECT_UNLOCK(self);
  if (window != nullptr)
    time_window_unref(window);
}

GstStateChangeReturn change_state(GstElement *element, GstStateChange transition) {
  GstSpoolSrcBin *self = to_bin(element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
    begin_reading(self);
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(gst_spool_src_bin_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY ||
      (transition == GST_STATE_CHANGE_READY_TO_PAUSED && result == GST_STATE_CHANGE_FAILURE))
    end_reading(self);
  return result;
}

// Where a TIME seek at rate 1.0 lands: a seek to live (relative to the end, or to the live edge
// or past it) or one that is not accurate goes to the leader's keyframe that it lands on now; an
// accurate seek keeps its target, where every stream lands alike. Takes `seek`; gives the one to
// go on with.
GstEvent *same_landing(GstSpoolSrcBin *self, GstEvent *seek) {
  const SeekFields fields = seek_fields(seek);
  if (fields.rate != 1.0 || fields.format != GST_FORMAT_TIME ||
      fields.start_type == GST_SEEK_TYPE_NONE)
    return seek;
  GST_OBJECT_LOCK(self);
  TimeWindow *window = self->window;
  GST_OBJECT_UNLOCK(self);
  GstClockTime oldest = GST_CLOCK_TIME_NONE, edge = GST_CLOCK_TIME_NONE, keyframe = 0;
  if (window == nullptr || !time_window_range(window, &oldest, &edge))
    return seek;
  const GstClockTime target =
      fields.start_type == GST_SEEK_TYPE_SET && fields.start > 0 ? fields.start : 0;
  const bool live = fields.start_type == GST_SEEK_TYPE_END || target >= edge;
  if (((fields.flags & GST_SEEK_FLAG_ACCURATE) && !live) ||
      !time_window_keyframe(window, target, live, &keyframe))
    return seek;
  return seek_from(seek, fields, static_cast<gint64>(keyframe));
}

// Sends a seek to every stream's spoolsrc, once for its seqnum (playbin's reaches one pad, a
// pipeline's may reach each): each refuses what a spoolsrc refuses. Takes `seek`.
gboolean seek_all(GstSpoolSrcBin *self, GstEvent *seek) {
  g_mutex_lock(&self->seek_lock);
  const guint32 seqnum = gst_event_get_seqnum(seek);
  if (self->seeked && self->seek_seqnum == seqnum) {
    g_mutex_unlock(&self->seek_lock);
    gst_event_unref(seek);
    return TRUE;
  }
  self->seeked = true;
  self->seek_seqnum = seqnum;
  seek = same_landing(self, seek);
  GPtrArray *sources = g_ptr_array_new_with_free_func(gst_object_unref);
  g_mutex_lock(&self->streams_lock);
  for (guint i = 0; i < self->streams->len; ++i)
    g_ptr_array_add(
        sources,
        gst_object_ref(static_cast<BinStream *>(g_ptr_array_index(self->streams, i))->source));
  g_mutex_unlock(&self->streams_lock);
  gboolean done = sources->len > 0;
  for (guint i = 0; i < sources->len; ++i)
    done &= gst_element_send_event(GST_ELEMENT(g_ptr_array_index(sources, i)), gst_event_ref(seek));
  g_ptr_array_unref(sources);
  gst_event_unref(seek);
  g_mutex_unlock(&self->seek_lock);
  return done;
}

// A seek sent to the element moves every stream as one that reaches a pad does; other events go
// as they do for any bin.
gboolean send_event(GstElement *element, GstEvent *event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK)
    return seek_all(to_bin(element), event);
  return GST_ELEMENT_CLASS(gst_spool_src_bin_parent_class)->send_event(element, event);
}

void finalize(GObject *object) {
  GstSpoolSrcBin *self = to_bin(object);
  for (guint id = 1; id <= READER_PROP_COUNT; ++id)
    g_value_unset(&self->properties[id]);
  g_ptr_array_unref(self->streams);
  g_mutex_clear(&self->streams_lock);
  g_mutex_clear(&self->seek_lock);
  G_OBJECT_CLASS(gst_spool_src_bin_parent_class)->finalize(object);
}

} // namespace

static void gst_spool_src_bin_class_init(GstSpoolSrcBinClass *klass) {
  GST_DEBUG_CATEGORY_INIT(spool_src_bin_debug, "spoolsrcbin", 0,
                          "time-shift window reader of every stream");
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  install_reader_properties(object_class);
  guint count = 0;
  GParamSpec **specs = g_object_class_list_properties(object_class, &count);
  for (guint i = 0; i < count; ++i)
    if (specs[i]->owner_type == GST_TYPE_SPOOL_SRC_BIN && specs[i]->param_id <= READER_PROP_COUNT)
      reader_specs[specs[i]->param_id] = specs[i];
  g_free(specs);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  element_class->change_state = change_state;
  element_class->send_event = send_event;
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "Time-shift window streams source", "Source",
      "Reads every stream of a spoolsink's time-shift window back, one pad each, pausing and "
      "seeking them together while it records",
      "libgstspoolchunk");
}

static void gst_spool_src_bin_init(GstSpoolSrcBin *self) {
  for (guint id = 1; id <= READER_PROP_COUNT; ++id) {
    g_value_init(&self->properties[id], G_PARAM_SPEC_VALUE_TYPE(reader_specs[id]));
    g_param_value_set_default(reader_specs[id], &self->properties[id]);
  }
  g_mutex_init(&self->streams_lock);
  g_mutex_init(&self->seek_lock);
  self->streams = g_ptr_array_new();
  GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SOURCE);
}
