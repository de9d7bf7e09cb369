// The time-shift window: its registry, its records and groups, its limits and its readers.
#include "timeshift_window.h"
#include "group_limits.h"
#include "meta_carrier.h"
#include "store.h"
#include "subdirectory.h"

#include <gst/spoolchunk/gstspoollog.h>

#include <spool_directory.h>
#include <system.h>

#include <errno.h>
#include <unistd.h>

#include <utility>

namespace sys = spoolchunk::sys;

GST_DEBUG_CATEGORY_STATIC(time_window_debug);
#define GST_CAT_DEFAULT time_window_debug

namespace spool {

namespace {

// The newest tag list of a scope (a reference, or nullptr), the serial of the first record
// written after it, where a reader that reads on meets it, and its version.
struct TagSlot {
  GstTagList *list;
  guint64 serial;
  guint version;
};

enum TagScope : guint { stream_scope, global_scope, scope_count };

} // namespace

// One stream of the window: its records, groups and headers, and its sticky events.
struct WindowStream {
  Store store;                // the records of the stream's buffers, its groups and its headers
  MetaCarriers meta_carriers; // the writer's, for the metas of its records
  GstCaps *caps;              // the caps of the buffers written from now on
  TagSlot tags[scope_count];
  GstSegment segment;
  gboolean cuts; // delta units came or its caps are video's: it may lead the window's cut
  gboolean eos;
};

struct TimeWindow {
  // Under registry_lock.
  gchar *name;
  guint refs;

