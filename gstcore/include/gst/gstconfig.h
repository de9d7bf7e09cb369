/* Build configuration of the stand-in for the GStreamer 0.10 core. */
#ifndef __GST_CONFIG_H__
#define __GST_CONFIG_H__

/* The number of reserved pointers at the end of the public records. */
#ifndef GST_PADDING
#define GST_PADDING 4
#endif

/* Marks the functions that the stand-in's shared library exports. */
#ifndef GST_STANDIN_API
#define GST_STANDIN_API __attribute__((visibility("default"))) extern
#endif

#endif /* __GST_CONFIG_H__ */
