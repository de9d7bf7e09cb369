/* spoolqueue: a queue whose buffers wait in spool memory, for long delays and pre-record. */
#ifndef GST_SPOOL_QUEUE_H
#define GST_SPOOL_QUEUE_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_SPOOL_QUEUE (gst_spool_queue_get_type())
G_DECLARE_FINAL_TYPE(GstSpoolQueue, gst_spool_queue, GST, SPOOL_QUEUE, GstElement)

/* What the queue does when it is full, with the meanings of queue's "leaky". */
typedef enum {
  GST_SPOOL_QUEUE_NO_LEAK = 0,
  GST_SPOOL_QUEUE_LEAK_UPSTREAM = 1,
  GST_SPOOL_QUEUE_LEAK_DOWNSTREAM = 2
} GstSpoolQueueLeaky;

typedef enum {
  GST_SPOOL_QUEUE_MODE_DELAY = 0,
  GST_SPOOL_QUEUE_MODE_PRE_RECORD = 1
} GstSpoolQueueMode;

G_END_DECLS

#endif /* GST_SPOOL_QUEUE_H */
