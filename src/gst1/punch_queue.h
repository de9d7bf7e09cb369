// The holes that the frees in a log's closed segments have left to punch, the files of the removed
// ones, and the thread that punches the holes and lets the files go, so that the thread that frees
// (a streaming thread, a sink's) never waits for the disk. A punch costs about the same whatever
// its length, and far more than a free: ext4 writes back the dirty pages of the range first, which
// a window's recent buffers still are, and with online discard waits for the device (65 to 250 us
// here). The free only records its hole, merged with a queued one of its segment that it touches,
// so that a window freeing its oldest buffers first hands over one growing hole while the thread
// punches the one before; the thread takes a segment's queued holes together, with one open of the
// file.
//
// A segment that goes (its last memory freed) drops its queued holes: its file takes all of its
// blocks with it. Its name is removed at once, but the file is let go by the thread: the last close
// of a file without a name frees its blocks and drops its pages from the page cache, which for a
// segment of 64 MiB takes milliseconds, the largest part of a drain of large buffers once the
// punches are off the freeing thread.
//
// The thread is the log's: started by the first job queued, it ends once it has waited a second
// for another, and the log's finalisation has it do what is queued and joins it. From then on,
// and where no thread can be started or the queue is full, a free punches its hole itself, at
// once, and a removal lets its file go.
#pragma once

#include "freed_ranges.h"

#include <gst/spoolchunk/gstspoollog.h>

namespace spoolchunk {

struct PunchQueue;
using Segment = GstSpoolLogSegment;

// The queue of one log, shared by the log and its segments (a segment outlives its log while a
// memory in it lives).
PunchQueue *punch_queue_new() noexcept;
PunchQueue *punch_queue_ref(PunchQueue *queue) noexcept;
void punch_queue_unref(PunchQueue *queue) noexcept;

// Hands the hole of a free in a closed segment to the log's thread. The caller holds a reference
// on the segment.
void punch_later(PunchQueue *queue, Segment *segment, const Hole &hole) noexcept;

// Removes the file of a segment that goes, its holes forgotten and its mapping gone, and hands a
// descriptor of it to the thread, whose close gives its blocks back; false, with errno, where the
// name cannot be removed.
bool remove_later(PunchQueue *queue, const gchar *path) noexcept;

// Waits until every job queued before the call is done; whether any was queued or in hand.
bool punch_pending(PunchQueue *queue) noexcept;

// Drops the holes queued for a segment that goes, and waits for those of its holes in hand.
void forget_punches(PunchQueue *queue, Segment *segment) noexcept;

// From now on no hole is punched and no file removed, for a log whose files outlive it (see
// gst_spool_log_keep_files()); the holes handed over before may still be punched.
void keep_files(PunchQueue *queue) noexcept;
bool files_kept(PunchQueue *queue) noexcept;

// At the log's finalisation: the holes queued are punched, and the thread is joined; from then on
// each free punches its own.
void stop_punching(PunchQueue *queue) noexcept;

// The disk that the log's segment files take, as du counts it (their blocks), kept in the queue
// that the segments share with the log, since they outlive it. A segment's blocks are read with one
// fstat of a descriptor at hand wherever they change: a reservation of the log's (a MiB at a time),
// a segment's close, a batch of punches; a segment removed takes what was counted for it away. A
// write into reserved room takes no new block, so that nothing is counted per buffer.

// Counts the blocks that `segment`'s file takes now, read from `fd`, a descriptor of it, in place
// of those counted for it before. Where they cannot be read, the count stays as it was.
void count_blocks(PunchQueue *queue, Segment *segment, int fd) noexcept;

// Takes the blocks of a segment whose file has been removed out of the count.
void uncount_blocks(PunchQueue *queue, Segment *segment) noexcept;

// The bytes of disk that the log's segment files take, as last counted.
guint64 counted_blocks(PunchQueue *queue) noexcept;

} // namespace spoolchunk
