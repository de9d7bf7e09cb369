// The holes that the frees in a log's closed segments have left to punch, and the thread that
// punches them, so that the thread that frees (a streaming thread, a sink's) never waits for the
// disk. A punch costs about the same whatever its length, and far more than a free: ext4 writes
// back the dirty pages of the range first, which a window's recent buffers still are, and with
// online discard waits for the device (65 to 250 us here). The free only records its hole, merged
// with a queued one of its segment that it touches, so that a window freeing its oldest buffers
// first hands over one growing hole while the thread punches the one before; the thread takes a
// segment's queued holes together, with one open of the file.
//
// The thread is the log's: started by the first hole queued, it ends once it has waited a second
// for another, and the log's finalisation punches what is queued and joins it. A segment that goes
// (its last memory freed) drops its queued holes: its file takes all of its blocks with it. From
// the log's finalisation on, and where no thread can be started or the queue is full, a free
// punches its hole itself, at once.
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

// Waits until every hole queued before the call is punched; whether any was queued or in hand.
bool punch_pending(PunchQueue *queue) noexcept;

// Drops the holes queued for a segment that goes, and waits for those of its holes in hand.
void forget_punches(PunchQueue *queue, Segment *segment) noexcept;

// At the log's finalisation: the holes queued are punched, and the thread is joined; from then on
// each free punches its own.
void stop_punching(PunchQueue *queue) noexcept;

} // namespace spoolchunk
