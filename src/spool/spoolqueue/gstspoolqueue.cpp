// spoolqueue: queue's threading and limits over a window whose buffers live in spool memory.
//
// The sink pad's chain function copies each buffer that is not in spool memory into it, keeps
// the newest hot-buffers of the window mapped and parks every older one, and makes room by the
// leaky rule. A task on the source pad pushes the window in order. In pre-record mode the task
// pushes only while recording: until then the window keeps its limits by dropping whole groups
// of pictures from its head, storing the sticky events it drops on the source pad so that they
// go out before the first buffer once recording starts.

#include "gstspoolqueue-private.h"
#include "request_pads.h"

GST_DEBUG_CATEGORY(spool_queue_debug);

using namespace spool;

namespace {

constexpr guint default_max_size_buffers = 0;
constexpr guint64 default_max_size_bytes = 0;
constexpr guint64 default_max_size_time = 60 * GST_SECOND;
constexpr guint default_min_threshold_buffers = 0;
constexpr guint default_min_threshold_bytes = 0;
constexpr guint64 default_min_threshold_time = 0;
constexpr guint default_hot_buffers = 2;
constexpr guint64 min_segment_size = 4096;

enum {
  PROP_0,
  PROP_DIRECTORY,
  PROP_SEGMENT_SIZE,
  PROP_MAX_SIZE_BUFFERS,
  PROP_MAX_SIZE_BYTES,
  PROP_MAX_SIZE_TIME,
  PROP_MIN_THRESHOLD_BUFFERS,
  PROP_MIN_THRESHOLD_BYTES,
  PROP_MIN_THRESHOLD_TIME,
  PROP_FLUSH_ON_EOS,
  PROP_SILENT,
  PROP_LEAKY,
  PROP_HOT_BUFFERS,
  PROP_MODE,
  PROP_RECORDING,
  PROP_RECORD_ON_EOS,
  PROP_POST_RECORD_TIME,
  PROP_CURRENT_LEVEL_BUFFERS,
  PROP_CURRENT_LEVEL_BYTES,
  PROP_CURRENT_LEVEL_TIME,
  PROP_PARKED_BUFFERS,
  PROP_COPIED_BUFFERS,
  PROP_CURRENT_LEVEL_DISK
};

// queue's signals, in its order; their ids are set once, in class_init.
guint signal_ids[4];

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
// More streams in the one window, as multiqueue takes them: each sink_%u requested comes with
// its src_%u of the same number, added at once and removed with it.
GstStaticPadTemplate request_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate sometimes_src_template =
    GST_STATIC_PAD_TEMPLATE("src_%u", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);

} // namespace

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

// The upstream force-key-unit event of gstvideo (gst_video_event_new_upstream_force_key_unit),
// built by hand: the plug-in does not link gstvideo for one event. A keyframe as soon as
// possible, with all headers, so that the window that starts at it can be played on its own.
GstEvent *new_force_key_unit_event() {
  return gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                              gst_structure_new("GstForceKeyUnit", "running-time", G_TYPE_UINT64,
                                                GST_CLOCK_TIME_NONE, "all-headers", G_TYPE_BOOLEAN,
                                                TRUE, "count", G_TYPE_UINT, 0u, nullptr));
}

} // namespace

