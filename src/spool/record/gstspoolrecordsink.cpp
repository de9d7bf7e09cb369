// spoolrecordsink: a bin that writes one finished file for each recording of a pre-record
// spoolqueue upstream. The queue marks each stream's part of a recording with a start and a
// stop event; the first stream to start a recording opens its file (a muxer from muxer-factory
// with a pad for every stream, and a filesink), every stream links to its pad there at its own
// start and sends EOS into it at its own stop, and once the muxer's EOS has reached the sink the
// file's elements go, off the streaming threads, while the next recording may already be
// writing its own file.
#include "gstspoolrecordsink-private.h"
#include "request_pads.h"

#include <utility>

GST_DEBUG_CATEGORY(spool_record_sink_debug);

using namespace spool::record;

namespace {

constexpr const char *default_location = "recording%05d.mkv";
constexpr const char *default_muxer_factory = "matroskamux";

enum {
  PROP_0,
  PROP_LOCATION,
  PROP_MUXER_FACTORY,
  PROP_MUXER_PROPERTIES,
  PROP_START_INDEX,
};

enum { SIGNAL_FORMAT_LOCATION, SIGNAL_FORMAT_LOCATION_FULL, SIGNAL_LAST };
guint signal_ids[SIGNAL_LAST];

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);

} // namespace

G_DEFINE_TYPE(GstSpoolRecordSink, gst_spool_record_sink, GST_TYPE_BIN)

