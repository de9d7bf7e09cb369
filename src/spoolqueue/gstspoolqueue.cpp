// spoolqueue: queue's threading and limits over a window whose buffers live in spool memory.
//
// The sink pad's chain function copies each buffer that is not in spool memory into it, keeps
// the newest hot-buffers of the window mapped and parks every older one, and makes room by the
// leaky rule. A task on the source pad pushes the window in order. In pre-record mode the task
// pushes only while recording: until then the window keeps its limits by dropping whole groups
// of pictures from its head, storing the sticky events it drops on the source pad so that they
// go out before the first buffer once recording starts.

#include "gstspoolqueue-private.h"

GST_DEBUG_CATEGORY(spool_queue_debug);

using namespace spoolqueue;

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
  PROP_CURRENT_LEVEL_BUFFERS,
  PROP_CURRENT_LEVEL_BYTES,
  PROP_CURRENT_LEVEL_TIME,
  PROP_PARKED_BUFFERS,
  PROP_COPIED_BUFFERS
};

// queue's signals, in its order; their ids are set once, in class_init.
guint signal_ids[4];

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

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

// The property switches at an instant, the event at a place in the stream, handled as it
// arrives in the streaming thread, in order with the buffers: everything before it is in the
// window, nothing after it. Switched on, both push the window collected so far. Switched off,
// the property stops at the first keyframe that reaches the head of the window, the event at
// the first keyframe after its place, which has not arrived yet: the items before it go out
// first, and upstream is asked for the keyframe.
GstEvent *spoolqueue::set_recording(GstSpoolQueue *self, gboolean recording, bool in_stream) {
  if (recording == self->recording)
    return nullptr;
  self->recording = recording;
  if (self->mode != GST_SPOOL_QUEUE_MODE_PRE_RECORD)
    return nullptr;
  GstEvent *request = nullptr;
  if (recording) {
    GST_DEBUG_OBJECT(self, "recording: pushing the window");
    if (!self->pushing) {
      self->collected_items = self->entries;
      self->announce_start = TRUE;
    }
    self->pushing = TRUE;
    self->stop_at_keyframe = FALSE;
    self->stop_after_items = 0;
  } else if (self->pushing) {
    GST_DEBUG_OBJECT(self, "recording off: pushing up to the next keyframe");
    self->stop_at_keyframe = TRUE;
    self->stop_after_items = in_stream ? self->entries : 0;
    // With no keyframe in the window the stop waits for upstream's next one, which may be a
    // whole group away: ask for one now.
    if (in_stream || !holds_keyframe(self)) {
      GST_DEBUG_OBJECT(self, "no keyframe where the stop may land, asking upstream for one");
      request = new_force_key_unit_event();
    }
  }
  g_cond_signal(&self->item_added);
  return request;
}

namespace {

// A new limit can make room, or overfill the window; either way both sides look again.
void limits_changed(GstSpoolQueue *self) {
  if (is_collecting(self) || self->leaky == GST_SPOOL_QUEUE_LEAK_DOWNSTREAM)
    leak_downstream(self);
  g_cond_signal(&self->item_removed);
  g_cond_signal(&self->item_added);
}

// A threshold lowered can release the head of the window, and end its filling.
void thresholds_changed(GstSpoolQueue *self, GstMessage **buffering) {
  *buffering = take_buffering_message(self);
  g_cond_signal(&self->item_added);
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
    park_cold_buffers(self, true);
    break;
  case PROP_MODE:
    self->mode = static_cast<GstSpoolQueueMode>(g_value_get_enum(value));
    break;
  case PROP_RECORDING:
    upstream_request = set_recording(self, g_value_get_boolean(value), false);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  g_mutex_unlock(&self->lock);
  post_buffering_message(self, buffering);
  if (upstream_request != nullptr)
    gst_pad_push_event(self->sinkpad, upstream_request);
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = GST_SPOOL_QUEUE(object);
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
                           "data; FALSE stops pushing at the next keyframe and collects again",
                           FALSE, read_write_playing));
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
  gst_queue_array_free(self->items);
  gst_queue_array_free(self->headers);
  g_mutex_clear(&self->lock);
  g_cond_clear(&self->item_added);
  g_cond_clear(&self->item_removed);
  g_cond_clear(&self->query_handled);
  g_free(self->directory);
  G_OBJECT_CLASS(gst_spool_queue_parent_class)->finalize(object);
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
      "pre-record",
      "libgstspoolchunk developers");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  element_class->change_state = change_state;
}

static void gst_spool_queue_init(GstSpoolQueue *self) {
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sinkpad, sink_chain);
  gst_pad_set_activatemode_function(self->sinkpad, sink_activate_mode);
  gst_pad_set_event_full_function(self->sinkpad, sink_event);
  gst_pad_set_query_function(self->sinkpad, sink_query);
  GST_PAD_SET_PROXY_CAPS(self->sinkpad);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_activatemode_function(self->srcpad, src_activate_mode);
  gst_pad_set_event_function(self->srcpad, src_event);
  gst_pad_set_query_function(self->srcpad, src_query);
  GST_PAD_SET_PROXY_CAPS(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

  g_mutex_init(&self->lock);
  g_cond_init(&self->item_added);
  g_cond_init(&self->item_removed);
  g_cond_init(&self->query_handled);
  self->items = gst_queue_array_new_for_struct(sizeof(Item), 64);
  self->headers = gst_queue_array_new(8);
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
  self->mode = GST_SPOOL_QUEUE_MODE_DELAY;
  self->sink_time = self->src_time = GST_CLOCK_STIME_NONE;
  gst_segment_init(&self->sink_segment, GST_FORMAT_TIME);
  gst_segment_init(&self->src_segment, GST_FORMAT_TIME);
  self->last_running_time = self->last_stream_time = GST_CLOCK_TIME_NONE;
  self->srcresult = GST_FLOW_FLUSHING;
  self->pushing = TRUE;
  self->spool_fd = -1;
}

namespace spoolqueue {

bool emit_signal(GstSpoolQueue *self, Signal signal) {
  if (self->silent)
    return true;
  // A handler may call back into the element (read a level, change a limit).
  g_mutex_unlock(&self->lock);
  g_signal_emit(self, signal_ids[static_cast<int>(signal)], 0);
  g_mutex_lock(&self->lock);
  return self->srcresult == GST_FLOW_OK;
}

} // namespace spoolqueue
