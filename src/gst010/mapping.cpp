// The mapping lifecycle: unmap, map read-only, resize in place, truncate and unmap.
#include "gstspoolchunk-private.h"

namespace spoolchunk {

bool unmap_chunk(GstSpoolChunk *buf, guint next_mapped_size) noexcept {
  constexpr const char *self = "gst_spool_chunk_unmap";
  if (!check(GST_BUFFER_DATA(buf) != nullptr, self, "data != NULL") ||
      !check(buf->fd != -1, self, "fd != -1"))
    return false;

  if (!sys::unmap(GST_BUFFER_DATA(buf), buf->mapped_size))
    return false;
  GST_BUFFER_DATA(buf) = nullptr;
  buf->mapped_size = next_mapped_size;
  // The descriptor is gone even when close reports an error, so it is forgotten either way.
  const bool closed = sys::close_file(buf->fd);
  buf->fd = -1;
  return closed;
}

} // namespace spoolchunk

using namespace spoolchunk;

gboolean gst_spool_chunk_unmap(GstSpoolChunk *buf) {
  if (!check_buffer(buf, "gst_spool_chunk_unmap"))
    return FALSE;
  return unmap_chunk(buf, buf->mapped_size);
}

gboolean gst_spool_chunk_map(GstSpoolChunk *buf) {
  constexpr const char *self = "gst_spool_chunk_map";
  if (!check_buffer(buf, self))
    return FALSE;
  if (!check(GST_BUFFER_DATA(buf) == nullptr, self, "data == NULL") ||
      !check(buf->fd == -1, self, "fd == -1") ||
      !check(buf->filename != nullptr, self, "filename != NULL"))
    return FALSE;

  UniqueFd fd{sys::open_file(buf->filename)};
  if (!fd)
    return FALSE;
  guint8 *data = sys::map_file(fd.get(), buf->mapped_size, false);
  if (data == nullptr)
    return FALSE;

  GST_BUFFER_DATA(buf) = data;
  buf->fd = fd.release();
  return TRUE;
}

gboolean gst_spool_chunk_resize_and_unmap(GstSpoolChunk *buf) {
  constexpr const char *self = "gst_spool_chunk_resize_and_unmap";
  if (!check_buffer(buf, self))
    return FALSE;
  const guint size = GST_BUFFER_SIZE(buf);
  if (!check(buf->fd != -1, self, "fd != -1"))
    return FALSE;

  // Cut while still mapped: the pages past the new end are released with the mapping below
  // and never touched in between.
  if (!set_chunk_file_length(buf->fd, size))
    return FALSE;
  // The next map's length is set as soon as the mapping is gone, even if the close then
  // fails: the old length would reach past the end of the cut file.
  return unmap_chunk(buf, round_up_to_page(size));
}

gboolean gst_spool_chunk_remap(GstSpoolChunk *buf) {
  constexpr const char *self = "gst_spool_chunk_remap";
  if (!check_buffer(buf, self))
    return FALSE;
  guint8 *data = GST_BUFFER(buf)->data;
  const gint fd = buf->fd;
  const guint size = GST_BUFFER_SIZE(buf);
  if (!check(data != nullptr, self, "buf->data != NULL") || !check(fd != -1, self, "fd != -1"))
    return FALSE;

  const guint old_size = buf->mapped_size;
  const guint new_size = round_up_to_page(size);
  // The mapping grows before the file; nothing touches the new pages until the file covers
  // them.
  if (!sys::resize_mapping(data, old_size, new_size))
    return FALSE;
  buf->mapped_size = new_size;
  if (!set_chunk_file_length(fd, size)) {
    // Pages of a grown mapping past the end of the file would raise SIGBUS when read, so a
    // failed extension takes the growth back. A shrunk mapping is still backed by the file.
    const int truncate_error = errno;
    if (new_size > old_size && sys::resize_mapping(data, new_size, old_size))
      buf->mapped_size = old_size;
    errno = truncate_error;
    return FALSE;
  }
  return TRUE;
}
