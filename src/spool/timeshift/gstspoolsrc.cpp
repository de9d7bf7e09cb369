// spoolsrc: a reader of a time-shift window, on GstBaseSrc's TIME format and seeking. Its
// buffers keep the timestamps that the window's stream had, and its segments start at the
// keyframe it reads from, so that stream time is the stream's own timestamp. An export is a
// reader with an end: a segment's stop (stop-time, or a seek's), or the live edge (end=edge).
// Seeks at other rates than 1.0 are trick play, as demuxers answer them: keyframes only of the
// window's groups, forward or back, where the rate or GST_SEEK_FLAG_TRICKMODE_KEY_UNITS asks.
#include "gstspoolsrc.h"
#include "reader_properties.h"
#include "window/timeshift_window.h"

#include <utility>

GST_DEBUG_CATEGORY_STATIC(spool_src_debug);
#define GST_CAT_DEFAULT spool_src_debug

using namespace spool;

namespace {

// What do_seek needs of a seek, noted on its way in.
struct SeekNote {
  bool accurate;    // the segment starts at the target
  bool live;        // back to the live edge
  bool keeps_start; // it has no start (GST_SEEK_TYPE_NONE): the target is the position
  bool flush;       // it flushes: decoders start again at a keyframe
  bool keeps_stop;  // it has no stop (GST_SEEK_TYPE_NONE)
};

} // namespace

struct _GstSpoolSrc {
  GstPushSrc parent;

  // Under the object lock: the properties, and the reader while the element runs.
  gchar *window_name;
  guint stream; // the window's stream that it reads
  GstSpoolSrcStart start;
  GstClockTime start_time; // GST_CLOCK_TIME_NONE: by `start`
  GstClockTime stop_time;  // GST_CLOCK_TIME_NONE: none
  GstSpoolSrcEnd end_mode;
  guint64 writer_timeout;
  WindowReader *reader;
  TimeWindow *window;

  // In the streaming thread, and in do_seek with the streaming thread stopped.
  bool placed;         // the segment starts where the reader does
  bool initial_seek;   // the next do_seek places the reader by the start property
  GstClockTime end;    // where the last buffer pushed ended
  bool has_caps;       // caps were set
  GstClockTime posted; // the duration last posted
  GstClockTime pushed; // the timestamp of the last buffer pushed
  bool reversed;       // the segment plays backwards
  bool segment_out;    // the segment went downstream: a gap may follow it
  bool gap_out;        // a gap went since the segment began
  // Under the object lock: set by a seek on its way in for the do_seek that follows.
  SeekNote seek_note;
};

G_DEFINE_TYPE_WITH_CODE(GstSpoolSrc, gst_spool_src, GST_TYPE_PUSH_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, reader_uri_handler_init))

GType gst_spool_src_start_get_type(void) {
  static gsize type = 0;
  static const GEnumValue values[] = {
      {GST_SPOOL_SRC_START_LIVE, "At the newest keyframe, the live edge", "live"},
      {GST_SPOOL_SRC_START_OLDEST, "At the oldest keyframe of the window", "oldest"},
      {0, nullptr, nullptr}};
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("GstSpoolSrcStart", values));
  return type;
}

GType gst_spool_src_end_get_type(void) {
  static gsize type = 0;
  static const GEnumValue values[] = {
      {GST_SPOOL_SRC_END_FOLLOW, "Follow the live edge, waiting there for more", "follow"},
      {GST_SPOOL_SRC_END_EDGE, "EOS at the live edge as it was when reading began", "edge"},
      {0, nullptr, nullptr}};
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("GstSpoolSrcEnd", values));
  return type;
}