namespace {

GstSpoolRecordSink *to_sink(gpointer object) {
  return GST_SPOOL_RECORD_SINK(object);
}

Stream *stream_at(GstSpoolRecordSink *self, guint i) {
  return static_cast<Stream *>(g_ptr_array_index(self->streams, i));
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  GstSpoolRecordSink *self = to_sink(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
  case PROP_LOCATION:
    g_free(self->location);
    self->location = g_value_dup_string(value);
    break;
  case PROP_MUXER_FACTORY:
    g_free(self->muxer_factory);
    self->muxer_factory = g_value_dup_string(value);
    break;
  case PROP_MUXER_PROPERTIES:
    if (self->muxer_properties != nullptr)
      gst_structure_free(self->muxer_properties);
    self->muxer_properties = static_cast<GstStructure *>(g_value_dup_boxed(value));
    break;
  case PROP_START_INDEX:
    self->start_index = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  GST_OBJECT_UNLOCK(self);
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  GstSpoolRecordSink *self = to_sink(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
  case PROP_LOCATION:
    g_value_set_string(value, self->location);
    break;
  case PROP_MUXER_FACTORY:
    g_value_set_string(value, self->muxer_factory);
    break;
  case PROP_MUXER_PROPERTIES:
    g_value_set_boxed(value, self->muxer_properties);
    break;
  case PROP_START_INDEX:
    g_value_set_uint(value, self->start_index);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  GST_OBJECT_UNLOCK(self);
}

// What going to PAUSED needs, checked there rather than at the first recording: a location
// pattern that printf can take and a muxer that exists.
bool check_settings(GstSpoolRecordSink *self) {
  GST_OBJECT_LOCK(self);
  gchar *location = g_strdup(self->location);
  gchar *factory_name = g_strdup(self->muxer_factory);
  self->next_index = self->start_index;
  GST_OBJECT_UNLOCK(self);
  bool valid = false;
  GstElementFactory *factory =
      factory_name != nullptr ? gst_element_factory_find(factory_name) : nullptr;
  if (!location_pattern_valid(location))
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                      ("Invalid location pattern \"%s\": it takes one integer at most, such as "
                       "%%05d.",
                       GST_STR_NULL(location)),
                      (nullptr));
  else if (factory == nullptr)
    GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, ("No muxer \"%s\".", GST_STR_NULL(factory_name)),
                      ("set muxer-factory to the name of an installed muxer"));
  else
    valid = true;
  if (factory != nullptr)
    gst_object_unref(factory);
  g_free(location);
  g_free(factory_name);
  return valid;
}

// Back to READY every file goes, finished or not, and every stream waits for its next start.
void close_all_files(GstSpoolRecordSink *self) {
  g_mutex_lock(&self->lock);
  GQueue files = std::exchange(self->files, G_QUEUE_INIT);
  for (guint i = 0; i < self->streams->len; i++)
    stream_reset(stream_at(self, i));
  self->eos_posted = FALSE;
  g_mutex_unlock(&self->lock);
  while (auto *file = static_cast<RecordingFile *>(g_queue_pop_head(&files)))
    file_close(self, file);
}

GstStateChangeReturn change_state(GstElement *element, GstStateChange transition) {
  GstSpoolRecordSink *self = to_sink(element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && !check_settings(self))
    return GST_STATE_CHANGE_FAILURE;
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(gst_spool_record_sink_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
    close_all_files(self);
  return result;
}

RecordingFile *file_by_serial(GstSpoolRecordSink *self, guint serial) {
  for (GList *item = self->files.head; item != nullptr; item = item->next)
    if (static_cast<RecordingFile *>(item->data)->serial == serial)
      return static_cast<RecordingFile *>(item->data);
  return nullptr;
}

// Off the streaming threads: the sink that got EOS is inside the muxer's push of it.
void close_complete_file(GstElement *element, gpointer serial) {
  GstSpoolRecordSink *self = to_sink(element);
  g_mutex_lock(&self->lock);
  RecordingFile *file = file_by_serial(self, GPOINTER_TO_UINT(serial));
  if (file != nullptr) {
    g_queue_remove(&self->files, file);
    self->closing_files++;
  }
  g_mutex_unlock(&self->lock);
  if (file == nullptr)
    return; // closed on the way to READY
  file_close(self, file);
  g_mutex_lock(&self->lock);
  self->closing_files--;
  g_mutex_unlock(&self->lock);
  maybe_post_eos(self);
}

// The sinks' EOS is the bin's business: a file is complete, and the bin posts its own EOS once
// its streams have ended and its files are complete.
void handle_message(GstBin *bin, GstMessage *message) {
  GstSpoolRecordSink *self = to_sink(bin);
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_EOS) {
    GST_BIN_CLASS(gst_spool_record_sink_parent_class)->handle_message(bin, message);
    return;
  }
  g_mutex_lock(&self->lock);
  RecordingFile *complete = nullptr;
  for (GList *item = self->files.head; item != nullptr && complete == nullptr; item = item->next) {
    auto *file = static_cast<RecordingFile *>(item->data);
    if (GST_MESSAGE_SRC(message) == GST_OBJECT_CAST(file->sink) && !file->complete)
      complete = file;
  }
  if (complete != nullptr)
    complete->complete = TRUE;
  const guint serial = complete != nullptr ? complete->serial : 0;
  g_mutex_unlock(&self->lock);
  if (complete != nullptr)
    gst_element_call_async(GST_ELEMENT_CAST(self), close_complete_file, GUINT_TO_POINTER(serial),
                           nullptr);
  gst_message_unref(message);
}

// A free number for a sink_%u pad, or the one named, where it is free.
bool stream_id_for(GstSpoolRecordSink *self, const gchar *name, guint *id) {
  if (!spool::request_pad_number(name, "sink_", self->next_stream_id, id))
    return false;
  for (guint i = 0; i < self->streams->len; i++)
    if (stream_at(self, i)->id == *id)
      return false;
  self->next_stream_id = MAX(self->next_stream_id, *id + 1);
  return true;
}

GstPad *request_new_pad(GstElement *element, GstPadTemplate *templ, const gchar *name,
                        const GstCaps *) {
  GstSpoolRecordSink *self = to_sink(element);
  guint id = 0;
  g_mutex_lock(&self->lock);
  const bool free = stream_id_for(self, name, &id);
  g_mutex_unlock(&self->lock);
  if (!free) {
    GST_WARNING_OBJECT(self, "no pad %s: taken or not of the template sink_%%u", name);
    return nullptr;
  }
  Stream *stream = stream_new(self, id, templ);
  g_mutex_lock(&self->open_lock);
  g_mutex_lock(&self->lock);
  g_ptr_array_add(self->streams, stream);
  g_mutex_unlock(&self->lock);
  g_mutex_unlock(&self->open_lock);
  GST_OBJECT_LOCK(self);
  const bool running =
      GST_STATE(self) > GST_STATE_READY || GST_STATE_NEXT(self) == GST_STATE_PAUSED;
  GST_OBJECT_UNLOCK(self);
  if (running)
    gst_pad_set_active(stream->pad, TRUE);
  gst_element_add_pad(element, stream->pad);
  return stream->pad;
}

// A released stream ends its part of every file: what it sent stays, and the muxers wait for it
// no more.
void release_pad(GstElement *element, GstPad *pad) {
  GstSpoolRecordSink *self = to_sink(element);
  Stream *stream = stream_of(pad);
  if (stream == nullptr)
    return;
  gst_pad_set_active(pad, FALSE);
  if (stream->file != nullptr) {
    gst_ghost_pad_set_target(GST_GHOST_PAD(pad), nullptr);
    slot_ended(stream, stream->file, GST_CLOCK_TIME_NONE);
  }
  end_waiting_slots(stream);
  g_mutex_lock(&self->open_lock);
  g_mutex_lock(&self->lock);
  for (GList *item = self->files.head; item != nullptr; item = item->next)
    if (Slot *slot = file_slot(static_cast<RecordingFile *>(item->data), stream))
      slot->stream = nullptr;
  g_ptr_array_remove(self->streams, stream);
  g_mutex_unlock(&self->lock);
  g_mutex_unlock(&self->open_lock);
  gst_element_remove_pad(element, pad);
  stream_free(stream);
  maybe_post_eos(self);
}

void finalize(GObject *object) {
  GstSpoolRecordSink *self = to_sink(object);
  while (auto *file = static_cast<RecordingFile *>(g_queue_pop_head(&self->files)))
    file_close(self, file);
  for (guint i = 0; i < self->streams->len; i++)
    stream_free(stream_at(self, i));
  g_ptr_array_free(self->streams, TRUE);
  g_mutex_clear(&self->lock);
  g_mutex_clear(&self->open_lock);
  g_free(self->location);
  g_free(self->muxer_factory);
  if (self->muxer_properties != nullptr)
    gst_structure_free(self->muxer_properties);
  G_OBJECT_CLASS(gst_spool_record_sink_parent_class)->finalize(object);
}

constexpr GParamFlags read_write_ready =
    static_cast<GParamFlags>(G_PARAM_READWRITE | GST_PARAM_MUTABLE_READY | G_PARAM_STATIC_STRINGS);
constexpr GParamFlags read_write_playing = static_cast<GParamFlags>(
    G_PARAM_READWRITE | GST_PARAM_MUTABLE_PLAYING | G_PARAM_STATIC_STRINGS);

void install_properties(GObjectClass *object_class) {
  g_object_class_install_property(
      object_class, PROP_LOCATION,
      g_param_spec_string("location", "File Output Pattern",
                          "Format string pattern for the location of the files to write, with "
                          "one integer at most, the recording's index (e.g. rec%05d.mkv)",
                          default_location, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_MUXER_FACTORY,
      g_param_spec_string("muxer-factory", "Muxer factory",
                          "The muxer element factory: a muxer is made for each recording's file",
                          default_muxer_factory, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_MUXER_PROPERTIES,
      g_param_spec_boxed("muxer-properties", "Muxer properties",
                         "The muxer element properties, set on each muxer made", GST_TYPE_STRUCTURE,
                         read_write_playing));
  g_object_class_install_property(
      object_class, PROP_START_INDEX,
      g_param_spec_uint("start-index", "Start index",
                        "The index of the first recording's file, from the next READY to PAUSED", 0,
                        G_MAXINT, 0, read_write_ready));
}

void install_signals(GObjectClass *object_class) {
  // As splitmuxsink's: a handler names the file in place of the location pattern.
  signal_ids[SIGNAL_FORMAT_LOCATION] = g_signal_new(
      "format-location", G_TYPE_FROM_CLASS(object_class), G_SIGNAL_RUN_LAST, 0,
      g_signal_accumulator_first_wins, nullptr, nullptr, G_TYPE_STRING, 1, G_TYPE_UINT);
  // With the recording's start: its running time and its wall-clock time (ns since the epoch),
  // for names that tell when the event was.
  signal_ids[SIGNAL_FORMAT_LOCATION_FULL] =
      g_signal_new("format-location-full", G_TYPE_FROM_CLASS(object_class), G_SIGNAL_RUN_LAST, 0,
                   g_signal_accumulator_first_wins, nullptr, nullptr, G_TYPE_STRING, 3, G_TYPE_UINT,
                   G_TYPE_UINT64, G_TYPE_UINT64);
}

} // namespace

static void gst_spool_record_sink_class_init(GstSpoolRecordSinkClass *klass) {
  auto *object_class = G_OBJECT_CLASS(klass);
  auto *element_class = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(spool_record_sink_debug, "spoolrecordsink", 0,
                          "one file for each recording of a pre-record spoolqueue");
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  install_properties(object_class);
  install_signals(object_class);
  gst_element_class_set_static_metadata(
      element_class, "Spool recording sink", "Generic/Bin/Muxer",
      "Writes one finished file for each recording of a pre-record spoolqueue upstream, with a "
      "muxer made for each: request a sink_%u pad for each of the queue's source pads",
      "libgstspoolchunk developers");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  element_class->change_state = change_state;
  element_class->request_new_pad = request_new_pad;
  element_class->release_pad = release_pad;
  GST_BIN_CLASS(klass)->handle_message = handle_message;
}

static void gst_spool_record_sink_init(GstSpoolRecordSink *self) {
  self->location = g_strdup(default_location);
  self->muxer_factory = g_strdup(default_muxer_factory);
  g_mutex_init(&self->open_lock);
  g_mutex_init(&self->lock);
  self->streams = g_ptr_array_new();
  g_queue_init(&self->files);
  // A sink from the start, files or not: its parent's EOS waits for the bin's.
  GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SINK);
}

namespace spool::record {

// The newest file whose recording starts at `start` and where the stream has not started yet.
RecordingFile *find_file(GstSpoolRecordSink *self, const Stream *stream, GstClockTime start) {
  for (GList *item = self->files.tail; item != nullptr; item = item->prev) {
    auto *file = static_cast<RecordingFile *>(item->data);
    const Slot *slot = file_slot(file, stream);
    if (file->start == start && !file->complete && slot != nullptr &&
        slot->state == SlotState::waiting)
      return file;
  }
  return nullptr;
}

// A muxer pad ended under the lock, to get its EOS outside it, with the proxy pad whose sticky
// events it gets first (nullptr for a released stream's).
struct EndedSlot {
  GstPad *muxer_pad;
  GstPad *internal;
};

GArray *ended_slots_new() {
  return g_array_new(FALSE, FALSE, sizeof(EndedSlot));
}

void end_collected(GArray *ended) {
  for (guint i = 0; i < ended->len; i++) {
    const EndedSlot &slot = g_array_index(ended, EndedSlot, i);
    end_unstarted_slot(slot.muxer_pad, slot.internal);
    gst_object_unref(slot.muxer_pad);
    if (slot.internal != nullptr)
      gst_object_unref(slot.internal);
  }
  g_array_free(ended, TRUE);
}

void collect_slot(GArray *ended, Slot *slot) {
  slot->state = SlotState::ended;
  const EndedSlot entry = {GST_PAD(gst_object_ref(slot->muxer_pad)),
                           slot->stream != nullptr ? GST_PAD(gst_object_ref(slot->stream->internal))
                                                   : nullptr};
  g_array_append_val(ended, entry);
}

// The stream's waiting slots in files older than `newer` (every file for nullptr).
void collect_waiting_slots(GstSpoolRecordSink *self, const Stream *stream,
                           const RecordingFile *newer, GArray *pads) {
  for (GList *item = self->files.head; item != nullptr && item->data != newer; item = item->next) {
    Slot *slot = file_slot(static_cast<RecordingFile *>(item->data), stream);
    if (slot != nullptr && slot->state == SlotState::waiting)
      collect_slot(pads, slot);
  }
}

RecordingFile *file_for_start(Stream *stream, GstClockTime start, GstClockTime utc_time) {
  GstSpoolRecordSink *self = stream->element;
  GArray *ended = ended_slots_new();
  g_mutex_lock(&self->open_lock);
  g_mutex_lock(&self->lock);
  RecordingFile *file = find_file(self, stream, start);
  GPtrArray *streams = nullptr;
  guint index = 0;
  if (file == nullptr) {
    // Every stream that may still start the recording; an ended one never will.
    streams = g_ptr_array_new();
    for (guint i = 0; i < self->streams->len; i++)
      if (!stream_at(self, i)->eos)
        g_ptr_array_add(streams, stream_at(self, i));
    index = self->next_index++;
  }
  g_mutex_unlock(&self->lock);
  if (file == nullptr) {
    file = file_open(self, index, streams, start, utc_time);
    g_ptr_array_free(streams, TRUE);
  }
  g_mutex_lock(&self->lock);
  if (file != nullptr && g_queue_find(&self->files, file) == nullptr)
    g_queue_push_tail(&self->files, file);
  // A stream that starts a recording had nothing in the older ones it has not started.
  if (file != nullptr)
    collect_waiting_slots(self, stream, file, ended);
  g_mutex_unlock(&self->lock);
  g_mutex_unlock(&self->open_lock);
  end_collected(ended);
  return file;
}

void slot_linked(Stream *stream, RecordingFile *file) {
  g_mutex_lock(&stream->element->lock);
  file_slot(file, stream)->state = SlotState::linked;
  stream->file = file;
  g_mutex_unlock(&stream->element->lock);
}

void slot_ended(Stream *stream, RecordingFile *file, GstClockTime stop) {
  GstSpoolRecordSink *self = stream->element;
  GArray *waiting = ended_slots_new();
  g_mutex_lock(&self->lock);
  Slot *slot = file_slot(file, stream);
  slot->state = SlotState::ended;
  GstPad *muxer_pad = GST_PAD(gst_object_ref(slot->muxer_pad));
  stream->file = nullptr;
  if (GST_CLOCK_TIME_IS_VALID(stop) && (!GST_CLOCK_TIME_IS_VALID(file->stop) || stop > file->stop))
    file->stop = stop;
  bool linked = false;
  for (guint i = 0; i < file->slots->len; i++)
    linked = linked || g_array_index(file->slots, Slot, i).state == SlotState::linked;
  for (guint i = 0; i < file->slots->len && !linked; i++) {
    Slot *other = &g_array_index(file->slots, Slot, i);
    if (other->state == SlotState::waiting)
      collect_slot(waiting, other);
  }
  g_mutex_unlock(&self->lock);
  gst_pad_send_event(muxer_pad, gst_event_new_eos());
  gst_object_unref(muxer_pad);
  end_collected(waiting);
}

void end_waiting_slots(Stream *stream) {
  GArray *ended = ended_slots_new();
  g_mutex_lock(&stream->element->lock);
  collect_waiting_slots(stream->element, stream, nullptr, ended);
  g_mutex_unlock(&stream->element->lock);
  end_collected(ended);
}

// Under the open lock, so that no file opens with a slot for the stream once it has ended.
void stream_at_eos(Stream *stream, guint32 seqnum) {
  GstSpoolRecordSink *self = stream->element;
  GArray *ended = ended_slots_new();
  g_mutex_lock(&self->open_lock);
  g_mutex_lock(&self->lock);
  stream->eos = TRUE;
  self->eos_seqnum = seqnum;
  collect_waiting_slots(self, stream, nullptr, ended);
  g_mutex_unlock(&self->lock);
  g_mutex_unlock(&self->open_lock);
  end_collected(ended);
  maybe_post_eos(self);
}

void maybe_post_eos(GstSpoolRecordSink *self) {
  g_mutex_lock(&self->lock);
  // The bin's EOS follows the closed message of its last file.
  bool ended = !self->eos_posted && self->streams->len > 0 && g_queue_is_empty(&self->files) &&
               self->closing_files == 0;
  for (guint i = 0; i < self->streams->len && ended; i++)
    ended = stream_at(self, i)->eos;
  if (ended)
    self->eos_posted = TRUE;
  const guint32 seqnum = self->eos_seqnum;
  g_mutex_unlock(&self->lock);
  if (!ended)
    return;
  GST_DEBUG_OBJECT(self, "every stream ended and every file is complete: EOS");
  GstMessage *eos = gst_message_new_eos(GST_OBJECT_CAST(self));
  gst_message_set_seqnum(eos, seqnum);
  gst_element_post_message(GST_ELEMENT_CAST(self), eos);
}

} // namespace spool::record
