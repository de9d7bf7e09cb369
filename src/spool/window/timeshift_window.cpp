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
  Store store;                // the records of the stream's buffers, its groups and its headers
  MetaCarriers meta_carriers; // the writer's, for the metas of its records
  GstCaps *caps;              // the caps of the buffers written from now on
  TagSlot tags[scope_count];
  GstSegment segment;
  GstClockTime edge;             // the end of the newest buffer, in its timestamps
  GstClockTimeDiff edge_running; // and in running time
  guint flushes;                 // readers of another flush place themselves again
  guint writers;                 // writers attached so far: a new one starts a new stream
  gboolean eos;
};

struct WindowReader {
  TimeWindow *window;
  bool placed;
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

const Group *group_at(const TimeWindow *window, guint i) {
  return store_group(&window->store, i);
}

guint group_count(const TimeWindow *window) {
  return store_groups(&window->store);
}

// The oldest group that a reader starts at: the oldest, unless the window is at its time limit,
// where the next buffer written drops it. A reader there, reading as fast as the writer writes,
// would fall off again at every group; one at the next group stays ahead of the drops.
guint oldest_readable(const TimeWindow *window) {
  if (group_count(window) < 2 || window->limits.max_size_time == 0)
    return 0;
  const bool full =
      spans_limit(window->limits.max_size_time, group_at(window, 0)->start, window->edge_running);
  return full ? 1 : 0;
}

void wake_readers(TimeWindow *window) {
  if (window->waiting > 0)
    g_cond_broadcast(&window->changed);
}

// Drops the oldest group, record by record.
void drop_oldest_group(TimeWindow *window) {
  Store *store = &window->store;
  const GstClockTime timestamp = group_at(window, 0)->timestamp;
  const Group *next = store_next_group(store);
  const guint64 end = next != nullptr ? next->serial : store->next_serial;
  store_drop_until(store, end);
  GST_LOG("window %s dropped the group at %" GST_TIME_FORMAT, window->name,
          GST_TIME_ARGS(timestamp));
}

// Drops the oldest groups while the window passes a limit: the newest group always stays.
void fit_limits(TimeWindow *window) {
  while (group_count(window) > 1) {
    // The time-shift window has no limit of buffers.
    if (!oldest_group_may_go({0, window->limits.max_size_bytes, window->limits.max_size_time},
                             {0, window->store.bytes}, store_next_group(&window->store)->start,
                             window->edge_running))
      return;
    drop_oldest_group(window);
  }
}

// On a full disk: drops the oldest whole groups, never the newest, adding what went to *shrink;
// false when nothing could go. The drops go on until together they made room (group_limits.h).
bool make_room_on_disk(TimeWindow *window, TimeWindowShrink *shrink) {
  g_mutex_lock(&window->lock);
  const guint groups = group_count(window);
  const guint64 bytes = window->store.bytes;
  const GstClockTime oldest = groups > 0 ? group_at(window, 0)->timestamp : GST_CLOCK_TIME_NONE;
  GstSpoolLogSegment *segment = store_head_segment(&window->store);
  while (group_count(window) > 1) {
    drop_oldest_group(window);
    if (drops_made_room(bytes - window->store.bytes, store_head_segment(&window->store) != segment))
      break;
  }
  const guint dropped = groups - group_count(window);
  if (dropped > 0) {
    const GstClockTime kept = group_at(window, 0)->timestamp;
    shrink->groups += dropped;
    shrink->bytes += bytes - window->store.bytes;
    if (GST_CLOCK_TIME_IS_VALID(oldest) && GST_CLOCK_TIME_IS_VALID(kept) && kept > oldest)
      shrink->duration += kept - oldest;
    GST_DEBUG("window %s dropped %u groups for a full disk", window->name, dropped);
  }
  g_mutex_unlock(&window->lock);
  return dropped > 0;
}

// Drops every record; readers of the window place themselves again.
void empty_window(TimeWindow *window) {
  store_drop_until(&window->store, window->store.next_serial);
  window->edge = GST_CLOCK_TIME_NONE;
  window->edge_running = GST_CLOCK_STIME_NONE;
  window->flushes++;
}

// Replaces a scope's list (nullptr: none), for the readers from the next record on.
void set_tags(TimeWindow *window, TagSlot *slot, GstTagList *list) {
  gst_tag_list_replace(&slot->list, list);
  slot->serial = window->store.next_serial;
  slot->version++;
}

// A writer that comes after another left writes a stream of its own, whose timestamps may start
// again where the last one's did: one window of both would go back in time, and its index by
// timestamp could not seek. The stream before goes, its headers, caps and tags with it, and the
// readers start again at the new stream's first keyframe.
void start_over(TimeWindow *window) {
  GST_DEBUG("window %s starts over for a new writer", window->name);
  empty_window(window);
  header_set_clear(&window->store.headers);
  gst_clear_caps(&window->caps);
  for (TagSlot &slot : window->tags)
    set_tags(window, &slot, nullptr);
}

// The live edge moves on to the end of a buffer added, which ends at running time `end`.
void move_edge(TimeWindow *window, GstBuffer *buffer, GstClockTimeDiff end) {
  const GstClockTime timestamp = timestamp_of(buffer);
  if (GST_CLOCK_STIME_IS_VALID(end))
    window->edge_running = end;
  if (GST_CLOCK_TIME_IS_VALID(timestamp))
    window->edge =
        timestamp + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
}

// Adds the record of a buffer whose bytes the log wrote at `place` of `segment` (a reference
// that the store takes over), its metas on a carrier. New caps start a group at their first
// keyframe: a group's buffers have the same caps.
void add_record(TimeWindow *window, GstBuffer *buffer, GstSpoolLogSegment *segment, guint64 place) {
  Record record = record_of(buffer, place);
  record.metas = carry_metas(&window->meta_carriers, buffer, &record.meta_values);
  place_in_time(&window->segment, buffer, &record.start, &record.end);
  store_push_record(&window->store, segment, record, timestamp_of(buffer), window->caps);
  move_edge(window, buffer, record.end);
}

// Adds a buffer without bytes, which the log cannot place (gst_spool_log_write refuses size 0),
// as a buffer of the store: its flags, timestamps, offsets and metas, without memory, so that a
// zero-size buffer from a pool goes back to it.
void add_empty(TimeWindow *window, GstBuffer *buffer) {
  GstBuffer *kept = gst_buffer_new();
  gst_buffer_copy_into(kept, buffer, GST_BUFFER_COPY_METADATA, 0, 0);
  GstClockTimeDiff start = GST_CLOCK_STIME_NONE, end = GST_CLOCK_STIME_NONE;
  place_in_time(&window->segment, kept, &start, &end);
  store_push_buffer(&window->store, kept, start, end, window->caps);
  move_edge(window, kept, end);
}

void free_window(TimeWindow *window) {
  empty_window(window);
  store_release(&window->store);
  meta_carriers_clear(&window->meta_carriers);
  gst_clear_caps(&window->caps);
  for (TagSlot &slot : window->tags)
    gst_clear_tag_list(&slot.list);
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
  store_init(&window->store, shortest_group);
  gst_segment_init(&window->segment, GST_FORMAT_TIME);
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
  window->eos = FALSE;
  fit_limits(window);
  g_mutex_unlock(&window->lock);
  return true;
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

bool time_window_write(TimeWindow *window, GstBuffer *buffer, TimeWindowShrink *shrink) {
  *shrink = {0, 0, 0};
  // 1. Headers aside: a header after other buffers starts the headers of a new stream.
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER)) {
    g_mutex_lock(&window->lock);
    header_set_add(&window->store.headers, buffer);
    g_mutex_unlock(&window->lock);
    return true;
  }
  // 2. The window starts at a keyframe: a delta unit without one before it cannot be decoded.
  // A zero-size buffer, with no bytes for the log, is kept as it is.
  g_mutex_lock(&window->lock);
  header_set_pass(&window->store.headers);
  const bool undecodable = group_count(window) == 0 && !flags_start_group(GST_BUFFER_FLAGS(buffer));
  const bool empty = !undecodable && gst_buffer_get_size(buffer) == 0;
  if (empty) {
    add_empty(window, buffer);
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
  add_record(window, buffer, segment, place);
  fit_limits(window);
  wake_readers(window);
  g_mutex_unlock(&window->lock);
  return true;
}

void time_window_full_disk(TimeWindow *window, gsize size, TimeWindowFullDisk *full) {
  g_mutex_lock(&window->lock);
  // A failed write drops the window to its newest group, which it then holds alone.
  full->window_bytes = window->store.bytes;
  full->group_bytes = window->store.bytes + size;
  g_mutex_unlock(&window->lock);
  // The log's own, which the window's first writer set.
  g_object_get(window->log, "segment-size", &full->segment_size, nullptr);
  if (!sys::free_space(window->spool_fd, &full->free_bytes))
    full->free_bytes = G_MAXUINT64;
}

const gchar *time_window_spool_path(TimeWindow *window) {
  return window->spool_path;
}

void time_window_event(TimeWindow *window, GstEvent *event) {
  g_mutex_lock(&window->lock);
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_CAPS: {
    GstCaps *caps = nullptr;
    gst_event_parse_caps(event, &caps);
    if (window->caps == nullptr || !gst_caps_is_equal(caps, window->caps))
      gst_caps_replace(&window->caps, caps);
    break;
  }
  case GST_EVENT_SEGMENT:
    gst_event_copy_segment(event, &window->segment);
    if (window->segment.format != GST_FORMAT_TIME)
      gst_segment_init(&window->segment, GST_FORMAT_TIME);
    break;
  case GST_EVENT_STREAM_START:
    // A new stream's tags are its own: a pad drops the lists of both scopes here.
    window->eos = FALSE;
    for (TagSlot &slot : window->tags)
      set_tags(window, &slot, nullptr);
    break;
  case GST_EVENT_TAG: {
    GstTagList *list = nullptr;
    gst_event_parse_tag(event, &list);
    set_tags(window,
             &window->tags[gst_tag_list_get_scope(list) == GST_TAG_SCOPE_GLOBAL ? global_scope
                                                                                : stream_scope],
             list);
    break;
  }
  case GST_EVENT_EOS:
    window->eos = TRUE;
    wake_readers(window);
    break;
  case GST_EVENT_FLUSH_STOP:
    empty_window(window);
    window->eos = FALSE;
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
  const bool held = group_count(window) > 0;
  if (held) {
    *oldest = group_at(window, oldest_readable(window))->timestamp;
    *edge = window->edge;
  }
  g_mutex_unlock(&window->lock);
  return held;
}

GstCaps *time_window_caps(TimeWindow *window) {
  g_mutex_lock(&window->lock);
  GstCaps *caps = window->caps != nullptr ? gst_caps_ref(window->caps) : nullptr;
  g_mutex_unlock(&window->lock);
  return caps;
}

WindowReader *window_reader_new(TimeWindow *window, bool from_oldest, GstClockTime writer_timeout) {
  g_mutex_lock(&registry_lock);
  window->refs++;
  g_mutex_unlock(&registry_lock);
  auto *reader = g_new0(WindowReader, 1);
  reader->window = window;
  reader->from_oldest = from_oldest;
  reader->next_timestamp = GST_CLOCK_TIME_NONE;
  reader->tags_due = true;
  reader->writer_timeout = writer_timeout;
  reader->awaited = GST_CLOCK_TIME_NONE;
  reader->end_serial = follows_edge;
  g_mutex_lock(&window->lock);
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

void place_at_group(WindowReader *reader, guint index) {
  const Group *group = group_at(reader->window, index);
  reader->position = store_position(&reader->window->store, group->serial);
  reader->next_timestamp = group->timestamp;
  reader->placed = true;
  reader->awaited = GST_CLOCK_TIME_NONE;
}

// The group of the keyframe at or before `target`, clamped to what a reader can read.
guint group_for(const TimeWindow *window, GstClockTime target) {
  return MAX(store_group_before(&window->store, target), oldest_readable(window));
}

// Whether the window reached `target` (GST_CLOCK_TIME_NONE always is): its newest buffer ends
// past it, so that the group that holds it is known.
bool reached(const TimeWindow *window, GstClockTime target) {
  return !GST_CLOCK_TIME_IS_VALID(target) ||
         (GST_CLOCK_TIME_IS_VALID(window->edge) && window->edge > target);
}

// The group that a reader starts at once the window holds one: the one of the start it awaits,
// or the oldest or the newest.
guint first_group(const WindowReader *reader) {
  const TimeWindow *window = reader->window;
  if (GST_CLOCK_TIME_IS_VALID(reader->awaited))
    return group_for(window, reader->awaited);
  return reader->from_oldest ? oldest_readable(window) : group_count(window) - 1;
}

// Whether the reader's stream ended at the edge it was to stop at: it read up to there, or it
// would start past it.
bool past_end(const WindowReader *reader) {
  return reader->end_serial != follows_edge &&
         (!reader->placed || reader->position.serial >= reader->end_serial);
}

// The buffer of the reader's next record, moving past it; *caps gets the caps of the group that
// the record starts where they are not the reader's already.
GstBuffer *read_record(WindowReader *reader, GstCaps **caps) {
  if (const Group *group = store_group_starting(&reader->window->store, reader->position.serial);
      group != nullptr && group->caps != nullptr && group->caps != reader->caps) {
    gst_caps_replace(&reader->caps, group->caps);
    *caps = gst_caps_ref(group->caps);
  }
  GstBuffer *buffer = store_read(&reader->window->store, &reader->position);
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
    const TagSlot &slot = reader->window->tags[scope];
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
  if (!reader->placed && group_count(window) > 0 && reached(window, reader->awaited))
    place_at_group(reader, first_group(reader));
  else if (reader->placed && reader->position.serial < window->store.first_serial) {
    const GstClockTime missed_from = reader->next_timestamp;
    place_at_group(reader, oldest_readable(window));
    *lost = GST_CLOCK_TIME_IS_VALID(missed_from) && reader->next_timestamp > missed_from
                ? reader->next_timestamp - missed_from
                : 0;
    reader->discont = true;
  }
  if (past_end(reader))
    return Next::eos;
  if (reader->placed && reader->position.serial < window->store.next_serial)
    return Next::read;
  return window->eos ? Next::eos : Next::wait;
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
    GPtrArray *headers = window->store.headers.buffers;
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

// Where a move sends the reader: to the newest keyframe, to the one at or before the target (the
// newest past the live edge), or there once the window reached the target.
enum class Goal { live, target, awaited_target };

void move_reader(WindowReader *reader, GstClockTime target, Goal goal, GstClockTime *landed) {
  TimeWindow *window = reader->window;
  g_mutex_lock(&window->lock);
  *landed = GST_CLOCK_TIME_NONE;
  reader->flushes = window->flushes;
  reader->awaited = GST_CLOCK_TIME_NONE;
  if (group_count(window) == 0 || (goal == Goal::awaited_target && !reached(window, target))) {
    // The first keyframe to come, even where the writer has added more by the reader's first
    // read: the live edge then would skip the groups before it.
    reader->placed = false;
    reader->from_oldest = true;
    if (goal == Goal::awaited_target)
      reader->awaited = target;
  } else {
    const guint newest = group_count(window) - 1;
    const bool to_live =
        goal == Goal::live || (GST_CLOCK_TIME_IS_VALID(window->edge) && target >= window->edge);
    place_at_group(reader, to_live ? newest : group_for(window, target));
    *landed = reader->next_timestamp;
  }
  reader->discont = true;
  reader->tags_due = true;
  reader->deadline = 0;
  g_mutex_unlock(&window->lock);
}

} // namespace

void window_reader_seek(WindowReader *reader, GstClockTime target, bool live,
                        GstClockTime *landed) {
  move_reader(reader, target, live ? Goal::live : Goal::target, landed);
}

void window_reader_start_at(WindowReader *reader, GstClockTime target, GstClockTime *landed) {
  move_reader(reader, target, Goal::awaited_target, landed);
}

void window_reader_end_at_edge(WindowReader *reader) {
  g_mutex_lock(&reader->window->lock);
  reader->end_serial = reader->window->store.next_serial;
  g_mutex_unlock(&reader->window->lock);
}

} // namespace spool