namespace {

// The duration is posted as changed once the live edge moved this far from the last one posted.
constexpr GstClockTime duration_step = GST_SECOND;

enum { PROP_STREAM = READER_PROP_COUNT + 1 };

GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

GstSpoolSrc *to_src(gpointer object) {
  return GST_SPOOL_SRC(object);
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  GstSpoolSrc *self = to_src(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
  case READER_PROP_WINDOW:
    g_free(self->window_name);
    self->window_name = g_value_dup_string(value);
    break;
  case READER_PROP_START:
    self->start = static_cast<GstSpoolSrcStart>(g_value_get_enum(value));
    break;
  case READER_PROP_WRITER_TIMEOUT:
    self->writer_timeout = g_value_get_uint64(value);
    break;
  case READER_PROP_START_TIME:
    self->start_time = g_value_get_uint64(value);
    break;
  case READER_PROP_STOP_TIME:
    self->stop_time = g_value_get_uint64(value);
    break;
  case READER_PROP_END:
    self->end_mode = static_cast<GstSpoolSrcEnd>(g_value_get_enum(value));
    break;
  case PROP_STREAM:
    self->stream = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  GST_OBJECT_UNLOCK(self);
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  GstSpoolSrc *self = to_src(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
  case READER_PROP_WINDOW:
    g_value_set_string(value, self->window_name);
    break;
  case READER_PROP_START:
    g_value_set_enum(value, self->start);
    break;
  case READER_PROP_WRITER_TIMEOUT:
    g_value_set_uint64(value, self->writer_timeout);
    break;
  case READER_PROP_START_TIME:
    g_value_set_uint64(value, self->start_time);
    break;
  case READER_PROP_STOP_TIME:
    g_value_set_uint64(value, self->stop_time);
    break;
  case READER_PROP_END:
    g_value_set_enum(value, self->end_mode);
    break;
  case PROP_STREAM:
    g_value_set_uint(value, self->stream);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  GST_OBJECT_UNLOCK(self);
}

gboolean start(GstBaseSrc *src) {
  GstSpoolSrc *self = to_src(src);
  GST_OBJECT_LOCK(self);
  gchar *name = g_strdup(self->window_name);
  const bool from_oldest = self->start == GST_SPOOL_SRC_START_OLDEST;
  const guint64 writer_timeout = self->writer_timeout;
  const guint stream = self->stream;
  GST_OBJECT_UNLOCK(self);
  if (name == nullptr || *name == '\0') {
    g_free(name);
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("No time-shift window name set."),
                      ("set the window property or the spool:// URI"));
    return FALSE;
  }
  TimeWindow *window = time_window_get(name);
  g_free(name);
  WindowReader *reader = window_reader_new(window, stream, from_oldest, writer_timeout);
  self->placed = false;
  self->initial_seek = true;
  self->end = GST_CLOCK_TIME_NONE;
  self->has_caps = false;
  self->posted = GST_CLOCK_TIME_NONE;
  self->pushed = GST_CLOCK_TIME_NONE;
  self->reversed = false;
  GST_OBJECT_LOCK(self);
  self->window = window;
  self->reader = reader;
  GST_OBJECT_UNLOCK(self);
  return TRUE;
}

gboolean stop(GstBaseSrc *src) {
  GstSpoolSrc *self = to_src(src);
  GST_OBJECT_LOCK(self);
  WindowReader *reader = std::exchange(self->reader, nullptr);
  TimeWindow *window = std::exchange(self->window, nullptr);
  GST_OBJECT_UNLOCK(self);
  if (reader != nullptr)
    window_reader_free(reader);
  if (window != nullptr)
    time_window_unref(window);
  return TRUE;
}

gboolean is_seekable(GstBaseSrc *) {
  return TRUE;
}

gboolean unlock(GstBaseSrc *src) {
  GstSpoolSrc *self = to_src(src);
  GST_OBJECT_LOCK(self);
  if (self->reader != nullptr)
    window_reader_unlock(self->reader);
  GST_OBJECT_UNLOCK(self);
  return TRUE;
}

gboolean unlock_stop(GstBaseSrc *src) {
  GstSpoolSrc *self = to_src(src);
  GST_OBJECT_LOCK(self);
  if (self->reader != nullptr)
    window_reader_unlock_stop(self->reader);
  GST_OBJECT_UNLOCK(self);
  return TRUE;
}

// GstBaseSrc seeks in its own format without asking prepare_seek_segment: a seek is looked at
// on its way in. Refuses what the reader cannot do (formats other than TIME), notes what do_seek
// needs of it (whether the segment starts at the target, whether it goes back to the live edge: a
// seek relative to the end, or to the edge or past it; whether it has a start at all, and flushes),
// and turns a seek relative to the end into one to the edge. Its stop is GstBaseSrc's: the
// segment's. Takes `seek`; gives the event to go on with, or nullptr when refused.
GstEvent *look_at_seek(GstSpoolSrc *self, GstEvent *seek) {
  const SeekFields fields = seek_fields(seek);
  if (fields.format != GST_FORMAT_TIME) {
    GST_DEBUG_OBJECT(self, "refusing a seek at rate %f in %s", fields.rate,
                     gst_format_get_name(fields.format));
    gst_event_unref(seek);
    return nullptr;
  }
  GST_OBJECT_LOCK(self);
  TimeWindow *window = self->window;
  GstClockTime oldest = GST_CLOCK_TIME_NONE, edge = GST_CLOCK_TIME_NONE;
  const bool held = window != nullptr && time_window_range(window, &oldest, &edge);
  self->seek_note.accurate = (fields.flags & GST_SEEK_FLAG_ACCURATE) != 0;
  self->seek_note.live =
      fields.start_type == GST_SEEK_TYPE_END || (fields.start_type == GST_SEEK_TYPE_SET && held &&
                                                 static_cast<GstClockTime>(fields.start) >= edge);
  self->seek_note.keeps_start = fields.start_type == GST_SEEK_TYPE_NONE;
  self->seek_note.flush = (fields.flags & GST_SEEK_FLAG_FLUSH) != 0;
  self->seek_note.keeps_stop = fields.stop_type == GST_SEEK_TYPE_NONE;
  GST_OBJECT_UNLOCK(self);
  if (fields.start_type != GST_SEEK_TYPE_END)
    return seek;
  return seek_from(seek, fields, held ? static_cast<gint64>(edge) : 0);
}

gboolean src_event(GstBaseSrc *src, GstEvent *event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
    // The base class's handler takes no reference of its own: this one is the caller's.
    GstEvent *seek = look_at_seek(to_src(src), gst_event_ref(event));
    if (seek == nullptr)
      return FALSE;
    const gboolean done = GST_BASE_SRC_CLASS(gst_spool_src_parent_class)->event(src, seek);
    gst_event_unref(seek);
    return done;
  }
  return GST_BASE_SRC_CLASS(gst_spool_src_parent_class)->event(src, event);
}

gboolean send_event(GstElement *element, GstEvent *event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
    event = look_at_seek(to_src(element), event);
    if (event == nullptr)
      return FALSE;
  }
  return GST_ELEMENT_CLASS(gst_spool_src_parent_class)->send_event(element, event);
}

