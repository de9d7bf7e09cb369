// The spool memory's states: map and unmap (hot or cold), park, share, copy, span.
#include "gstspoolmemory-private.h"

#include <cstring>

namespace spoolchunk {

namespace {

// Reserves the file's blocks from its length up to `needed`: past the end of the file, a
// mapping raises SIGBUS, so a memory that gst_memory_resize has grown past its file gets the
// file grown before it is mapped.
bool grow_file(SpoolMemory *root, int fd, guint64 needed) noexcept {
  if (!sys::allocate_file_space(fd, static_cast<gint64>(root->file_length),
                                static_cast<gint64>(needed - root->file_length)))
    return false;
  root->file_length = needed;
  return true;
}

// A further map of the mapping in place.
guint8 *map_mapped_root(SpoolMemory *root, guint64 needed, bool write) noexcept {
  // A read-only mapping of a cold memory is not made writable under its other maps.
  if (write && !root->mapped_writable) {
    errno = EACCES;
    return nullptr;
  }
  // A memory grown by gst_memory_resize while its mapping is in use: the file grows to cover
  // it, as far as the mapping reaches.
  if (needed > root->mapped_length) {
    errno = ERANGE;
    return nullptr;
  }
  if (needed > root->file_length) {
    const UniqueFd opened{sys::open_file(path_of(root))};
    if (!opened || !grow_file(root, opened.get(), needed))
      return nullptr;
  }
  ++root->map_count;
  return root->data;
}

// A read map of a log's memory through its segment's mapping, which the memory then uses until
// its last unmap; nullptr with errno 0 where the memory is to map its own pages instead.
guint8 *map_through_segment(SpoolMemory *root) noexcept {
  Segment *segment = root->segment;
  guint8 *mapping =
      use_segment_mapping(segment->mappings, segment, root->file_offset + root->file_length);
  if (mapping == nullptr)
    return nullptr;
  root->data = mapping + root->file_offset;
  root->mapped_length = static_cast<gsize>(root->file_length);
  root->mapped_writable = FALSE;
  root->through_segment = TRUE;
  ++root->map_count;
  return root->data;
}

} // namespace

guint8 *map_root(SpoolMemory *root, guint64 needed, bool write) noexcept {
  if (root->data != nullptr)
    return map_mapped_root(root, needed, write);
  // A log's memory is read where its segment is mapped already, at no system call. A write map
  // has a mapping of its own: the segment's is read-only, for every memory in it.
  if (root->in_log && !write && needed <= root->file_length) {
    guint8 *data = map_through_segment(root);
    if (data != nullptr || errno != 0)
      return data;
  }

  // No mapping (a cold memory, or a hot one whose park failed after its unmap): the file is
  // opened by name for as long as it takes to map it.
  const UniqueFd opened{sys::open_file(path_of(root))};
  if (!opened)
    return nullptr;
  if (needed > root->file_length && !grow_file(root, opened.get(), needed))
    return nullptr;
  // The pages that cover the memory's bytes, from the page of its file offset on. mmap refuses
  // a length of 0: the file of an empty memory, cut to nothing, is mapped for a page, of which
  // the map offers none.
  const gsize head = mapping_head(root);
  const guint64 length = MAX(round_up_to_page(head + root->file_length), memory_page_size());
  if (length > G_MAXSIZE) {
    errno = ENOMEM;
    return nullptr;
  }
  const bool writable = write || !root->parked;
  guint8 *mapping = sys::map_file_range(opened.get(), root->file_offset - head,
                                        static_cast<gsize>(length), writable);
  if (mapping == nullptr)
    return nullptr;
  guint8 *data = mapping + head;

  root->data = data;
  root->mapped_length = static_cast<gsize>(length);
  root->mapped_writable = writable;
  ++root->map_count;
  return data;
}

void unmap_root(SpoolMemory *root) noexcept {
  if (--root->map_count > 0 || !root->parked)
    return;
  if (root->through_segment) {
    end_segment_mapping(root->segment->mappings, root->segment);
    root->through_segment = FALSE;
    root->data = nullptr;
    return;
  }
  // A mapping that munmap refuses stays for the next map or the free.
  if (sys::unmap(root->data - mapping_head(root), root->mapped_length))
    root->data = nullptr;
}

gpointer memory_map(GstMemory *mem, GstMapInfo *info, gsize) {
  SpoolMemory *root = root_of(mem);
  const guint64 needed = static_cast<guint64>(mem->offset) + mem->size;
  MutexLock locked{&root->lock};
  guint8 *data = map_root(root, needed, (info->flags & GST_MAP_WRITE) != 0);
  if (data == nullptr) {
    const int error = errno;
    GST_INFO("%p: cannot map %s: %s", mem, path_of(root), g_strerror(error));
    errno = error;
    return nullptr;
  }
  // Only the bytes that the file holds may be touched: after a park has cut the file, that is
  // less than maxsize.
  const guint64 backed = MIN(root->file_length, static_cast<guint64>(mem->maxsize));
  info->maxsize = static_cast<gsize>(backed - mem->offset);
  return data;
}

void memory_unmap(GstMemory *mem, GstMapInfo *) {
  SpoolMemory *root = root_of(mem);
  MutexLock locked{&root->lock};
  unmap_root(root);
}

GstMemory *memory_share(GstMemory *mem, gssize offset, gssize size) {
  SpoolMemory *root = root_of(mem);
  if (size == -1)
    size = static_cast<gssize>(mem->size) - offset;

  auto *share = g_slice_new0(SpoolMemory);
  // A share is read-only, as every GStreamer share is.
  gst_memory_init(&share->memory,
                  static_cast<GstMemoryFlags>(GST_MINI_OBJECT_FLAGS(&root->memory) |
                                              GST_MINI_OBJECT_FLAG_LOCK_READONLY),
                  mem->allocator, &root->memory, mem->maxsize, mem->align, mem->offset + offset,
                  static_cast<gsize>(size));
  g_mutex_init(&share->lock);
  // GStreamer drops its reference on the parent before the share's free runs; this one lets
  // the free count the share off its root.
  gst_memory_ref(&root->memory);
  MutexLock locked{&root->lock};
  ++root->share_count;
  return &share->memory;
}

GstMemory *memory_copy(GstMemory *mem, gssize offset, gssize size) {
  SpoolMemory *root = root_of(mem);
  if (size == -1)
    size = static_cast<gssize>(mem->size) > offset ? static_cast<gssize>(mem->size) - offset : 0;
  if (offset < 0 || size < 0) {
    errno = EINVAL;
    return nullptr;
  }
  const guint64 start = static_cast<guint64>(mem->offset) + static_cast<guint64>(offset);

  GstAllocationParams params = {static_cast<GstMemoryFlags>(0), mem->align, 0, 0, {}};
  GstMemory *copy = gst_allocator_alloc(mem->allocator, static_cast<gsize>(size), &params);
  if (copy == nullptr)
    return nullptr;
  MutexLock locked{&root->lock};
  guint8 *data = map_root(root, static_cast<guint64>(mem->offset) + mem->size, false);
  if (data == nullptr || start + size > root->file_length) {
    if (data != nullptr)
      unmap_root(root);
    const int saved = errno;
    gst_memory_unref(copy);
    errno = data != nullptr ? ERANGE : saved;
    return nullptr;
  }
  memcpy(reinterpret_cast<SpoolMemory *>(copy)->data + copy->offset, data + start,
         static_cast<gsize>(size));
  unmap_root(root);
  return copy;
}

gboolean memory_is_span(GstMemory *mem1, GstMemory *mem2, gsize *offset) {
  // GStreamer has checked that both are shares of one parent.
  if (offset != nullptr)
    *offset = mem1->offset - mem1->parent->offset;
  return mem1->offset + mem1->size == mem2->offset;
}

} // namespace spoolchunk

