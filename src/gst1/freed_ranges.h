// The freed ranges of a spool log's segment: the bytes that no memory holds any more, gathered
// as neighbours are freed, so that small memories freed side by side give their disk back
// together.
#pragma once

#include <glib.h>

namespace spoolchunk {

// A free punches a hole only where the whole pages not yet punched come to this much: the three
// calls of a punch cost more than the write of a smaller buffer.
constexpr guint64 smallest_hole = 64 * 1024;

// The smallest hole of a free in the segment that its log appends to. A punch there makes the
// writer wait for the file while it lasts, and first writes back the range's dirty pages (ext4),
// which a short window's freed bytes still are: the pages wait until they come to this much, so
// that the segment takes at most this much more than its live bytes and its room reserved ahead,
// at one punch for each MiB that the window drops. By then a window that drops its oldest buffers
// frees pages that the kernel has written back already.
constexpr guint64 current_segment_hole = 1024 * 1024;

// The smallest hole of a free that punches nothing.
constexpr guint64 no_hole = G_MAXUINT64;

// Pages of a segment to punch: `length` bytes from `offset`, both on page boundaries; a length
// of 0 for none.
struct Hole {
  guint64 offset;
  guint64 length;
};

// A range of a segment whose memories have all been freed, with the holes punched in it.
struct FreedRange {
  guint64 start;      // the first freed byte
  guint64 end;        // past the last one
  guint64 hole_start; // the span of the holes punched in the range, on page boundaries
  guint64 hole_end;
  guint64 holed; // the bytes punched, all within that span; 0 where there are none
};

// The byte ranges of a segment whose memories have all been freed, each with the span of the
// holes already punched in it, in a table of a fixed size within the segment's record: a free
// costs a scan of the table and no allocation. Zeroed, it holds no range. The caller
// serialises the calls.
//
// Frees in the order of the appends, oldest or newest first, grow one range; a free out of
// that order starts another. Where a new range finds the table full, the range with the fewest
// bytes not yet punched (the new one kept on a tie) is forgotten: those bytes come back only
// with the segment's file, or when the segment is written again from its start.
class FreedRanges {
public:
  // Adds the bytes [start, end) of a freed memory, merged with the freed ranges that touch them
  // or lie within `alignment` (the padding between two memories) of them. Where the whole pages
  // of the merged range that are not punched yet come to `smallest` (no_hole: never),
  // returns them as one hole (across any holes already punched between them: one call rather
  // than one a piece), counted as punched from then on; otherwise an empty hole.
  Hole add(guint64 start, guint64 end, guint64 alignment, guint64 page, guint64 smallest) noexcept;

  // The whole pages of every range that are not punched yet, whatever their size, as holes into
  // `holes` (room for `capacity`), counted as punched from then on; returns how many.
  guint take_holes(Hole *holes, guint64 page) noexcept;

  // Forgets every range: the segment is written again from its start.
  void clear() noexcept { count_ = 0; }

  // The ranges tracked at most: a few more than the holders that free out of order at once
  // (a reader, a muxer) leave gaps between.
  static constexpr guint capacity = 8;

private:
  void keep(const FreedRange &range) noexcept;

  FreedRange ranges_[capacity];
  guint count_;
};

} // namespace spoolchunk
