/* Clock times, in nanoseconds. */
#ifndef __GST_CLOCK_H__
#define __GST_CLOCK_H__

#include <glib.h>

G_BEGIN_DECLS

/* A point in time or a duration, in nanoseconds. */
typedef guint64 GstClockTime;
/* The difference of two clock times, in nanoseconds; may be negative. */
typedef gint64 GstClockTimeDiff;

#define GST_CLOCK_TIME_NONE ((GstClockTime)-1)
#define GST_CLOCK_TIME_IS_VALID(time) (((GstClockTime)(time)) != GST_CLOCK_TIME_NONE)

/* One second, millisecond, microsecond and nanosecond, as GstClockTimeDiff. */
#define GST_SECOND ((GstClockTimeDiff)(G_USEC_PER_SEC * G_GINT64_CONSTANT(1000)))
#define GST_MSECOND (GST_SECOND / G_GINT64_CONSTANT(1000))
#define GST_USECOND (GST_SECOND / G_GINT64_CONSTANT(1000000))
#define GST_NSECOND (GST_SECOND / G_GINT64_CONSTANT(1000000000))

G_END_DECLS

#endif /* __GST_CLOCK_H__ */
