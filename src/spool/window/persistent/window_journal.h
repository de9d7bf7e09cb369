// What a persistent time-shift window tells its journal (journal_writer.h) as it stores: its
// streams' caps, segments and tags, their header buffers, the records of their buffers with the
// segment files that hold them, the groups, the drops and the ends; and when it syncs.
//
// The two rules of a journal that names data in files (docs/persistent-windows.md) are kept
// here. Data first: a sync writes what the log stages before the journal's own sync, which
// syncs the segment files, then the blocks. Drops last: the window hands the buffers of the
// records that it drops to window_journal_hold(), which keeps them, and with them their places'
// bytes (neither punched nor removed, nor written again by a rewound segment), until a sync has
// made the drop entry that names them durable. A crash in between leaves the bytes that a record
// of the journal may still name.
//
// Not thread-safe: the window calls it under its own lock.
#pragma once

#include <gst/gst.h>
#include <gst/spoolchunk/gstspoollog.h>

#include "window/persistent/journal_reader.h"
#include "window/records.h"

namespace spool {

struct WindowJournal;

// Opens or makes the journal of the window whose subdirectory is open on `directory_fd` (not
// taken over; it outlives the journal), syncing at least each `sync_interval` ns (0: after each
// buffer). What an existing journal holds goes to *recovery, for the window to rebuild itself
// from. Posts `element`'s error and returns nullptr where the journal cannot be opened.
WindowJournal *window_journal_open(GstElement *element, GstDebugCategory *category,
                                   int directory_fd, guint64 sync_interval,
                                   journal::Recovery *recovery);
// Closes the journal: entries not synced are lost, and the buffers held go, their bytes with
// them; a window that keeps its files (gst_spool_log_keep_files) syncs first.
void window_journal_free(WindowJournal *journal);

// A writer starts: its time line joins the window's at running time `junction`.
void window_journal_start(WindowJournal *journal, GstClockTimeDiff junction);
// A stream's caps, segment and tag lists (each may be nullptr), from here on.
void window_journal_stream(WindowJournal *journal, guint stream, const GstCaps *caps,
                           const GstSegment *segment, const GstTagList *stream_tags,
                           const GstTagList *global_tags);
void window_journal_header(WindowJournal *journal, guint stream, GstBuffer *buffer);
// The record of a buffer (its fields in the window's time line, as the store keeps them), whose
// bytes the log wrote in `segment`: the stream's store entry `serial`, of wall clock
// `wall_clock`, which starts a group of the store's where `starts_group`.
struct JournalRecord {
  GstSpoolLogSegment *segment;
  guint64 serial;
  guint64 wall_clock;
  bool starts_group;
};
void window_journal_record(WindowJournal *journal, guint stream, const Record &record,
                           const JournalRecord &journaled);
// A record that the window rebuilt from the journal: the stream's store entry `serial` is the
// journal's record `journal_serial`, for the drops to name.
void window_journal_adopt(WindowJournal *journal, guint stream, guint64 serial,
                          guint64 journal_serial);
// A store entry of the stream that the journal has no record of (a buffer without bytes).
void window_journal_skip(WindowJournal *journal, guint stream, guint64 serial);
// The stream's store dropped its entries before `first_serial`: a drop entry, where any of them
// was a record.
void window_journal_dropped(WindowJournal *journal, guint stream, guint64 first_serial);
// Keeps a dropped entry's buffer (taken over) until the drop entry that names it is synced.
void window_journal_hold(WindowJournal *journal, GstMiniObject *object);
void window_journal_end(WindowJournal *journal, guint stream);

// The buffer's timestamp/x-unix reference timestamp meta, or nullptr.
const GstReferenceTimestampMeta *unix_time_meta(GstBuffer *buffer);
// The wall clock of a buffer: its timestamp/x-unix reference timestamp meta, or else the
// writer's clock at its running time `running`, turned into real time; real time now where
// the writer has no clock yet.
guint64 wall_clock_of(GstElement *writer, GstBuffer *buffer, GstClockTimeDiff running);

// Whether a sync is due: the sync interval has passed since the last one, or the entries held
// fill a block.
bool window_journal_due(const WindowJournal *journal);
// When the next sync is due by the interval, in monotonic time (us); G_MAXINT64 for an interval
// of 0, where each buffer syncs.
gint64 window_journal_next_sync(const WindowJournal *journal);
// Writes what `log` stages, makes it and the entries durable, and then lets go of the buffers
// held. False, with errno, where that fails; a failed sync of data leaves the journal failed for
// good (journal_writer.h), and an entry that could not be appended fails every later sync too.
bool window_journal_sync(WindowJournal *journal, GstSpoolLog *log);

} // namespace spool
