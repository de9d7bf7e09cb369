// Internals shared by the spoolqueue element's sources: the instance record, the streams, the
// debug category and the functions that one concern calls in another.
#pragma once

#include "gstspoolqueue.h"
#include "window/meta_carrier.h"
#include "window/store.h"

#include <gst/base/gstqueuearray.h>
#include <gst/spoolchunk/gstspoollog.h>

GST_DEBUG_CATEGORY_EXTERN(spool_queue_debug);
#define GST_CAT_DEFAULT spool_queue_debug

namespace spool {

// One stream of the element: a sink pad, its source pad with its task, and the stream's part
// of the window, as multiqueue keeps a single queue per stream. The always pads are the first
// stream; each requested sink_%u makes one more, with its src_%u. Everything here is under the
// element's lock, but for the pads, which are set once.
struct Stream {
  GstSpoolQueue *element;
  guint id; // the N of sink_N and src_N; G_MAXUINT for the always pads
  GstPad *sinkpad;
  GstPad *srcpad;
  GCond item_added; // wakes this stream's task
  guint task_waiting;
  // The stream's part of the window, its levels, and in pre-record mode the header buffers
  // dropped off its head, sent first when recording.
  Store store;
  MetaCarriers meta_carriers; // the chain function's, for the records of its buffers

  GstClockTimeDiff sink_time; // running time at the tail and at the head of the stream
  GstClockTimeDiff src_time;
  gboolean segment_applied_to_src; // delay mode: the segment at the head set src_time already
  GstSegment sink_segment;
  GstSegment src_segment;
  guint queued_queries;   // serialized queries waiting in the window: they release the delay
  guint collected_items;  // pre-record: items collected before recording went on, not yet out
  guint stop_after_items; // items queued before recording was switched off
  gboolean want_keyframe; // pre-record: delta units are dropped until a keyframe comes
  gboolean cuts;          // pre-record: delta units seen, or video caps: its keyframes cut
  gboolean started;       // pushed a buffer since output last started
  GstClockTime last_running_time; // pre-record: of the last buffer pushed
  GstClockTime last_stream_time;
  gboolean stopped;         // pre-record: output reached the stop; the stream collects again
  gboolean downstream_busy; // the task is inside a push, without the lock
  gboolean draining;        // pre-record: held downstream at the stop, or with nothing from
                            // before it yet, it still pushes what comes from before the stop
                            // keyframe (drain_until) while collecting, until its input reaches it
  GstClockTimeDiff drain_until;
  gboolean marked;       // pre-record: sent the start mark of the recording it is in
  GstEvent *stop_mark;   // pre-record: the stop mark to send once its part of that recording is out
  GstClockTime last_utc; // the reference timestamp (timestamp/x-unix) of the last buffer pushed
  gboolean head_needs_discont;
  gboolean tail_needs_discont;
  gboolean eos;
  GstFlowReturn srcresult;
  GstQuery *last_handled_query;
  gboolean last_query_result;
  // Pre-record: the running time of the first delta unit dropped while the stream waits for a
  // keyframe (NONE once one came), and whether that wait or buffers without timestamps have
  // been warned about (warnings.cpp).
  GstClockTimeDiff waits_for_keyframe_since;
  gboolean warned_no_keyframe;
  gboolean warned_no_timestamps;
};

} // namespace spool

struct _GstSpoolQueue {
  GstElement parent;
  GstPad *sinkpad; // the first stream's
  GstPad *srcpad;

  // Under the object lock: the directory property (nullptr: the default) and whether the
  // element has warned that it lies on a tmpfs.
  gchar *directory;
  gboolean warned_tmpfs;

  // Under `lock`: the window and everything below. A stream's item_added wakes its task,
  // item_removed the chain functions, query_handled the threads waiting for serialized queries.
  GMutex lock;
  GCond item_removed;
  GCond query_handled;
  guint chain_waiting; // as in queue, the window signals only a waiting thread, at no syscall
  GPtrArray *streams;  // of spool::Stream, the first stream first
  guint next_stream_id;

