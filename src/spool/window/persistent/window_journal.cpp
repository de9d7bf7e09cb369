// A persistent window's journal as the window writes it: the entries of what it stores, in the
// order it stores them, and the syncs that keep data before the entries that name it.
#include "window/persistent/window_journal.h"

#include "window/persistent/journal_writer.h"

#include <gst/base/gstqueuearray.h>

#include <errno.h>

#define GST_CAT_DEFAULT category

namespace spool {

using namespace journal;

namespace {

// The journal serials of one stream's store entries, oldest first, so that a drop of the
// store's entries names the records that went: a store numbers its entries by stream, the
// journal its records across all streams. An entry without a record holds no_record.
struct StreamSerials {
  GstQueueArray *serials;
  guint64 store_first; // the store serial of the oldest one held
  bool started;
};

constexpr guint64 no_record = G_MAXUINT64;

} // namespace

struct WindowJournal {
  JournalWriter *writer;
  guint64 sync_interval;
  gint64 last_sync;   // monotonic, us
  GPtrArray *streams; // StreamSerials, by the window's stream index
  // The segment file that the last record named, and its number in the journal.
  gchar *segment_path;
  guint32 segment;
  guint32 next_segment;
  GPtrArray *held; // the buffers of records dropped since the last sync
  int failure;     // the errno of an entry that could not be appended, or 0
};

namespace {

void free_serials(gpointer data) {
  auto *serials = static_cast<StreamSerials *>(data);
  gst_queue_array_free(serials->serials);
  g_free(serials);
}

StreamSerials *serials_of(WindowJournal *journal, guint stream) {
  while (journal->streams->len <= stream) {
    auto *serials = g_new0(StreamSerials, 1);
    serials->serials = gst_queue_array_new_for_struct(sizeof(guint64), 64);
    g_ptr_array_add(journal->streams, serials);
  }
  return static_cast<StreamSerials *>(g_ptr_array_index(journal->streams, stream));
}

// Notes the journal serial of the stream's store entry `serial`, the newest.
void note_serial(WindowJournal *journal, guint stream, guint64 serial, guint64 journal_serial) {
  StreamSerials *serials = serials_of(journal, stream);
  if (!serials->started || gst_queue_array_is_empty(serials->serials)) {
    serials->started = true;
    serials->store_first = serial;
    gst_queue_array_clear(serials->serials);
  }
  gst_queue_array_push_tail_struct(serials->serials, &journal_serial);
}

void append(WindowJournal *journal, const Entry &entry, guint64 *serial) {
  if (journal->failure == 0 && !journal_append(journal->writer, entry, serial))
    journal->failure = errno;
}

// The numbers of the segments that an earlier writer named: this writer's come after them.
guint32 next_segment_after(const Recovery &recovery) {
  guint32 next = 0;
  for (guint i = 0; recovery.entries != nullptr && i < recovery.entries->len; i++) {
    const Entry &entry = g_array_index(recovery.entries, Entry, i);
    if (entry.kind == EntryKind::segment && entry.segment.segment >= next)
      next = entry.segment.segment + 1;
  }
  return next;
}

// The segment number of a record's place, naming its file in a segment entry first where the
// log started a new one: the log makes a new file for each segment, and gives a place at its
// start offset 0 (as a rewound segment's first, which keeps its file and its number).
guint32 segment_number(WindowJournal *journal, GstSpoolLogSegment *segment, guint64 place) {
  const gchar *path = gst_spool_log_segment_get_path(segment);
  if (journal->segment_path != nullptr &&
      (place > 0 || g_strcmp0(path, journal->segment_path) == 0))
    return journal->segment;
  g_free(journal->segment_path);
  journal->segment_path = g_strdup(path);
  journal->segment = journal->next_segment++;
  gchar *name = g_path_get_basename(path);
  Entry entry{};
  entry.kind = EntryKind::segment;
  entry.segment = {journal->segment, name};
  append(journal, entry, nullptr);
  g_free(name);
  return journal->segment;
}

SegmentFields fields_of(const GstSegment *segment) {
  return {segment->flags, segment->rate,     segment->applied_rate, segment->format,
          segment->base,  segment->offset,   segment->start,        segment->stop,
          segment->time,  segment->position, segment->duration};
}

} // namespace

WindowJournal *window_journal_open(GstElement *element, GstDebugCategory *category,
                                   int directory_fd, guint64 sync_interval, Recovery *recovery) {
  ReadError error = ReadError::none;
  JournalWriter *writer = journal_writer_open(directory_fd, 0, recovery, &error);
  if (writer == nullptr) {
    const int saved = errno;
    gchar *why = describe_read_error(error, *recovery, saved);
    GST_ELEMENT_ERROR(element, RESOURCE, OPEN_READ_WRITE,
                      ("Could not open the journal of the persistent window."), ("%s", why));
    g_free(why);
    return nullptr;
  }
  GST_INFO_OBJECT(
      element, "journal of %" G_GUINT64_FORMAT " blocks, %" G_GUINT64_FORMAT " records, ends: %s",
      recovery->blocks, recovery->records, describe_stop(recovery->stop));
  auto *journal = g_new0(WindowJournal, 1);
  journal->writer = writer;
  journal->sync_interval = sync_interval;
  journal->last_sync = g_get_monotonic_time();
  journal->streams = g_ptr_array_new_with_free_func(free_serials);
  journal->next_segment = next_segment_after(*recovery);
  journal->held =
      g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(gst_mini_object_unref));
  return journal;
}

