/* spoolsink: a sink that keeps the newest part of its stream on disk, in a time-shift window
 * that spoolsrc elements of the same process read back by name. */
#ifndef GST_SPOOL_SINK_H
#define GST_SPOOL_SINK_H

#include <gst/base/gstbasesink.h>

G_BEGIN_DECLS

#define GST_TYPE_SPOOL_SINK (gst_spool_sink_get_type())
G_DECLARE_FINAL_TYPE(GstSpoolSink, gst_spool_sink, GST, SPOOL_SINK, GstBaseSink)

G_END_DECLS

#endif /* GST_SPOOL_SINK_H */
