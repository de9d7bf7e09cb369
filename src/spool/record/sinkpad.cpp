// The sink pads: ghost pads whose target is the muxer pad of the recording under way. The marks
// that spoolqueue sends with the data say where a stream's part of a recording starts and
// stops; everything between them goes to the file, and nothing outside them.
#include "gstspoolrecordsink-private.h"

namespace spool::record {

namespace {

// A stream's start: its data goes, from the next buffer on, to its muxer pad in the file of the
// recording, with its sticky events sent again (the link makes them pending on the proxy pad)
// and its running time moved so that the file starts at 0.
bool start_part(Stream *stream, GstClockTime start, GstClockTime utc_time) {
  RecordingFile *file = file_for_start(stream, start, utc_time);
  if (file == nullptr)
    return false;
  Slot *slot = file_slot(file, stream);
  if (slot == nullptr || slot->state != SlotState::waiting) {
    // Requested after the file opened, or started twice: the muxer has written its headers
    // without it, or has its part already.
    GST_DEBUG_OBJECT(stream->pad, "no part in %s", file->location);
    return true;
  }
  gst_pad_set_offset(stream->internal,
                     GST_CLOCK_TIME_IS_VALID(start) ? -static_cast<gint64>(start) : 0);
  if (!gst_ghost_pad_set_target(GST_GHOST_PAD(stream->pad), slot->muxer_pad)) {
    GST_ELEMENT_ERROR(
        stream->element, CORE, PAD,
        ("Could not link %s to the muxer of \"%s\".", GST_OBJECT_NAME(stream->pad), file->location),
        (nullptr));
    return false;
  }
  slot_linked(stream, file);
  return true;
}

// A stream's stop: its muxer pad gets EOS from this thread, the stream's own, so that no stream
// waits for another's stop, and the pad goes back to no target.
void stop_part(Stream *stream, GstClockTime stop) {
  RecordingFile *file = stream->file;
  if (file == nullptr) {
    end_waiting_slots(stream);
    return;
  }
  gst_ghost_pad_set_target(GST_GHOST_PAD(stream->pad), nullptr);
  gst_pad_set_offset(stream->internal, 0);
  slot_ended(stream, file, stop);
}

gboolean handle_mark(Stream *stream, const GstStructure *mark) {
  gboolean recording = FALSE;
  GstClockTime running_time = GST_CLOCK_TIME_NONE, utc_time = GST_CLOCK_TIME_NONE;
  if (!gst_structure_get_boolean(mark, "recording", &recording)) {
    GST_WARNING_OBJECT(stream->pad, "ignoring a mark without a boolean field \"recording\"");
    return TRUE;
  }
  gst_structure_get_uint64(mark, "running-time", &running_time);
  gst_structure_get_uint64(mark, "utc-time", &utc_time);
  GST_DEBUG_OBJECT(stream->pad, "recording %s at %" GST_TIME_FORMAT, recording ? "starts" : "stops",
                   GST_TIME_ARGS(running_time));
  if (!recording) {
    stop_part(stream, running_time);
    return TRUE;
  }
  // A start that follows a start without its stop ends the part before it.
  if (stream->file != nullptr)
    stop_part(stream, GST_CLOCK_TIME_NONE);
  return start_part(stream, running_time, utc_time);
}

gboolean sink_event(GstPad *pad, GstObject *, GstEvent *event) {
  Stream *stream = stream_of(pad);
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_CUSTOM_DOWNSTREAM:
    if (gst_event_has_name(event, "spoolqueue-recording")) {
      const gboolean handled = handle_mark(stream, gst_event_get_structure(event));
      gst_event_unref(event);
      return handled;
    }
    break;
  case GST_EVENT_EOS: {
    // The stream's part goes into its muxer pad; the bin's own EOS waits for the files.
    stop_part(stream, GST_CLOCK_TIME_NONE);
    stream_at_eos(stream, gst_event_get_seqnum(event));
    gst_event_unref(event);
    return TRUE;
  }
  case GST_EVENT_STREAM_START:
  case GST_EVENT_FLUSH_STOP:
    g_mutex_lock(&stream->element->lock);
    stream->eos = FALSE;
    stream->element->eos_posted = FALSE;
    g_mutex_unlock(&stream->element->lock);
    break;
  default:
    break;
  }
  // Between recordings sticky events are kept on the proxy pad for the next file, and the rest
  // have nowhere to go.
  if (stream->file == nullptr && !GST_EVENT_IS_STICKY(event) &&
      GST_EVENT_TYPE(event) != GST_EVENT_FLUSH_START &&
      GST_EVENT_TYPE(event) != GST_EVENT_FLUSH_STOP) {
    GST_DEBUG_OBJECT(pad, "dropping %s between recordings", GST_EVENT_TYPE_NAME(event));
    gst_event_unref(event);
    return TRUE;
  }
  const bool flush_stop = GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP;
  const gboolean result = gst_pad_event_default(pad, GST_OBJECT_CAST(stream->element), event);
  // A flush ends the recording it came in (spoolqueue sends no stop after it): the file keeps
  // what came before it.
  if (flush_stop && stream->file != nullptr)
    stop_part(stream, GST_CLOCK_TIME_NONE);
  return result;
}

GstFlowReturn sink_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer) {
  Stream *stream = stream_of(pad);
  if (stream->file == nullptr) {
    GST_DEBUG_OBJECT(pad, "dropping %" GST_PTR_FORMAT " outside a recording", buffer);
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  return gst_proxy_pad_chain_default(pad, parent, buffer);
}

GstFlowReturn sink_chain_list(GstPad *pad, GstObject *parent, GstBufferList *list) {
  Stream *stream = stream_of(pad);
  if (stream->file == nullptr) {
    GST_DEBUG_OBJECT(pad, "dropping a buffer list outside a recording");
    gst_buffer_list_unref(list);
    return GST_FLOW_OK;
  }
  return gst_proxy_pad_chain_list_default(pad, parent, list);
}

// Between recordings there is no muxer to ask: any caps do, as the templates say, so that the
// stream negotiates upstream of the bin while it waits.
gboolean sink_query(GstPad *pad, GstObject *parent, GstQuery *query) {
  Stream *stream = stream_of(pad);
  if (stream->file == nullptr) {
    if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
      gst_query_set_accept_caps_result(query, TRUE);
      return TRUE;
    }
    if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
      GstCaps *filter = nullptr;
      gst_query_parse_caps(query, &filter);
      GstCaps *caps = filter != nullptr ? gst_caps_ref(filter) : gst_caps_new_any();
      gst_query_set_caps_result(query, caps);
      gst_caps_unref(caps);
      return TRUE;
    }
  }
  return gst_pad_query_default(pad, parent, query);
}

} // namespace

