// The rules by which a window of groups keeps to its limits, for every element that holds one:
// spoolqueue's window while it collects, and the time-shift window of spoolsink and spoolsrc.
// The oldest group goes whole, never the newest: where a limit of bytes or buffers is passed, or
// where the window from the next group's keyframe on still spans max-size-time, and on a full
// disk, until the drops can have given the disk back room for the write tried again.
#pragma once

#include <gst/gst.h>

#include <unistd.h>

namespace spool {

// Whether a level passes its limit (0: no limit).
inline bool passes_limit(guint64 limit, guint64 level) noexcept {
  return limit > 0 && level > limit;
}

// Whether the window, whose newest buffer ends at running time `newest`, still spans `max_time`
// (0: no limit) from running time `start` on: the group before the one that starts there may go.
// Subtracted and compared unsigned: the span of any two running times fits, and a limit past
// G_MAXINT64 holds everything rather than nothing.
inline bool spans_limit(guint64 max_time, GstClockTimeDiff start,
                        GstClockTimeDiff newest) noexcept {
  return max_time > 0 && GST_CLOCK_STIME_IS_VALID(start) && GST_CLOCK_STIME_IS_VALID(newest) &&
         start <= newest && static_cast<guint64>(newest) - static_cast<guint64>(start) >= max_time;
}

// A window's limits (0: none) and its level.
struct GroupLimits {
  guint64 max_buffers;
  guint64 max_bytes;
  guint64 max_time;
};

struct WindowLevel {
  guint64 buffers;
  guint64 bytes;
};

// Whether the window's oldest group may go: the window passes its limit of buffers or bytes, or
// from `next`, the start of the group after it, to `newest`, the end of its newest buffer, it
// still spans max_time. The caller keeps the newest group whatever this says.
inline bool oldest_group_may_go(const GroupLimits &limits, const WindowLevel &level,
                                GstClockTimeDiff next, GstClockTimeDiff newest) noexcept {
  return passes_limit(limits.max_buffers, level.buffers) ||
         passes_limit(limits.max_bytes, level.bytes) || spans_limit(limits.max_time, next, newest);
}

// A buffer of the log this large holds 64 KiB of whole pages of its own wherever it starts,
// which its free gives back at once (a punched hole). Smaller buffers freed side by side, as the
// oldest of a window lie, give theirs back together: in a closed segment as their whole pages
// come to 64 KiB, in the segment being written when the log next finds the disk full.
inline guint64 freeing_size() noexcept {
  return 64 * 1024 + 2 * static_cast<guint64>(sysconf(_SC_PAGESIZE));
}

// On a full disk the window drops its oldest data, without a write tried between the drops, until
// they can have given the disk back room: `dropped` bytes together large enough to free whole
// pages, or the oldest segment gone from the window with its file.
inline bool drops_made_room(guint64 dropped, bool oldest_segment_left) noexcept {
  return oldest_segment_left || dropped >= freeing_size();
}

} // namespace spool