// What places the reader's first segment and ends its stream, as the properties give it.
struct Range {
  bool live_start;
  GstClockTime start_time;
  GstClockTime stop_time;
  bool end_at_edge;
};

// The segment starts at `begin`, and ends no earlier.
void begin_segment(GstSegment *segment, GstClockTime begin) {
  segment->start = segment->time = segment->position = begin;
  if (GST_CLOCK_TIME_IS_VALID(segment->stop) && segment->stop < begin)
    segment->stop = begin;
}

// Places the reader for its first segment: at start-time, or by start (the target 0 lands on
// the oldest keyframe). Gives the keyframe landed on, or GST_CLOCK_TIME_NONE where the reader
// waits for one.
GstClockTime place_first(GstSpoolSrc *self, const Range &range) {
  GstClockTime landed = GST_CLOCK_TIME_NONE;
  if (GST_CLOCK_TIME_IS_VALID(range.start_time))
    window_reader_start_at(self->reader, range.start_time, &landed);
  else
    window_reader_seek(self->reader, 0, range.live_start, &landed);
  return landed;
}

// Moves the reader to a seek's target, where a segment then begins: the keyframe landed on, or
// the target itself for an accurate seek, so that decoders clip what lies before it. A flushing
// seek without a start targets where the reader is: after the flush, decoders start again at a
// keyframe.
GstClockTime move_to_target(GstSpoolSrc *self, const GstSegment *segment, const SeekNote &note) {
  const GstClockTime target =
      note.keeps_start && GST_CLOCK_TIME_IS_VALID(self->end) ? self->end : segment->start;
  GstClockTime landed = GST_CLOCK_TIME_NONE;
  window_reader_seek(self->reader, target, note.live, &landed);
  return note.accurate && !note.live && GST_CLOCK_TIME_IS_VALID(landed) && target > landed ? target
                                                                                           : landed;
}

// What the segment's rate and flags ask for, as demuxers read them: every buffer for positive
// rates up to 2, which the sink paces by the rate; keyframes only where the seek says so
// (GST_SEEK_FLAG_TRICKMODE_KEY_UNITS), faster than that, and backwards.
Trick trick_of(const GstSegment *segment) {
  if (segment->rate < 0)
    return Trick::reverse;
  if (segment->rate > 2.0 || (segment->flags & GST_SEGMENT_FLAG_TRICKMODE_KEY_UNITS) != 0)
    return Trick::forward;
  return Trick::none;
}

