/* spoolsrc: a source that reads a time-shift window of spoolsink back by name, from a position
 * of its own that pauses and seeks while the window goes on recording. */
#ifndef GST_SPOOL_SRC_H
#define GST_SPOOL_SRC_H

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_SPOOL_SRC (gst_spool_src_get_type())
G_DECLARE_FINAL_TYPE(GstSpoolSrc, gst_spool_src, GST, SPOOL_SRC, GstPushSrc)

/* Where a new reader starts: at the newest keyframe (the live edge) or at the oldest. */
typedef enum { GST_SPOOL_SRC_START_LIVE = 0, GST_SPOOL_SRC_START_OLDEST = 1 } GstSpoolSrcStart;

#define GST_TYPE_SPOOL_SRC_START (gst_spool_src_start_get_type())
GType gst_spool_src_start_get_type(void);

/* Where a reader's stream ends: it follows the live edge, waiting there for what the writer
 * adds, or it ends (EOS) at the live edge as it was when the element started reading. */
typedef enum { GST_SPOOL_SRC_END_FOLLOW = 0, GST_SPOOL_SRC_END_EDGE = 1 } GstSpoolSrcEnd;

#define GST_TYPE_SPOOL_SRC_END (gst_spool_src_end_get_type())
GType gst_spool_src_end_get_type(void);

G_END_DECLS

#endif /* GST_SPOOL_SRC_H */
