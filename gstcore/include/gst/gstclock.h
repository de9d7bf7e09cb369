/* Clock times, in nanoseconds. */
#ifndef __GST_CLOCK_H__
#define __GST_CLOCK_H__

#include <glib.h>

G_BEGIN_DECLS

typedef guint64 GstClockTime;

#define GST_CLOCK_TIME_NONE ((GstClockTime)-1)
#define GST_CLOCK_TIME_IS_VALID(time) (((GstClockTime)(time)) != GST_CLOCK_TIME_NONE)

G_END_DECLS

#endif /* __GST_CLOCK_H__ */
