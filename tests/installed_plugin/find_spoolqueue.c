/* Makes a spoolqueue element as an application would, through the registry alone, and prints
 * the file of the plug-in that made it and the file that libgstspoolchunk-1.0 was loaded from. */
#include <gst/gst.h>
#include <stdio.h>
#include <string.h>

/* The path of the first mapping of a file whose name holds NAME, from /proc/self/maps, or an
 * empty string when none is mapped. */
static void find_mapped_file(const char *name, char *path, size_t size) {
  char line[4096];
  FILE *maps = fopen("/proc/self/maps", "r");

  path[0] = '\0';
  if (maps == NULL)
    return;
  while (fgets(line, sizeof line, maps) != NULL) {
    char *file = strchr(line, '/');
    if (file != NULL && strstr(file, name) != NULL) {
      file[strcspn(file, "\n")] = '\0';
      g_strlcpy(path, file, size);
      break;
    }
  }
  fclose(maps);
}

int main(int argc, char **argv) {
  GstElement *element;
  GstPlugin *plugin;
  char library[4096];

  gst_init(&argc, &argv);
  element = gst_element_factory_make("spoolqueue", NULL);
  if (element == NULL) {
    fprintf(stderr, "find_spoolqueue: no spoolqueue element in the registry\n");
    return 1;
  }
  plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(gst_element_get_factory(element)));
  find_mapped_file("/libgstspoolchunk-1.0.so", library, sizeof library);
  printf("plugin: %s\nlibrary: %s\n", plugin != NULL ? gst_plugin_get_filename(plugin) : "",
         library);
  if (plugin != NULL)
    gst_object_unref(plugin);
  gst_object_unref(element);
  gst_deinit();
  return 0;
}
