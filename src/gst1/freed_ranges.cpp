// The freed ranges of a spool log's segment: merging, the holes due, and the table's bound.
#include "freed_ranges.h"

namespace spoolchunk {

namespace {

constexpr guint64 round_up(guint64 n, guint64 unit) noexcept {
  return (n + unit - 1) / unit * unit;
}

constexpr guint64 round_down(guint64 n, guint64 unit) noexcept {
  return n / unit * unit;
}

// Whether two ranges of freed bytes meet, or only the padding in front of a memory lies between
// them. Memories start on alignment boundaries and hold a byte at least, so that a live memory
// between two ranges keeps them `alignment` bytes apart or more.
bool meet(const FreedRange &a, const FreedRange &b, guint64 alignment) noexcept {
  return a.start <= round_up(b.end, alignment) && b.start <= round_up(a.end, alignment);
}

// Takes `other` into `range`: the bytes between them are padding, and their holes are apart.
void absorb(FreedRange *range, const FreedRange &other) noexcept {
  range->start = MIN(range->start, other.start);
  range->end = MAX(range->end, other.end);
  if (other.holed == 0)
    return;
  const bool holed = range->holed > 0;
  range->hole_start = holed ? MIN(range->hole_start, other.hole_start) : other.hole_start;
  range->hole_end = holed ? MAX(range->hole_end, other.hole_end) : other.hole_end;
  range->holed += other.holed;
}

guint64 unpunched(const FreedRange &range) noexcept {
  return range.end - range.start - range.holed;
}

} // namespace

Hole FreedRanges::add(guint64 start, guint64 end, guint64 alignment, guint64 page) noexcept {
  // 1. The freed bytes, with the ranges that they join: at most one on each side.
  FreedRange merged = {start, end, 0, 0, 0};
  for (guint i = 0; i < count_;) {
    if (meet(ranges_[i], merged, alignment)) {
      absorb(&merged, ranges_[i]);
      ranges_[i] = ranges_[--count_];
    } else {
      ++i;
    }
  }

  // 2. Its whole pages, punched where those not punched yet come to the smallest hole: where
  // the holes are one span at an end of them, the rest; otherwise all of them, in one call.
  const guint64 first = round_up(merged.start, page);
  const guint64 last = round_down(merged.end, page);
  Hole hole = {0, 0};
  if (last > first && last - first - merged.holed >= smallest_hole) {
    guint64 from = first, to = last;
    if (merged.holed > 0 && merged.holed == merged.hole_end - merged.hole_start) {
      if (merged.hole_start == first)
        from = merged.hole_end;
      else if (merged.hole_end == last)
        to = merged.hole_start;
    }
    hole = {from, to - from};
    merged.hole_start = first;
    merged.hole_end = last;
    merged.holed = last - first;
  }

  // 3. The range, kept for the frees of its neighbours.
  keep(merged);
  return hole;
}

void FreedRanges::keep(const FreedRange &range) noexcept {
  if (count_ < capacity) {
    ranges_[count_++] = range;
    return;
  }
  guint fewest = 0;
  for (guint i = 1; i < count_; ++i)
    if (unpunched(ranges_[i]) < unpunched(ranges_[fewest]))
      fewest = i;
  if (unpunched(range) >= unpunched(ranges_[fewest]))
    ranges_[fewest] = range;
}

} // namespace spoolchunk
