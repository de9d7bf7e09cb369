// The freed ranges of a spool log's segment: merging, the holes due, and the table's bound.
#include "freed_ranges.h"

namespace spoolchunk {

namespace {

// Both units are powers of two: the page size, and the alignment of the memories.
constexpr guint64 round_up(guint64 n, guint64 unit) noexcept {
  return (n + unit - 1) & ~(unit - 1);
}

constexpr guint64 round_down(guint64 n, guint64 unit) noexcept {
  return n & ~(unit - 1);
}

// Whether a range of freed bytes and the bytes [start, end) meet, or only the padding in front
// of a memory lies between them. Memories start on alignment boundaries and hold a byte at
// least, so that a live memory between them keeps them `alignment` bytes apart or more.
bool meet(const FreedRange &range, guint64 start, guint64 end, guint64 alignment) noexcept {
  return range.start <= round_up(end, alignment) && start <= round_up(range.end, alignment);
}

// Takes `other` into `range`, which it meets: the bytes between them are padding, and their
// holes are apart.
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

// The hole due in a range: its whole pages, where those not punched yet come to `smallest` (and
// are some); where its holes are one span at an end of them, the rest; otherwise all of them, in
// one call. They are counted as punched from then on.
Hole hole_due(FreedRange *range, guint64 page, guint64 smallest) noexcept {
  const guint64 first = round_up(range->start, page);
  const guint64 last = round_down(range->end, page);
  if (last <= first || last - first - range->holed < MAX(smallest, 1))
    return {0, 0};
  guint64 from = first, to = last;
  if (range->holed > 0 && range->holed == range->hole_end - range->hole_start) {
    if (range->hole_start == first)
      from = range->hole_end;
    else if (range->hole_end == last)
      to = range->hole_start;
  }
  range->hole_start = first;
  range->hole_end = last;
  range->holed = last - first;
  return {from, to - from};
}

} // namespace

Hole FreedRanges::add(guint64 start, guint64 end, guint64 alignment, guint64 page,
                      guint64 smallest) noexcept {
  // 1. The freed bytes join the range that they meet, and a second one that they meet joins it
  // too: there is at most one on each side.
  FreedRange *range = nullptr;
  for (guint i = 0; i < count_; ++i) {
    FreedRange *other = &ranges_[i];
    if (!meet(*other, start, end, alignment))
      continue;
    if (range == nullptr) {
      range = other;
      range->start = MIN(range->start, start);
      range->end = MAX(range->end, end);
      continue;
    }
    // The first range met lies before this one in the table, so not in the last place.
    absorb(range, *other);
    *other = ranges_[--count_];
    break;
  }
  if (range != nullptr)
    return smallest == no_hole ? Hole{0, 0} : hole_due(range, page, smallest);

  // 2. Otherwise a range of their own, kept for the frees of their neighbours.
  FreedRange fresh = {start, end, 0, 0, 0};
  const Hole hole = smallest == no_hole ? Hole{0, 0} : hole_due(&fresh, page, smallest);
  keep(fresh);
  return hole;
}

guint FreedRanges::take_holes(Hole *holes, guint64 page) noexcept {
  guint count = 0;
  for (guint i = 0; i < count_; ++i) {
    const Hole hole = hole_due(&ranges_[i], page, 1);
    if (hole.length > 0)
      holes[count++] = hole;
  }
  return count;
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