// Moves the reader back from the segment's stop, where a reverse segment starts: the seek's stop,
// or its start where it gave no stop (the segment then going back to the window's oldest), or
// the live edge for a seek there. The stop becomes the target, no later than the live edge and
// no earlier than the keyframe landed on, so that running time counts from there.
GstClockTime move_back(GstSpoolSrc *self, GstSegment *segment, const SeekNote &note) {
  GstClockTime target = segment->stop;
  if (note.keeps_start && GST_CLOCK_TIME_IS_VALID(self->end)) {
    target = self->end;
  } else if (!GST_CLOCK_TIME_IS_VALID(target)) {
    target = segment->start;
    segment->start = 0;
  }
  GstClockTime oldest = GST_CLOCK_TIME_NONE, edge = GST_CLOCK_TIME_NONE;
  if (time_window_range(self->window, &oldest, &edge) && target > edge)
    target = edge;
  GstClockTime landed = GST_CLOCK_TIME_NONE;
  window_reader_seek(self->reader, target, note.live, &landed);
  if (GST_CLOCK_TIME_IS_VALID(landed) && landed > target)
    target = landed;
  if (GST_CLOCK_TIME_IS_VALID(target)) {
    segment->stop = segment->position = target;
    segment->start = MIN(segment->start, target);
    segment->time = segment->start;
  }
  return landed;
}

// Moves the reader: by the properties for the first segment, to the seek's target after. The
// segment's stop, the seek's where it gave one, or else stop-time for the first, ends the
// stream (create() ends it there); a reverse segment ends at its start instead.
gboolean do_seek(GstBaseSrc *src, GstSegment *segment) {
  GstSpoolSrc *self = to_src(src);
  GST_OBJECT_LOCK(self);
  const Range range{self->start == GST_SPOOL_SRC_START_LIVE, self->start_time, self->stop_time,
                    self->end_mode == GST_SPOOL_SRC_END_EDGE};
  const SeekNote note = std::exchange(self->seek_note, SeekNote{});
  GST_OBJECT_UNLOCK(self);
  // The first do_seek comes as the element starts (READY to PAUSED, where this source, which is
  // not live, starts reading), with the default segment unless a seek was sent before: the
  // properties place the reader then, and the live edge that end=edge ends at is this one.
  const bool first = std::exchange(self->initial_seek, false);
  // A reverse segment's stop is where rewinding started, not an end for playing forward again.
  if (std::exchange(self->reversed, segment->rate < 0) && segment->rate > 0 && note.keeps_stop)
    segment->stop = GST_CLOCK_TIME_NONE;
  self->segment_out = false;
  self->gap_out = false;
  self->pushed = GST_CLOCK_TIME_NONE;
  window_reader_set_trick(self->reader, trick_of(segment));
  if (first && range.end_at_edge)
    window_reader_end_at_edge(self->reader);
  if (first && !GST_CLOCK_TIME_IS_VALID(segment->stop))
    segment->stop = range.stop_time;
  if (!first && note.keeps_start && !note.flush) {
    // Nothing flushed: the reader reads on from where it is, to the new stop.
    if (GST_CLOCK_TIME_IS_VALID(self->end))
      begin_segment(segment, self->end);
    return TRUE;
  }
  if (segment->rate < 0) {
    const GstClockTime landed = move_back(self, segment, note);
    self->placed = GST_CLOCK_TIME_IS_VALID(landed);
    self->end = GST_CLOCK_TIME_NONE;
    GST_DEBUG_OBJECT(self, "reading back from %" GST_TIME_FORMAT " to %" GST_TIME_FORMAT,
                     GST_TIME_ARGS(landed), GST_TIME_ARGS(segment->start));
    return TRUE;
  }
  const GstClockTime begin = first && segment->start == 0 && !note.live
                                 ? place_first(self, range)
                                 : move_to_target(self, segment, note);
  self->placed = GST_CLOCK_TIME_IS_VALID(begin);
  if (self->placed)
    begin_segment(segment, begin);
  self->end = GST_CLOCK_TIME_NONE;
  GST_DEBUG_OBJECT(self, "reading from %" GST_TIME_FORMAT " to %" GST_TIME_FORMAT,
                   GST_TIME_ARGS(begin), GST_TIME_ARGS(segment->stop));
  return TRUE;
}

