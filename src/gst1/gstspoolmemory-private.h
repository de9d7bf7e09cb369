// Internals shared by the 1.x library's sources: the memory record, its lock and the page size.
#pragma once

#include <gst/spoolchunk/gstspoollog.h>
#include <gst/spoolchunk/gstspoolmemory.h>

#include <sys/types.h>

#include <cstddef>

#include "freed_ranges.h"
#include "held_places.h"
#include "holders.h"
#include "precondition.h"
#include "punch_queue.h"
#include "segment_mappings.h"
#include "system.h"

// A segment file of a spool log. Each memory in it holds a reference, and so does each place
// handed out by gst_spool_log_write() until its memory is taken, and its log while it appends
// to it; the last one to go removes the file.
struct _GstSpoolLogSegment {
  gchar *path;
  GstAllocator *allocator; // the log's, which its memories name
  gint refs;
  gint punched; // atomic: a freed memory has punched a hole in the file since its last rewind
  // Atomic: a place in it may have more than one memory (gst_spool_log_segment_ref() was called
  // since its last rewind). A memory cannot tell whether another one over its bytes is alive,
  // and so the frees in such a segment punch nothing: its disk comes back with its file.
  gint shared;
  // Atomic: the segment that its log appends to. Its frees punch a freed range's whole pages once
  // they come to a MiB (current_segment_hole); the rest of its freed pages wait for a full disk,
  // when the log punches them (see punch_freed() in log.cpp).
  gint current;

  // While the log appends to it: its descriptor (-1 once it is closed), the bytes already in
  // the file ([0, written)), and the `staged` bytes after them, which wait in the log's staging
  // block and are written before a memory over them is made. Guarded by lock; the log takes it
  // after its own, and a place's memory is made under it alone.
  GMutex lock;
  int fd;
  guint64 written;
  gsize staged;
  guint8 *stage;

  // The freed ranges of the file and the holes punched in them, guarded by freed_lock, which a
  // free takes alone. The log clears them when it writes the segment again from its start: no
  // memory is alive in it then, and so no free is on its way.
  GMutex freed_lock;
  spoolchunk::FreedRanges freed;
  // The places over which readers' memories are alive (gst_spool_log_segment_share_memory()),
  // guarded by freed_lock too. A place's bytes join the freed ranges with the last memory over
  // them, its own or a reader's, and only freed ranges are punched: no live memory, and so no
  // mapping in use, ever shows a punched byte.
  spoolchunk::HeldPlaces held;

  // The segment's read mapping among its log's (segment_mappings.h), which its memories map
  // through; the segment holds a reference on the log's mappings.
  spoolchunk::SegmentMappings *mappings;
  spoolchunk::SegmentMapping mapping;

  // The log's queue of holes to punch (punch_queue.h), to which the frees of a closed segment
  // hand theirs; the segment holds a reference on it. `counted` is the disk that the file's blocks
  // took when they were last counted there, guarded by the queue's count of them.
  spoolchunk::PunchQueue *punches;
  guint64 counted;
};

namespace spoolchunk {

using Segment = _GstSpoolLogSegment;

// A spool memory. A root memory (no parent) owns the file, or its part of a log's segment, and
// everything held on it; a share is a plain window on its root's bytes, and every map, unmap
// and park of a share works on the root's record under the root's lock.
//
// No memory holds a descriptor between calls: a mapping keeps its file without one, and every
// step that needs one (a map, the growth of a file) opens the file by name and closes it
// before it returns. Any number of memories can then be alive at once, hot or cold, with the
// mappings (vm.max_map_count) as the only bound.
struct SpoolMemory {
  GstMemory memory;

  // Set at allocation, constant afterwards; the root's alone. An allocator's memory owns its
  // file's path; a log's memory holds a reference on its segment and lies in it from
  // file_offset on (an allocator's memory from 0).
  union {
    gchar *path;
    Segment *segment;
  };
  guint64 file_offset;