using namespace spoolchunk;

gboolean gst_is_spool_memory(GstMemory *mem) {
  if (!check(mem != nullptr, "gst_is_spool_memory", "mem != NULL"))
    return FALSE;
  return mem->allocator != nullptr && GST_IS_SPOOL_ALLOCATOR(mem->allocator);
}

gboolean gst_spool_memory_park(GstMemory *mem) {
  constexpr const char *self = "gst_spool_memory_park";
  if (!check(mem != nullptr, self, "mem != NULL") ||
      !check(gst_is_spool_memory(mem), self, "gst_is_spool_memory (mem)"))
    return FALSE;

  SpoolMemory *root = root_of(mem);
  MutexLock locked{&root->lock};
  if (root->map_count > 0) {
    errno = EBUSY;
    return FALSE;
  }
  if (root->parked)
    return TRUE;

  // Unmapped first: a failing munmap changes nothing, and a failing cut after it leaves a hot
  // memory that maps its file again.
  if (root->data != nullptr) {
    if (!sys::unmap(root->data - mapping_head(root), root->mapped_length))
      return FALSE;
    root->data = nullptr;
  }
  // With a share alive, every byte of the file may still be seen through it. The file is cut
  // by its name: no descriptor is held to cut it through.
  const guint64 end = static_cast<guint64>(root->memory.offset) + root->memory.size;
  if (root->share_count == 0 && end < root->file_length) {
    if (!sys::set_file_length_by_name(root->path, static_cast<gint64>(end)))
      return FALSE;
    root->file_length = end;
  }
  root->parked = TRUE;
  GST_DEBUG("%p: parked, %s is %" G_GUINT64_FORMAT " bytes", mem, root->path, root->file_length);
  return TRUE;
}

gboolean gst_spool_memory_is_parked(GstMemory *mem) {
  constexpr const char *self = "gst_spool_memory_is_parked";
  if (!check(mem != nullptr, self, "mem != NULL") ||
      !check(gst_is_spool_memory(mem), self, "gst_is_spool_memory (mem)"))
    return FALSE;
  SpoolMemory *root = root_of(mem);
  MutexLock locked{&root->lock};
  return root->parked;
}

const gchar *gst_spool_memory_get_path(GstMemory *mem) {
  constexpr const char *self = "gst_spool_memory_get_path";
  if (!check(mem != nullptr, self, "mem != NULL") ||
      !check(gst_is_spool_memory(mem), self, "gst_is_spool_memory (mem)"))
    return nullptr;
  return path_of(root_of(mem));
}
