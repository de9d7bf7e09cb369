/* A C program built only with `pkg-config --cflags --libs gstreamer-spoolchunk-0.10` against
 * an installed copy of the library. It walks buffers through every state and checks what a C
 * caller sees: the record's layout, lengths, files, states and warnings. */
#include <gst/spoolchunk/gstspoolchunk.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* CHECK keeps both totals, and main turns them into the printed summary and the exit status. */
static int failures;
static int checks;

/* Evaluates its condition exactly once, so calls that change a buffer's state can stand inside it.
   A failure is counted and printed but does not stop the run, which is why callers still return by
   themselves when an allocation gives NULL. */
#define CHECK(condition)                                                                           \
  do {                                                                                             \
    ++checks;                                                                                      \
    if (!(condition)) {                                                                            \
      ++failures;                                                                                  \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                \
    }                                                                                              \
  } while (0)

/* What capture saw last. The count grows until one_critical clears it, so an unexpected message
   makes the next one_critical or message_count check fail. */
static int message_count;
static gboolean message_domain_null;
static GLogLevelFlags message_level;
static gchar message_text[256];

static void capture(const gchar *domain, GLogLevelFlags level, const gchar *text, gpointer data) {
  (void)data;
  ++message_count;
  message_domain_null = domain == NULL;
  /* The mask strips GLib's fatal and recursion flags, leaving a bare level that compares equal to
     G_LOG_LEVEL_CRITICAL. */
  message_level = level & G_LOG_LEVEL_MASK;
  g_strlcpy(message_text, text, sizeof message_text);
}

/* Exactly one critical in the NULL domain with this text since the last call. */
static gboolean one_critical(const char *text) {
  gboolean ok = message_count == 1 && message_domain_null &&
                message_level == G_LOG_LEVEL_CRITICAL && strcmp(message_text, text) == 0;
  if (!ok)
    fprintf(stderr, "expected \"%s\", got %d message(s), last \"%s\"\n", text, message_count,
            message_text);
  /* Cleared on a mismatch too, so that one wrong message does not fail the checks after it. */
  message_count = 0;
  message_text[0] = '\0';
  return ok;
}

/* Gives -1 when stat fails, which the checks read as the file being gone. */
static long long file_length(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? (long long)st.st_size : -1;
}

static int notified;
static void on_destroy(GstSpoolChunk *buf, gpointer user_data) {
  (void)buf;
  notified = GPOINTER_TO_INT(user_data);
}

/* Compares the sizes the library registered with those this C compiler gives the header's structs;
   a difference would mean the two disagree on the layout. */
static void check_layout(void) {
  GTypeQuery query;
  g_type_query(GST_TYPE_SPOOL_CHUNK, &query);
  CHECK(query.type_name != NULL && strcmp(query.type_name, "GstSpoolChunk") == 0);
  CHECK(query.instance_size == sizeof(GstSpoolChunk));
  CHECK(query.class_size == sizeof(GstBufferClass));
  CHECK(g_type_parent(GST_TYPE_SPOOL_CHUNK) == GST_TYPE_BUFFER);
}

static void check_allocation(const char *spool, guint page) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(2 * page + 1);
  char *path;
  CHECK(buf != NULL && GST_IS_SPOOL_CHUNK(buf) && GST_IS_BUFFER(buf));
  if (buf == NULL)
    return;
  /* Copied because the path is needed after the last unref, when the buffer can no longer be read. */
  path = g_strdup(buf->filename);
  CHECK(strncmp(path, spool, strlen(spool)) == 0);
  CHECK(strncmp(path + strlen(spool), "/gstspoolchunk.", 15) == 0);
  /* The 15 characters of "/gstspoolchunk." plus the six that replace "XXXXXX" make 21. */
  CHECK(strlen(path) == strlen(spool) + 21);
  CHECK(GST_BUFFER_SIZE(buf) == 2 * page + 1);
  /* The mapping is rounded up to whole pages: with 4096-byte pages, 8193 bytes take 12288. */
  CHECK(buf->mapped_size == 3 * page);
  CHECK(file_length(path) == 3 * (long long)page);
  CHECK(fcntl(buf->fd, F_GETFD) & FD_CLOEXEC);
  CHECK(GST_BUFFER_MALLOCDATA(buf) == NULL);
  memcpy(GST_BUFFER_DATA(buf), "hello from C", 13);

  notified = 0;
  gst_spool_chunk_set_destroy_notify(buf, on_destroy, GINT_TO_POINTER(7));
  gst_buffer_unref(GST_BUFFER_CAST(buf));
  CHECK(notified == 7);
  CHECK(file_length(path) == -1);
  g_free(path);

  /* Both are refused without a message: 0 needs no pages, and G_MAXUINT wraps to 0 when rounded up
     to a page. */
  CHECK(gst_spool_chunk_new_and_alloc(0) == NULL);
  CHECK(gst_spool_chunk_new_and_alloc(G_MAXUINT) == NULL);
  CHECK(message_count == 0);
}

