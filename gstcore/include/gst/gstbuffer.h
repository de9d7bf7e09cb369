/* GstBuffer: a mini object that carries a block of media data and its timing.
 *
 * The buffer frees malloc_data (with free_func, or g_free when that is NULL) and drops its
 * reference to parent when it is finalised; data may point into either or anywhere else.
 */
#ifndef __GST_BUFFER_H__
#define __GST_BUFFER_H__

#include <gst/gstconfig.h>
#include <gst/gstminiobject.h>
#include <gst/gstclock.h>

G_BEGIN_DECLS

typedef struct _GstBuffer GstBuffer;
typedef struct _GstBufferClass GstBufferClass;
/* Media type descriptions are not part of this core; a buffer's caps stay NULL. */
typedef struct _GstCaps GstCaps;

#define GST_TYPE_BUFFER (gst_buffer_get_type())
#define GST_IS_BUFFER(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_BUFFER))
#define GST_BUFFER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_BUFFER, GstBuffer))
#define GST_BUFFER_CAST(obj) ((GstBuffer *)(obj))
#define GST_BUFFER_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST((klass), GST_TYPE_BUFFER, GstBufferClass))

#define GST_BUFFER_DATA(buf) (GST_BUFFER_CAST(buf)->data)
#define GST_BUFFER_SIZE(buf) (GST_BUFFER_CAST(buf)->size)
#define GST_BUFFER_TIMESTAMP(buf) (GST_BUFFER_CAST(buf)->timestamp)
#define GST_BUFFER_DURATION(buf) (GST_BUFFER_CAST(buf)->duration)
#define GST_BUFFER_OFFSET(buf) (GST_BUFFER_CAST(buf)->offset)
#define GST_BUFFER_OFFSET_END(buf) (GST_BUFFER_CAST(buf)->offset_end)
#define GST_BUFFER_MALLOCDATA(buf) (GST_BUFFER_CAST(buf)->malloc_data)
#define GST_BUFFER_FREE_FUNC(buf) (GST_BUFFER_CAST(buf)->free_func)

#define GST_BUFFER_OFFSET_NONE ((guint64)-1)

struct _GstBuffer {
  GstMiniObject mini_object;

  guint8 *data;
  guint size;

  GstClockTime timestamp;
  GstClockTime duration;

  GstCaps *caps;

  guint64 offset;
  guint64 offset_end;

  guint8 *malloc_data;

  GFreeFunc free_func;
  GstBuffer *parent;

  /*< private >*/
  gpointer _gst_reserved[GST_PADDING - 2];
};

struct _GstBufferClass {
  GstMiniObjectClass mini_object_class;
};

/* Registers the type (and GstMiniObject) on the first call, from any thread. */
GST_STANDIN_API GType gst_buffer_get_type(void);

/* An empty buffer: no data, size 0, timestamp and duration GST_CLOCK_TIME_NONE, offsets
 * GST_BUFFER_OFFSET_NONE. Subtypes start out the same. */
GST_STANDIN_API GstBuffer *gst_buffer_new(void);
/* A buffer owning a new, uninitialised heap block of size bytes (NULL for 0). */
GST_STANDIN_API GstBuffer *gst_buffer_new_and_alloc(guint size);

static inline GstBuffer *gst_buffer_ref(GstBuffer *buf) {
  return (GstBuffer *)gst_mini_object_ref(GST_MINI_OBJECT_CAST(buf));
}

static inline void gst_buffer_unref(GstBuffer *buf) {
  gst_mini_object_unref(GST_MINI_OBJECT_CAST(buf));
}

/* A new GstBuffer, whatever the subtype of buf, owning a heap copy of the payload and with
 * the same size, timestamp, duration and offsets. */
static inline GstBuffer *gst_buffer_copy(const GstBuffer *buf) {
  return GST_BUFFER_CAST(gst_mini_object_copy(GST_MINI_OBJECT_CONST_CAST(buf)));
}

G_END_DECLS

#endif /* __GST_BUFFER_H__ */
