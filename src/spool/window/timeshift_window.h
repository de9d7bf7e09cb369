// A window of streams on disk, read by time: the stores that spoolsink writes and spoolsrc
// reads back, shared by name within the process.
//
// The window holds one store for each stream that its writer writes, the first one that of the
// writer's always pad. Of several streams one leads, as in spoolqueue: the first that may cut
// (it has delta units or video caps) and holds a keyframe, or else the first that holds one. The
// window starts at a keyframe of the leader, every other stream from that keyframe's running
// time on (a second video at its first keyframe there), and the limits and a full disk drop the
// leader's whole groups, the other streams up to the same running time with them.
//
// The buffers' bytes lie in the window's spool log, and the window keeps of each only its
// record, in the store that every stream of spoolqueue keeps too (store.h), and of a zero-size
// buffer, which has no bytes there, the buffer itself without memory: its records form
// groups, each from a keyframe up to the next (a keyframe after keyframes less than 100 ms after
// the group's first joins the group), indexed by the keyframe's timestamp for seeking; the
// oldest whole group goes when the window passes max-size-time or max-size-bytes, or when the
// disk is full. Header buffers and the sticky events are kept aside: of the tags, the newest list
// of each scope, as a pad keeps them (a new stream-start drops both).
// Every reader has a position of its own: a serial number of the record it reads next, with its
// place in the run; a reader whose record went has fallen off the window and jumps to the oldest
// keyframe that it can read: in a window at its time limit, where the next buffer drops the oldest
// group, the keyframe after it.
//
// A window lives while its writer or any reader holds it; its spool subdirectory (made by the
// first writer, as spoolqueue makes its own, with the same name and lock, so that one sweep
// serves every element) and its files go with the last holder. A persistent window's
// subdirectory is named for the window instead, holds a journal of what the window stores
// beside the segment files, and stays.
//
// Threads: every call may come from any thread; the window's lock guards its content, and a
// registry lock the names and the references.
#pragma once

#include <gst/gst.h>