namespace {

// Cancels a stop that has not landed yet, or clears what the last one left.
void clear_stop(GstSpoolQueue *self) {
  for (guint i = 0; i < self->streams->len; i++) {
    auto *stream = static_cast<Stream *>(g_ptr_array_index(self->streams, i));
    stream->stop_after_items = 0;
    stream->stopped = FALSE;
  }
  self->stop_at_keyframe = FALSE;
  self->stop_landed = FALSE;
  self->stop_time = GST_CLOCK_STIME_NONE;
}

// The post-record timer counts from the newest running time in the window: at the event's
// place in the stream, that is where the event came; before any data, the next buffer's.
void arm_post_record(GstSpoolQueue *self) {
  self->post_record_armed = self->post_record_time > 0;
  self->post_record_from = window_end(self);
}

// Pushes the window collected so far as a recording, from its cut.
void start_recording(GstSpoolQueue *self) {
  // A stream that still drains since the last stop keeps what it has from before that stop
  // (the window's cut leaves it alone): it goes out, with that recording's stop mark, before
  // the stream joins this one, which starts anew for it once that mark is out.
  leak_downstream(self);
  self->start_cut = window_cut(self);
  for (guint i = 0; i < self->streams->len; i++) {
    auto *stream = static_cast<Stream *>(g_ptr_array_index(self->streams, i));
    stream->collected_items = store_entries(&stream->store);
    if (stream->stop_mark == nullptr)
      stream->started = stream->marked = FALSE;
  }
  gst_clear_event(&self->start_mark);
  clear_stop(self);
  self->announce_start = TRUE;
  self->pushing = TRUE;
  wake_tasks(self);
}

// Whether every stream has EOS queued or flows no more, and one at least still has its EOS to
// push: a window that has gone out with its EOS does not start another recording.
bool input_ended(const GstSpoolQueue *self) {
  bool pending = false;
  for (guint i = 0; i < self->streams->len; i++) {
    auto *stream = static_cast<const Stream *>(g_ptr_array_index(self->streams, i));
    if (stream->srcresult != GST_FLOW_OK)
      continue;
    if (!stream->eos)
      return false;
    pending = true;
  }
  return pending;
}

} // namespace

// Decided where the input ends, in the streaming thread of the last EOS (or where the window
// collects again after a stop), not in a task: a stream's window waits for every other stream,
// since a muxer downstream needs all of them in the recording.
void spool::record_at_eos(GstSpoolQueue *self) {
  if (!self->record_on_eos || !is_collecting(self) || !input_ended(self))
    return;
  GST_DEBUG_OBJECT(self, "EOS while collecting: recording the window");
  start_recording(self);
  self->eos_recording = TRUE;
  fix_eos_stop_mark(self);
}

// The property switches at an instant, the event at a place in the stream, handled as it
// arrives in the streaming thread, in order with the buffers: everything before it is in the
// window, nothing after it. Switched on, both push the window collected so far, and start the
// post-record timer again, also while recording. Switched off, both stop at the first keyframe
// after what the window holds at the switch: every item queued while recording was on was
// meant to be recorded, and goes out first, however far behind the output is. That keyframe
// has not arrived yet, so upstream is asked for it.
GstEvent *spool::set_recording(GstSpoolQueue *self, gboolean recording) {
  if (self->mode != GST_SPOOL_QUEUE_MODE_PRE_RECORD) {
    self->recording = recording;
    return nullptr;
  }
  if (recording) {
    arm_post_record(self);
    if (self->recording)
      return nullptr;
  } else {
    self->post_record_armed = FALSE;
    if (!self->recording)
      return nullptr;
  }
  self->recording = recording;
  GstEvent *request = nullptr;
  if (recording && !self->pushing) {
    GST_DEBUG_OBJECT(self, "recording: pushing the window");
    start_recording(self);
  } else if (recording) {
    GST_DEBUG_OBJECT(self, "recording again before the stop landed");
    clear_stop(self);
  } else if (self->pushing) {
    GST_DEBUG_OBJECT(self, "recording off: pushing up to the next keyframe");
    self->stop_at_keyframe = TRUE;
    for (guint i = 0; i < self->streams->len; i++) {
      auto *stream = static_cast<Stream *>(g_ptr_array_index(self->streams, i));
      stream->stop_after_items = store_entries(&stream->store);
    }
    // Upstream's next scheduled keyframe may be a whole group away.
    request = new_force_key_unit_event();
  }
  wake_tasks(self);
  return request;
}