Stream *stream_of(GstPad *pad) {
  return static_cast<Stream *>(gst_pad_get_element_private(pad));
}

Stream *stream_new(GstSpoolRecordSink *self, guint id, GstPadTemplate *templ) {
  gchar *name = g_strdup_printf("sink_%u", id);
  GstPad *pad = gst_ghost_pad_new_no_target_from_template(name, templ);
  g_free(name);
  auto *stream = g_new0(Stream, 1);
  stream->element = self;
  stream->id = id;
  stream->pad = GST_PAD(gst_object_ref_sink(pad));
  stream->internal = GST_PAD(gst_proxy_pad_get_internal(GST_PROXY_PAD(pad)));
  gst_pad_set_element_private(pad, stream);
  gst_pad_set_event_function(pad, sink_event);
  gst_pad_set_chain_function(pad, sink_chain);
  gst_pad_set_chain_list_function(pad, sink_chain_list);
  gst_pad_set_query_function(pad, sink_query);
  return stream;
}

void stream_free(Stream *stream) {
  gst_pad_set_element_private(stream->pad, nullptr);
  gst_object_unref(stream->internal);
  gst_object_unref(stream->pad);
  g_free(stream);
}

void stream_reset(Stream *stream) {
  gst_ghost_pad_set_target(GST_GHOST_PAD(stream->pad), nullptr);
  gst_pad_set_offset(stream->internal, 0);
  stream->file = nullptr;
  stream->eos = FALSE;
}

} // namespace spool::record