/* Each step starts from the state the one before it left, so the order matters. */
static void check_lifecycle(guint page) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(2 * page + 1);
  guint8 *data;
  CHECK(buf != NULL);
  if (buf == NULL)
    return;
  memset(GST_BUFFER_DATA(buf), 'x', 2 * page + 1);

  /* mapped read-write -> unmapped, file cut to the payload */
  GST_BUFFER_SIZE(buf) = page + 1;
  /* The new length is taken from GST_BUFFER_SIZE. With 4096-byte pages the file is cut to exactly
     4097 bytes, while mapped_size becomes 8192 and stays set although nothing is mapped. */
  CHECK(gst_spool_chunk_resize_and_unmap(buf));
  CHECK(GST_BUFFER_DATA(buf) == NULL && buf->fd == -1);
  CHECK(file_length(buf->filename) == page + 1);
  CHECK(buf->mapped_size == 2 * page);

  /* unmapped -> mapped read-only */
  CHECK(gst_spool_chunk_map(buf));
  CHECK(GST_BUFFER_DATA(buf) != NULL && buf->fd >= 0);
  /* Index page is the payload's last byte. The next one held 'x' before the cut; it now lies past
     the end of the file but inside its last page, which reads as zero. */
  CHECK(GST_BUFFER_DATA(buf)[page] == 'x' && GST_BUFFER_DATA(buf)[page + 1] == 0);

  /* resize in place */
  data = GST_BUFFER_DATA(buf);
  GST_BUFFER_SIZE(buf) = 5;
  /* Shrinks two pages to one, so the address must stay the same, and cuts the file to 5 bytes. */
  CHECK(gst_spool_chunk_remap(buf));
  CHECK(GST_BUFFER_DATA(buf) == data && buf->mapped_size == page);
  CHECK(file_length(buf->filename) == 5);

  /* wrong states */
  CHECK(!gst_spool_chunk_map(buf));
  CHECK(one_critical("gst_spool_chunk_map: assertion 'data == NULL' failed"));
  CHECK(gst_spool_chunk_unmap(buf));
  CHECK(!gst_spool_chunk_unmap(buf));
  CHECK(one_critical("gst_spool_chunk_unmap: assertion 'data != NULL' failed"));
  CHECK(!gst_spool_chunk_remap(buf));
  CHECK(one_critical("gst_spool_chunk_remap: assertion 'buf->data != NULL' failed"));
  /* The unmap above also closed the descriptor, so this call stops at its fd check. */
  CHECK(!gst_spool_chunk_resize_and_unmap(buf));
  CHECK(one_critical("gst_spool_chunk_resize_and_unmap: assertion 'fd != -1' failed"));
  CHECK(!gst_spool_chunk_unmap(NULL));
  CHECK(one_critical("gst_spool_chunk_unmap: assertion 'buf != NULL' failed"));

  gst_buffer_unref(GST_BUFFER_CAST(buf));
}

int main(int argc, char **argv) {
  /* Read before gst_init, which may remove its own options from argc and argv. */
  const char *spool = argc > 1 ? argv[1] : NULL;
  guint page = (guint)sysconf(_SC_PAGESIZE);
  gchar *directory;

  gst_init(&argc, &argv);
  /* Leaves only errors and recursion fatal, so the criticals provoked in check_lifecycle reach
     capture instead of aborting the program. */
  g_log_set_always_fatal(G_LOG_FATAL_MASK);
  g_log_set_default_handler(capture, NULL);
  if (spool == NULL) {
    fprintf(stderr, "usage: client SPOOL-DIRECTORY\n");
    return 2;
  }

  /* The default can be seen only before the first set_directory call. The returned string belongs
     to the caller, who frees it. */
  directory = gst_spool_chunk_get_directory();
  CHECK(strcmp(directory, "/tmp") == 0);
  g_free(directory);
  gst_spool_chunk_set_directory(spool);
  directory = gst_spool_chunk_get_directory();
  CHECK(strcmp(directory, spool) == 0);
  g_free(directory);

  check_layout();
  check_allocation(spool, page);
  check_lifecycle(page);
  CHECK(message_count == 0);

  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
