// The read mappings of a log's segments: their uses, the idle ones and the log's budget.
#include "segment_mappings.h"

#include "gstspoolmemory-private.h"

namespace spoolchunk {

struct SegmentMappings {
  gint refs; // atomic
  guint64 budget;

  // Guarded by lock: the bytes mapped, in use or idle, and the idle mappings, the least
  // recently used first. A memory's lock is taken before this one.
  GMutex lock;
  guint64 mapped;
  Segment *idle_first;
  Segment *idle_last;
};

namespace {

void remove_idle(SegmentMappings *mappings, Segment *segment) noexcept {
  SegmentMapping &mapping = segment->mapping;
  (mapping.prev != nullptr ? mapping.prev->mapping.next : mappings->idle_first) = mapping.next;
  (mapping.next != nullptr ? mapping.next->mapping.prev : mappings->idle_last) = mapping.prev;
  mapping.prev = mapping.next = nullptr;
}

void append_idle(SegmentMappings *mappings, Segment *segment) noexcept {
  SegmentMapping &mapping = segment->mapping;
  mapping.prev = mappings->idle_last;
  mapping.next = nullptr;
  (mappings->idle_last != nullptr ? mappings->idle_last->mapping.next : mappings->idle_first) =
      segment;
  mappings->idle_last = segment;
}

// Unmaps an idle or unused mapping. A mapping that munmap refuses is forgotten all the same:
// it holds only address space, and its file's blocks once the file is removed.
void unmap_segment(SegmentMappings *mappings, Segment *segment) noexcept {
  SegmentMapping &mapping = segment->mapping;
  if (!sys::unmap(mapping.data, static_cast<gsize>(mapping.span)))
    GST_WARNING("cannot unmap %s: %s", segment->path, g_strerror(errno));
  mapping.data = nullptr;
  mappings->mapped -= mapping.span;
}

// Makes room in the budget for `length` more bytes, unmapping the least recently used idle
// mappings; false where the mappings in use leave too little.
bool make_room(SegmentMappings *mappings, guint64 length) noexcept {
  while (mappings->budget - mappings->mapped < length && mappings->idle_first != nullptr) {
    Segment *oldest = mappings->idle_first;
    remove_idle(mappings, oldest);
    unmap_segment(mappings, oldest);
  }
  return mappings->budget - mappings->mapped >= length;
}

// Maps the segment, opening it by name for as long as that takes.
bool map_segment(SegmentMappings *mappings, Segment *segment) noexcept {
  SegmentMapping &mapping = segment->mapping;
  const UniqueFd opened{sys::open_file(segment->path)};
  if (!opened)
    return false;
  mapping.data = sys::map_file_range(opened.get(), 0, static_cast<gsize>(mapping.span), false);
  if (mapping.data == nullptr)
    return false;
  mappings->mapped += mapping.span;
  return true;
}

} // namespace

SegmentMappings *segment_mappings_new(guint64 budget) noexcept {
  auto *mappings = g_new0(SegmentMappings, 1);
  mappings->refs = 1;
  mappings->budget = budget;
  g_mutex_init(&mappings->lock);
  return mappings;
}

SegmentMappings *segment_mappings_ref(SegmentMappings *mappings) noexcept {
  g_atomic_int_inc(&mappings->refs);
  return mappings;
}

void segment_mappings_unref(SegmentMappings *mappings) noexcept {
  if (!g_atomic_int_dec_and_test(&mappings->refs))
    return;
  // Each segment drops its mapping before its reference: none is left.
  g_mutex_clear(&mappings->lock);
  g_free(mappings);
}

guint8 *use_segment_mapping(SegmentMappings *mappings, Segment *segment, guint64 end) noexcept {
  SegmentMapping &mapping = segment->mapping;
  if (end > mapping.span || mapping.span > G_MAXSIZE) {
    errno = 0;
    return nullptr;
  }
  MutexLock locked{&mappings->lock};
  if (mapping.data == nullptr) {
    if (!make_room(mappings, mapping.span)) {
      errno = 0;
      return nullptr;
    }
    if (!map_segment(mappings, segment))
      return nullptr;
  } else if (mapping.users == 0) {
    remove_idle(mappings, segment);
  }
  ++mapping.users;
  return mapping.data;
}

void end_segment_mapping(SegmentMappings *mappings, Segment *segment) noexcept {
  MutexLock locked{&mappings->lock};
  if (--segment->mapping.users == 0)
    append_idle(mappings, segment);
}

void drop_segment_mapping(SegmentMappings *mappings, Segment *segment) noexcept {
  MutexLock locked{&mappings->lock};
  if (segment->mapping.data == nullptr)
    return;
  remove_idle(mappings, segment);
  unmap_segment(mappings, segment);
}

} // namespace spoolchunk
