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

/* GStreamer's command-line options, for a program that parses its own with GOptionContext:
 * add the group to the context, and parsing initialises the core as gst_init() does. The
 * stand-in has no options of its own, so the group has no entries. Returns a new group that the
 * context the caller adds it to takes over. */
GST_STANDIN_API GOptionGroup *gst_init_get_option_group(void);

G_END_DECLS

#endif /* __GST_H__ */