  // Under `lock`: everything below. `changed` wakes the readers waiting at the live edge.
  GMutex lock;
  GCond changed;
  guint waiting;
  GstElement *writer; // not a reference: the writer detaches before it goes
  gboolean writer_left;
  TimeWindowLimits limits;
  // Made by the first writer; the writer alone appends to the log.
  gchar *spool_path;
  int spool_fd;
  GstSpoolLog *log;
  // WindowStream, the first one the writer's always pad's; the writer writes the first
  // writer_streams of them, and those after stay empty until a writer writes them again.
  GPtrArray *streams;
  guint writer_streams;
  GstClockTime edge;             // the end of the newest buffer of any stream, in its timestamps
  GstClockTimeDiff edge_running; // and in running time
  guint flushes;                 // readers of another flush place themselves again
  guint writers;                 // writers attached so far: a new one starts a new stream
};

struct WindowReader {
  TimeWindow *window;
  guint stream; // the window's stream that it reads
  bool placed;
  // A reader of a stream other than the leader, placed at a keyframe of the leader: it starts at
  // its stream's first entry from that keyframe's running time, `cut`, once its stream has one.
  bool cut_pending;
  GstClockTimeDiff cut;
  bool from_oldest;
  bool flushing;
  bool discont;
  guint flushes;
  guint writers;
  guint headers_sent;
  StorePosition position;
  GstClockTime next_timestamp;     // where the reader's last buffer ended
  GstCaps *caps;                   // the caps of its last group (a reference), given with its first
  bool tags_due;                   // the tags go with its next buffer: it started or seeked
  guint tag_versions[scope_count]; // of the lists it was given
  GstClockTime writer_timeout;     // how long it waits at the live edge without a writer
  gint64 deadline;                 // of that wait, in monotonic time; 0: not waiting so
  GstClockTime awaited; // a start that the window had not reached, where it places itself later
  guint64 end_serial;   // the record that its stream ends before; follows_edge: none
};

namespace {

// A keyframe after keyframes starts a group only this long after the group before: a stream of
// keyframes only (audio, intra-only video) would otherwise keep a group, 40 bytes of the index,
// beside each record of a few. Seeks land this close to their target all the same, and accurate
// ones exactly.
constexpr GstClockTimeDiff shortest_group = 100 * GST_MSECOND;
// The end of a reader that follows the live edge: past any record's serial.
constexpr guint64 follows_edge = G_MAXUINT64;

GMutex registry_lock;
GHashTable *registry; // name → TimeWindow, under registry_lock

// ---------------------------------------------------------------------------------------------
// Records and groups, under the window's lock

WindowStream *stream_at(const TimeWindow *window, guint i) {
  return static_cast<WindowStream *>(g_ptr_array_index(window->streams, i));
}

const Group *group_at(const WindowStream *stream, guint i) {
  return store_group(&stream->store, i);
}

guint group_count(const WindowStream *stream) {
  return store_groups(&stream->store);
}

// The stream whose groups cut the window, as in spoolqueue: the first that may lead (delta
// units or video caps) and holds a group, or else the first that holds one; nullptr for an
// empty window. Every other stream is kept from the leader's oldest keyframe's running time on.
WindowStream *leading_stream(const TimeWindow *window) {
  WindowStream *first = nullptr;
  for (guint i = 0; i < window->streams->len; ++i) {
    WindowStream *stream = stream_at(window, i);
    if (group_count(stream) == 0)
      continue;
    if (stream->cuts)
      return stream;
    if (first == nullptr)
      first = stream;
  }
  return first;
}

// The payload of every stream: the window's level of bytes.
guint64 window_bytes(const TimeWindow *window) {
  guint64 bytes = 0;
  for (guint i = 0; i < window->streams->len; ++i)
    bytes += stream_at(window, i)->store.bytes;
  return bytes;
}

// The window ends once every stream that its writer writes has had EOS.
bool window_ended(const TimeWindow *window) {
  for (guint i = 0; i < window->writer_streams; ++i)
    if (!stream_at(window, i)->eos)
      return false;
  return true;
}

// The oldest group of the leader that a reader starts at: the oldest, unless the window is at
// its time limit, where the next buffer written drops it. A reader there, reading as fast as the
// writer writes, would fall off again at every group; one at the next group stays ahead of the
// drops.
guint oldest_readable(const TimeWindow *window, const WindowStream *leader) {
  if (group_count(leader) < 2 || window->limits.max_size_time == 0)
    return 0;
  const bool full =
      spans_limit(window->limits.max_size_time, group_at(leader, 0)->start, window->edge_running);
  return full ? 1 : 0;
}

// The serial of the stream's first entry from running time `cut` on, and for a stream that may
// lead, a second video, its first keyframe there; the stream's next serial where it holds none.
guint64 first_entry_from(const WindowStream *stream, GstClockTimeDiff cut) {
  guint64 serial = stream->store.first_serial;
  store_visit(&stream->store, [&](const Entry &entry) {
    if (GST_CLOCK_STIME_IS_VALID(entry.start) && entry.start >= cut &&
        (!stream->cuts || flags_start_group(entry.flags)))
      return false;
    serial++;
    return true;
  });
  return serial;
}

// Whether `stream`, which may lead, takes the lead from `leader` with its first keyframe: the
// leader does not cut, or comes after it. Such a stream cuts the window itself.
bool leads_before(const TimeWindow *window, const WindowStream *stream,
                  const WindowStream *leader) {
  if (!leader->cuts)
    return true;
  for (guint i = 0; i < window->streams->len; ++i) {
    if (stream_at(window, i) == stream)
      return true;
    if (stream_at(window, i) == leader)
      return false;
  }
  return false;
}

// Keeps every stream but the leader from the leader's oldest keyframe's running time on, so
// that the window starts at one instant for all streams.
void trim_others(TimeWindow *window, const WindowStream *leader) {
  const GstClockTimeDiff cut = group_at(leader, 0)->start;
  if (!GST_CLOCK_STIME_IS_VALID(cut))
    return;
  for (guint i = 0; i < window->streams->len; ++i)
    if (WindowStream *stream = stream_at(window, i); stream != leader)
      store_drop_until(&stream->store, first_entry_from(stream, cut));
}

void wake_readers(TimeWindow *window) {
  if (window->waiting > 0)
    g_cond_broadcast(&window->changed);
}

// Drops the leader's oldest group, record by record.
void drop_oldest_group(TimeWindow *window, WindowStream *leader) {
  Store *store = &leader->store;
  const GstClockTime timestamp = group_at(leader, 0)->timestamp;
  const Group *next = store_next_group(store);
  const guint64 end = next != nullptr ? next->serial : store->next_serial;
  store_drop_until(store, end);
  GST_LOG("window %s dropped the group at %" GST_TIME_FORMAT, window->name,
          GST_TIME_ARGS(timestamp));
}

// Drops the leader's oldest groups while the window passes a limit, the newest group always
// staying, and cuts the other streams to the leader.
void fit_limits(TimeWindow *window) {
  WindowStream *leader = leading_stream(window);
  if (leader == nullptr)
    return;
  while (group_count(leader) > 1) {
    // The time-shift window has no limit of buffers.
    if (!oldest_group_may_go({0, window->limits.max_size_bytes, window->limits.max_size_time},
                             {0, window_bytes(window)}, store_next_group(&leader->store)->start,
                             window->edge_running))
      break;
    drop_oldest_group(window, leader);
  }
  trim_others(window, leader);
}

// On a full disk: drops the oldest whole groups, never the newest, adding what went to *shrink;
// false when nothing could go. The drops go on until together they made room (group_limits.h).
// The other streams go with the leader's groups to the same running time, and so, as the streams
// are written side by side, out of the leader's oldest segment with it.
bool make_room_on_disk(TimeWindow *window, TimeWindowShrink *shrink) {
  g_mutex_lock(&window->lock);
  WindowStream *leader = leading_stream(window);
  const guint groups = leader != nullptr ? group_count(leader) : 0;
  const guint64 bytes = window_bytes(window);
  const GstClockTime oldest = groups > 0 ? group_at(leader, 0)->timestamp : GST_CLOCK_TIME_NONE;
  GstSpoolLogSegment *segment = leader != nullptr ? store_head_segment(&leader->store) : nullptr;
  while (leader != nullptr && group_count(leader) > 1) {
    drop_oldest_group(window, leader);
    trim_others(window, leader);
    if (drops_made_room(bytes - window_bytes(window),
                        store_head_segment(&leader->store) != segment))
      break;
  }
  const guint dropped = groups - (leader != nullptr ? group_count(leader) : 0);
  if (dropped > 0) {
    const GstClockTime kept = group_at(leader, 0)->timestamp;
    shrink->groups += dropped;
    shrink->bytes += bytes - window_bytes(window);
    if (GST_CLOCK_TIME_IS_VALID(oldest) && GST_CLOCK_TIME_IS_VALID(kept) && kept > oldest)
      shrink->duration += kept - oldest;
    GST_DEBUG("window %s dropped %u groups for a full disk", window->name, dropped);
  }
  g_mutex_unlock(&window->lock);
  return dropped > 0;
}

// Drops every record; readers of the window place themselves again.
void empty_window(TimeWindow *window) {
  for (guint i = 0; i < window->streams->len; ++i) {
    Store *store = &stream_at(window, i)->store;
    store_drop_until(store, store->next_serial);
  }
  window->edge = GST_CLOCK_TIME_NONE;
  window->edge_running = GST_CLOCK_STIME_NONE;
  window->flushes++;
}

// Replaces a scope's list (nullptr: none), for the readers from the next record on.
void set_tags(WindowStream *stream, TagSlot *slot, GstTagList *list) {
  gst_tag_list_replace(&slot->list, list);
  slot->serial = stream->store.next_serial;
  slot->version++;
}

// A writer that comes after another left writes a stream of its own, whose timestamps may start
// again where the last one's did: one window of both would go back in time, and its index by
// timestamp could not seek. The stream before goes, its headers, caps and tags with it, and the
// readers start again at the new stream's first keyframe.
void start_over(TimeWindow *window) {
  GST_DEBUG("window %s starts over for a new writer", window->name);
  empty_window(window);
  for (guint i = 0; i < window->streams->len; ++i) {
    WindowStream *stream = stream_at(window, i);
    header_set_clear(&stream->store.headers);
    gst_clear_caps(&stream->caps);
    stream->cuts = FALSE;
    for (TagSlot &slot : stream->tags)
      set_tags(stream, &slot, nullptr);
  }
}

// The live edge moves on to the end of a buffer added, which ends at running time `end`.
void move_edge(TimeWindow *window, GstBuffer *buffer, GstClockTimeDiff end) {
  const GstClockTime timestamp = timestamp_of(buffer);
  // Of several streams, the one that is furthest on: each may be a buffer ahead of the others.
  const bool alone = window->writer_streams == 1;
  if (GST_CLOCK_STIME_IS_VALID(end) &&
      (alone || !GST_CLOCK_STIME_IS_VALID(window->edge_running) || end > window->edge_running))
    window->edge_running = end;
  const GstClockTime stop =
      timestamp + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
  if (GST_CLOCK_TIME_IS_VALID(timestamp) &&
      (alone || !GST_CLOCK_TIME_IS_VALID(window->edge) || stop > window->edge))
    window->edge = stop;
}

// Adds the record of a buffer whose bytes the log wrote at `place` of `segment` (a reference
// that the store takes over), its metas on a carrier. New caps start a group at their first
// keyframe: a group's buffers have the same caps.
void add_record(TimeWindow *window, WindowStream *stream, GstBuffer *buffer,
                GstSpoolLogSegment *segment, guint64 place) {
  Record record = record_of(buffer, place);
  record.metas = carry_metas(&stream->meta_carriers, buffer, &record.meta_values);
  place_in_time(&stream->segment, buffer, &record.start, &record.end);
  store_push_record(&stream->store, segment, record, timestamp_of(buffer), stream->caps);
  move_edge(window, buffer, record.end);
}

// Adds a buffer without bytes, which the log cannot place (gst_spool_log_write refuses size 0),
// as a buffer of the store: its flags, timestamps, offsets and metas, without memory, so that a
// zero-size buffer from a pool goes back to it.
void add_empty(TimeWindow *window, WindowStream *stream, GstBuffer *buffer) {
  GstBuffer *kept = gst_buffer_new();
  gst_buffer_copy_into(kept, buffer, GST_BUFFER_COPY_METADATA, 0, 0);
  GstClockTimeDiff start = GST_CLOCK_STIME_NONE, end = GST_CLOCK_STIME_NONE;
  place_in_time(&stream->segment, kept, &start, &end);
  store_push_buffer(&stream->store, kept, start, end, stream->caps);
  move_edge(window, kept, end);
}

WindowStream *new_stream() {
  auto *stream = g_new0(WindowStream, 1);
  store_init(&stream->store, shortest_group);
  gst_segment_init(&stream->segment, GST_FORMAT_TIME);
  return stream;
}

void free_stream(gpointer data) {
  auto *stream = static_cast<WindowStream *>(data);
  store_release(&stream->store);
  meta_carriers_clear(&stream->meta_carriers);
  gst_clear_caps(&stream->caps);
  for (TagSlot &slot : stream->tags)
    gst_clear_tag_list(&slot.list);
  g_free(stream);
}

void free_window(TimeWindow *window) {
  empty_window(window);
  g_ptr_array_unref(window->streams);
  if (window->log != nullptr)
    gst_object_unref(window->log);
  if (window->spool_path != nullptr) {
    // Buffers of the window still held downstream keep their segment files: the last user of
    // the window takes them with the subdirectory, as spoolqueue does leaving NULL.
    guint files = 0;
    if (!sys::remove_directory(window->spool_fd, window->spool_path, &files, nullptr))
      GST_WARNING("could not remove spool directory %s: %s", window->spool_path, g_strerror(errno));
    else
      GST_DEBUG("removed %s with %u files left behind", window->spool_path, files);
    g_free(window->spool_path);
  }
  g_mutex_clear(&window->lock);
  g_cond_clear(&window->changed);
  g_free(window->name);
  g_free(window);
}

TimeWindow *new_window(const gchar *name) {
  auto *window = g_new0(TimeWindow, 1);
  window->name = g_strdup(name);
  window->refs = 1;
  g_mutex_init(&window->lock);
  g_cond_init(&window->changed);
  window->spool_fd = -1;
  window->streams = g_ptr_array_new_with_free_func(free_stream);
  g_ptr_array_add(window->streams, new_stream());
  window->writer_streams = 1;
  window->edge = GST_CLOCK_TIME_NONE;
  window->edge_running = GST_CLOCK_STIME_NONE;
  return window;
}

// Opens the window's subdirectory and log for its first writer, outside the window's lock.
bool open_store(TimeWindow *window, GstElement *sink, const gchar *directory,
                guint64 segment_size) {
  const gchar *parent = directory != nullptr ? directory : spoolchunk::default_spool_directory();
  Spool spool;
  if (!make_spool(sink, GST_CAT_DEFAULT, parent, &spool))
    return false;
  sweep(sink, GST_CAT_DEFAULT, parent, spool.path);
  GST_INFO_OBJECT(sink, "window %s spools in %s", window->name, spool.path);
  window->spool_path = spool.path;
  window->spool_fd = spool.fd;
  window->log = gst_spool_log_new(spool.path, segment_size);
  return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The registry

TimeWindow *time_window_get(const gchar *name) {
  g_mutex_lock(&registry_lock);
  if (registry == nullptr) {
    GST_DEBUG_CATEGORY_INIT(time_window_debug, "spooltimewindow", 0, "time-shift windows");
    registry = g_hash_table_new(g_str_hash, g_str_equal);
  }
  auto *window = static_cast<TimeWindow *>(g_hash_table_lookup(registry, name));
  if (window != nullptr) {
    window->refs++;
  } else {
    window = new_window(name);
    g_hash_table_insert(registry, window->name, window);
  }
  g_mutex_unlock(&registry_lock);
  return window;
}

void time_window_unref(TimeWindow *window) {
  g_mutex_lock(&registry_lock);
  const bool last = --window->refs == 0;
  if (last)
    g_hash_table_remove(registry, window->name);
  g_mutex_unlock(&registry_lock);
  if (last)
    free_window(window);
}

// ---------------------------------------------------------------------------------------------
// The writer

bool time_window_attach_writer(TimeWindow *window, GstElement *sink, const gchar *directory,
                               const TimeWindowLimits &limits) {
  g_mutex_lock(&window->lock);
  GstElement *writer = window->writer;
  if (writer == nullptr) {
    window->writer = sink;
    window->limits.max_size_time = limits.max_size_time;
    window->limits.max_size_bytes = limits.max_size_bytes;
  }
  const bool has_store = window->log != nullptr;
  g_mutex_unlock(&window->lock);
  if (writer != nullptr && writer != sink) {
    GST_ELEMENT_ERROR(sink, RESOURCE, BUSY,
                      ("Time-shift window \"%s\" is written by another element.", window->name),
                      ("written by %s", GST_ELEMENT_NAME(writer)));
    return false;
  }
  if (!has_store && !open_store(window, sink, directory, limits.segment_size)) {
    g_mutex_lock(&window->lock);
    window->writer = nullptr;
    g_mutex_unlock(&window->lock);
    return false;
  }
  g_mutex_lock(&window->lock);
  if (window->writer_left)
    start_over(window);
  window->writers++;
  window->writer_left = FALSE;
  window->writer_streams = 1;
  stream_at(window, 0)->eos = FALSE;
  fit_limits(window);
  g_mutex_unlock(&window->lock);
  return true;
}

guint time_window_add_stream(TimeWindow *window) {
  g_mutex_lock(&window->lock);
  if (window->writer_streams == window->streams->len)
    g_ptr_array_add(window->streams, new_stream());
  const guint index = window->writer_streams++;
  stream_at(window, index)->eos = FALSE;
  g_mutex_unlock(&window->lock);
  return index;
}

guint time_window_streams(TimeWindow *window) {
  g_mutex_lock(&window->lock);
  const guint streams = window->writer_streams;
  g_mutex_unlock(&window->lock);
  return streams;
}

void time_window_detach_writer(TimeWindow *window, GstElement *sink) {
  g_mutex_lock(&window->lock);
  if (window->writer == sink) {
    window->writer = nullptr;
    window->writer_left = TRUE;
    wake_readers(window);
  }
  g_mutex_unlock(&window->lock);
}

void time_window_set_limits(TimeWindow *window, guint64 max_size_time, guint64 max_size_bytes) {
  g_mutex_lock(&window->lock);
  window->limits.max_size_time = max_size_time;
  window->limits.max_size_bytes = max_size_bytes;
  fit_limits(window);
  g_mutex_unlock(&window->lock);
}

namespace {

// Whether a buffer of `stream` comes before the window's cut, the running time of the leader's
// oldest keyframe, where the other streams' part of the window starts: an audio encoder that
// runs behind the video.
bool before_cut(const TimeWindow *window, const WindowStream *stream, GstBuffer *buffer) {
  const WindowStream *leader = leading_stream(window);
  if (leader == nullptr || leader == stream ||
      (stream->cuts && leads_before(window, stream, leader)))
    return false;
  const GstClockTimeDiff cut = group_at(leader, 0)->start;
  GstSegment segment = stream->segment;
  GstClockTimeDiff start = GST_CLOCK_STIME_NONE, end = GST_CLOCK_STIME_NONE;
  place_in_time(&segment, buffer, &start, &end);
  return GST_CLOCK_STIME_IS_VALID(cut) && GST_CLOCK_STIME_IS_VALID(start) && start < cut;
}

} // namespace

bool time_window_write(TimeWindow *window, guint index, GstBuffer *buffer,
                       TimeWindowShrink *shrink) {
  *shrink = {0, 0, 0};
  g_mutex_lock(&window->lock);
  WindowStream *stream = stream_at(window, index);
  // 1. Headers aside: a header after other buffers starts the headers of a new stream.
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER)) {
    header_set_add(&stream->store.headers, buffer);
    g_mutex_unlock(&window->lock);
    return true;
  }
  // 2. The window starts at a keyframe: a delta unit without one before it cannot be decoded,
  // and the other streams start at the leader's keyframe. A zero-size buffer, with no bytes for
  // the log, is kept as it is.
  header_set_pass(&stream->store.headers);
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
    stream->cuts = TRUE;
  const bool undecodable =
      (group_count(stream) == 0 && !flags_start_group(GST_BUFFER_FLAGS(buffer))) ||
      before_cut(window, stream, buffer);
  const bool empty = !undecodable && gst_buffer_get_size(buffer) == 0;
  if (empty) {
    add_empty(window, stream, buffer);
    fit_limits(window);
    wake_readers(window);
  }
  g_mutex_unlock(&window->lock);
  if (undecodable || empty)
    return true;
  // 3. The bytes, outside the window's lock: readers go on meanwhile. Only the writer appends.
  // A full disk drops the oldest groups, each round at least one, so that the loop ends.
  GstSpoolLogSegment *segment = nullptr;
  guint64 place = 0;
  while (!gst_spool_log_write(window->log, buffer, &segment, &place)) {
    const int error = errno;
    const bool retry = error == ENOSPC && make_room_on_disk(window, shrink);
    errno = error;
    if (!retry)
      return false;
  }
  // 4. The record, the limits, and the readers waiting at the live edge.
  g_mutex_lock(&window->lock);
  add_record(window, stream_at(window, index), buffer, segment, place);
  fit_limits(window);
  wake_readers(window);
  g_mutex_unlock(&window->lock);
  return true;
}

void time_window_full_disk(TimeWindow *window, gsize size, TimeWindowFullDisk *full) {
  g_mutex_lock(&window->lock);
  // A failed write drops the window to the leader's newest group (and the other streams from its
  // keyframe on), which it then holds alone.
  full->window_bytes = window_bytes(window);
  full->group_bytes = full->window_bytes + size;
  g_mutex_unlock(&window->lock);
  // The log's own, which the window's first writer set.
  g_object_get(window->log, "segment-size", &full->segment_size, nullptr);
  if (!sys::free_space(window->spool_fd, &full->free_bytes))
    full->free_bytes = G_MAXUINT64;
}

const gchar *time_window_spool_path(TimeWindow *window) {
  return window->spool_path;
}

void time_window_event(TimeWindow *window, guint index, GstEvent *event) {
  g_mutex_lock(&window->lock);
  WindowStream *stream = stream_at(window, index);
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_CAPS: {
    GstCaps *caps = nullptr;
    gst_event_parse_caps(event, &caps);
    if (stream->caps == nullptr || !gst_caps_is_equal(caps, stream->caps))
      gst_caps_replace(&stream->caps, caps);
    if (caps_are_video(caps))
      stream->cuts = TRUE;
    break;
  }
  case GST_EVENT_SEGMENT:
    gst_event_copy_segment(event, &stream->segment);
    if (stream->segment.format != GST_FORMAT_TIME)
      gst_segment_init(&stream->segment, GST_FORMAT_TIME);
    break;
  case GST_EVENT_STREAM_START:
    // A new stream's tags are its own: a pad drops the lists of both scopes here.
    stream->eos = FALSE;
    for (TagSlot &slot : stream->tags)
      set_tags(stream, &slot, nullptr);
    break;
  case GST_EVENT_TAG: {
    GstTagList *list = nullptr;
    gst_event_parse_tag(event, &list);
    set_tags(stream,
             &stream->tags[gst_tag_list_get_scope(list) == GST_TAG_SCOPE_GLOBAL ? global_scope
                                                                                : stream_scope],
             list);
    break;
  }
  case GST_EVENT_EOS:
    stream->eos = TRUE;
    wake_readers(window);
    break;
  case GST_EVENT_FLUSH_STOP:
    empty_window(window);
    stream->eos = FALSE;
    wake_readers(window);
    break;
  default:
    break;
  }
  g_mutex_unlock(&window->lock);
}