  // Guarded by lock (the root's).
  guint8 *data;        // a mapping of the file from file_offset, or nullptr
  gsize mapped_length; // the mapping's length, whole pages from the page of file_offset on
  guint64 file_length; // the memory's bytes in the file from file_offset, as last set here
  gint map_count;      // live GstMapInfos, and the library's own maps, over the mapping
  gint share_count;    // live shares of this root
  guint8 parked;       // cold: the mapping is released after the last unmap
  guint8 mapped_writable;
  guint8 in_log;          // constant: a log's memory, in a segment
  guint8 through_segment; // a log's memory mapped through its segment's mapping, not its own
  guint8 reader;          // constant: a log's memory over a place that is another's

  GMutex lock;
};

// Gives back what a log's memory holds of its segment, as the memory is freed: the file with
// the last memory in it; otherwise, where it is the last memory of its place (its own, or the
// last reader's after it), once they come to smallest_hole, the blocks of the whole pages that
// lie within its bytes and those of its freed neighbours (in the current segment, once they come
// to a MiB).
void release_segment_part(const SpoolMemory *root) noexcept;

// The path of the file that a root memory lies in.
inline const gchar *path_of(const SpoolMemory *root) noexcept {
  return root->in_log ? root->segment->path : root->path;
}

static_assert(sizeof(off_t) == 8, "the 1.x face is built with 64-bit file offsets on every ABI");
// What a parked memory costs in the heap beyond its GstMemory record and its name.
static_assert(sizeof(SpoolMemory) - sizeof(GstMemory) <= 64,
              "a spool memory's own fields stay within 64 bytes");
static_assert(offsetof(SpoolMemory, memory) == 0,
              "a SpoolMemory must be usable wherever a GstMemory is expected");

inline SpoolMemory *root_of(GstMemory *mem) noexcept {
  return reinterpret_cast<SpoolMemory *>(mem->parent != nullptr ? mem->parent : mem);
}

#if defined(__SANITIZE_THREAD__)
// GLib's GMutex is a futex driven by atomics in uninstrumented code, which ThreadSanitizer
// cannot see; in its builds the holder tells it about each hand-over.
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
inline void note_acquired(GMutex *mutex) noexcept {
  __tsan_acquire(mutex);
}
inline void note_released(GMutex *mutex) noexcept {
  __tsan_release(mutex);
}
#else
inline void note_acquired(GMutex *) noexcept {}
inline void note_released(GMutex *) noexcept {}
#endif

// Holds a GMutex from construction to scope exit.
class MutexLock {
public:
  explicit MutexLock(GMutex *mutex) noexcept : mutex_(mutex) {
    g_mutex_lock(mutex_);
    note_acquired(mutex_);
  }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;
  ~MutexLock() {
    const int saved = errno;
    note_released(mutex_);
    g_mutex_unlock(mutex_);
    errno = saved;
  }

private:
  GMutex *mutex_;
};

// The system's page size, read when the allocator class is initialised (before any memory).
guint memory_page_size() noexcept;

// The smallest multiple of the page size not less than n, or 0 where that does not fit.
inline guint64 round_up_to_page(guint64 n) noexcept {
  const guint64 page = memory_page_size();
  return (n + page - 1) / page * page;
}

// Maps the root's file so that it covers `needed` bytes from the file's start, extending the
// file where a resize has grown a memory past it, and counts one map. Returns the mapping's
// start or nullptr with errno set, having changed nothing but the file's length. The caller
// holds the root's lock.
guint8 *map_root(SpoolMemory *root, guint64 needed, bool write) noexcept;

// The bytes in front of a root memory's file offset on the first page of its mapping.
inline gsize mapping_head(const SpoolMemory *root) noexcept {
  return static_cast<gsize>(root->file_offset % memory_page_size());
}

// Ends one map; the last one of a parked memory releases the mapping. The caller holds the
// root's lock.
void unmap_root(SpoolMemory *root) noexcept;

// The allocator slots for memories, set on each allocator instance.
gpointer memory_map(GstMemory *mem, GstMapInfo *info, gsize maxsize);
void memory_unmap(GstMemory *mem, GstMapInfo *info);
GstMemory *memory_share(GstMemory *mem, gssize offset, gssize size);
GstMemory *memory_copy(GstMemory *mem, gssize offset, gssize size);
gboolean memory_is_span(GstMemory *mem1, GstMemory *mem2, gsize *offset);

GST_DEBUG_CATEGORY_EXTERN(spool_memory_debug);

} // namespace spoolchunk

#define GST_CAT_DEFAULT spoolchunk::spool_memory_debug