// The segment as it is now, under the object lock that GstBaseSrc's seeks take to change it.
void copy_segment(GstSpoolSrc *self, GstSegment *segment) {
  GST_OBJECT_LOCK(self);
  gst_segment_copy_into(&GST_BASE_SRC(self)->segment, segment);
  GST_OBJECT_UNLOCK(self);
}

// A new segment from the buffer's timestamp on, whose running time goes on from where the
// stream was: a reader placed at its first buffer, or one that jumped ahead after falling off.
void restart_segment(GstSpoolSrc *self, GstBuffer *buffer) {
  GstBaseSrc *src = GST_BASE_SRC(self);
  GstSegment segment;
  copy_segment(self, &segment);
  guint64 base = segment.base;
  if (GST_CLOCK_TIME_IS_VALID(self->end)) {
    const guint64 running = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, self->end);
    if (GST_CLOCK_TIME_IS_VALID(running))
      base = running;
  }
  const GstClockTime begin =
      GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
  segment.base = base;
  begin_segment(&segment, begin);
  gst_base_src_new_segment(src, &segment);
}

// Posts DURATION_CHANGED once the live edge moved on by a step since the last one posted.
void follow_duration(GstSpoolSrc *self) {
  GstClockTime oldest = GST_CLOCK_TIME_NONE, edge = GST_CLOCK_TIME_NONE;
  if (!time_window_range(self->window, &oldest, &edge) || !GST_CLOCK_TIME_IS_VALID(edge))
    return;
  if (GST_CLOCK_TIME_IS_VALID(self->posted) && edge < self->posted + duration_step &&
      edge >= self->posted)
    return;
  self->posted = edge;
  gst_element_post_message(GST_ELEMENT_CAST(self),
                           gst_message_new_duration_changed(GST_OBJECT_CAST(self)));
}

// Sets the caps of a group where it starts; header buffers, before any group, take the caps
// that the writer has now.
void follow_caps(GstSpoolSrc *self, GstCaps *caps) {
  if (caps == nullptr && !self->has_caps)
    caps = time_window_caps(self->window, self->stream);
  if (caps == nullptr)
    return;
  self->has_caps = true;
  gst_base_src_set_caps(GST_BASE_SRC(self), caps);
  gst_caps_unref(caps);
}

// Sends the window's tag lists downstream before the buffer: GstBaseSrc pushes the events sent
// to it after the segment, in front of the buffer that create() gives.
void follow_tags(GstSpoolSrc *self, const ReaderTags &tags) {
  for (GstTagList *list : {tags.stream, tags.global}) {
    if (list != nullptr)
      GST_ELEMENT_CLASS(gst_spool_src_parent_class)
          ->send_event(GST_ELEMENT_CAST(self), gst_event_new_tag(list));
  }
}

// Whether the stream ends before `buffer`: the first at or past the segment's stop in the order
// the buffers come (by their DTS, or PTS where they have none, so that in a stream that reorders
// a picture that the ones shown before the stop need goes out with them, for decoders and sinks
// to clip by the segment, as after a demuxer's seek with a stop), or the first of a stream that
// started again, from timestamps of its own that the stop was not given in. Backwards, the
// stream ends before a keyframe whose group lies wholly before the segment's start: the last
// keyframe pushed, where the group ends, is at or before it.
bool ends_before(GstSpoolSrc *self, GstBuffer *buffer, bool restarted) {
  GST_OBJECT_LOCK(self);
  const GstClockTime start = GST_BASE_SRC(self)->segment.start;
  const GstClockTime stop = GST_BASE_SRC(self)->segment.stop;
  const bool reverse = GST_BASE_SRC(self)->segment.rate < 0;
  GST_OBJECT_UNLOCK(self);
  if (reverse)
    return restarted || (GST_CLOCK_TIME_IS_VALID(self->pushed) && self->pushed <= start);
  if (!GST_CLOCK_TIME_IS_VALID(stop))
    return false;
  const GstClockTime time =
      GST_BUFFER_DTS_IS_VALID(buffer) ? GST_BUFFER_DTS(buffer) : GST_BUFFER_PTS(buffer);
  return restarted || (GST_CLOCK_TIME_IS_VALID(time) && time >= stop);
}

// Drops what a read gave for a buffer that does not go out.
void discard(GstBuffer *buffer, GstCaps *caps, const ReaderTags &tags) {
  if (buffer != nullptr)
    gst_buffer_unref(buffer);
  if (caps != nullptr)
    gst_caps_unref(caps);
  for (GstTagList *list : {tags.stream, tags.global}) {
    if (list != nullptr)
      gst_tag_list_unref(list);
  }
}