// ---------------------------------------------------------------------------------------------
// Readers

bool time_window_range(TimeWindow *window, GstClockTime *oldest, GstClockTime *edge) {
  g_mutex_lock(&window->lock);
  const WindowStream *leader = leading_stream(window);
  const bool held = leader != nullptr;
  if (held) {
    *oldest = group_at(leader, oldest_readable(window, leader))->timestamp;
    *edge = window->edge;
  }
  g_mutex_unlock(&window->lock);
  return held;
}

GstCaps *time_window_caps(TimeWindow *window, guint index) {
  g_mutex_lock(&window->lock);
  GstCaps *caps = nullptr;
  if (index < window->streams->len && stream_at(window, index)->caps != nullptr)
    caps = gst_caps_ref(stream_at(window, index)->caps);
  g_mutex_unlock(&window->lock);
  return caps;
}

WindowReader *window_reader_new(TimeWindow *window, guint stream, bool from_oldest,
                                GstClockTime writer_timeout) {
  g_mutex_lock(&registry_lock);
  window->refs++;
  g_mutex_unlock(&registry_lock);
  auto *reader = g_new0(WindowReader, 1);
  reader->window = window;
  reader->stream = stream;
  reader->from_oldest = from_oldest;
  reader->next_timestamp = GST_CLOCK_TIME_NONE;
  reader->tags_due = true;
  reader->writer_timeout = writer_timeout;
  reader->awaited = GST_CLOCK_TIME_NONE;
  reader->end_serial = follows_edge;
  g_mutex_lock(&window->lock);
  // A stream that the writer has not added yet waits empty, as the window does for its writer.
  while (window->streams->len <= stream)
    g_ptr_array_add(window->streams, new_stream());
  reader->flushes = window->flushes;
  reader->writers = window->writers;
  g_mutex_unlock(&window->lock);
  return reader;
}

