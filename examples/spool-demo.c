/* spool-demo: walks one GstSpoolChunk down the road of a typical buffer and prints, after each
 * step, one line with the buffer's state and what the file system says about its backing file.
 *
 * Usage: spool-demo [SPOOL-DIRECTORY]   (default: the library's default spool directory)
 *
 * Exits with status 1 and a message on stderr when a step fails, and with status 2 and the usage
 * on stderr for a bad command line. */
#include <gst/spoolchunk/gstspoolchunk.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char message[] = "Frames spooled to disk, not to the heap.";

/* Whether the mapping that holds an address is writable, as /proc/self/maps reports it: the
 * protection the system enforces, not what the buffer claims. */
static const char *protection_of(const void *address) {
  char line[512];
  FILE *maps = fopen("/proc/self/maps", "r");
  const char *result = "unknown";
  if (maps == NULL)
    return result;
  while (fgets(line, sizeof line, maps) != NULL) {
    unsigned long long start, end;
    char perms[5];
    if (sscanf(line, "%llx-%llx %4s", &start, &end, perms) == 3 && start <= (guintptr)address &&
        (guintptr)address < end) {
      result = perms[1] == 'w' ? "read-write" : "read-only";
      break;
    }
  }
  fclose(maps);
  return result;
}

/* The length of a file as stat reports it, or "removed". */
static void describe_file(const char *path, char *text, size_t text_size) {
  struct stat st;
  if (stat(path, &st) == 0)
    snprintf(text, text_size, "%lld bytes", (long long)st.st_size);
  else
    snprintf(text, text_size, "removed");
}

static void show(const char *step, GstSpoolChunk *buf) {
  const gboolean mapped = GST_BUFFER_DATA(buf) != NULL;
  char length[32];
  describe_file(buf->filename, length, sizeof length);
  printf("%-20s %-8s %-10s file %s (%s), mapped_size %u, GST_BUFFER_SIZE %u\n", step,
         mapped ? "mapped" : "unmapped", mapped ? protection_of(GST_BUFFER_DATA(buf)) : "-",
         buf->filename, length, buf->mapped_size, GST_BUFFER_SIZE(buf));
}

/* Reports a failed step with the system's reason (the library leaves errno as the failing call
 * set it), drops the buffer so that its file goes too, and gives the exit status. */
static int fail(GstSpoolChunk *buf, const char *step) {
  fprintf(stderr, "spool-demo: %s failed: %s\n", step, g_strerror(errno));
  if (buf != NULL)
    gst_buffer_unref(GST_BUFFER_CAST(buf));
  return EXIT_FAILURE;
}

/* What the destroy-notify saw: how often it ran and whether the file was gone by then. */
struct notify_record {
  gchar *path;
  int calls;
  gboolean file_gone;
};

static void on_destroy(GstSpoolChunk *buf, gpointer user_data) {
  struct notify_record *record = user_data;
  (void)buf; /* finalised: its payload, descriptor and file name are released already */
  record->calls++;
  record->file_gone = access(record->path, F_OK) != 0;
}

/* The command line: GStreamer's options and at most one spool directory. --help and -h print
 * the usage on stdout and exit; a bad command line prints it on stderr and returns FALSE. */
static gboolean read_command_line(int *argc, char ***argv) {
  GOptionContext *context = g_option_context_new("[SPOOL-DIRECTORY] - one buffer, step by step");
  GError *error = NULL;
  gboolean ok = FALSE;

  g_option_context_set_summary(context,
                               "Walks one spooled buffer through its states and shows its backing "
                               "file after each step.\nSPOOL-DIRECTORY defaults to the library's "
                               "default spool directory.");
  g_option_context_add_group(context, gst_init_get_option_group());
  if (!g_option_context_parse(context, argc, argv, &error)) {
    fprintf(stderr, "spool-demo: %s\n", error->message);
    g_error_free(error);
  } else if (*argc > 2) {
    fprintf(stderr, "spool-demo: unexpected argument \"%s\"\n", (*argv)[2]);
  } else {
    ok = TRUE;
  }
  if (!ok) {
    gchar *usage = g_option_context_get_help(context, TRUE, NULL);
    fprintf(stderr, "\n%s", usage);
    g_free(usage);
  }
  g_option_context_free(context);
  return ok;
}

int main(int argc, char **argv) {
  const guint page = (guint)sysconf(_SC_PAGESIZE);
  struct notify_record record = {NULL, 0, FALSE};
  GstSpoolChunk *buf;
  gchar *directory;
  char length[32];

  if (!read_command_line(&argc, &argv))
    return 2;
  if (argc == 2)
    gst_spool_chunk_set_directory(argv[1]);
  directory = gst_spool_chunk_get_directory();
  printf("spool directory %s, page size %u\n", directory, page);
  g_free(directory);

  errno = 0;
  buf = gst_spool_chunk_new_and_alloc(2 * page + 1);
  if (buf == NULL)
    return fail(NULL, "allocating two pages and one byte in the spool directory");
  show("allocated", buf);

  memset(GST_BUFFER_DATA(buf), '.', GST_BUFFER_SIZE(buf));
  memcpy(GST_BUFFER_DATA(buf), message, sizeof message);
  show("written", buf);

  GST_BUFFER_SIZE(buf) = page + 1;
  show("payload lowered", buf);

  if (!gst_spool_chunk_resize_and_unmap(buf))
    return fail(buf, "truncate and unmap");
  show("truncated, unmapped", buf);

  if (!gst_spool_chunk_map(buf))
    return fail(buf, "map read-only");
  show("mapped read-only", buf);

  if (memcmp(GST_BUFFER_DATA(buf), message, sizeof message) != 0 ||
      GST_BUFFER_DATA(buf)[page] != '.') {
    errno = EIO;
    return fail(buf, "reading back the payload");
  }
  show("read back", buf);
  printf("%-20s \"%s\"\n", "", (const char *)GST_BUFFER_DATA(buf));

  GST_BUFFER_SIZE(buf) = sizeof message;
  if (!gst_spool_chunk_remap(buf))
    return fail(buf, "resize in place");
  show("resized in place", buf);

  record.path = g_strdup(buf->filename);
  gst_spool_chunk_set_destroy_notify(buf, on_destroy, &record);
  show("destroy-notify set", buf);

  gst_buffer_unref(GST_BUFFER_CAST(buf));
  describe_file(record.path, length, sizeof length);
  printf("%-20s %-8s %-10s file %s (%s), destroy-notify called %d time(s), file %s by then\n",
         "dropped", "gone", "-", record.path, length, record.calls,
         record.file_gone ? "removed" : "still there");
  g_free(record.path);
  if (record.calls != 1 || !record.file_gone) {
    fprintf(stderr, "spool-demo: dropping the buffer did not remove its file and notify once\n");
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