void window_journal_free(WindowJournal *journal) {
  if (journal == nullptr)
    return;
  journal_writer_free(journal->writer);
  g_ptr_array_unref(journal->streams);
  g_ptr_array_unref(journal->held);
  g_free(journal->segment_path);
  g_free(journal);
}

void window_journal_start(WindowJournal *journal, GstClockTimeDiff junction) {
  Entry entry{};
  entry.kind = EntryKind::writer_start;
  entry.writer_start = {junction, static_cast<guint64>(g_get_real_time()) * 1000};
  append(journal, entry, nullptr);
}

void window_journal_stream(WindowJournal *journal, guint stream, const GstCaps *caps,
                           const GstSegment *segment, const GstTagList *stream_tags,
                           const GstTagList *global_tags) {
  gchar *caps_text = caps != nullptr ? gst_caps_to_string(caps) : nullptr;
  gchar *stream_text = stream_tags != nullptr ? gst_tag_list_to_string(stream_tags) : nullptr;
  gchar *global_text = global_tags != nullptr ? gst_tag_list_to_string(global_tags) : nullptr;
  Entry entry{};
  entry.kind = EntryKind::stream;
  entry.stream = {stream, caps_text, fields_of(segment), stream_text, global_text};
  append(journal, entry, nullptr);
  g_free(global_text);
  g_free(stream_text);
  g_free(caps_text);
}

void window_journal_header(WindowJournal *journal, guint stream, GstBuffer *buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    if (journal->failure == 0)
      journal->failure = EIO;
    return;
  }
  Entry entry{};
  entry.kind = EntryKind::header;
  entry.header = {stream,
                  GST_BUFFER_FLAGS(buffer),
                  GST_BUFFER_PTS(buffer),
                  GST_BUFFER_DTS(buffer),
                  GST_BUFFER_DURATION(buffer),
                  map.data,
                  static_cast<guint32>(MIN(map.size, static_cast<gsize>(G_MAXUINT32)))};
  if (map.size > G_MAXUINT32 && journal->failure == 0)
    journal->failure = EFBIG;
  else
    append(journal, entry, nullptr);
  gst_buffer_unmap(buffer, &map);
}

void window_journal_record(WindowJournal *journal, guint stream, const Record &record,
                           const JournalRecord &journaled) {
  const guint32 segment = segment_number(journal, journaled.segment, record.place);
  if (journaled.starts_group) {
    Entry group{};
    group.kind = EntryKind::group;
    group.group = {stream, record.start,
                   GST_CLOCK_TIME_IS_VALID(record.pts) ? record.pts : record.dts};
    append(journal, group, nullptr);
  }
  Entry entry{};
  entry.kind = EntryKind::record;
  entry.record = {stream,       segment,    record.place,        record.size,   record.flags,
                  record.pts,   record.dts, record.duration,     record.offset, record.offset_end,
                  record.start, record.end, journaled.wall_clock};
  guint64 serial = no_record;
  append(journal, entry, &serial);
  note_serial(journal, stream, journaled.serial, serial);
}