void window_reader_free(WindowReader *reader) {
  gst_clear_caps(&reader->caps);
  time_window_unref(reader->window);
  g_free(reader);
}

namespace {

WindowStream *stream_of(const WindowReader *reader) {
  return stream_at(reader->window, reader->stream);
}

// Places the reader at group `index` of the leader: a reader of the leader at its keyframe, one
// of another stream where its stream has an entry from that keyframe's running time on.
void place_at_group(WindowReader *reader, const WindowStream *leader, guint index) {
  const Group *group = group_at(leader, index);
  reader->next_timestamp = group->timestamp;
  reader->placed = stream_of(reader) == leader;
  reader->cut_pending = !reader->placed;
  reader->cut = group->start;
  reader->awaited = GST_CLOCK_TIME_NONE;
  if (reader->placed)
    reader->position = store_position(&leader->store, group->serial);
}

// A reader placed by the leader starts once its stream has an entry from the cut on.
void settle(WindowReader *reader) {
  const Store *store = &stream_of(reader)->store;
  const guint64 serial = first_entry_from(stream_of(reader), reader->cut);
  if (serial >= store->next_serial)
    return;
  reader->position = store_position(store, serial);
  reader->cut_pending = false;
  reader->placed = true;
}

// The leader's group of the keyframe at or before `target`, clamped to what a reader can read.
guint group_for(const TimeWindow *window, const WindowStream *leader, GstClockTime target) {
  return MAX(store_group_before(&leader->store, target), oldest_readable(window, leader));
}

// Whether the window reached `target` (GST_CLOCK_TIME_NONE always is): its newest buffer ends
// past it, so that the group that holds it is known.
bool reached(const TimeWindow *window, GstClockTime target) {
  return !GST_CLOCK_TIME_IS_VALID(target) ||
         (GST_CLOCK_TIME_IS_VALID(window->edge) && window->edge > target);
}

// The leader's group that a reader starts at once the window holds one: the one of the start it
// awaits, or the oldest or the newest.
guint first_group(const WindowReader *reader, const WindowStream *leader) {
  const TimeWindow *window = reader->window;
  if (GST_CLOCK_TIME_IS_VALID(reader->awaited))
    return group_for(window, leader, reader->awaited);
  return reader->from_oldest ? oldest_readable(window, leader) : group_count(leader) - 1;
}

// Whether the reader's stream ended at the edge it was to stop at: it read up to there, or it
// would start past it (a reader of another stream than the leader, placed by the leader's
// keyframe, starts once its stream has an entry from there on).
bool past_end(const WindowReader *reader) {
  return reader->end_serial != follows_edge &&
         (reader->placed ? reader->position.serial >= reader->end_serial : !reader->cut_pending);
}

// The buffer of the reader's next record, moving past it; *caps gets the caps of the group that
// the record starts where they are not the reader's already.
GstBuffer *read_record(WindowReader *reader, GstCaps **caps) {
  // A reader of a stream that follows the leader may start inside one of its groups.
  const Store *store = &stream_of(reader)->store;
  if (const Group *group = reader->caps == nullptr
                               ? store_group_of(store, reader->position.serial)
                               : store_group_starting(store, reader->position.serial);
      group != nullptr && group->caps != nullptr && group->caps != reader->caps) {
    gst_caps_replace(&reader->caps, group->caps);
    *caps = gst_caps_ref(group->caps);
  }
  GstBuffer *buffer = store_read(store, &reader->position);
  if (GST_BUFFER_PTS_IS_VALID(buffer) || GST_BUFFER_DTS_IS_VALID(buffer))
    reader->next_timestamp =
        timestamp_of(buffer) +
        (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
  return buffer;
}

// The tag lists that go before the reader's next record, of `serial`: all of them where it
// started or seeked, otherwise those that changed since it was given them, once it reaches the
// first record written after the change.
void take_tags(WindowReader *reader, guint64 serial, ReaderTags *tags) {
  const bool due = std::exchange(reader->tags_due, false);
  GstTagList **out[scope_count] = {&tags->stream, &tags->global};
  for (guint scope = 0; scope < scope_count; ++scope) {
    const TagSlot &slot = stream_of(reader)->tags[scope];
    if (!due && (reader->tag_versions[scope] == slot.version || serial < slot.serial))
      continue;
    reader->tag_versions[scope] = slot.version;
    if (slot.list != nullptr)
      *out[scope] = gst_tag_list_ref(slot.list);
  }
}

// Under the lock: what the reader does next when no record waits for it.
enum class Next { read, wait, eos, no_writer };

// Places the reader where it starts, or where it jumps after falling off the window; then
// says whether a record waits for it.
Next prepare(WindowReader *reader, GstClockTime *lost) {
  TimeWindow *window = reader->window;
  const Store *store = &stream_of(reader)->store;
  const WindowStream *leader = leading_stream(window);
  if (leader == nullptr) {
    // Nothing to start at: the reader waits for the first keyframe.
  } else if (!reader->placed && !reader->cut_pending && reached(window, reader->awaited)) {
    place_at_group(reader, leader, first_group(reader, leader));
  } else if (reader->placed && reader->position.serial < store->first_serial) {
    const GstClockTime missed_from = reader->next_timestamp;
    place_at_group(reader, leader, oldest_readable(window, leader));
    *lost = GST_CLOCK_TIME_IS_VALID(missed_from) && reader->next_timestamp > missed_from
                ? reader->next_timestamp - missed_from
                : 0;
    reader->discont = true;
  }
  if (reader->cut_pending)
    settle(reader);
  if (past_end(reader))
    return Next::eos;
  if (reader->placed && reader->position.serial < store->next_serial)
    return Next::read;
  return window_ended(window) ? Next::eos : Next::wait;
}

// Under the lock, where the reader would wait: whether its wait without a writer ran out. A
// writer that left without EOS may be one whose pipeline went to NULL to come back (a retune):
// its readers wait for it at the live edge, up to writer_timeout from the first wait without a
// writer (0: for ever), and then end. A reader of a window that no writer wrote yet waits on,
// with a word once each timeout. Checked after the window had nothing to read, so that a record
// written just at the deadline is read, not lost to an EOS.
Next wait_ran_out(WindowReader *reader) {
  TimeWindow *window = reader->window;
  if (window->writer != nullptr || reader->writer_timeout == 0) {
    reader->deadline = 0;
    return Next::wait;
  }
  if (reader->deadline == 0 || g_get_monotonic_time() < reader->deadline)
    return Next::wait;
  reader->deadline = 0;
  return window->writer_left ? Next::eos : Next::no_writer;
}

// Under the lock: waits at the live edge until the window changes, or until the deadline of a
// wait without a writer.
void wait_at_edge(WindowReader *reader) {
  TimeWindow *window = reader->window;
  GST_LOG("a reader waits at the live edge of window %s", window->name);
  window->waiting++;
  if (window->writer != nullptr || reader->writer_timeout == 0) {
    g_cond_wait(&window->changed, &window->lock);
  } else {
    if (reader->deadline == 0)
      reader->deadline =
          g_get_monotonic_time() + static_cast<gint64>(MIN(reader->writer_timeout / GST_USECOND,
                                                           static_cast<guint64>(G_MAXINT64 / 2)));
    g_cond_wait_until(&window->changed, &window->lock, reader->deadline);
  }
  window->waiting--;
}

} // namespace

ReadResult window_reader_read(WindowReader *reader, GstBuffer **buffer, GstCaps **caps,
                              ReaderTags *tags, GstClockTime *lost, bool *restarted) {
  TimeWindow *window = reader->window;
  *lost = GST_CLOCK_TIME_NONE;
  *caps = nullptr;
  *tags = {nullptr, nullptr};
  *restarted = false;
  g_mutex_lock(&window->lock);
  for (;;) {
    if (reader->flushing) {
      g_mutex_unlock(&window->lock);
      return ReadResult::flushing;
    }
    if (reader->flushes != window->flushes) {
      // The writer flushed, or a new writer started a new stream: the reader starts again at
      // the first keyframe of what comes, unless its stream was to end at an edge of the
      // stream before, which it ends at now, before the new stream's headers.
      reader->flushes = window->flushes;
      reader->placed = false;
      reader->cut_pending = false;
      reader->from_oldest = true;
      reader->awaited = GST_CLOCK_TIME_NONE;
      reader->discont = true;
      *restarted = true;
      if (past_end(reader)) {
        g_mutex_unlock(&window->lock);
        return ReadResult::eos;
      }
    }
    if (reader->writers != window->writers) {
      // A new stream's headers go first.
      reader->writers = window->writers;
      reader->headers_sent = 0;
    }
    GPtrArray *headers = stream_of(reader)->store.headers.buffers;
    if (reader->headers_sent < headers->len) {
      if (reader->tags_due)
        take_tags(reader, 0, tags);
      *buffer = gst_buffer_ref(
          static_cast<GstBuffer *>(g_ptr_array_index(headers, reader->headers_sent++)));
      g_mutex_unlock(&window->lock);
      return ReadResult::buffer;
    }
    Next next = prepare(reader, lost);
    if (next == Next::wait)
      next = wait_ran_out(reader);
    if (next == Next::read)
      break;
    if (next != Next::wait) {
      g_mutex_unlock(&window->lock);
      return next == Next::eos ? ReadResult::eos : ReadResult::no_writer;
    }
    wait_at_edge(reader);
  }
  reader->deadline = 0;
  take_tags(reader, reader->position.serial, tags);
  *buffer = read_record(reader, caps);
  if (std::exchange(reader->discont, false))
    GST_BUFFER_FLAG_SET(*buffer, GST_BUFFER_FLAG_DISCONT);
  g_mutex_unlock(&window->lock);
  return ReadResult::buffer;
}

void window_reader_unlock(WindowReader *reader) {
  g_mutex_lock(&reader->window->lock);
  reader->flushing = true;
  g_cond_broadcast(&reader->window->changed);
  g_mutex_unlock(&reader->window->lock);
}

void window_reader_unlock_stop(WindowReader *reader) {
  g_mutex_lock(&reader->window->lock);
  reader->flushing = false;
  g_mutex_unlock(&reader->window->lock);
}

namespace {

// The leader's group that a seek lands on: the newest where it goes to live, or to the live
// edge or past it; otherwise the one of the keyframe at or before the target.
guint landing_group(const TimeWindow *window, const WindowStream *leader, GstClockTime target,
                    bool live) {
  if (live || (GST_CLOCK_TIME_IS_VALID(window->edge) && target >= window->edge))
    return group_count(leader) - 1;
  return group_for(window, leader, target);
}

// Where a move sends the reader: to the newest keyframe, to the one at or before the target (the
// newest past the live edge), or there once the window reached the target.
enum class Goal { live, target, awaited_target };

void move_reader(WindowReader *reader, GstClockTime target, Goal goal, GstClockTime *landed) {
  TimeWindow *window = reader->window;
  g_mutex_lock(&window->lock);
  *landed = GST_CLOCK_TIME_NONE;
  reader->flushes = window->flushes;
  reader->awaited = GST_CLOCK_TIME_NONE;
  const WindowStream *leader = leading_stream(window);
  if (leader == nullptr || (goal == Goal::awaited_target && !reached(window, target))) {
    // The first keyframe to come, even where the writer has added more by the reader's first
    // read: the live edge then would skip the groups before it.
    reader->placed = false;
    reader->cut_pending = false;
    reader->from_oldest = true;
    if (goal == Goal::awaited_target)
      reader->awaited = target;
  } else {
    place_at_group(reader, leader, landing_group(window, leader, target, goal == Goal::live));
    *landed = reader->next_timestamp;
  }
  reader->discont = true;
  reader->tags_due = true;
  reader->deadline = 0;
  g_mutex_unlock(&window->lock);
}

} // namespace

bool time_window_keyframe(TimeWindow *window, GstClockTime target, bool live,
                          GstClockTime *keyframe) {
  g_mutex_lock(&window->lock);
  const WindowStream *leader = leading_stream(window);
  if (leader != nullptr)
    *keyframe = group_at(leader, landing_group(window, leader, target, live))->timestamp;
  g_mutex_unlock(&window->lock);
  return leader != nullptr;
}

void window_reader_seek(WindowReader *reader, GstClockTime target, bool live,
                        GstClockTime *landed) {
  move_reader(reader, target, live ? Goal::live : Goal::target, landed);
}

void window_reader_start_at(WindowReader *reader, GstClockTime target, GstClockTime *landed) {
  move_reader(reader, target, Goal::awaited_target, landed);
}

void window_reader_end_at_edge(WindowReader *reader) {
  g_mutex_lock(&reader->window->lock);
  reader->end_serial = stream_of(reader)->store.next_serial;
  g_mutex_unlock(&reader->window->lock);
}

} // namespace spool
