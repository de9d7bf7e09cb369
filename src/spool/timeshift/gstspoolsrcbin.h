/* spoolsrcbin: a source that reads every stream of a time-shift window back, one spoolsrc and
 * one sometimes pad src_%u a stream, as a demuxer gives its streams; the spool://NAME handler
 * that playbin and uridecodebin take. */
#ifndef GST_SPOOL_SRC_BIN_H
#define GST_SPOOL_SRC_BIN_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_SPOOL_SRC_BIN (gst_spool_src_bin_get_type())
G_DECLARE_FINAL_TYPE(GstSpoolSrcBin, gst_spool_src_bin, GST, SPOOL_SRC_BIN, GstBin)

G_END_DECLS

#endif /* GST_SPOOL_SRC_BIN_H */
