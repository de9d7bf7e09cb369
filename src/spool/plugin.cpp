// The "spool" plug-in: the spoolqueue element, spoolrecordsink for its recordings' files, and
// spoolsink, spoolsrc and spoolsrcbin around a time-shift window.
#include "record/gstspoolrecordsink.h"
#include "spoolqueue/gstspoolqueue.h"
#include "timeshift/gstspoolsink.h"
#include "timeshift/gstspoolsrc.h"
#include "timeshift/gstspoolsrcbin.h"

#define PACKAGE "gstspoolchunk"

namespace {

gboolean plugin_init(GstPlugin *plugin) {
  // spool:// URIs: playbin and uridecodebin take the handler of the highest rank, spoolsrcbin,
  // which reads every stream of the window; spoolsrc, which reads one, handles them too.
  return gst_element_register(plugin, "spoolqueue", GST_RANK_NONE, GST_TYPE_SPOOL_QUEUE) &&
         gst_element_register(plugin, "spoolrecordsink", GST_RANK_NONE,
                              GST_TYPE_SPOOL_RECORD_SINK) &&
         gst_element_register(plugin, "spoolsink", GST_RANK_NONE, GST_TYPE_SPOOL_SINK) &&
         gst_element_register(plugin, "spoolsrc", GST_RANK_PRIMARY, GST_TYPE_SPOOL_SRC) &&
         gst_element_register(plugin, "spoolsrcbin", GST_RANK_PRIMARY + 1, GST_TYPE_SPOOL_SRC_BIN);
}

} // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, spool,
                  "Elements that keep their data in spool memory", plugin_init, "1.0.0", "LGPL",
                  "libgstspoolchunk", "https://gstreamer.freedesktop.org/")
