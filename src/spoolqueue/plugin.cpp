// The "spool" plug-in: the spoolqueue element.
#include "gstspoolqueue.h"

// GST_PLUGIN_DEFINE expands PACKAGE as the plug-in's source module, so it must be defined before
// that macro.
#define PACKAGE "gstspoolchunk"

namespace {

gboolean plugin_init(GstPlugin *plugin) {
  // Rank NONE keeps autopluggers from choosing the element; a FALSE result fails the plug-in's
  // loading.
  return gst_element_register(plugin, "spoolqueue", GST_RANK_NONE, GST_TYPE_SPOOL_QUEUE);
}

} // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, spool,
                  "Elements that keep their data in spool memory", plugin_init, "1.0.0", "LGPL",
                  "libgstspoolchunk", "https://gstreamer.freedesktop.org/")