// A reader of a window that no writer wrote yet waits on, and says so once each writer
// timeout: a name mistyped on either side would otherwise leave its pipeline prerolling
// without a word.
void warn_no_writer(GstSpoolSrc *self) {
  GST_OBJECT_LOCK(self);
  gchar *name = g_strdup(self->window_name);
  const guint64 timeout = self->writer_timeout;
  GST_OBJECT_UNLOCK(self);
  GST_ELEMENT_WARNING(self, RESOURCE, NOT_FOUND,
                      ("No spoolsink writes time-shift window \"%s\": waiting for one.", name),
                      ("no writer for %" GST_TIME_FORMAT, GST_TIME_ARGS(timeout)));
  g_free(name);
}

// Pushes a gap of a trick mode as a GAP event, after the caps and the segment, so that a sink
// of a stream that has no keyframes to show goes along with the leader's. Where the segment
// says GST_SEEK_FLAG_TRICKMODE_NO_AUDIO, audio gets the first gap alone, for its sink to preroll.
void push_gap(GstSpoolSrc *self, GstBuffer *gap) {
  GstBaseSrc *src = GST_BASE_SRC(self);
  GstSegment segment;
  copy_segment(self, &segment);
  follow_caps(self, nullptr);
  GstCaps *caps = gst_pad_get_current_caps(src->srcpad);
  const bool audio =
      caps != nullptr && gst_caps_get_size(caps) > 0 &&
      g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/");
  gst_clear_caps(&caps);
  const bool dropped =
      audio && (segment.flags & GST_SEGMENT_FLAG_TRICKMODE_NO_AUDIO) != 0 && self->gap_out;
  if (!dropped) {
    // GstBaseSrc sends its segment before the next buffer, which a stream of gaps never gives.
    if (!std::exchange(self->segment_out, true))
      gst_pad_push_event(src->srcpad, gst_event_new_segment(&segment));
    gst_pad_push_event(src->srcpad,
                       gst_event_new_gap(GST_BUFFER_PTS(gap), GST_BUFFER_DURATION(gap)));
    self->gap_out = true;
  }
  gst_buffer_unref(gap);
}

GstFlowReturn create(GstPushSrc *push_src, GstBuffer **out) {
  GstSpoolSrc *self = to_src(push_src);
  GstBuffer *buffer = nullptr;
  GstCaps *caps = nullptr;
  ReaderTags tags;
  GstClockTime lost = GST_CLOCK_TIME_NONE;
  bool restarted = false;
  for (;;) {
    const ReadResult result =
        window_reader_read(self->reader, &buffer, &caps, &tags, &lost, &restarted);
    if (result == ReadResult::flushing)
      return GST_FLOW_FLUSHING;
    if (result == ReadResult::eos)
      return GST_FLOW_EOS;
    if (result == ReadResult::buffer)
      break;
    if (result == ReadResult::no_writer) {
      warn_no_writer(self);
      continue;
    }
    discard(nullptr, caps, tags);
    if (ends_before(self, buffer, false)) {
      gst_buffer_unref(buffer);
      return GST_FLOW_EOS;
    }
    self->pushed = GST_BUFFER_PTS(buffer);
    push_gap(self, buffer);
  }
  if (ends_before(self, buffer, restarted)) {
    discard(buffer, caps, tags);
    return GST_FLOW_EOS;
  }
  follow_caps(self, caps);
  follow_tags(self, tags);
  const bool timed = GST_BUFFER_PTS_IS_VALID(buffer) || GST_BUFFER_DTS_IS_VALID(buffer);
  if (GST_CLOCK_TIME_IS_VALID(lost)) {
    GST_ELEMENT_WARNING(self, STREAM, FAILED,
                        ("Fell behind the time-shift window: %" GST_TIME_FORMAT
                         " of the stream lost.",
                         GST_TIME_ARGS(lost)),
                        ("jumped to the oldest keyframe, at %" GST_TIME_FORMAT,
                         GST_TIME_ARGS(GST_BUFFER_PTS(buffer))));
    self->placed = false;
  }
  // The stream read from here on starts a segment of its own, whose running time goes on.
  if (restarted)
    self->placed = false;
  if (!self->placed && timed) {
    restart_segment(self, buffer);
    self->placed = true;
  }
  if (timed)
    self->end =
        (GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer)) +
        (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
  if (timed)
    self->pushed =
        GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
  self->segment_out = true;
  follow_duration(self);
  *out = buffer;
  return GST_FLOW_OK;
}

