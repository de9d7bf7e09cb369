// Internals shared by the spoolqueue element's sources: the instance record, the window's
// item, the debug category and the functions that one concern calls in another.
#pragma once

#include "gstspoolqueue.h"

#include <gst/base/gstqueuearray.h>
#include <gst/spoolchunk/gstspoollog.h>

GST_DEBUG_CATEGORY_EXTERN(spool_queue_debug);
#define GST_CAT_DEFAULT spool_queue_debug

namespace spoolqueue {

struct Run;

// One item of the window: a buffer, a serialized event or a serialized query (not owned), or a
// run of records of buffers in the element's log (owned; object nullptr).
struct Item {
  GstMiniObject *object;
  Run *run;
  gsize size;
  GstClockTimeDiff start; // running time of a buffer's start and end, if known
  GstClockTimeDiff end;
  gboolean parked;
};

// What the window's rules see of its oldest entry, or of any: a buffer's flags and start, an
// object (nullptr for a record).
struct Entry {
  GstMiniObject *object;
  guint64 flags;
  GstClockTimeDiff start;
  bool buffer;
};

} // namespace spoolqueue

struct _GstSpoolQueue {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;

  // Under the object lock: the directory property (nullptr: the default) and whether the
  // element has warned that it lies on a tmpfs.
  gchar *directory;
  gboolean warned_tmpfs;

  // Under `lock`: the window and everything below. item_added wakes the task, item_removed
  // the chain function, query_handled the thread waiting for a serialized query.
  GMutex lock;
  GCond item_added;
  GCond item_removed;
  GCond query_handled;
  guint task_waiting;  // the task waits on item_added, the chain function on item_removed: as
  guint chain_waiting; // in queue, the window signals only a waiting thread, at no syscall
  GstQueueArray *items;
  GstQueueArray *headers; // header buffers dropped off the head, sent first when recording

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

  guint level_buffers;
  guint64 level_bytes;
  guint64 level_time;
  GstClockTimeDiff sink_time; // running time at the tail and at the head of the window
  GstClockTimeDiff src_time;
  gboolean segment_applied_to_src; // delay mode: the segment at the head set src_time already
  GstSegment sink_segment;
  guint parked_buffers;
  guint64 copied_buffers;
  guint entries;         // buffers, records, events and queries in the window
  guint queued_queries;  // serialized queries waiting in the window: they release the delay
  guint collected_items; // pre-record: items of the window collected before recording went on
                         // that have not gone out yet

  gboolean pushing;          // the task pushes (always in delay mode)
  gboolean stop_at_keyframe; // recording was switched off: push up to the next keyframe
  gboolean want_keyframe;    // pre-record: delta units are dropped until a keyframe comes
  // Items queued before the event that switched recording off: they go out before the stop
  // can land, at a keyframe after the event.
  guint stop_after_items;
  // Pre-record: whether the next buffer pushed starts a recording, and whether a start was
  // posted, so that the stop is posted where it lands; the segment of what the task pushes
  // next, and the running and stream time of the last buffer it pushed.
  gboolean announce_start;
  gboolean announce_stop;
  GstSegment src_segment;
  GstClockTime last_running_time;
  GstClockTime last_stream_time;
  gboolean head_needs_discont;
  gboolean tail_needs_discont;
  gboolean eos;
  gboolean filling;       // delay mode: the window fills up to the thresholds, posting BUFFERING
  gint buffering_percent; // the last percent posted while filling; -1 for none yet
  GstFlowReturn srcresult;
  GstQuery *last_handled_query;
  gboolean last_query_result;

  // Set while PAUSED or PLAYING, and the path and descriptor after it as long as the
  // subdirectory is left to files that others hold. The descriptor holds the subdirectory's
  // flock, which marks it live for every other element's sweep, and lists it for its removal.
  gchar *spool_path;
  int spool_fd;
  GstAllocator *allocator; // the memories of the pool offered upstream
  GstSpoolLog *log;        // the copies of buffers that arrive outside spool memory
};

