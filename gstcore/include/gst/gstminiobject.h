/* GstMiniObject: the reference-counted, classed base type of buffers.
 *
 * A fundamental, abstract type: lighter than GObject, with no properties, signals or weak
 * references. The reference count is changed atomically; the last unref calls the class's
 * finalize and frees the instance.
 */
#ifndef __GST_MINI_OBJECT_H__
#define __GST_MINI_OBJECT_H__

#include <glib-object.h>

#include <gst/gstconfig.h>

G_BEGIN_DECLS

#define GST_TYPE_MINI_OBJECT (gst_mini_object_get_type())
#define GST_IS_MINI_OBJECT(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_MINI_OBJECT))
#define GST_MINI_OBJECT(obj)                                                                       \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_MINI_OBJECT, GstMiniObject))
#define GST_MINI_OBJECT_CAST(obj) ((GstMiniObject *)(obj))
#define GST_MINI_OBJECT_CONST_CAST(obj) ((const GstMiniObject *)(obj))
#define GST_MINI_OBJECT_CLASS(klass)                                                               \
  (G_TYPE_CHECK_CLASS_CAST((klass), GST_TYPE_MINI_OBJECT, GstMiniObjectClass))
#define GST_MINI_OBJECT_GET_CLASS(obj)                                                             \
  (G_TYPE_INSTANCE_GET_CLASS((obj), GST_TYPE_MINI_OBJECT, GstMiniObjectClass))

#define GST_MINI_OBJECT_FLAGS(obj) (GST_MINI_OBJECT_CAST(obj)->flags)
/* The field itself; read it with GST_MINI_OBJECT_REFCOUNT_VALUE while others may change it. */
#define GST_MINI_OBJECT_REFCOUNT(obj) ((GST_MINI_OBJECT_CAST(obj))->refcount)
#define GST_MINI_OBJECT_REFCOUNT_VALUE(obj)                                                        \
  (g_atomic_int_get(&(GST_MINI_OBJECT_CAST(obj))->refcount))

typedef struct _GstMiniObject GstMiniObject;
typedef struct _GstMiniObjectClass GstMiniObjectClass;

/* Returns a new object with refcount 1, or NULL if the type cannot copy. */
typedef GstMiniObject *(*GstMiniObjectCopyFunction)(const GstMiniObject *obj);
/* Releases what the object holds; the instance memory is freed after it returns. */
typedef void (*GstMiniObjectFinalizeFunction)(GstMiniObject *obj);

struct _GstMiniObject {
  GTypeInstance instance;
  gint refcount;
  guint flags;

  /*< private >*/
  gpointer _gst_reserved;
};

struct _GstMiniObjectClass {
  GTypeClass type_class;

  GstMiniObjectCopyFunction copy;
  GstMiniObjectFinalizeFunction finalize;

  /*< private >*/
  gpointer _gst_reserved;
};

/* Registers the type on the first call, from any thread. */
GST_STANDIN_API GType gst_mini_object_get_type(void);

/* A new instance of a concrete subtype of GstMiniObject, with refcount 1 and flags 0. */
GST_STANDIN_API GstMiniObject *gst_mini_object_new(GType type);
/* A new object made by the class's copy function; the base class's one warns and gives NULL. */
GST_STANDIN_API GstMiniObject *gst_mini_object_copy(const GstMiniObject *mini_object);
/* Returns mini_object. */
GST_STANDIN_API GstMiniObject *gst_mini_object_ref(GstMiniObject *mini_object);
GST_STANDIN_API void gst_mini_object_unref(GstMiniObject *mini_object);

G_END_DECLS

#endif /* __GST_MINI_OBJECT_H__ */
