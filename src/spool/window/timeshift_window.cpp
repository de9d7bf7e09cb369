// The time-shift window: its registry, its records and groups, its limits and its readers.
#include "timeshift_window.h"
#include "group_limits.h"
#include "meta_carrier.h"
#include "persistent/window_journal.h"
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
  gboolean discont_due; // its next record is the first after a persistent window's junction
};

namespace {

// Where a writer's stream joined a persistent window: the window's timestamp there and the wall
// clock of its first buffer, ns since the epoch.
struct Junction {
  GstClockTime timestamp;
  guint64 wall_clock;
};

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
  WindowJournal *journal; // a persistent window's; nullptr otherwise
  // A persistent window's time line: a writer that continues it moves its buffers' timestamps
  // and running times by these shifts, so that its stream follows on from the window's live edge,
  // from its first buffer on (`joining` until then).
  gboolean joining;
  GstClockTimeDiff timestamp_shift;
  GstClockTimeDiff running_shift;
  GArray *junctions; // Junction, oldest first; a persistent window's alone
  // A persistent window's syncs while no buffer comes: the thread waits on `sync_wakeup` for the
  // sync interval to pass, until `sync_stopping`.
  GThread *sync_thread;
  GCond sync_wakeup;
  gboolean sync_stopping;
  GstCaps *unix_caps; // timestamp/x-unix, of the readers' reference timestamp metas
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
  // Keyframes only: forward or back through the leader's groups, from the keyframe of
  // `trick_serial` (trick_inclusive) or the one past it; follows_edge: from the group that a
  // reader starts at once the window holds one.
  Trick trick;
  guint64 trick_serial;
  bool trick_inclusive;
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

// The index of one of the window's streams.
guint index_of(const TimeWindow *window, const WindowStream *stream) {
  guint index = 0;
  g_ptr_array_find(window->streams, stream, &index);
  return index;
}

// Drops the stream's entries before serial `end`. A persistent window tells its journal, and
// keeps the buffers dropped until the drop entry is synced, so that no record of the journal
// names bytes that are punched, removed or written again.
void drop_until(TimeWindow *window, WindowStream *stream, guint64 end) {
  Store *store = &stream->store;
  if (window->journal == nullptr) {
    store_drop_until(store, end);
    return;
  }
  const guint64 first = store->first_serial;
  Taken taken;
  while (store->first_serial < end && store_take(store, &taken))
    window_journal_hold(window->journal, taken.object);
  if (store->first_serial != first)
    window_journal_dropped(window->journal, index_of(window, stream), store->first_serial);
}

// Syncs a persistent window's journal where its interval has passed (`due`), or at once; true
// for a window that is not persistent. Under the window's lock.
bool sync_journal(TimeWindow *window, bool due) {
  return window->journal == nullptr || (due && !window_journal_due(window->journal)) ||
         window_journal_sync(window->journal, window->log);
}

// Tells a persistent window's journal a stream's caps, segment and tags as they are now.
void journal_stream(TimeWindow *window, guint index) {
  const WindowStream *stream = stream_at(window, index);
  window_journal_stream(window->journal, index, stream->caps, &stream->segment,
                        stream->tags[stream_scope].list, stream->tags[global_scope].list);
}

// Keeps every stream but the leader from the leader's oldest keyframe's running time on, so
// that the window starts at one instant for all streams.
void trim_others(TimeWindow *window, const WindowStream *leader) {
  const GstClockTimeDiff cut = group_at(leader, 0)->start;
  if (!GST_CLOCK_STIME_IS_VALID(cut))
    return;
  for (guint i = 0; i < window->streams->len; ++i)
    if (WindowStream *stream = stream_at(window, i); stream != leader)
      drop_until(window, stream, first_entry_from(stream, cut));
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
  drop_until(window, leader, end);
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
  // A persistent window's drops give their room back only once they are synced.
  const bool synced = dropped == 0 || sync_journal(window, false);
  g_mutex_unlock(&window->lock);
  return dropped > 0 && synced;
}

// Drops every record; readers of the window place themselves again.
void empty_window(TimeWindow *window) {
  for (guint i = 0; i < window->streams->len; ++i) {
    WindowStream *stream = stream_at(window, i);
    drop_until(window, stream, stream->store.next_serial);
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

// The live edge moves on to the end of a buffer added, of `timestamp` and `duration`, which ends
// at running time `end`.
void move_edge(TimeWindow *window, GstClockTime timestamp, GstClockTime duration,
               GstClockTimeDiff end) {
  // Of several streams, the one that is furthest on: each may be a buffer ahead of the others.
  const bool alone = window->writer_streams == 1;
  if (GST_CLOCK_STIME_IS_VALID(end) &&
      (alone || !GST_CLOCK_STIME_IS_VALID(window->edge_running) || end > window->edge_running))
    window->edge_running = end;
  const GstClockTime stop = timestamp + (GST_CLOCK_TIME_IS_VALID(duration) ? duration : 0);
  if (GST_CLOCK_TIME_IS_VALID(timestamp) &&
      (alone || !GST_CLOCK_TIME_IS_VALID(window->edge) || stop > window->edge))
    window->edge = stop;
}

GstClockTime shifted(GstClockTime time, GstClockTimeDiff shift) {
  if (!GST_CLOCK_TIME_IS_VALID(time))
    return time;
  const GstClockTimeDiff moved = static_cast<GstClockTimeDiff>(time) + shift;
  return moved > 0 ? static_cast<GstClockTime>(moved) : 0;
}

GstClockTimeDiff shifted_running(GstClockTimeDiff time, GstClockTimeDiff shift) {
  return GST_CLOCK_STIME_IS_VALID(time) ? time + shift : time;
}

// Moves a buffer of the writer's into a persistent window's time line, and marks the first of
// each stream after a junction DISCONT: the readers that cross it get a stream that follows on in
// timestamps and running time, from another pipeline.
void shift_to_window(TimeWindow *window, WindowStream *stream, GstClockTime *pts, GstClockTime *dts,
                     GstClockTimeDiff *start, GstClockTimeDiff *end, guint64 *flags) {
  *pts = shifted(*pts, window->timestamp_shift);
  *dts = shifted(*dts, window->timestamp_shift);
  *start = shifted_running(*start, window->running_shift);
  *end = shifted_running(*end, window->running_shift);
  if (std::exchange(stream->discont_due, FALSE))
    *flags |= GST_BUFFER_FLAG_DISCONT;
}

// Adds the record of a buffer whose bytes the log wrote at `place` of `segment` (a reference
// that the store takes over), its metas on a carrier. New caps start a group at their first
// keyframe: a group's buffers have the same caps.
void add_record(TimeWindow *window, WindowStream *stream, GstBuffer *buffer,
                GstSpoolLogSegment *segment, guint64 place) {
  Record record = record_of(buffer, place);
  record.metas = carry_metas(&stream->meta_carriers, buffer, &record.meta_values);
  place_in_time(&stream->segment, buffer, &record.start, &record.end);
  if (window->journal == nullptr) {
    store_push_record(&stream->store, segment, record, timestamp_of(buffer), stream->caps);
    move_edge(window, timestamp_of(buffer), record.duration, record.end);
    return;
  }
  // Of the writer's own running time, before the shift.
  const guint64 wall_clock = wall_clock_of(window->writer, buffer, record.start);
  shift_to_window(window, stream, &record.pts, &record.dts, &record.start, &record.end,
                  &record.flags);
  const guint64 serial = stream->store.next_serial;
  const guint groups = group_count(stream);
  const GstClockTime timestamp = GST_CLOCK_TIME_IS_VALID(record.pts) ? record.pts : record.dts;
  store_push_record(&stream->store, segment, record, timestamp, stream->caps);
  window_journal_record(window->journal, index_of(window, stream), record,
                        {segment, serial, wall_clock, group_count(stream) > groups});
  move_edge(window, timestamp, record.duration, record.end);
}

// Adds a buffer without bytes, which the log cannot place (gst_spool_log_write refuses size 0),
// as a buffer of the store: its flags, timestamps, offsets and metas, without memory, so that a
// zero-size buffer from a pool goes back to it.
void add_empty(TimeWindow *window, WindowStream *stream, GstBuffer *buffer) {
  GstBuffer *kept = gst_buffer_new();
  gst_buffer_copy_into(kept, buffer, GST_BUFFER_COPY_METADATA, 0, 0);
  GstClockTimeDiff start = GST_CLOCK_STIME_NONE, end = GST_CLOCK_STIME_NONE;
  place_in_time(&stream->segment, kept, &start, &end);
  // The journal keeps records of bytes in segment files alone: a buffer without bytes is not
  // kept across a restart.
  if (window->journal != nullptr) {
    guint64 flags = GST_BUFFER_FLAGS(kept);
    shift_to_window(window, stream, &GST_BUFFER_PTS(kept), &GST_BUFFER_DTS(kept), &start, &end,
                    &flags);
    GST_BUFFER_FLAGS(kept) = static_cast<GstBufferFlags>(flags);
    window_journal_skip(window->journal, index_of(window, stream), stream->store.next_serial);
  }
  store_push_buffer(&stream->store, kept, start, end, stream->caps);
  move_edge(window, timestamp_of(kept), GST_BUFFER_DURATION(kept), end);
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

// Lets a persistent window's files outlive it: what its journal names is synced, and from then
// on no free punches or removes what the window lets go.
void keep_files(TimeWindow *window) {
  if (!window_journal_sync(window->journal, window->log))
    GST_WARNING("window %s: could not sync its journal before it goes: %s", window->name,
                g_strerror(errno));
  gst_spool_log_keep_files(window->log);
  window_journal_free(std::exchange(window->journal, nullptr));
}

// Stops a persistent window's sync thread.
void stop_syncing(TimeWindow *window) {
  g_mutex_lock(&window->lock);
  window->sync_stopping = TRUE;
  g_cond_signal(&window->sync_wakeup);
  g_mutex_unlock(&window->lock);
  g_thread_join(window->sync_thread);
  g_cond_clear(&window->sync_wakeup);
}

void free_window(TimeWindow *window) {
  const bool persistent = window->journal != nullptr;
  if (persistent) {
    stop_syncing(window);
    keep_files(window);
  }
  empty_window(window);
  g_ptr_array_unref(window->streams);
  if (window->log != nullptr)
    gst_object_unref(window->log);
  if (persistent) {
    // The lock goes with the descriptor: the window is free for its next writer.
    sys::close_file(window->spool_fd);
    g_free(window->spool_path);
    g_array_unref(window->junctions);
    gst_caps_unref(window->unix_caps);
  } else if (window->spool_path != nullptr) {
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

// The most streams that a window rebuilt from a journal takes: the journal's stream numbers
// are its writers' pads, a few.
constexpr guint most_streams = 64;

WindowStream *rebuilt_stream(TimeWindow *window, guint32 index) {
  while (window->streams->len <= index)
    g_ptr_array_add(window->streams, new_stream());
  return stream_at(window, index);
}

void rebuild_stream(WindowStream *stream, const journal::Stream &entry) {
  gst_clear_caps(&stream->caps);
  if (entry.caps != nullptr)
    stream->caps = gst_caps_from_string(entry.caps);
  if (caps_are_video(stream->caps))
    stream->cuts = TRUE;
  const journal::SegmentFields &fields = entry.segment;
  GstSegment *segment = &stream->segment;
  segment->flags = static_cast<GstSegmentFlags>(fields.flags);
  segment->rate = fields.rate;
  segment->applied_rate = fields.applied_rate;
  segment->base = fields.base;
  segment->offset = fields.offset;
  segment->start = fields.start;
  segment->stop = fields.stop;
  segment->time = fields.time;
  segment->position = fields.position;
  segment->duration = fields.duration;
  const gchar *tags[scope_count] = {entry.stream_tags, entry.global_tags};
  for (guint scope = 0; scope < scope_count; ++scope) {
    GstTagList *list = tags[scope] != nullptr ? gst_tag_list_new_from_string(tags[scope]) : nullptr;
    set_tags(stream, &stream->tags[scope], list);
    if (list != nullptr)
      gst_tag_list_unref(list);
  }
}

void rebuild_header(WindowStream *stream, const journal::HeaderBuffer &entry) {
  GstBuffer *buffer = gst_buffer_new_memdup(entry.bytes, entry.size);
  GST_BUFFER_FLAGS(buffer) = static_cast<GstBufferFlags>(entry.flags);
  GST_BUFFER_PTS(buffer) = entry.pts;
  GST_BUFFER_DTS(buffer) = entry.dts;
  GST_BUFFER_DURATION(buffer) = entry.duration;
  header_set_add(&stream->store.headers, buffer);
  gst_buffer_unref(buffer);
}

// A segment file that a rebuilt window's records lie in, adopted by its log.
struct Adopted {
  GstSpoolLogSegment *segment;
  guint64 length;
};

// What the drops of a journal left: for each stream, the serial of its first record kept, and
// for each segment number, how many records kept lie in it.
void count_kept(const GArray *entries, GArray *kept_from, GHashTable *places) {
  for (guint i = 0; i < entries->len; ++i) {
    const journal::Entry &entry = g_array_index(entries, journal::Entry, i);
    if (entry.kind == journal::EntryKind::drop && entry.drop.stream < most_streams)
      g_array_index(kept_from, guint64, entry.drop.stream) =
          MAX(g_array_index(kept_from, guint64, entry.drop.stream), entry.drop.until);
  }
  for (guint i = 0; i < entries->len; ++i) {
    const journal::Entry &entry = g_array_index(entries, journal::Entry, i);
    if (entry.kind != journal::EntryKind::record || entry.record.stream >= most_streams ||
        entry.serial < g_array_index(kept_from, guint64, entry.record.stream))
      continue;
    const gpointer key = GUINT_TO_POINTER(entry.record.segment);
    g_hash_table_insert(places, key,
                        GUINT_TO_POINTER(GPOINTER_TO_UINT(g_hash_table_lookup(places, key)) + 1));
  }
}

// The log adopts each segment file that records kept lie in; a file that is gone leaves its
// records out.
void adopt_segments(TimeWindow *window, const GArray *entries, GHashTable *places,
                    GHashTable *adopted) {
  for (guint i = 0; i < entries->len; ++i) {
    const journal::Entry &entry = g_array_index(entries, journal::Entry, i);
    const gpointer key = GUINT_TO_POINTER(entry.segment.segment);
    if (entry.kind != journal::EntryKind::segment || !g_hash_table_contains(places, key) ||
        g_hash_table_contains(adopted, key))
      continue;
    auto *segment = g_new0(Adopted, 1);
    segment->segment = gst_spool_log_adopt_segment(
        window->log, entry.segment.name, GPOINTER_TO_UINT(g_hash_table_lookup(places, key)),
        &segment->length);
    if (segment->segment == nullptr)
      GST_WARNING("window %s: segment file %s is gone (%s), and the records in it", window->name,
                  entry.segment.name, g_strerror(errno));
    g_hash_table_insert(adopted, key, segment);
  }
}

// Adds a record that the journal kept, over its adopted segment file; a record past the end of
// its file (its drop lost with the last sync-interval, its bytes gone) is taken as dropped.
void rebuild_record(TimeWindow *window, const journal::Entry &entry, GHashTable *adopted) {
  const journal::RecordEntry &kept = entry.record;
  auto *file = static_cast<Adopted *>(g_hash_table_lookup(adopted, GUINT_TO_POINTER(kept.segment)));
  if (file == nullptr || file->segment == nullptr)
    return;
  if (kept.size == 0 || kept.place + kept.size > file->length ||
      kept.place + kept.size < kept.place) {
    if (kept.size > 0 && kept.size <= G_MAXSIZE)
      gst_memory_unref(gst_spool_log_segment_take_memory(file->segment, kept.place,
                                                         static_cast<gsize>(kept.size)));
    return;
  }
  WindowStream *stream = rebuilt_stream(window, kept.stream);
  if (kept.flags & GST_BUFFER_FLAG_DELTA_UNIT)
    stream->cuts = TRUE;
  const Record record{kept.flags,    kept.size,   kept.place,      kept.pts,   kept.dts,
                      kept.duration, kept.offset, kept.offset_end, kept.start, kept.end};
  const GstClockTime timestamp = GST_CLOCK_TIME_IS_VALID(kept.pts) ? kept.pts : kept.dts;
  window_journal_adopt(window->journal, kept.stream, stream->store.next_serial, entry.serial);
  store_push_record(&stream->store, file->segment, record, timestamp, stream->caps);
  move_edge(window, timestamp, kept.duration, kept.end);
}

void free_adopted(gpointer data) {
  g_free(data);
}

// Rebuilds a persistent window from what its journal holds: each stream's caps, segment, tags and
// headers, the records that no drop took, over the segment files that the log adopts, and the
// junctions of its writers, each at the first record after the writer's start.
void rebuild(TimeWindow *window, const journal::Recovery &recovery) {
  const GArray *entries = recovery.entries;
  if (entries == nullptr || entries->len == 0)
    return;
  GArray *kept_from = g_array_sized_new(FALSE, TRUE, sizeof(guint64), most_streams);
  g_array_set_size(kept_from, most_streams);
  GHashTable *places = g_hash_table_new(nullptr, nullptr);
  GHashTable *adopted = g_hash_table_new_full(nullptr, nullptr, nullptr, free_adopted);
  count_kept(entries, kept_from, places);
  adopt_segments(window, entries, places, adopted);
  bool junction_due = false;
  for (guint i = 0; i < entries->len; ++i) {
    const journal::Entry &entry = g_array_index(entries, journal::Entry, i);
    switch (entry.kind) {
    case journal::EntryKind::writer_start:
      junction_due = true;
      break;
    case journal::EntryKind::stream:
      if (entry.stream.stream < most_streams)
        rebuild_stream(rebuilt_stream(window, entry.stream.stream), entry.stream);
      break;
    case journal::EntryKind::header:
      if (entry.header.stream < most_streams)
        rebuild_header(rebuilt_stream(window, entry.header.stream), entry.header);
      break;
    case journal::EntryKind::record:
      if (entry.record.stream >= most_streams ||
          entry.serial < g_array_index(kept_from, guint64, entry.record.stream))
        break;
      if (std::exchange(junction_due, false)) {
        const Junction joined{GST_CLOCK_TIME_IS_VALID(entry.record.pts) ? entry.record.pts
                                                                        : entry.record.dts,
                              entry.record.wall_clock};
        g_array_append_val(window->junctions, joined);
      }
      rebuild_record(window, entry, adopted);
      break;
    default:
      break;
    }
  }
  GST_INFO("window %s rebuilt from %u journal entries: its live edge at %" GST_TIME_FORMAT,
           window->name, entries->len, GST_TIME_ARGS(window->edge));
  g_hash_table_unref(adopted);
  g_hash_table_unref(places);
  g_array_unref(kept_from);
}

// Opens a persistent window's subdirectory, locked, and its journal.
bool open_persistent(TimeWindow *window, GstElement *sink, const gchar *parent,
                     const TimeWindowLimits &limits, Spool *spool, journal::Recovery *recovery) {
  if (!open_window_spool(sink, GST_CAT_DEFAULT, parent, window->name, spool))
    return false;
  window->journal =
      window_journal_open(sink, GST_CAT_DEFAULT, spool->fd, limits.sync_interval, recovery);
  if (window->journal != nullptr) {
    window->junctions = g_array_new(FALSE, FALSE, sizeof(Junction));
    window->unix_caps = gst_caps_new_empty_simple("timestamp/x-unix");
    return true;
  }
  sys::close_file(spool->fd);
  g_free(spool->path);
  return false;
}

// A recovery's release leaves it empty, its list of entries allocated for a next read: the
// list goes too.
void release_recovery(journal::Recovery *recovery) {
  journal::recovery_release(recovery);
  g_array_unref(recovery->entries);
}

// A persistent window's syncs while no buffer comes, at least each sync interval, so that the
// entries of the last buffers before a pause are durable then too. A failed sync leaves the
// journal failed, and the writer's next buffer fails with it: the thread then waits for the end.
gpointer sync_now_and_then(gpointer data) {
  auto *window = static_cast<TimeWindow *>(data);
  g_mutex_lock(&window->lock);
  bool failed = false;
  while (!window->sync_stopping) {
    if (!failed && window_journal_due(window->journal) && !sync_journal(window, false)) {
      GST_WARNING("window %s: could not sync its journal: %s", window->name, g_strerror(errno));
      failed = true;
    }
    if (failed)
      g_cond_wait(&window->sync_wakeup, &window->lock);
    else
      g_cond_wait_until(&window->sync_wakeup, &window->lock,
                        window_journal_next_sync(window->journal));
  }
  g_mutex_unlock(&window->lock);
  return nullptr;
}

// Opens the window's subdirectory and log for its first writer, outside the window's lock.
bool open_store(TimeWindow *window, GstElement *sink, const gchar *directory,
                const TimeWindowLimits &limits) {
  const gchar *parent = directory != nullptr ? directory : spoolchunk::default_spool_directory();
  Spool spool;
  journal::Recovery recovery;
  journal::recovery_init(&recovery);
  if (limits.persistent ? !open_persistent(window, sink, parent, limits, &spool, &recovery)
                        : !make_spool(sink, GST_CAT_DEFAULT, parent, &spool)) {
    release_recovery(&recovery);
    return false;
  }
  sweep(sink, GST_CAT_DEFAULT, parent, spool.path);
  GST_INFO_OBJECT(sink, "window %s spools in %s", window->name, spool.path);
  window->spool_path = spool.path;
  window->spool_fd = spool.fd;
  window->log = gst_spool_log_new(spool.path, limits.segment_size);
  if (window->journal != nullptr) {
    g_mutex_lock(&window->lock);
    rebuild(window, recovery);
    g_mutex_unlock(&window->lock);
    g_cond_init(&window->sync_wakeup);
    window->sync_thread = g_thread_new("spoolsync", sync_now_and_then, window);
  }
  release_recovery(&recovery);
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
  if (!has_store && !open_store(window, sink, directory, limits)) {
    g_mutex_lock(&window->lock);
    window->writer = nullptr;
    g_mutex_unlock(&window->lock);
    return false;
  }
  g_mutex_lock(&window->lock);
  // A persistent window goes on with the new writer's stream, from its first buffer.
  if (window->journal != nullptr)
    window->joining = TRUE;
  else if (window->writer_left)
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
    if (!sync_journal(window, false))
      GST_WARNING_OBJECT(sink, "could not sync the journal of window %s: %s", window->name,
                         g_strerror(errno));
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
  start = shifted_running(start, window->running_shift);
  return GST_CLOCK_STIME_IS_VALID(cut) && GST_CLOCK_STIME_IS_VALID(start) && start < cut;
}

// The first buffer of a writer of a persistent window, of any of its streams: the writer's time
// line joins the window's there. A window that holds data goes on from its live edge, in
// timestamps and in running time, and the first record of each of the writer's streams is
// marked DISCONT; the junction, with the buffer's wall clock, gives the readers' buffers theirs.
void join(TimeWindow *window, WindowStream *stream, GstBuffer *buffer) {
  window->joining = FALSE;
  GstSegment segment = stream->segment;
  GstClockTimeDiff start = GST_CLOCK_STIME_NONE, end = GST_CLOCK_STIME_NONE;
  place_in_time(&segment, buffer, &start, &end);
  const GstClockTime timestamp = timestamp_of(buffer);
  const bool follows = GST_CLOCK_TIME_IS_VALID(window->edge) && GST_CLOCK_TIME_IS_VALID(timestamp);
  window->timestamp_shift = follows ? static_cast<GstClockTimeDiff>(window->edge) -
                                          static_cast<GstClockTimeDiff>(timestamp)
                                    : 0;
  window->running_shift =
      GST_CLOCK_STIME_IS_VALID(window->edge_running) && GST_CLOCK_STIME_IS_VALID(start)
          ? window->edge_running - start
          : 0;
  for (guint i = 0; follows && i < window->writer_streams; ++i)
    stream_at(window, i)->discont_due = TRUE;
  const GstClockTimeDiff junction =
      GST_CLOCK_STIME_IS_VALID(start) ? start + window->running_shift : 0;
  window_journal_start(window->journal, junction);
  const Junction joined{shifted(timestamp, window->timestamp_shift),
                        wall_clock_of(window->writer, buffer, start)};
  g_array_append_val(window->junctions, joined);
  GST_INFO("window %s: a writer joins at %" GST_TIME_FORMAT, window->name,
           GST_TIME_ARGS(joined.timestamp));
}

// Tells a persistent window's journal of an event of the stream at `index`: the sticky ones'
// state where it changed, and the stream's end, which is synced at once, as nothing may follow
// it for a while. A failed sync shows at the next write, which fails with it.
void tell_journal(TimeWindow *window, guint index, GstEventType type, bool changed) {
  switch (type) {
  case GST_EVENT_CAPS:
  case GST_EVENT_SEGMENT:
  case GST_EVENT_STREAM_START:
  case GST_EVENT_TAG:
    if (changed)
      journal_stream(window, index);
    break;
  case GST_EVENT_EOS:
    window_journal_end(window->journal, index);
    if (!sync_journal(window, false))
      GST_WARNING("could not sync the journal of window %s: %s", window->name, g_strerror(errno));
    break;
  default:
    break;
  }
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
    if (window->journal != nullptr)
      window_journal_header(window->journal, index, buffer);
    g_mutex_unlock(&window->lock);
    return true;
  }
  // 2. The window starts at a keyframe: a delta unit without one before it cannot be decoded,
  // and the other streams start at the leader's keyframe. A zero-size buffer, with no bytes for
  // the log, is kept as it is.
  header_set_pass(&stream->store.headers);
  if (window->joining)
    join(window, stream, buffer);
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
  const bool synced = sync_journal(window, true);
  const int error = errno;
  g_mutex_unlock(&window->lock);
  errno = error;
  return synced;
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
  // What a persistent window's journal is told: the stream's sticky state where it changed.
  bool changed = true;
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_CAPS: {
    GstCaps *caps = nullptr;
    gst_event_parse_caps(event, &caps);
    changed = stream->caps == nullptr || !gst_caps_is_equal(caps, stream->caps);
    if (changed)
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
    changed = false;
    break;
  }
  if (window->journal != nullptr)
    tell_journal(window, index, GST_EVENT_TYPE(event), changed);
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
  reader->trick_serial = follows_edge;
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

// Gives a buffer of a persistent window its wall clock, as a timestamp/x-unix reference timestamp
// meta, so that a user finds an instant of the day in the window after a restart: the buffer's
// own meta where it came with one, otherwise the wall clock of the first buffer of the writer
// that wrote it and the time from there in the window's time line.
void stamp_wall_clock(const TimeWindow *window, GstBuffer *buffer) {
  const GstClockTime timestamp = timestamp_of(buffer);
  if (window->junctions == nullptr || window->junctions->len == 0 ||
      !GST_CLOCK_TIME_IS_VALID(timestamp) || unix_time_meta(buffer) != nullptr)
    return;
  guint at = window->junctions->len - 1;
  while (at > 0 && g_array_index(window->junctions, Junction, at).timestamp > timestamp)
    at--;
  const Junction &junction = g_array_index(window->junctions, Junction, at);
  const GstClockTimeDiff since =
      static_cast<GstClockTimeDiff>(timestamp) - static_cast<GstClockTimeDiff>(junction.timestamp);
  gst_buffer_add_reference_timestamp_meta(
      buffer, window->unix_caps,
      static_cast<guint64>(static_cast<GstClockTimeDiff>(junction.wall_clock) + since),
      GST_CLOCK_TIME_NONE);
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

// Under the lock, in a trick mode: the index of the leader's group whose keyframe the reader
// gives next, and whether there is one. Forward, a reader that fell off goes on at the oldest
// group that it can read, and one past the newest group waits for the next; back, a reader ends
// once it gave the oldest group that it can read, or its next one went.
Next prepare_trick(const WindowReader *reader, const WindowStream *leader, guint *index) {
  const TimeWindow *window = reader->window;
  const bool forward = reader->trick == Trick::forward;
  if (leader == nullptr ||
      (reader->trick_serial == follows_edge && !reached(window, reader->awaited)))
    return window_ended(window) ? Next::eos : Next::wait;
  const guint count = group_count(leader);
  const guint oldest = oldest_readable(window, leader);
  guint at = 0;
  if (reader->trick_serial == follows_edge) {
    at = forward
             ? first_group(reader, leader)
             : (GST_CLOCK_TIME_IS_VALID(reader->awaited) ? first_group(reader, leader) : count - 1);
  } else {
    at = store_group_index_of(&leader->store, reader->trick_serial);
    const guint64 serial = group_at(leader, at)->serial;
    const bool given = serial < reader->trick_serial ||
                       (serial == reader->trick_serial && !reader->trick_inclusive);
    if (forward && given)
      at++;
    else if (!forward && serial > reader->trick_serial)
      return Next::eos;
    else if (!forward && given && at-- == 0)
      return Next::eos;
  }
  if (forward) {
    at = MAX(at, oldest);
    if (at >= count)
      return window_ended(window) ? Next::eos : Next::wait;
    if (stream_of(reader) == leader && group_at(leader, at)->serial >= reader->end_serial)
      return Next::eos;
  } else if (at < oldest) {
    return Next::eos;
  }
  *index = at;
  return Next::read;
}

// Where a group of the leader starts in the reader's stream's own timestamps: its running time
// there, or the keyframe's timestamp where the stream's segment does not place it.
GstClockTime group_time(const WindowStream *stream, const Group *group) {
  const guint64 time =
      GST_CLOCK_STIME_IS_VALID(group->start) && group->start >= 0
          ? gst_segment_position_from_running_time(&stream->segment, GST_FORMAT_TIME,
                                                   static_cast<guint64>(group->start))
          : GST_CLOCK_TIME_NONE;
  return GST_CLOCK_TIME_IS_VALID(time) ? time : group->timestamp;
}

// A gap for the time of the leader's group `index`, up to the next group or the live edge.
GstBuffer *trick_gap(const WindowReader *reader, const WindowStream *leader, guint index) {
  const WindowStream *stream = stream_of(reader);
  const GstClockTime start = group_time(stream, group_at(leader, index));
  const GstClockTime end = index + 1 < group_count(leader)
                               ? group_time(stream, group_at(leader, index + 1))
                               : reader->window->edge;
  GstBuffer *gap = gst_buffer_new();
  GST_BUFFER_PTS(gap) = start;
  if (GST_CLOCK_TIME_IS_VALID(start) && GST_CLOCK_TIME_IS_VALID(end) && end > start)
    GST_BUFFER_DURATION(gap) = end - start;
  GST_BUFFER_FLAG_SET(gap, GST_BUFFER_FLAG_GAP);
  return gap;
}

// Under the lock: gives the keyframe of the leader's group `index`, marked DISCONT, as each one
// after another is a jump, or to a reader of another stream the gap of its time.
ReadResult give_trick(WindowReader *reader, const WindowStream *leader, guint index,
                      GstBuffer **buffer, GstCaps **caps, ReaderTags *tags) {
  const Group *group = group_at(leader, index);
  reader->trick_serial = group->serial;
  reader->trick_inclusive = false;
  if (stream_of(reader) != leader) {
    *buffer = trick_gap(reader, leader, index);
    return ReadResult::gap;
  }
  take_tags(reader, group->serial, tags);
  reader->position = store_position(&leader->store, group->serial);
  *buffer = read_record(reader, caps);
  GST_BUFFER_FLAG_SET(*buffer, GST_BUFFER_FLAG_DISCONT);
  return ReadResult::buffer;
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
  guint trick_index = 0;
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
      reader->trick_serial = follows_edge;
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
    const WindowStream *leader = leading_stream(window);
    Next next = reader->trick == Trick::none ? prepare(reader, lost)
                                             : prepare_trick(reader, leader, &trick_index);
    if (next == Next::read && reader->trick != Trick::none) {
      reader->deadline = 0;
      const ReadResult result = give_trick(reader, leader, trick_index, buffer, caps, tags);
      g_mutex_unlock(&window->lock);
      return result;
    }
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
  stamp_wall_clock(window, *buffer);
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
  reader->trick_serial = follows_edge;
  reader->trick_inclusive = true;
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
    const guint index = landing_group(window, leader, target, goal == Goal::live);
    place_at_group(reader, leader, index);
    reader->trick_serial = group_at(leader, index)->serial;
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

void window_reader_set_trick(WindowReader *reader, Trick trick) {
  TimeWindow *window = reader->window;
  g_mutex_lock(&window->lock);
  reader->trick = trick;
  // Without a move, from where the reader is: forward the next group, back the one it is in.
  const WindowStream *leader = leading_stream(window);
  reader->trick_serial = follows_edge;
  if (leader != nullptr && reader->placed && GST_CLOCK_TIME_IS_VALID(reader->next_timestamp)) {
    const guint index = store_group_before(&leader->store, MAX(reader->next_timestamp, 1) - 1);
    reader->trick_serial = group_at(leader, index)->serial;
    reader->trick_inclusive = trick == Trick::reverse;
  }
  g_mutex_unlock(&window->lock);
}

void window_reader_end_at_edge(WindowReader *reader) {
  g_mutex_lock(&reader->window->lock);
  reader->end_serial = stream_of(reader)->store.next_serial;
  g_mutex_unlock(&reader->window->lock);
}

} // namespace spool