namespace spool {

struct TimeWindow;
struct WindowReader;

struct TimeWindowLimits {
  guint64 max_size_time;  // 0: no limit
  guint64 max_size_bytes; // 0: no limit
  guint64 segment_size;   // of the log, when the window's writer makes it
  // A window kept on disk for a later writer (docs/persistent-windows.md), when its first writer
  // makes its subdirectory: the one named for the window, with a journal synced at least each
  // sync_interval ns (0: after each buffer).
  bool persistent = false;
  guint64 sync_interval = GST_SECOND;
};

// The window of `name`, made empty when there is none: a reference, for time_window_unref().
TimeWindow *time_window_get(const gchar *name);
void time_window_unref(TimeWindow *window);

// ---------------------------------------------------------------------------------------------
// The writer: one at a time.

// Attaches `sink` as the writer, making the subdirectory and the log in `directory` (nullptr:
// the default) when the window has none yet; a persistent window is rebuilt from its journal
// there, and the writer's stream follows on from its live edge (docs/persistent-windows.md),
// where a writer after another otherwise starts the window over. Fails, with the element's error
// posted, when another element writes the window or the subdirectory cannot be made.
bool time_window_attach_writer(TimeWindow *window, GstElement *sink, const gchar *directory,
                               const TimeWindowLimits &limits);
// Adds a stream that the attached writer writes, after its first one, the window's stream 0:
// its index for time_window_write and time_window_event.
guint time_window_add_stream(TimeWindow *window);
// The streams that the window's writer writes, or its last writer wrote.
guint time_window_streams(TimeWindow *window);
// Detaches the writer. Readers that read what is left wait at the live edge for a new writer,
// for their writer timeout; the writer's EOS alone ends them once they read it all.
void time_window_detach_writer(TimeWindow *window, GstElement *sink);
// Applies new limits (dropping groups at once where they no longer fit).
void time_window_set_limits(TimeWindow *window, guint64 max_size_time, guint64 max_size_bytes);
// What a full disk made the window drop to store a buffer: whole groups, the bytes of their
// buffers, and the time from the oldest keyframe dropped to the oldest one kept.
struct TimeWindowShrink {
  guint groups;
  guint64 bytes;
  GstClockTime duration;
};
// Stores a buffer: its bytes in the log and its record in the window, or a header buffer aside;
// in a persistent window, its journal's entries, synced where the sync interval has passed.
// Where the disk is full (ENOSPC), the window drops its oldest whole groups, never the newest,
// and the write is tried again; *shrink says what went (all zero when nothing did). False, errno
// set, when the log cannot take the bytes even with the newest group alone left, or a persistent
// window's journal cannot be synced.
bool time_window_write(TimeWindow *window, guint stream, GstBuffer *buffer,
                       TimeWindowShrink *shrink);
inline bool time_window_write(TimeWindow *window, GstBuffer *buffer, TimeWindowShrink *shrink) {
  return time_window_write(window, 0, buffer, shrink);
}
// Where the newest group alone cannot be stored: the bytes that it comes to with the buffer that
// did not fit, the bytes free on the spool directory's file system beside what the window holds,
// and the log's segment size; free_bytes is G_MAXUINT64 where the file system cannot tell.
struct TimeWindowFullDisk {
  guint64 group_bytes;
  guint64 free_bytes;
  guint64 window_bytes;
  guint64 segment_size;
};
// What time_window_write() found where it failed with ENOSPC for a buffer of `size` bytes.
void time_window_full_disk(TimeWindow *window, gsize size, TimeWindowFullDisk *full);
// The window's spool subdirectory, once a writer made it: valid while the window is held.
const gchar *time_window_spool_path(TimeWindow *window);
// A serialized event of the stream: sticky ones are kept (EOS marks the end, caps and segment
// are the ones the readers' buffers take, a tag event replaces the list of its scope); a flush
// empties the window. The window ends once every stream of its writer has had EOS.
void time_window_event(TimeWindow *window, guint stream, GstEvent *event);
inline void time_window_event(TimeWindow *window, GstEvent *event) {
  time_window_event(window, 0, event);
}

// ---------------------------------------------------------------------------------------------
// Readers

// What the window holds, in the stream's timestamps: the leader's oldest keyframe that a reader
// can read and the end of the newest buffer of any stream (the live edge). False when it holds
// no group.
bool time_window_range(TimeWindow *window, GstClockTime *oldest, GstClockTime *edge);
// The caps of a stream's buffers written now (a reference, or nullptr): those of its header
// buffers.
GstCaps *time_window_caps(TimeWindow *window, guint stream);
inline GstCaps *time_window_caps(TimeWindow *window) {
  return time_window_caps(window, 0);
}

// The leader's keyframe that a seek to `target` lands on: the one at or before it, clamped to
// the window, or the newest where `live` or where `target` lies at the live edge or past it (as
// window_reader_seek places its readers). False, *keyframe untouched, when the window holds no
// group. Readers of several streams moved to it together start at one instant.
bool time_window_keyframe(TimeWindow *window, GstClockTime target, bool live,
                          GstClockTime *keyframe);

// A reader of one stream of the window at the live edge (the leader's newest keyframe) or at the
// leader's oldest keyframe: of the leader, there; of another stream, at its first buffer from
// that keyframe's running time on, so that readers of the streams start together. A reader of
// an empty window starts at the first keyframe to come. `writer_timeout` (ns; 0: for ever) is
// how long it waits at the live edge of a window without a writer.
WindowReader *window_reader_new(TimeWindow *window, guint stream, bool from_oldest,
                                GstClockTime writer_timeout);
inline WindowReader *window_reader_new(TimeWindow *window, bool from_oldest,
                                       GstClockTime writer_timeout) {
  return window_reader_new(window, 0, from_oldest, writer_timeout);
}
void window_reader_free(WindowReader *reader);

// no_writer: the reader waited its writer timeout for a window that no writer wrote yet; the
// next read waits on, for another timeout. gap: in a trick mode, a reader of a stream other than
// the leader gets the time of each of the leader's groups as a buffer without memory, flagged
// GST_BUFFER_FLAG_GAP, its PTS and duration the gap's in the stream's own timestamps.
enum class ReadResult { buffer, flushing, eos, no_writer, gap };

// The tag lists that go out before a buffer (references, or nullptr), by scope.
struct ReaderTags {
  GstTagList *stream;
  GstTagList *global;
};

// The next buffer for the reader: the headers first, then the records from its position on,
// waiting at the live edge until the writer adds one, the reader is unlocked or the stream
// ended. A reader that fell off the window jumps to the oldest keyframe: the buffer is marked
// DISCONT, and *lost says how much of the stream it missed (GST_CLOCK_TIME_NONE otherwise).
// Where the buffer starts a group of caps other than the reader's last, *caps gives them (a
// reference; nullptr otherwise): the caps change where the stream changed them.
// *tags gives the window's tag lists before the reader's first buffer and its first after a
// seek, and a list that changed since the reader's last at the first buffer written after the
// change (a reader behind the writer gets only the newest list of a scope, there).
// *restarted is true where the writer flushed, or a new writer started a stream of its own (the
// window of the writer before goes then): the reader starts again at the first keyframe that
// comes, after the new stream's headers, and the stream's timestamps need not follow on.
// The stream ends with the writer's EOS on all of its streams, or where the writer left without
// one, once the reader waited its writer timeout at the live edge with no writer, counted from its
// first wait there; a new writer's stream that comes within it goes on as *restarted says.
ReadResult window_reader_read(WindowReader *reader, GstBuffer **buffer, GstCaps **caps,
                              ReaderTags *tags, GstClockTime *lost, bool *restarted);
// Makes a waiting read return ReadResult::flushing, and every read until unlock_stop.
void window_reader_unlock(WindowReader *reader);
void window_reader_unlock_stop(WindowReader *reader);
// Moves the reader to the leader's keyframe at or before `target`, clamped to the window, or to
// the newest keyframe when `live` (a reader of another stream to its first buffer from that
// keyframe's running time on); *landed is the keyframe's timestamp, GST_CLOCK_TIME_NONE when
// the window is empty (the reader then starts at the first keyframe to come).
void window_reader_seek(WindowReader *reader, GstClockTime target, bool live, GstClockTime *landed);
// Moves the reader as window_reader_seek does, to the keyframe at or before `target` clamped to
// the window, unless the window has not reached `target` yet (its live edge is not past it): the
// reader then waits until it has, and starts at the keyframe at or before `target` (*landed is
// GST_CLOCK_TIME_NONE then).
void window_reader_start_at(WindowReader *reader, GstClockTime target, GstClockTime *landed);
// Keyframes only, as demuxers give them for fast forward and rewind: one for each of the leader's
// groups, forward from where the reader is placed, or back from there to the oldest group that a
// reader can read, and then the end of the stream (ReadResult::eos). Every keyframe is marked
// DISCONT. Forward, a reader that reaches the newest group waits for the next keyframe written,
// and so goes on at the live edge at the writer's pace. A reader of another stream gets gaps
// (ReadResult::gap) instead, one for the time of each of the leader's groups, so that its sink
// goes along. Without a move (window_reader_seek or window_reader_start_at) after it, the
// reader goes on from where it is: forward at the next group, back from the one that holds its
// last buffer. Trick::none reads every buffer again.
enum class Trick { none, forward, reverse };
void window_reader_set_trick(WindowReader *reader, Trick trick);
// Ends the reader's stream at the window's live edge as it is now: the reader reads the records
// written so far, from wherever it is placed, and then gets ReadResult::eos instead of waiting
// for more. So does a reader that would start later than the edge (an empty window, or a start
// that the window has not reached), and one whose stream starts again (a flush or a new
// writer): the edge was the stream before's.
void window_reader_end_at_edge(WindowReader *reader);

} // namespace spool