namespace spoolqueue {

// Buffers and the window (window.cpp).
bool is_spool_buffer(GstBuffer *buffer);
bool is_header(GstBuffer *buffer);
bool is_keyframe(GstBuffer *buffer);
bool entry_is_keyframe(const Entry &entry);
bool peek_head(const GstSpoolQueue *self, Entry *entry);
// The segment of the oldest entry, where it is a record; nullptr otherwise.
GstSpoolLogSegment *head_segment(const GstSpoolQueue *self);
bool is_filled(const GstSpoolQueue *self);
bool is_collecting(const GstSpoolQueue *self);
void park_cold_buffers(GstSpoolQueue *self, bool whole_window);
// Both return whether the task waits for the new buffer: the caller signals item_added once it
// has let go of the lock, so that the task does not wake only to wait for it.
bool enqueue_buffer(GstSpoolQueue *self, GstBuffer *buffer);
// A buffer whose bytes the log holds at `place` in `segment` (a reference that the window
// takes over): the window keeps a record of it, and the buffer goes.
bool enqueue_record(GstSpoolQueue *self, GstBuffer *buffer, GstSpoolLogSegment *segment,
                    guint64 place);
void enqueue_object(GstSpoolQueue *self, GstMiniObject *object);
GstMiniObject *dequeue(GstSpoolQueue *self);
void answer_query(GstSpoolQueue *self, GstQuery *query, gboolean result);
void drop_head(GstSpoolQueue *self);
void drop_head_group(GstSpoolQueue *self);
void leak_downstream(GstSpoolQueue *self);
bool holds_keyframe(const GstSpoolQueue *self);
void flush_window(GstSpoolQueue *self, bool keep_sticky);
// After the element emptied the window: a new log, so that the segment of the data dropped goes
// as soon as nobody downstream holds its buffers rather than with the next append.
void restart_log(GstSpoolQueue *self);
// The segment event that applies to what the task pushes from now on.
void follow_output_segment(GstSpoolQueue *self, GstEvent *event);

// The recording state machine (gstspoolqueue.cpp). Sets `recording`, from the property or from
// a "spoolqueue-record" event at its place in the stream (`in_stream`); returns an event to
// send upstream once the lock is free, or nullptr.
GstEvent *set_recording(GstSpoolQueue *self, gboolean recording, bool in_stream);

// The delay: whether the min-threshold-* hold the window's head back, and the BUFFERING
// message to post once the lock is free while the window fills up to them (srcpad.cpp).
bool below_threshold(const GstSpoolQueue *self);
GstMessage *take_buffering_message(GstSpoolQueue *self);
void post_buffering_message(GstSpoolQueue *self, GstMessage *message);

// queue's signals (gstspoolqueue.cpp).
enum class Signal { underrun, running, overrun, pushing };
// Emits the signal unless silent, with the lock released around it as queue does; false when
// the element began flushing meanwhile.
bool emit_signal(GstSpoolQueue *self, Signal signal);

// The sink pad (sinkpad.cpp).
GstFlowReturn sink_chain(GstPad *, GstObject *parent, GstBuffer *buffer);
GstFlowReturn sink_event(GstPad *, GstObject *parent, GstEvent *event);
gboolean sink_query(GstPad *pad, GstObject *parent, GstQuery *query);
gboolean sink_activate_mode(GstPad *pad, GstObject *parent, GstPadMode mode, gboolean active);

// The source pad and its task (srcpad.cpp).
void start_task(GstSpoolQueue *self);
gboolean src_event(GstPad *pad, GstObject *parent, GstEvent *event);
gboolean src_query(GstPad *pad, GstObject *parent, GstQuery *query);
gboolean src_activate_mode(GstPad *pad, GstObject *parent, GstPadMode mode, gboolean active);

// The spool directory (directory.cpp).
const gchar *spool_parent(const GstSpoolQueue *self);
bool open_spool(GstSpoolQueue *self);
void close_spool(GstSpoolQueue *self, bool whatever_is_left);

} // namespace spoolqueue
