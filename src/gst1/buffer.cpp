// The buffer calls: park every spool memory of a buffer, copy a buffer into one spool memory.
#include "gstspoolmemory-private.h"

#include <cstring>

namespace spoolchunk {
namespace {

bool has_spool_memory(GstBuffer *buf) noexcept {
  const guint n = gst_buffer_n_memory(buf);
  for (guint i = 0; i < n; ++i)
    if (gst_is_spool_memory(gst_buffer_peek_memory(buf, i)))
      return true;
  return false;
}

} // namespace
} // namespace spoolchunk

using namespace spoolchunk;

gboolean gst_spool_buffer_park(GstBuffer *buf) {
  constexpr const char *self = "gst_spool_buffer_park";
  if (!check(GST_IS_BUFFER(buf), self, "GST_IS_BUFFER (buf)") ||
      !check(has_spool_memory(buf), self, "has_spool_memory (buf)"))
    return FALSE;

  // Every spool memory is tried, whatever became of the ones before it; the first failure's
  // errno is the one kept. Memories of other types have no file and are left as they are.
  gboolean all_parked = TRUE;
  int first_error = 0;
  const guint n = gst_buffer_n_memory(buf);
  for (guint i = 0; i < n; ++i) {
    GstMemory *mem = gst_buffer_peek_memory(buf, i);
    if (gst_is_spool_memory(mem) && !gst_spool_memory_park(mem) && all_parked) {
      all_parked = FALSE;
      first_error = errno;
    }
  }
  if (!all_parked)
    errno = first_error;
  return all_parked;
}

GstBuffer *gst_spool_buffer_copy(GstAllocator *spool, GstBuffer *src) {
  constexpr const char *self = "gst_spool_buffer_copy";
  if (!check(GST_IS_SPOOL_ALLOCATOR(spool), self, "GST_IS_SPOOL_ALLOCATOR (spool)") ||
      !check(GST_IS_BUFFER(src), self, "GST_IS_BUFFER (src)"))
    return nullptr;

  GstMemory *mem = gst_allocator_alloc(spool, gst_buffer_get_size(src), nullptr);
  if (mem == nullptr)
    return nullptr;
  GstBuffer *copy = gst_buffer_new();
  gst_buffer_append_memory(copy, mem);
  ScopeGuard drop_copy{[copy] { gst_buffer_unref(copy); }};
  // A fresh memory is hot and mapped read-write: the bytes go straight into its file. Each
  // source memory is mapped on its own: gst_buffer_extract() would replace one that cannot be
  // mapped in the source buffer itself.
  guint8 *to = reinterpret_cast<SpoolMemory *>(mem)->data + mem->offset;
  const guint n = gst_buffer_n_memory(src);
  for (guint i = 0; i < n; ++i) {
    GstMemory *from = gst_buffer_peek_memory(src, i);
    GstMapInfo info;
    if (!gst_memory_map(from, &info, GST_MAP_READ))
      return nullptr;
    memcpy(to, info.data, info.size);
    to += info.size;
    gst_memory_unmap(from, &info);
  }
  if (!gst_buffer_copy_into(copy, src, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1))) {
    errno = EINVAL; // a meta refused its copy
    return nullptr;
  }
  drop_copy.dismiss();
  return copy;
}