// DURATION is the live edge, where the seekable range ends; SEEKING gives the range from the
// oldest keyframe, both in the stream's timestamps, which are its stream time here.
gboolean query(GstBaseSrc *src, GstQuery *query) {
  GstSpoolSrc *self = to_src(src);
  const GstQueryType type = GST_QUERY_TYPE(query);
  if (type != GST_QUERY_DURATION && type != GST_QUERY_SEEKING)
    return GST_BASE_SRC_CLASS(gst_spool_src_parent_class)->query(src, query);
  GstFormat format = GST_FORMAT_UNDEFINED;
  if (type == GST_QUERY_DURATION)
    gst_query_parse_duration(query, &format, nullptr);
  else
    gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
  GST_OBJECT_LOCK(self);
  TimeWindow *window = self->window;
  GstClockTime oldest = GST_CLOCK_TIME_NONE, edge = GST_CLOCK_TIME_NONE;
  const bool held = window != nullptr && time_window_range(window, &oldest, &edge);
  GST_OBJECT_UNLOCK(self);
  if (format != GST_FORMAT_TIME)
    return FALSE;
  if (type == GST_QUERY_DURATION) {
    if (!held)
      return FALSE;
    gst_query_set_duration(query, GST_FORMAT_TIME, static_cast<gint64>(edge));
    return TRUE;
  }
  gst_query_set_seeking(query, GST_FORMAT_TIME, held, held ? static_cast<gint64>(oldest) : -1,
                        held ? static_cast<gint64>(edge) : -1);
  return TRUE;
}

void finalize(GObject *object) {
  g_free(to_src(object)->window_name);
  G_OBJECT_CLASS(gst_spool_src_parent_class)->finalize(object);
}

constexpr GParamFlags read_write_ready =
    static_cast<GParamFlags>(G_PARAM_READWRITE | GST_PARAM_MUTABLE_READY | G_PARAM_STATIC_STRINGS);

} // namespace

static void gst_spool_src_class_init(GstSpoolSrcClass *klass) {
  GST_DEBUG_CATEGORY_INIT(spool_src_debug, "spoolsrc", 0, "time-shift window reader");
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  install_reader_properties(object_class);
  g_object_class_install_property(
      object_class, PROP_STREAM,
      g_param_spec_uint("stream", "Stream",
                        "The window's stream that it reads: 0, the first, that of spoolsink's "
                        "always pad; 1 and on, those of its sink_%u pads in the order requested",
                        0, G_MAXUINT - 1, 0, read_write_ready));
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  element_class->send_event = send_event;
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "Time-shift window source", "Source",
      "Reads a spoolsink's time-shift window back, pausing and seeking while it records",
      "libgstspoolchunk");
  GstBaseSrcClass *src_class = GST_BASE_SRC_CLASS(klass);
  src_class->start = start;
  src_class->stop = stop;
  src_class->is_seekable = is_seekable;
  src_class->unlock = unlock;
  src_class->unlock_stop = unlock_stop;
  src_class->event = src_event;
  src_class->do_seek = do_seek;
  src_class->query = query;
  GST_PUSH_SRC_CLASS(klass)->create = create;
  gst_type_mark_as_plugin_api(GST_TYPE_SPOOL_SRC_START, static_cast<GstPluginAPIFlags>(0));
  gst_type_mark_as_plugin_api(GST_TYPE_SPOOL_SRC_END, static_cast<GstPluginAPIFlags>(0));
}

static void gst_spool_src_init(GstSpoolSrc *self) {
  self->start = GST_SPOOL_SRC_START_LIVE;
  self->start_time = GST_CLOCK_TIME_NONE;
  self->stop_time = GST_CLOCK_TIME_NONE;
  self->end_mode = GST_SPOOL_SRC_END_FOLLOW;
  self->writer_timeout = default_writer_timeout;
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
  // The stop ends the stream in create(), by the order in which the buffers come: GstBaseSrc's
  // own end, after the buffer whose PTS and duration reach the stop, would end a stream that
  // reorders before the pictures that come after one shown past the stop but are shown before.
  gst_base_src_set_automatic_eos(GST_BASE_SRC(self), FALSE);
}
