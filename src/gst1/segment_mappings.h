// The read mappings of a log's segments, kept by the log and shared by the memories in them, so
// that mapping a log's memory for reading and unmapping it again cost no system call once its
// segment is mapped.
//
// A segment is mapped whole, read-only, for the log's segment size from the file's start (a
// shared file mapping may reach past the file's end: only the pages that hold a memory's bytes
// are touched). Each read map of a memory in it counts one use of the mapping; a mapping that
// nobody uses stays, idle, for the next map, until its segment goes or the log needs its
// address space for another: the mappings of a log, in use and idle, take at most the log's
// mapping budget, the least recently used idle one going first. Where the mappings in use fill
// the budget, or a memory reaches past the segment size (a buffer larger than it), a memory maps
// its own pages, as a write map always does.
//
// Nothing here changes what a memory may see: its map offers its own bytes alone, and only a
// freed memory's pages are ever punched.
#pragma once

#include <gst/spoolchunk/gstspoollog.h>

namespace spoolchunk {

struct SegmentMappings;
using Segment = GstSpoolLogSegment;

// A segment's part of its log's mappings; guarded by the mappings' lock.
struct SegmentMapping {
  guint8 *data;  // read-only, from the file's start; nullptr while the segment is not mapped
  guint64 span;  // constant: the bytes a mapping of the segment covers, the log's segment size
  guint users;   // the memories mapped through it
  Segment *prev; // in the list of idle mappings, while users is 0 and data is set
  Segment *next;
};

// The mappings of one log, shared by the log and its segments (a segment outlives its log while
// a memory in it lives); `budget` bytes of mappings at most.
SegmentMappings *segment_mappings_new(guint64 budget) noexcept;
SegmentMappings *segment_mappings_ref(SegmentMappings *mappings) noexcept;
void segment_mappings_unref(SegmentMappings *mappings) noexcept;

// The start of the read mapping of `segment`, for a memory whose bytes end at `end`, with one
// use counted; nullptr, with errno set, where the segment cannot be mapped, and nullptr with
// errno 0 where the memory is to map its own pages (see above).
guint8 *use_segment_mapping(SegmentMappings *mappings, Segment *segment, guint64 end) noexcept;
// Ends one use of the segment's mapping; the last one leaves it idle.
void end_segment_mapping(SegmentMappings *mappings, Segment *segment) noexcept;
// Lets the segment's mapping go, as the segment goes (no memory uses it any more).
void drop_segment_mapping(SegmentMappings *mappings, Segment *segment) noexcept;

} // namespace spoolchunk
