// gst_spool_chunk_new_and_alloc: a new buffer backed by a new file of whole pages.
#include "gstspoolchunk-private.h"

using namespace spoolchunk;

GstSpoolChunk *gst_spool_chunk_new_and_alloc(guint size) {
  const GType type = gst_spool_chunk_get_type();
  if (type == 0)
    return nullptr;

  // Holders are declared in acquisition order, so a failure releases in reverse: the mapping
  // is never made, then the descriptor is closed, the file removed, the name freed and the
  // buffer dropped. The buffer's own finalisation then finds nothing left to release.
  GstSpoolChunk *buf = GST_SPOOL_CHUNK_CAST(gst_mini_object_new(type));
  ScopeGuard drop_buffer{[buf] { gst_mini_object_unref(GST_MINI_OBJECT_CAST(buf)); }};
  const guint mapped_size = round_up_to_page(size);
  SliceBlock name = copy_name_template();
  CreatedFile file{sys::create_unique_file(name.chars()), name.chars()};
  if (!file)
    return nullptr;
  if (!set_chunk_file_length(file.fd(), mapped_size))
    return nullptr;
  guint8 *data = sys::map_file(file.fd(), mapped_size, true);
  if (data == nullptr)
    return nullptr;

  GST_BUFFER_DATA(buf) = data;
  GST_BUFFER_SIZE(buf) = size;
  buf->fd = file.release();
  buf->mapped_size = mapped_size;
  buf->filename = static_cast<gchar *>(name.release());
  drop_buffer.dismiss();
  return buf;
}