  guint max_size_buffers;
  guint64 max_size_bytes;
  guint64 max_size_time;
  guint min_threshold_buffers;
  guint min_threshold_bytes;
  guint64 min_threshold_time;
  gboolean flush_on_eos;
  gboolean silent;
  GstSpoolQueueLeaky leaky;
  guint hot_buffers;
  guint64 segment_size;
  GstSpoolQueueMode mode;
  gboolean recording;
  gboolean record_on_eos;
  guint64 post_record_time;
  // Pre-record: whether the post-record timer runs, and the running time it counts from (the
  // newest in the window at the latest switch on; NONE until a buffer has come).
  gboolean post_record_armed;
  GstClockTimeDiff post_record_from;

  // The window over all streams: buffers and bytes summed, the time from the oldest running
  // time at any stream's head to the newest at any stream's tail.
  guint level_buffers;
  guint64 level_bytes;
  guint64 level_time;
  guint parked_buffers;
  guint64 copied_buffers;
  guint entries;

  gboolean pushing;          // the tasks push (always in delay mode)
  gboolean stop_at_keyframe; // recording was switched off: push up to the next keyframe
  // Where the stop landed: the running time of the keyframe at which the stream that cuts
  // stopped; every other stream stops at its first buffer from there on. It stays after the
  // stop, for the streams that drain up to it.
  gboolean stop_landed;
  GstClockTimeDiff stop_time;
  // Pre-record: where the window was cut as the recording started. A stream's data from before
  // it that comes after the start (an audio encoder behind the video) goes as the window's own
  // did, until the stream has pushed a buffer.
  GstClockTimeDiff start_cut;
  // Pre-record: whether the next buffer pushed starts a recording, and whether a start was
  // posted, so that the stop is posted where it lands.
  gboolean announce_start;
  gboolean announce_stop;
  // Pre-record: the event that marks the start of the recording under way on every source pad,
  // once its first buffer is known, and the one that marks the stop of a recording that EOS let
  // out, before each stream's EOS.
  GstEvent *start_mark;
  GstEvent *eos_stop_mark;
  // Pre-record: the recording under way is the window that EOS let out (record-on-eos); it
  // stops once every stream has pushed its EOS.
  gboolean eos_recording;
  gboolean filling;       // delay mode: the window fills up to the thresholds, posting BUFFERING
  gint buffering_percent; // the last percent posted while filling; -1 for none yet
  // A full disk cuts the window shorter than its limits (until they cut it again, or it empties),
  // and the warning of the cut is still to be posted: the drops that made room, in buffers or
  // groups, bytes and running time (warnings.cpp).
  gboolean disk_cuts;
  gboolean disk_warning_due;
  guint disk_cut_drops;
  guint64 disk_cut_bytes;
  GstClockTime disk_cut_time;

  // Set while PAUSED or PLAYING, and the path and descriptor after it as long as the
  // subdirectory is left to files that others hold. The descriptor holds the subdirectory's
  // flock, which marks it live for every other element's sweep, and lists it for its removal.
  gchar *spool_path;
  int spool_fd;
  GstAllocator *allocator; // the memories of the pool offered upstream
  GstSpoolLog *log;        // the copies of buffers that arrive outside spool memory
};

