// The file of one recording: a muxer made from muxer-factory and a filesink, added to the bin
// as the recording starts and removed once the sink has the muxer's EOS, as splitmuxsink makes
// and finishes its fragments in async-finalize mode.
#include "gstspoolrecordsink-private.h"

#include <holders.h>

namespace spool::record {

namespace {

using spoolchunk::ScopeGuard;

void set_muxer_property(GstElement *muxer, GQuark field, const GValue *value) {
  const gchar *name = g_quark_to_string(field);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(muxer), name) == nullptr) {
    GST_WARNING_OBJECT(muxer, "muxer-properties: the muxer has no property \"%s\"", name);
    return;
  }
  g_object_set_property(G_OBJECT(muxer), name, value);
}

// The muxer, its muxer-properties set; nullptr, with the element error, where none is made.
GstElement *make_muxer(GstSpoolRecordSink *self, const gchar *location) {
  GST_OBJECT_LOCK(self);
  gchar *factory = g_strdup(self->muxer_factory);
  GstStructure *properties =
      self->muxer_properties != nullptr ? gst_structure_copy(self->muxer_properties) : nullptr;
  GST_OBJECT_UNLOCK(self);
  GstElement *muxer = gst_element_factory_make(factory, nullptr);
  if (muxer == nullptr) {
    GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN,
                      ("Could not make muxer \"%s\" for \"%s\".", GST_STR_NULL(factory), location),
                      ("set muxer-factory to the name of an installed muxer"));
  } else if (properties != nullptr) {
    gst_structure_foreach(
        properties,
        [](GQuark field, const GValue *value, gpointer data) -> gboolean {
          set_muxer_property(GST_ELEMENT(data), field, value);
          return TRUE;
        },
        muxer);
  }
  if (properties != nullptr)
    gst_structure_free(properties);
  g_free(factory);
  return muxer;
}

// The caps a stream brings: those it has, or those its upstream can give when none came yet.
GstCaps *stream_caps(const Stream *stream) {
  GstCaps *caps = gst_pad_get_current_caps(stream->pad);
  return caps != nullptr ? caps : gst_pad_peer_query_caps(stream->pad, nullptr);
}

// A request pad of the muxer for the stream: of the first sink template that takes its caps.
GstPad *request_muxer_pad(GstElement *muxer, const Stream *stream) {
  GstCaps *caps = stream_caps(stream);
  GstPad *pad = nullptr;
  for (const GList *item = gst_element_class_get_pad_template_list(GST_ELEMENT_GET_CLASS(muxer));
       item != nullptr && pad == nullptr; item = item->next) {
    auto *templ = GST_PAD_TEMPLATE(item->data);
    if (GST_PAD_TEMPLATE_DIRECTION(templ) != GST_PAD_SINK ||
        GST_PAD_TEMPLATE_PRESENCE(templ) != GST_PAD_REQUEST)
      continue;
    GstCaps *template_caps = gst_pad_template_get_caps(templ);
    if (gst_caps_can_intersect(template_caps, caps))
      pad = gst_element_request_pad(muxer, templ, nullptr, caps);
    gst_caps_unref(template_caps);
  }
  if (pad == nullptr)
    GST_ELEMENT_ERROR(stream->element, STREAM, MUX,
                      ("Muxer \"%s\" takes no stream of %s.", GST_OBJECT_NAME(muxer),
                       GST_OBJECT_NAME(stream->pad)),
                      ("caps %" GST_PTR_FORMAT, caps));
  gst_caps_unref(caps);
  return pad;
}

// One slot for each stream, in the order of the streams.
bool request_slots(RecordingFile *file, GPtrArray *streams) {
  for (guint i = 0; i < streams->len; i++) {
    auto *stream = static_cast<Stream *>(g_ptr_array_index(streams, i));
    GstPad *muxer_pad = request_muxer_pad(file->muxer, stream);
    if (muxer_pad == nullptr)
      return false;
    Slot slot = {stream, muxer_pad, SlotState::waiting};
    g_array_append_val(file->slots, slot);
  }
  return true;
}

RecordingFile *file_new(guint serial, guint index, gchar *location, GstClockTime start,
                        GstClockTime utc_time) {
  auto *file = g_new0(RecordingFile, 1);
  file->serial = serial;
  file->index = index;
  file->location = location;
  file->start = start;
  file->stop = GST_CLOCK_TIME_NONE;
  file->utc_time = utc_time;
  file->slots = g_array_new(FALSE, FALSE, sizeof(Slot));
  return file;
}

void file_free(RecordingFile *file) {
  for (guint i = 0; i < file->slots->len; i++)
    gst_object_unref(g_array_index(file->slots, Slot, i).muxer_pad);
  g_array_free(file->slots, TRUE);
  if (file->muxer != nullptr)
    gst_object_unref(file->muxer);
  if (file->sink != nullptr)
    gst_object_unref(file->sink);
  g_free(file->location);
  g_free(file);
}

