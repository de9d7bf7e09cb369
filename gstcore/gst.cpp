// gst_init: registration of the core types.
#include <gst/gst.h>

void gst_init(int *, char ***) {
  gst_mini_object_get_type();
  gst_buffer_get_type();
}