// Measured by the stream's own data, not a clock: the stop falls at the same buffer however
// fast the data comes, a file as a live source. The buffer is not queued yet, so the stop lands
// at the first keyframe from it on.
GstEvent *spool::follow_post_record(Stream *stream, GstBuffer *buffer) {
  GstSpoolQueue *self = stream->element;
  if (!self->post_record_armed || is_header(buffer))
    return nullptr;
  GstSegment segment = stream->sink_segment; // place_in_time moves its position on
  GstClockTimeDiff start = GST_CLOCK_STIME_NONE, end = GST_CLOCK_STIME_NONE;
  place_in_time(&segment, buffer, &start, &end);
  if (!GST_CLOCK_STIME_IS_VALID(start))
    return nullptr;
  if (!GST_CLOCK_STIME_IS_VALID(self->post_record_from))
    self->post_record_from = start;
  if (start - self->post_record_from < static_cast<GstClockTimeDiff>(self->post_record_time))
    return nullptr;
  GST_DEBUG_OBJECT(self, "post-record time over at %" GST_STIME_FORMAT, GST_STIME_ARGS(start));
  return set_recording(self, FALSE);
}

namespace {

// A new limit can make room, or overfill the window; either way both sides look again.
void limits_changed(GstSpoolQueue *self) {
  if (is_collecting(self) || self->leaky == GST_SPOOL_QUEUE_LEAK_DOWNSTREAM)
    leak_downstream(self);
  g_cond_broadcast(&self->item_removed);
  wake_tasks(self);
}

// A threshold lowered can release the head of the window, and end its filling.
void thresholds_changed(GstSpoolQueue *self, GstMessage **buffering) {
  *buffering = take_buffering_message(self);
  wake_tasks(self);
}

// A property flagged GST_PARAM_MUTABLE_READY shapes the spool or the window as the element goes
// to PAUSED: the directory its subdirectory is made in, the mode its task starts in. Changed
// later it would apply to half the running state (a delay line whose task still waits for a
// recording), so from PAUSED up, and on the way there, it is refused and left as it is.
bool refuses_change(GstSpoolQueue *self, GParamSpec *pspec) {
  if (!(pspec->flags & GST_PARAM_MUTABLE_READY))
    return false;
  GST_OBJECT_LOCK(self);
  GstState state = GST_STATE(self);
  // After a failed state change GStreamer leaves the next state set until the next change.
  if (GST_STATE_RETURN(self) != GST_STATE_CHANGE_FAILURE)
    state = MAX(state, GST_STATE_NEXT(self));
  GST_OBJECT_UNLOCK(self);
  if (state <= GST_STATE_READY)
    return false;
  g_warning("%s: property '%s' can only be changed in the NULL or READY state, not in %s: "
            "left unchanged",
            GST_OBJECT_NAME(self), pspec->name, gst_element_state_get_name(state));
  return true;
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = GST_SPOOL_QUEUE(object);
  if (refuses_change(self, pspec))
    return;
  if (id == PROP_DIRECTORY) {
    GST_OBJECT_LOCK(self);
    g_free(self->directory);
    self->directory = g_value_dup_string(value);
    self->warned_tmpfs = FALSE;
    GST_OBJECT_UNLOCK(self);
    return;
  }
  GstEvent *upstream_request = nullptr;
  GstMessage *buffering = nullptr;
  g_mutex_lock(&self->lock);
  switch (id) {
  case PROP_SEGMENT_SIZE:
    self->segment_size = g_value_get_uint64(value);
    break;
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
  case PROP_MIN_THRESHOLD_BUFFERS:
    self->min_threshold_buffers = g_value_get_uint(value);
    thresholds_changed(self, &buffering);
    break;
  case PROP_MIN_THRESHOLD_BYTES:
    self->min_threshold_bytes = g_value_get_uint(value);
    thresholds_changed(self, &buffering);
    break;
  case PROP_MIN_THRESHOLD_TIME:
    self->min_threshold_time = g_value_get_uint64(value);
    thresholds_changed(self, &buffering);
    break;
  case PROP_FLUSH_ON_EOS:
    self->flush_on_eos = g_value_get_boolean(value);
    break;
  case PROP_SILENT:
    self->silent = g_value_get_boolean(value);
    break;
  case PROP_LEAKY:
    self->leaky = static_cast<GstSpoolQueueLeaky>(g_value_get_enum(value));
    limits_changed(self);
    break;
  case PROP_HOT_BUFFERS:
    self->hot_buffers = g_value_get_uint(value);
    for (guint i = 0; i < self->streams->len; i++)
      park_cold_buffers(static_cast<Stream *>(g_ptr_array_index(self->streams, i)), true);
    break;
  case PROP_MODE:
    self->mode = static_cast<GstSpoolQueueMode>(g_value_get_enum(value));
    break;
  case PROP_RECORDING:
    upstream_request = set_recording(self, g_value_get_boolean(value));
    break;
  case PROP_RECORD_ON_EOS:
    self->record_on_eos = g_value_get_boolean(value);
    record_at_eos(self);
    wake_tasks(self); // off, a window that waits at EOS drops
    break;
  case PROP_POST_RECORD_TIME:
    self->post_record_time = g_value_get_uint64(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  g_mutex_unlock(&self->lock);
  post_buffering_message(self, buffering);
  send_upstream(self, upstream_request);
}

// The disk that the element's log takes, read from the log outside the element's lock; 0 without
// one (in NULL and READY).
guint64 level_disk(GstSpoolQueue *self) {
  g_mutex_lock(&self->lock);
  GstSpoolLog *log = self->log ? GST_SPOOL_LOG(gst_object_ref(self->log)) : nullptr;
  g_mutex_unlock(&self->lock);
  guint64 used = 0;
  if (log != nullptr) {
    g_object_get(log, "disk-used", &used, nullptr);
    gst_object_unref(log);
  }
  return used;
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = GST_SPOOL_QUEUE(object);
  if (id == PROP_CURRENT_LEVEL_DISK) {
    g_value_set_uint64(value, level_disk(self));
    return;
  }
  if (id == PROP_DIRECTORY) {
    GST_OBJECT_LOCK(self);
    g_value_set_string(value, spool_parent(self));
    GST_OBJECT_UNLOCK(self);
    return;
  }
  g_mutex_lock(&self->lock);
  switch (id) {
  case PROP_SEGMENT_SIZE:
    g_value_set_uint64(value, self->segment_size);
    break;
  case PROP_MAX_SIZE_BUFFERS:
    g_value_set_uint(value, self->max_size_buffers);
    break;
  case PROP_MAX_SIZE_BYTES:
    g_value_set_uint64(value, self->max_size_bytes);
    break;
  case PROP_MAX_SIZE_TIME:
    g_value_set_uint64(value, self->max_size_time);
    break;
  case PROP_MIN_THRESHOLD_BUFFERS:
    g_value_set_uint(value, self->min_threshold_buffers);
    break;
  case PROP_MIN_THRESHOLD_BYTES:
    g_value_set_uint(value, self->min_threshold_bytes);
    break;
  case PROP_MIN_THRESHOLD_TIME:
    g_value_set_uint64(value, self->min_threshold_time);
    break;
  case PROP_FLUSH_ON_EOS:
    g_value_set_boolean(value, self->flush_on_eos);
    break;
  case PROP_SILENT:
    g_value_set_boolean(value, self->silent);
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
  case PROP_RECORD_ON_EOS:
    g_value_set_boolean(value, self->record_on_eos);
    break;
  case PROP_POST_RECORD_TIME:
    g_value_set_uint64(value, self->post_record_time);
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
          "still hold then, such as an upstream pool, go with it on the way to NULL. Going to "
          "PAUSED the element also removes the subdirectories of elements whose process died. "
          "Best on a disk-backed file system: on a tmpfs the window takes memory "
          "(default: $TMPDIR when set, otherwise /var/tmp; NULL restores it)",
          nullptr, read_write_ready));
  g_object_class_install_property(
      object_class, PROP_SEGMENT_SIZE,
      g_param_spec_uint64(
          "segment-size", "Segment size",
          "Size in bytes at which a spool segment is closed and the next one started: buffers "
          "that arrive outside spool memory are copied one after another into segment files, "
          "and a segment's file goes with the last of its buffers",
          min_segment_size, G_MAXUINT64, GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE, read_write_ready));
  g_object_class_install_property(
      object_class, PROP_MAX_SIZE_BUFFERS,
      g_param_spec_uint("max-size-buffers", "Max. size (buffers)",
                        "Max. number of buffers in the window (0=disable)", 0, G_MAXUINT,
                        default_max_size_buffers, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_MAX_SIZE_BYTES,
      g_param_spec_uint64(
          "max-size-bytes", "Max. size (kB)",
          "Max. amount of payload in the window, the sum of the buffer sizes, not the "
          "disk use (bytes, 0=disable)",
          0, G_MAXUINT64, default_max_size_bytes, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_MAX_SIZE_TIME,
      g_param_spec_uint64("max-size-time", "Max. size (ns)",
                          "Max. amount of data in the window (in ns, 0=disable)", 0, G_MAXUINT64,
                          default_max_size_time, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_MIN_THRESHOLD_BUFFERS,
      g_param_spec_uint("min-threshold-buffers", "Min. threshold (buffers)",
                        "Min. number of buffers in the queue to allow reading (0=disable)", 0,
                        G_MAXUINT, default_min_threshold_buffers, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_MIN_THRESHOLD_BYTES,
      g_param_spec_uint("min-threshold-bytes", "Min. threshold (kB)",
                        "Min. amount of data in the queue to allow reading (bytes, 0=disable)", 0,
                        G_MAXUINT, default_min_threshold_bytes, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_MIN_THRESHOLD_TIME,
      g_param_spec_uint64("min-threshold-time", "Min. threshold (ns)",
                          "Delay mode: min. amount of data in the window before output starts "
                          "(in ns, 0=disable); a fixed delay, added to the latency",
                          0, G_MAXUINT64, default_min_threshold_time, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_FLUSH_ON_EOS,
      g_param_spec_boolean("flush-on-eos", "Flush on EOS",
                           "Discard all data in the queue when an EOS event is received", FALSE,
                           read_write_playing));
  g_object_class_install_property(object_class, PROP_SILENT,
                                  g_param_spec_boolean("silent", "Silent",
                                                       "Don't emit queue signals", FALSE,
                                                       read_write_playing));
  g_object_class_install_property(
      object_class, PROP_LEAKY,
      g_param_spec_enum("leaky", "Leaky",
                        "Where the queue leaks, if at all, when it is full (while recording in "
                        "pre-record mode; while collecting the oldest group always goes)",
                        leaky_get_type(), GST_SPOOL_QUEUE_NO_LEAK, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_HOT_BUFFERS,
      g_param_spec_uint("hot-buffers", "Hot buffers",
                        "Number of the newest buffers in spool files of their own (from the "
                        "element's pool) that stay mapped; every older one is parked: cut to its "
                        "payload and unmapped",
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
                           "data; FALSE pushes what the window holds, stops at the next "
                           "keyframe to arrive and collects again",
                           FALSE, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_RECORD_ON_EOS,
      g_param_spec_boolean("record-on-eos", "Record on EOS",
                           "Pre-record mode: EOS while collecting pushes the whole window as a "
                           "recording (from its oldest keyframe, headers and sticky events "
                           "first, with its start and stop messages), and then EOS, once every "
                           "stream has EOS; FALSE drops the window at EOS",
                           FALSE, read_write_playing));
  g_object_class_install_property(
      object_class, PROP_POST_RECORD_TIME,
      g_param_spec_uint64("post-record-time", "Post-record time (ns)",
                          "Pre-record mode: running time after the latest switch on (each one "
                          "while recording starts it again) at which recording goes off on its "
                          "own, stopping at the next keyframe as a switch off does; measured by "
                          "the buffers' running time (in ns, 0=never)",
                          0, G_MAXINT64, 0, read_write_playing));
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
                        "Buffers of the window that are parked: cut to their payload and "
                        "unmapped, as the buffers copied into the log are from the start",
                        0, G_MAXUINT, 0, read_only));
  g_object_class_install_property(
      object_class, PROP_COPIED_BUFFERS,
      g_param_spec_uint64("copied-buffers", "Copied buffers",
                          "Buffers that arrived outside spool memory and were copied into it "
                          "since the element went to PAUSED",
                          0, G_MAXUINT64, 0, read_only));
  g_object_class_install_property(
      object_class, PROP_CURRENT_LEVEL_DISK,
      g_param_spec_uint64("current-level-disk", "Current level (disk bytes)",
                          "Bytes of disk that the element's log takes now, as du counts its "
                          "segment files: the buffers copied into it, in the window or held "
                          "downstream, freed pages not yet given back and room reserved ahead",
                          0, G_MAXUINT64, 0, read_only));
}

// queue's signals: no class handler, nothing returned, emitted from the streaming threads.
void install_signals(GObjectClass *object_class) {
  const char *const names[] = {"underrun", "running", "overrun", "pushing"};
  for (guint i = 0; i < G_N_ELEMENTS(names); i++)
    signal_ids[i] = g_signal_new(names[i], G_TYPE_FROM_CLASS(object_class), G_SIGNAL_RUN_FIRST, 0,
                                 nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

void finalize(GObject *object) {
  auto *self = GST_SPOOL_QUEUE(object);
  if (self->spool_path != nullptr) // dropped in READY with its subdirectory still in use
    close_spool(self, true);
  // The pads went in dispose; their streams go with the element.
  for (guint i = 0; i < self->streams->len; i++)
    stream_free(static_cast<Stream *>(g_ptr_array_index(self->streams, i)));
  g_ptr_array_free(self->streams, TRUE);
  gst_clear_event(&self->start_mark);
  gst_clear_event(&self->eos_stop_mark);
  g_mutex_clear(&self->lock);
  g_cond_clear(&self->item_removed);
  g_cond_clear(&self->query_handled);
  g_free(self->directory);
  G_OBJECT_CLASS(gst_spool_queue_parent_class)->finalize(object);
}

// Each pad of a stream links internally to the stream's other pad only: upstream events and
// queries of one stream (caps, latency, force-key-unit) stay with it.
GstIterator *iterate_internal_links(GstPad *pad, GstObject *) {
  Stream *stream = stream_of(pad);
  if (stream == nullptr) // released
    return nullptr;
  GValue value = G_VALUE_INIT;
  g_value_init(&value, GST_TYPE_PAD);
  g_value_set_object(&value, pad == stream->sinkpad ? stream->srcpad : stream->sinkpad);
  GstIterator *links = gst_iterator_new_single(GST_TYPE_PAD, &value);
  g_value_unset(&value);
  return links;
}

// The number of a requested "sink_N", or the next free one for "sink_%u" or no name; false
// for a name taken or not of the template.
bool stream_id_for(GstSpoolQueue *self, const gchar *name, guint *id) {
  if (!request_pad_number(name, "sink_", self->next_stream_id, id))
    return false;
  for (guint i = 0; i < self->streams->len; i++)
    if (static_cast<Stream *>(g_ptr_array_index(self->streams, i))->id == *id)
      return false;
  self->next_stream_id = MAX(self->next_stream_id, *id + 1);
  return true;
}

// A new stream: sink_N, and its src_N added at once, active where the element runs.
GstPad *request_new_pad(GstElement *element, GstPadTemplate *templ, const gchar *name,
                        const GstCaps *) {
  auto *self = GST_SPOOL_QUEUE(element);
  guint id = 0;
  g_mutex_lock(&self->lock);
  const bool free = stream_id_for(self, name, &id);
  g_mutex_unlock(&self->lock);
  if (!free) {
    GST_WARNING_OBJECT(self, "no pad %s: taken or not of the template sink_%%u", name);
    return nullptr;
  }
  gchar *sink_name = g_strdup_printf("sink_%u", id);
  gchar *src_name = g_strdup_printf("src_%u", id);
  GstPad *sinkpad = gst_pad_new_from_template(templ, sink_name);
  GstPad *srcpad = gst_pad_new_from_static_template(&sometimes_src_template, src_name);
  g_free(sink_name);
  g_free(src_name);
  Stream *stream = stream_new(self, id, sinkpad, srcpad);
  g_mutex_lock(&self->lock);
  g_ptr_array_add(self->streams, stream);
  g_mutex_unlock(&self->lock);
  GST_OBJECT_LOCK(self);
  const bool running =
      GST_STATE(self) > GST_STATE_READY || GST_STATE_NEXT(self) == GST_STATE_PAUSED;
  GST_OBJECT_UNLOCK(self);
  if (running) {
    gst_pad_set_active(srcpad, TRUE);
    gst_pad_set_active(sinkpad, TRUE);
  }
  GST_DEBUG_OBJECT(self, "stream %u: sink_%u and src_%u", id, id, id);
  gst_element_add_pad(element, sinkpad);
  gst_element_add_pad(element, srcpad);
  return sinkpad;
}

// Releases a requested sink_N with its src_N, in any state: the stream's task stops, its part of
// the window goes, and the window goes on without it.
void release_pad(GstElement *element, GstPad *pad) {
  auto *self = GST_SPOOL_QUEUE(element);
  Stream *stream = stream_of(pad);
  if (stream == nullptr || stream->id == G_MAXUINT || pad != stream->sinkpad)
    return;
  GST_DEBUG_OBJECT(self, "releasing stream %u", stream->id);
  gst_pad_set_active(stream->srcpad, FALSE);
  gst_pad_set_active(stream->sinkpad, FALSE);
  g_mutex_lock(&self->lock);
  g_ptr_array_remove(self->streams, stream);
  g_cond_broadcast(&self->item_removed);
  wake_tasks(self);
  conclude_stop(self);
  g_mutex_unlock(&self->lock);
  gst_pad_set_element_private(stream->srcpad, nullptr);
  gst_pad_set_element_private(stream->sinkpad, nullptr);
  if (GST_OBJECT_PARENT(stream->srcpad) == GST_OBJECT_CAST(element))
    gst_element_remove_pad(element, stream->srcpad);
  gst_element_remove_pad(element, stream->sinkpad);
  stream_free(stream);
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
  install_signals(object_class);
  gst_type_mark_as_plugin_api(leaky_get_type(), static_cast<GstPluginAPIFlags>(0));
  gst_type_mark_as_plugin_api(mode_get_type(), static_cast<GstPluginAPIFlags>(0));

  gst_element_class_set_static_metadata(
      element_class, "Spool queue", "Generic",
      "Queue whose window of buffers waits on disk in spool memory, for long delays and "
      "pre-record. Request sink_%u pads (each with its src_%u) add streams to the one window: "
      "one mode, one recording, one set of limits; in pre-record the window of all streams "
      "starts at a keyframe of the video stream",
      "libgstspoolchunk developers");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_add_static_pad_template(element_class, &request_sink_template);
  gst_element_class_add_static_pad_template(element_class, &sometimes_src_template);
  element_class->change_state = change_state;
  element_class->request_new_pad = request_new_pad;
  element_class->release_pad = release_pad;
}

static void gst_spool_queue_init(GstSpoolQueue *self) {
  g_mutex_init(&self->lock);
  g_cond_init(&self->item_removed);
  g_cond_init(&self->query_handled);
  self->streams = g_ptr_array_new();
  self->mode = GST_SPOOL_QUEUE_MODE_DELAY;
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  g_ptr_array_add(self->streams, stream_new(self, G_MAXUINT, self->sinkpad, self->srcpad));
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

  self->max_size_buffers = default_max_size_buffers;
  self->max_size_bytes = default_max_size_bytes;
  self->max_size_time = default_max_size_time;
  self->min_threshold_buffers = default_min_threshold_buffers;
  self->min_threshold_bytes = default_min_threshold_bytes;
  self->min_threshold_time = default_min_threshold_time;
  self->filling = TRUE;
  self->buffering_percent = -1;
  self->leaky = GST_SPOOL_QUEUE_NO_LEAK;
  self->hot_buffers = default_hot_buffers;
  self->segment_size = GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE;
  self->stop_time = GST_CLOCK_STIME_NONE;
  self->start_cut = GST_CLOCK_STIME_NONE;
  self->post_record_from = GST_CLOCK_STIME_NONE;
  self->pushing = TRUE;
  self->spool_fd = -1;
}

namespace spool {

bool emit_signal(Stream *stream, Signal signal) {
  GstSpoolQueue *self = stream->element;
  if (self->silent)
    return true;
  // A handler may call back into the element (read a level, change a limit).
  g_mutex_unlock(&self->lock);
  g_signal_emit(self, signal_ids[static_cast<int>(signal)], 0);
  g_mutex_lock(&self->lock);
  return stream->srcresult == GST_FLOW_OK;
}

void send_upstream(GstSpoolQueue *self, GstEvent *event) {
  if (event == nullptr)
    return;
  g_mutex_lock(&self->lock);
  GPtrArray *pads = g_ptr_array_new_with_free_func(gst_object_unref);
  for (guint i = 0; i < self->streams->len; i++)
    g_ptr_array_add(
        pads, gst_object_ref(static_cast<Stream *>(g_ptr_array_index(self->streams, i))->sinkpad));
  g_mutex_unlock(&self->lock);
  for (guint i = 0; i < pads->len; i++)
    gst_pad_push_event(GST_PAD(g_ptr_array_index(pads, i)), gst_event_ref(event));
  g_ptr_array_free(pads, TRUE);
  gst_event_unref(event);
}

Stream *stream_of(GstPad *pad) {
  return static_cast<Stream *>(gst_pad_get_element_private(pad));
}

Stream *stream_new(GstSpoolQueue *self, guint id, GstPad *sinkpad, GstPad *srcpad) {
  auto *stream = g_new0(Stream, 1);
  stream->element = self;
  stream->id = id;
  // The stream holds its pads as long as it lives: the element's dispose may remove src_N
  // before it releases sink_N.
  stream->sinkpad = GST_PAD(gst_object_ref(sinkpad));
  stream->srcpad = GST_PAD(gst_object_ref(srcpad));
  g_cond_init(&stream->item_added);
  // The window cuts at any keyframe, which the store finds without an index of those that
  // follow keyframes.
  store_init(&stream->store, 0);
  stream->sink_time = stream->src_time = GST_CLOCK_STIME_NONE;
  stream->last_running_time = stream->last_stream_time = stream->last_utc = GST_CLOCK_TIME_NONE;
  stream->drain_until = GST_CLOCK_STIME_NONE;
  stream->waits_for_keyframe_since = GST_CLOCK_STIME_NONE;
  gst_segment_init(&stream->sink_segment, GST_FORMAT_TIME);
  gst_segment_init(&stream->src_segment, GST_FORMAT_TIME);
  stream->want_keyframe = self->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD;
  stream->srcresult = GST_FLOW_FLUSHING;
  gst_pad_set_element_private(sinkpad, stream);
  gst_pad_set_element_private(srcpad, stream);
  gst_pad_set_chain_function(sinkpad, sink_chain);
  gst_pad_set_activatemode_function(sinkpad, sink_activate_mode);
  gst_pad_set_event_full_function(sinkpad, sink_event);
  gst_pad_set_query_function(sinkpad, sink_query);
  gst_pad_set_iterate_internal_links_function(sinkpad, iterate_internal_links);
  GST_PAD_SET_PROXY_CAPS(sinkpad);
  gst_pad_set_activatemode_function(srcpad, src_activate_mode);
  gst_pad_set_event_function(srcpad, src_event);
  gst_pad_set_query_function(srcpad, src_query);
  gst_pad_set_iterate_internal_links_function(srcpad, iterate_internal_links);
  GST_PAD_SET_PROXY_CAPS(srcpad);
  return stream;
}

// A stream whose pads are inactive: its part of the window is empty.
void stream_free(Stream *stream) {
  gst_pad_set_element_private(stream->srcpad, nullptr);
  gst_pad_set_element_private(stream->sinkpad, nullptr);
  gst_object_unref(stream->srcpad);
  gst_object_unref(stream->sinkpad);
  clear_marks(stream);
  store_release(&stream->store);
  meta_carriers_clear(&stream->meta_carriers);
  g_cond_clear(&stream->item_added);
  g_free(stream);
}

} // namespace spool
