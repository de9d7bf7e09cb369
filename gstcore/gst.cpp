// gst_init and its option group: registration of the core types.
#include <gst/gst.h>

void gst_init(int *, char ***) {
  gst_mini_object_get_type();
  gst_buffer_get_type();
}

namespace {

gboolean init_after_parsing(GOptionContext *, GOptionGroup *, gpointer, GError **) {
  gst_init(nullptr, nullptr);
  return TRUE;
}

} // namespace

GOptionGroup *gst_init_get_option_group(void) {
  GOptionGroup *group =
      g_option_group_new("gst", "GStreamer Options", "Show GStreamer Options", nullptr, nullptr);
  g_option_group_set_parse_hooks(group, nullptr, init_after_parsing);
  return group;
}