void window_journal_adopt(WindowJournal *journal, guint stream, guint64 serial,
                          guint64 journal_serial) {
  note_serial(journal, stream, serial, journal_serial);
}

void window_journal_skip(WindowJournal *journal, guint stream, guint64 serial) {
  note_serial(journal, stream, serial, no_record);
}

void window_journal_dropped(WindowJournal *journal, guint stream, guint64 first_serial) {
  StreamSerials *serials = serials_of(journal, stream);
  guint64 newest_dropped = no_record;
  while (serials->started && serials->store_first < first_serial &&
         !gst_queue_array_is_empty(serials->serials)) {
    const guint64 serial =
        *static_cast<guint64 *>(gst_queue_array_pop_head_struct(serials->serials));
    serials->store_first++;
    if (serial != no_record)
      newest_dropped = serial;
  }
  if (newest_dropped == no_record)
    return;
  Entry entry{};
  entry.kind = EntryKind::drop;
  entry.drop = {stream, newest_dropped + 1};
  append(journal, entry, nullptr);
}

void window_journal_hold(WindowJournal *journal, GstMiniObject *object) {
  g_ptr_array_add(journal->held, object);
}

void window_journal_end(WindowJournal *journal, guint stream) {
  Entry entry{};
  entry.kind = EntryKind::end;
  entry.end = {stream};
  append(journal, entry, nullptr);
}

const GstReferenceTimestampMeta *unix_time_meta(GstBuffer *buffer) {
  gpointer state = nullptr;
  while (GstMeta *meta = gst_buffer_iterate_meta_filtered(buffer, &state,
                                                          GST_REFERENCE_TIMESTAMP_META_API_TYPE)) {
    const auto *reference = reinterpret_cast<GstReferenceTimestampMeta *>(meta);
    if (reference->reference != nullptr && gst_caps_get_size(reference->reference) > 0 &&
        gst_structure_has_name(gst_caps_get_structure(reference->reference, 0), "timestamp/x-unix"))
      return reference;
  }
  return nullptr;
}

guint64 wall_clock_of(GstElement *writer, GstBuffer *buffer, GstClockTimeDiff running) {
  if (const GstReferenceTimestampMeta *meta = unix_time_meta(buffer))
    return meta->timestamp;
  const auto now = static_cast<guint64>(g_get_real_time()) * 1000;
  GstClock *clock = writer != nullptr ? gst_element_get_clock(writer) : nullptr;
  if (clock == nullptr || !GST_CLOCK_STIME_IS_VALID(running)) {
    if (clock != nullptr)
      gst_object_unref(clock);
    return now;
  }
  // The buffer's instant on the writer's clock, as far before or after the clock's now as the
  // real time's.
  const GstClockTimeDiff at =
      static_cast<GstClockTimeDiff>(gst_element_get_base_time(writer)) + running;
  const GstClockTimeDiff since = static_cast<GstClockTimeDiff>(gst_clock_get_time(clock)) - at;
  gst_object_unref(clock);
  return static_cast<guint64>(static_cast<GstClockTimeDiff>(now) - since);
}

bool window_journal_due(const WindowJournal *journal) {
  if (journal->sync_interval == 0 ||
      journal_unsynced(journal->writer) >= journal_block_size(journal->writer))
    return true;
  const guint64 since = static_cast<guint64>(g_get_monotonic_time() - journal->last_sync);
  return since * GST_USECOND >= journal->sync_interval;
}

gint64 window_journal_next_sync(const WindowJournal *journal) {
  const guint64 interval = journal->sync_interval / GST_USECOND;
  if (journal->sync_interval == 0 ||
      interval > static_cast<guint64>(G_MAXINT64 - journal->last_sync))
    return G_MAXINT64;
  return journal->last_sync + static_cast<gint64>(interval);
}

bool window_journal_sync(WindowJournal *journal, GstSpoolLog *log) {
  if (journal->failure != 0) {
    errno = journal->failure;
    return false;
  }
  // The log's staged bytes reach their files first, for the journal's sync of them.
  if ((log != nullptr && !gst_spool_log_flush(log)) || !journal_sync(journal->writer))
    return false;
  journal->last_sync = g_get_monotonic_time();
  // The drops are durable: the bytes of what they dropped may go.
  g_ptr_array_set_size(journal->held, 0);
  return true;
}

} // namespace spool