namespace spool {

// Buffers and the window (window_rules.cpp).
bool is_spool_buffer(GstBuffer *buffer);
bool is_header(GstBuffer *buffer);
bool is_keyframe(GstBuffer *buffer);
bool entry_is_keyframe(const Entry &entry);
bool peek_head(const Stream *stream, Entry *entry);
// The start of the stream's oldest buffer that is no header; false when it holds none.
bool first_buffer_start(const Stream *stream, GstClockTimeDiff *start);
// The segment of the stream's oldest entry, where it is a record; nullptr otherwise.
GstSpoolLogSegment *head_segment(const Stream *stream);
bool is_filled(const GstSpoolQueue *self);
bool is_collecting(const GstSpoolQueue *self);
// Pre-record: whether the stream's task holds its data back (the window collects, or the
// stream reached the stop).
bool stream_collects(const Stream *stream);
// Pre-record: whether a stream that drains since the last stop still has, or may still get,
// buffers from before the stop keyframe to push: its window holds one, or nothing from the stop
// on has come yet (nor EOS).
bool drains(const Stream *stream);
void park_cold_buffers(Stream *stream, bool whole_window);
// Both return whether the task waits for the new buffer: the caller signals item_added once it
// has let go of the lock, so that the task does not wake only to wait for it.
bool enqueue_buffer(Stream *stream, GstBuffer *buffer);
// A buffer whose bytes the log holds at `place` in `segment`: the window keeps a record of it,
// taking over the place's reference on its segment and the reference on the carrier of its
// metas (nullptr: none) with the numbers of them that the record holds, and the buffer goes.
bool enqueue_record(Stream *stream, GstBuffer *buffer, GstSpoolLogSegment *segment, guint64 place,
                    GstBuffer *metas, const MetaValues &meta_values);
void enqueue_object(Stream *stream, GstMiniObject *object);
GstMiniObject *dequeue(Stream *stream);
void answer_query(Stream *stream, GstQuery *query, gboolean result);
void drop_head(Stream *stream);
void drop_head_group(Stream *stream);
// Drops the head of a stream other than the cut stream up to the cut at running time `cut`:
// a stream that cuts (a second video) to its first keyframe from there on, any other stream to
// its first buffer from there on. Its events go only with buffers that go after them (the
// sticky ones stay in effect on its source pad), and EOS stays.
void trim_to(Stream *stream, GstClockTimeDiff cut);
// The stream whose head holds the oldest buffer, or the first stream with anything in the
// window; nullptr for an empty window.
Stream *oldest_stream(const GstSpoolQueue *self);
// Drops the oldest group of the whole window: the cut stream's and every other stream's
// buffers before the next cut point.
void drop_oldest_group(GstSpoolQueue *self);
void leak_downstream(GstSpoolQueue *self);
void flush_stream(Stream *stream, bool keep_sticky);
void flush_window(GstSpoolQueue *self, bool keep_sticky);
// After the element emptied the window: a new log, so that the segment of the data dropped goes
// as soon as nobody downstream holds its buffers rather than with the next append.
void restart_log(GstSpoolQueue *self);
// The segment event that applies to what the task pushes from now on.
void follow_output_segment(Stream *stream, GstEvent *event);
void wake_tasks(GstSpoolQueue *self);
// The newest running time at the tail of any stream; GST_CLOCK_STIME_NONE before any data.
GstClockTimeDiff window_end(const GstSpoolQueue *self);
// Pre-record: where the window is cut, the running time of the leading stream's oldest keyframe;
// GST_CLOCK_STIME_NONE where no stream leads.
GstClockTimeDiff window_cut(const GstSpoolQueue *self);
// Pre-record: the stream whose keyframes cut the window (the first with delta units or video
// caps), or nullptr when every stream cuts on its own buffers.
Stream *cut_stream(const GstSpoolQueue *self);

// The warnings of a window that cannot hold what its properties say (warnings.cpp), each posted
// once for each time its condition comes about. The note_* functions run under the lock and say
// whether a warning is due; the post_* ones post it once the lock is free.
// Pre-record: a delta unit dropped while the stream waits for a keyframe.
bool note_delta_without_keyframe(Stream *stream, GstBuffer *buffer);
void post_no_keyframe_warning(Stream *stream);
// Pre-record: a buffer about to be queued, with or without a timestamp.
bool note_timestamps(Stream *stream, GstBuffer *buffer);
void post_no_timestamps_warning(Stream *stream);
// A full disk made the window drop `drops` groups (collecting) or buffers, `bytes` of them,
// `time` of running time from its start.
void note_disk_cut(GstSpoolQueue *self, guint drops, guint64 bytes, GstClockTime time);
// The window's own limits, not the disk, cut it again.
inline void note_limits_cut(GstSpoolQueue *self) {
  self->disk_cuts = FALSE;
}
// Takes the lock itself.
void post_disk_warning(GstSpoolQueue *self);
// The start of the oldest buffer in the window; NONE for none.
GstClockTimeDiff window_start(const GstSpoolQueue *self);

// The recording state machine (gstspoolqueue.cpp). Sets `recording`, from the property or from
// a "spoolqueue-record" event at its place in the stream; returns an event to send upstream
// once the lock is free, or nullptr.
GstEvent *set_recording(GstSpoolQueue *self, gboolean recording);
// Pre-record with record-on-eos: once the window collects and every stream has EOS queued (or
// flows no more), the whole window goes out as a recording that stops at the EOS.
void record_at_eos(GstSpoolQueue *self);
// Pre-record: the post-record timer at a buffer about to be queued on the stream. Where the
// buffer's running time reaches the latest switch on's plus post-record-time, recording goes
// off before the buffer, as set_recording does, and the event to send upstream is returned.
GstEvent *follow_post_record(Stream *stream, GstBuffer *buffer);
// Sends an upstream event (owned; nullptr for none) through every sink pad, without the lock.
void send_upstream(GstSpoolQueue *self, GstEvent *event);

// The delay: whether the min-threshold-* hold the window's head back, and the BUFFERING
// message to post once the lock is free while the window fills up to them (srcpad.cpp).
bool below_threshold(const GstSpoolQueue *self);
GstMessage *take_buffering_message(GstSpoolQueue *self);
void post_buffering_message(GstSpoolQueue *self, GstMessage *message);

// queue's signals (gstspoolqueue.cpp).
enum class Signal { underrun, running, overrun, pushing };
// Emits the signal unless silent, with the lock released around it as queue does; false when
// the stream began flushing meanwhile.
bool emit_signal(Stream *stream, Signal signal);

// The pads of the streams (gstspoolqueue.cpp).
Stream *stream_of(GstPad *pad);
Stream *stream_new(GstSpoolQueue *self, guint id, GstPad *sinkpad, GstPad *srcpad);
void stream_free(Stream *stream);

// The marks of the recordings (recording_marks.cpp): the times of a start or a stop, which the
// "spoolqueue-recording" message and event carry, under the lock.
struct Mark {
  gboolean recording;
  GstClockTime running_time;
  GstClockTime stream_time;
  GstClockTime utc_time; // nanoseconds since the Unix epoch
};
GstEvent *new_mark_event(const Mark &mark);
// The element message of a mark event, with the same structure.
GstMessage *new_mark_message(GstSpoolQueue *self, GstEvent *mark);
// The timestamp of the buffer's reference timestamp meta of timestamp/x-unix; NONE without one.
GstClockTime reference_time_of(GstBuffer *buffer);
// `reference` where it is valid, otherwise the wall-clock time of the running time by the
// element's clock (the time now without a clock).
GstClockTime real_time_at(GstSpoolQueue *self, GstClockTime reference, GstClockTime running_time);
// Makes the start mark of the recording under way from the first buffer it pushes, where the
// window holds it; false while no stream holds a buffer to start with.
bool fix_start_mark(GstSpoolQueue *self);
// Makes the stop mark of the recording that EOS lets out, from the window that holds it whole.
void fix_eos_stop_mark(GstSpoolQueue *self);
// What heads the stream's window: no header buffer, or header buffers followed by a keyframe
// (whose start is set), by another buffer or event, or by nothing yet.
enum class HeadHeaders { none, keyframe, other, open };
HeadHeaders headers_at_head(const Stream *stream, GstClockTimeDiff *keyframe_start);
// Sets a TIME segment from a segment event (another format: an empty TIME segment).
void follow_segment(GstSegment *segment, GstEvent *event);
// The stream's part of a stopped recording goes: no mark is left to send.
void clear_marks(Stream *stream);

// The sink pad (sinkpad.cpp).
GstFlowReturn sink_chain(GstPad *, GstObject *parent, GstBuffer *buffer);
GstFlowReturn sink_event(GstPad *, GstObject *parent, GstEvent *event);
gboolean sink_query(GstPad *pad, GstObject *parent, GstQuery *query);
gboolean sink_activate_mode(GstPad *pad, GstObject *parent, GstPadMode mode, gboolean active);

// The source pad and its task (srcpad.cpp).
void start_task(Stream *stream);
// Whether the stream's task has something to push, under the lock.
bool is_ready(const Stream *stream);
// Under the lock, after a stream stopped flowing or went: where every other stream has reached a
// stop that landed, the window collects again and the stop is posted (the lock let go meanwhile);
// then, as record_at_eos does, a window that waits at EOS goes.
void conclude_stop(GstSpoolQueue *self);
gboolean src_event(GstPad *pad, GstObject *parent, GstEvent *event);
gboolean src_query(GstPad *pad, GstObject *parent, GstQuery *query);
gboolean src_activate_mode(GstPad *pad, GstObject *parent, GstPadMode mode, gboolean active);

// The spool directory (spool_directory.cpp).
const gchar *spool_parent(const GstSpoolQueue *self);
bool open_spool(GstSpoolQueue *self);
void close_spool(GstSpoolQueue *self, bool whatever_is_left);

} // namespace spool