// The file's elements out of the bin, stopped first: the sink closes the file as it stops.
void remove_elements(GstSpoolRecordSink *self, RecordingFile *file) {
  for (GstElement *element : {file->sink, file->muxer}) {
    if (element == nullptr || GST_OBJECT_PARENT(element) != GST_OBJECT_CAST(self))
      continue;
    gst_element_set_locked_state(element, TRUE);
    gst_element_set_state(element, GST_STATE_NULL);
    // Not a sink of the bin any more: the bin stays one between recordings, for its parent's
    // EOS, which waits for the bin's own.
    GST_OBJECT_FLAG_UNSET(element, GST_ELEMENT_FLAG_SINK);
    gst_bin_remove(GST_BIN(self), element);
  }
}

GstMessage *file_message(GstSpoolRecordSink *self, const gchar *name, const RecordingFile *file) {
  GstStructure *structure =
      gst_structure_new(name, "location", G_TYPE_STRING, file->location, "index", G_TYPE_UINT,
                        file->index, "running-time", G_TYPE_UINT64, file->start, "utc-time",
                        G_TYPE_UINT64, file->utc_time, nullptr);
  if (file->complete)
    gst_structure_set(structure, "stop-running-time", G_TYPE_UINT64, file->stop, nullptr);
  return gst_message_new_element(GST_OBJECT_CAST(self), structure);
}

// Adds the muxer and the sink to the bin, linked, and brings them to the bin's state, the sink
// first; false where the sink cannot open the file (it has posted its error).
bool start_elements(GstSpoolRecordSink *self, RecordingFile *file) {
  // The file holds its own references (taken from the floating ones): the bin adds its own.
  gst_bin_add_many(GST_BIN(self), file->muxer, file->sink, nullptr);
  if (!gst_element_link(file->muxer, file->sink)) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                      ("Could not link muxer \"%s\" to the file \"%s\".",
                       GST_OBJECT_NAME(file->muxer), file->location),
                      (nullptr));
    return false;
  }
  return gst_element_sync_state_with_parent(file->sink) &&
         gst_element_sync_state_with_parent(file->muxer);
}

} // namespace

RecordingFile *file_open(GstSpoolRecordSink *self, guint index, GPtrArray *streams,
                         GstClockTime start, GstClockTime utc_time) {
  GST_OBJECT_LOCK(self);
  gchar *pattern = g_strdup(self->location);
  GST_OBJECT_UNLOCK(self);
  gchar *location = nullptr;
  g_signal_emit_by_name(self, "format-location-full", index, start, utc_time, &location);
  if (location == nullptr)
    g_signal_emit_by_name(self, "format-location", index, &location);
  if (location == nullptr)
    location = location_format(pattern, index);
  g_free(pattern);

  RecordingFile *file = file_new(self->next_serial++, index, location, start, utc_time);
  ScopeGuard release([&] {
    remove_elements(self, file);
    file_free(file);
  });
  file->muxer = make_muxer(self, location);
  if (file->muxer == nullptr)
    return nullptr;
  gst_object_ref_sink(file->muxer);
  file->sink = gst_element_factory_make("filesink", nullptr);
  if (file->sink == nullptr) {
    GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, ("Could not make filesink for \"%s\".", location),
                      (nullptr));
    return nullptr;
  }
  gst_object_ref_sink(file->sink);
  // Neither prerolling nor synchronised: the file is written as the data comes, and a sink
  // added while the pipeline plays must not make it lose its state.
  g_object_set(file->sink, "location", location, "async", FALSE, "sync", FALSE, nullptr);
  if (!request_slots(file, streams) || !start_elements(self, file))
    return nullptr;
  release.dismiss();
  GST_INFO_OBJECT(self, "recording %u from %" GST_TIME_FORMAT " into %s", index,
                  GST_TIME_ARGS(start), location);
  gst_element_post_message(GST_ELEMENT_CAST(self),
                           file_message(self, "spoolrecordsink-file-opened", file));
  return file;
}

void file_close(GstSpoolRecordSink *self, RecordingFile *file) {
  remove_elements(self, file);
  if (file->complete) {
    GST_INFO_OBJECT(self, "recording %u finished in %s", file->index, file->location);
    gst_element_post_message(GST_ELEMENT_CAST(self),
                             file_message(self, "spoolrecordsink-file-closed", file));
  }
  file_free(file);
}

Slot *file_slot(RecordingFile *file, const Stream *stream) {
  for (guint i = 0; i < file->slots->len; i++) {
    Slot *slot = &g_array_index(file->slots, Slot, i);
    if (slot->stream == stream)
      return slot;
  }
  return nullptr;
}

void end_unstarted_slot(GstPad *muxer_pad, GstPad *internal) {
  if (internal != nullptr)
    gst_pad_sticky_events_foreach(
        internal,
        [](GstPad *, GstEvent **event, gpointer pad) -> gboolean {
          if (GST_EVENT_TYPE(*event) != GST_EVENT_EOS)
            gst_pad_send_event(GST_PAD(pad), gst_event_ref(*event));
          return TRUE;
        },
        muxer_pad);
  gst_pad_send_event(muxer_pad, gst_event_new_eos());
}

} // namespace spool::record
