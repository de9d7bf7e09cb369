// The GstSpoolChunk type: registration, class-wide state, instance set-up and finalisation.
#include "gstspoolchunk-private.h"

#include <cstring>

namespace spoolchunk {

constinit GType chunk_type = 0;

namespace {

constinit GstMiniObjectClass *parent_class = nullptr;
constinit guint chunk_page_size = 0;

void finalize(GstMiniObject *object) {
  GstSpoolChunk *buf = GST_SPOOL_CHUNK_CAST(object);

  // Failures are ignored: there is nobody to report them to, and the teardown must go on.
  if (GST_BUFFER_DATA(buf) != nullptr)
    sys::unmap(GST_BUFFER_DATA(buf), buf->mapped_size);
  if (buf->fd != -1)
    sys::close_file(buf->fd);
  if (buf->filename != nullptr) {
    sys::remove_file(buf->filename);
    // The block was a copy of the template current at allocation, so its size is the name's
    // own, whatever the template is now.
    g_slice_free1(strlen(buf->filename) + 1, buf->filename);
  }
  if (buf->destroy_notify != nullptr)
    buf->destroy_notify(buf, buf->destroy_notify_data);

  parent_class->finalize(object);
}

void class_init(gpointer klass, gpointer) {
  GstMiniObjectClass *mini_object_class = GST_MINI_OBJECT_CLASS(klass);

  parent_class = static_cast<GstMiniObjectClass *>(g_type_class_peek_parent(klass));
  mini_object_class->finalize = finalize;
  chunk_page_size = sys::read_page_size();
}

void instance_init(GTypeInstance *instance, gpointer) {
  GST_SPOOL_CHUNK_CAST(instance)->fd = -1;
}

constexpr GTypeInfo chunk_type_info = {
    .class_size = sizeof(GstBufferClass),
    .base_init = nullptr,
    .base_finalize = nullptr,
    .class_init = class_init,
    .class_finalize = nullptr,
    .class_data = nullptr,
    .instance_size = sizeof(GstSpoolChunk),
    .n_preallocs = 0,
    .instance_init = instance_init,
    .value_table = nullptr,
};

} // namespace

guint page_size() noexcept {
  return chunk_page_size;
}

} // namespace spoolchunk

using namespace spoolchunk;

GType gst_spool_chunk_get_type(void) {
  if (chunk_type != 0)
    return chunk_type;

  chunk_type = g_type_register_static(gst_buffer_get_type(), "GstSpoolChunk", &chunk_type_info,
                                      static_cast<GTypeFlags>(0));
  // A refused registration leaves the id 0 and is tried again at the next call; the defaults
  // are made by the first attempt only.
  if (!spool_defaults_exist())
    create_spool_defaults();
  return chunk_type;
}

void gst_spool_chunk_set_destroy_notify(GstSpoolChunk *buf, GstSpoolChunkDestroyNotify notify,
                                        gpointer user_data) {
  if (!check_buffer(buf, "gst_spool_chunk_set_destroy_notify"))
    return;
  buf->destroy_notify = notify;
  buf->destroy_notify_data = user_data;
}
