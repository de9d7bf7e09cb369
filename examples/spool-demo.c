/* spool-demo: walks one GstSpoolChunk down the road of a typical buffer and prints, after each
 * step, the buffer's state and what the file system says about its backing file.
 *
 * Usage: spool-demo [SPOOL-DIRECTORY]   (default: the library's default spool directory) */
#include <gst/spoolchunk/gstspoolchunk.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char message[] = "Frames spooled to disk, not to the heap.";

/* The protection of the mapping that holds an address, as /proc/self/maps reports it. */
static const char *access_of(const void *address) {
  static char perms[5];
  char line[512];
  FILE *maps = fopen("/proc/self/maps", "r");
  const char *result = "unknown";
  if (maps == NULL)
    return result;
  while (fgets(line, sizeof line, maps) != NULL) {
    unsigned long long start, end;
    if (sscanf(line, "%llx-%llx %4s", &start, &end, perms) == 3 && start <= (guintptr)address &&
        (guintptr)address < end) {
      result = perms[1] == 'w' ? "read-write" : "read-only";
      break;
    }
  }
  fclose(maps);
  return result;
}

static void show(const char *step, GstSpoolChunk *buf) {
  struct stat st;
  char length[32] = "removed";
  if (stat(buf->filename, &st) == 0)
    snprintf(length, sizeof length, "%lld bytes", (long long)st.st_size);
  printf("%-22s %-8s %-10s file %s (%s), mapped_size %u, GST_BUFFER_SIZE %u\n", step,
         GST_BUFFER_DATA(buf) != NULL ? "mapped" : "unmapped",
         GST_BUFFER_DATA(buf) != NULL ? access_of(GST_BUFFER_DATA(buf)) : "-", buf->filename,
         length, buf->mapped_size, GST_BUFFER_SIZE(buf));
}

static int fail(const char *step) {
  fprintf(stderr, "spool-demo: %s failed\n", step);
  return EXIT_FAILURE;
}

static void on_destroy(GstSpoolChunk *buf, gpointer user_data) {
  const char *path = user_data;
  (void)buf;
  printf("%-22s %s is %s\n", "destroy-notify", path,
         access(path, F_OK) == 0 ? "still there" : "removed");
}

int main(int argc, char **argv) {
  const guint page = (guint)sysconf(_SC_PAGESIZE);
  GstSpoolChunk *buf;
  gchar *directory;
  gchar *path;

  gst_init(&argc, &argv);
  if (argc > 1)
    gst_spool_chunk_set_directory(argv[1]);
  directory = gst_spool_chunk_get_directory();
  printf("spool directory %s, page size %u\n", directory, page);
  g_free(directory);

  buf = gst_spool_chunk_new_and_alloc(2 * page + 1);
  if (buf == NULL)
    return fail("allocation of two pages and one byte");
  show("allocated", buf);

  memset(GST_BUFFER_DATA(buf), '.', 2 * page + 1);
  memcpy(GST_BUFFER_DATA(buf), message, sizeof message);
  show("written", buf);

  GST_BUFFER_SIZE(buf) = page + 1;
  show("payload lowered", buf);

  if (!gst_spool_chunk_resize_and_unmap(buf))
    return fail("truncate and unmap");
  show("truncated, unmapped", buf);

  if (!gst_spool_chunk_map(buf))
    return fail("map");
  show("mapped again", buf);
  if (memcmp(GST_BUFFER_DATA(buf), message, sizeof message) != 0)
    return fail("reading back the payload");
  printf("%-22s \"%s\"\n", "read back", (const char *)GST_BUFFER_DATA(buf));

  GST_BUFFER_SIZE(buf) = sizeof message;
  if (!gst_spool_chunk_remap(buf))
    return fail("resize in place");
  show("resized in place", buf);

  path = g_strdup(buf->filename);
  gst_spool_chunk_set_destroy_notify(buf, on_destroy, path);
  show("destroy-notify set", buf);
  gst_buffer_unref(GST_BUFFER_CAST(buf));
  g_free(path);
  return EXIT_SUCCESS;
}
