/* spoolrecordsink: one finished file for each recording that a pre-record spoolqueue sends, with
 * a muxer and a file sink made for each. */
#ifndef GST_SPOOL_RECORD_SINK_H
#define GST_SPOOL_RECORD_SINK_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_SPOOL_RECORD_SINK (gst_spool_record_sink_get_type())
G_DECLARE_FINAL_TYPE(GstSpoolRecordSink, gst_spool_record_sink, GST, SPOOL_RECORD_SINK, GstBin)

G_END_DECLS

#endif /* GST_SPOOL_RECORD_SINK_H */
