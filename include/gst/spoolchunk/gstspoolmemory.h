/* GStreamer 1.x memory whose bytes live in a spool file of its own, and its allocator. */
#ifndef GST_SPOOL_MEMORY_H
#define GST_SPOOL_MEMORY_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_SPOOL_MEMORY_TYPE "SpoolMemory"

#define GST_TYPE_SPOOL_ALLOCATOR (gst_spool_allocator_get_type())
#define GST_IS_SPOOL_ALLOCATOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_SPOOL_ALLOCATOR))
#define GST_IS_SPOOL_ALLOCATOR_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_TYPE((klass), GST_TYPE_SPOOL_ALLOCATOR))
#define GST_SPOOL_ALLOCATOR(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_SPOOL_ALLOCATOR, GstSpoolAllocator))
#define GST_SPOOL_ALLOCATOR_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST((klass), GST_TYPE_SPOOL_ALLOCATOR, GstSpoolAllocatorClass))
#define GST_SPOOL_ALLOCATOR_CAST(obj) ((GstSpoolAllocator *)(obj))

typedef struct _GstSpoolAllocator GstSpoolAllocator;
typedef struct _GstSpoolAllocatorClass GstSpoolAllocatorClass;

GType gst_spool_allocator_get_type(void);

GstAllocator *gst_spool_allocator_new(const gchar *directory);

gboolean gst_is_spool_memory(GstMemory *mem);
gboolean gst_spool_memory_park(GstMemory *mem);
gboolean gst_spool_memory_is_parked(GstMemory *mem);
const gchar *gst_spool_memory_get_path(GstMemory *mem);

gboolean gst_spool_buffer_park(GstBuffer *buf);
GstBuffer *gst_spool_buffer_copy(GstAllocator *spool, GstBuffer *src);

G_END_DECLS

#endif /* GST_SPOOL_MEMORY_H */
