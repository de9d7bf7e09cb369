/* The stand-in for the GStreamer 0.10 core: mini objects and buffers on top of GObject. */
#ifndef __GST_H__
#define __GST_H__

#include <glib-object.h>

#include <gst/gstconfig.h>
#include <gst/gstclock.h>
#include <gst/gstminiobject.h>
#include <gst/gstbuffer.h>

G_BEGIN_DECLS

/* Registers the core types. The arguments are not looked at and may be NULL; any number of
 * calls is fine, and none is needed: every get_type function registers on demand. */
GST_STANDIN_API void gst_init(int *argc, char ***argv);

G_END_DECLS

#endif /* __GST_H__ */
