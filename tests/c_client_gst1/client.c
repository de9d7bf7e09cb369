/* A C program built only with `pkg-config --cflags --libs gstreamer-spoolchunk-1.0` against an
 * installed copy of the library. It allocates 10,000 spool memories, writes each, parks them
 * all, then maps every one back and checks every byte; parked memories must hold no descriptor
 * and no mapping, and the spool directory must be empty once they are gone. It also checks
 * what a caller sees of a buffer copied into spool memory and of mistakes and refusals. */
#include <gst/spoolchunk/gstspoolmemory.h>

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MEMORY_COUNT 10000

static int failures;
static int checks;

#define CHECK(condition)                                                                           \
  do {                                                                                             \
    ++checks;                                                                                      \
    if (!(condition)) {                                                                            \
      if (++failures <= 20)                                                                        \
        fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);              \
    }                                                                                              \
  } while (0)

/* Every message is captured: the checks below expect exactly the criticals they provoke. */
static int message_count;
static gchar message_domain[64];
static GLogLevelFlags message_level;
static gchar message_text[256];

static void capture(const gchar *domain, GLogLevelFlags level, const gchar *text, gpointer data) {
  (void)data;
  ++message_count;
  g_strlcpy(message_domain, domain != NULL ? domain : "", sizeof message_domain);
  message_level = level & G_LOG_LEVEL_MASK;
  g_strlcpy(message_text, text, sizeof message_text);
}

/* Exactly one critical in the library's log domain with this text since the last call. */
static gboolean one_critical(const char *text) {
  gboolean ok = message_count == 1 && strcmp(message_domain, "GStreamer-SpoolChunk") == 0 &&
                message_level == G_LOG_LEVEL_CRITICAL && strcmp(message_text, text) == 0;
  if (!ok)
    fprintf(stderr, "expected \"%s\", got %d message(s), last \"%s\" in \"%s\"\n", text,
            message_count, message_text, message_domain);
  message_count = 0;
  message_text[0] = '\0';
  return ok;
}

static int directory_entry_count(const char *path) {
  DIR *dir = opendir(path);
  struct dirent *entry;
  int count = 0;
  if (dir == NULL)
    return -1;
  while ((entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      ++count;
  }
  closedir(dir);
  return count;
}

/* The descriptors this process holds, as /proc/self/fd lists them (the listing's own
 * descriptor left out). */
static int open_descriptor_count(void) {
  return directory_entry_count("/proc/self/fd") - 1;
}

/* The mappings of this process whose path lies in the spool directory. */
static int spool_mapping_count(const char *spool) {
  FILE *maps = fopen("/proc/self/maps", "r");
  char line[4096];
  int count = 0;
  if (maps == NULL)
    return -1;
  while (fgets(line, sizeof line, maps) != NULL) {
    if (strstr(line, spool) != NULL)
      ++count;
  }
  fclose(maps);
  return count;
}

static long long file_length(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? (long long)st.st_size : -1;
}

/* Memory i holds size_of(i) bytes, byte k of which is byte_of(i, k): every memory differs from
 * its neighbours, and sizes run from one byte to three pages and a bit, whole pages included. */
static gsize size_of(int i, gsize page) {
  static const gsize sizes[] = {1, 100, 4095, 4096, 4097, 8192, 12289};
  return i % 8 == 7 ? page : sizes[i % 7];
}
static guint8 byte_of(int i, gsize k) {
  return (guint8)((gsize)i * 31u + k * 7u + (k >> 8));
}

static void check_allocator(GstAllocator *spool, const char *directory) {
  gchar *property = NULL;
  CHECK(spool != NULL && GST_IS_SPOOL_ALLOCATOR(spool) && GST_IS_ALLOCATOR(spool));
  CHECK(strcmp(spool->mem_type, GST_SPOOL_MEMORY_TYPE) == 0);
  g_object_get(spool, "directory", &property, NULL);
  CHECK(property != NULL && strcmp(property, directory) == 0);
  g_free(property);
}

/* Allocates, writes and parks one memory; NULL when a step fails. */
static GstMemory *write_and_park(GstAllocator *spool, const char *directory, int i, gsize page) {
  const gsize size = size_of(i, page);
  GstMemory *mem = gst_allocator_alloc(spool, size, NULL);
  const gchar *path;
  GstMapInfo info;
  gsize k;

  CHECK(mem != NULL);
  if (mem == NULL)
    return NULL;
  CHECK(gst_is_spool_memory(mem) && gst_memory_is_type(mem, GST_SPOOL_MEMORY_TYPE));
  CHECK(!gst_spool_memory_is_parked(mem));
  CHECK(gst_memory_get_sizes(mem, NULL, NULL) == size);
  path = gst_spool_memory_get_path(mem);
  CHECK(path != NULL && strncmp(path, directory, strlen(directory)) == 0 &&
        strncmp(path + strlen(directory), "/gstspool.", 10) == 0 &&
        strlen(path) == strlen(directory) + 16);
  CHECK(file_length(path) == (long long)((size + page - 1) / page * page));

  CHECK(gst_memory_map(mem, &info, GST_MAP_WRITE));
  CHECK(info.size == size);
  for (k = 0; k < info.size; ++k)
    info.data[k] = byte_of(i, k);
  gst_memory_unmap(mem, &info);

  CHECK(gst_spool_memory_park(mem));
  CHECK(gst_spool_memory_is_parked(mem));
  CHECK(file_length(path) == (long long)size);
  return mem;
}

/* Maps a parked memory back read-only, checks every byte, and sees it cold again after. */
static void read_back(GstMemory *mem, int i, gsize page, int descriptors) {
  GstMapInfo info;
  gsize k;
  int wrong = 0;

  CHECK(gst_memory_map(mem, &info, GST_MAP_READ));
  CHECK(info.size == size_of(i, page));
  CHECK(open_descriptor_count() == descriptors);
  for (k = 0; k < info.size; ++k)
    wrong += info.data[k] != byte_of(i, k);
  CHECK(wrong == 0);
  gst_memory_unmap(mem, &info);
  CHECK(gst_spool_memory_is_parked(mem));
}

/* A buffer made from system memory, copied into spool memory with its metadata, parked and
 * read back. */
static void check_buffer(GstAllocator *spool) {
  static const char text[] = "a frame in a spool file";
  GstBuffer *src = gst_buffer_new_allocate(NULL, sizeof text, NULL);
  GstBuffer *copy;
  GstMapInfo info;

  gst_buffer_fill(src, 0, text, sizeof text);
  GST_BUFFER_PTS(src) = 40 * GST_MSECOND;
  GST_BUFFER_DURATION(src) = 20 * GST_MSECOND;
  GST_BUFFER_OFFSET(src) = 2;
  GST_BUFFER_FLAG_SET(src, GST_BUFFER_FLAG_DELTA_UNIT);

  copy = gst_spool_buffer_copy(spool, src);
  CHECK(copy != NULL);
  if (copy != NULL) {
    CHECK(gst_buffer_n_memory(copy) == 1 && gst_is_spool_memory(gst_buffer_peek_memory(copy, 0)));
    CHECK(GST_BUFFER_PTS(copy) == 40 * GST_MSECOND &&
          GST_BUFFER_DURATION(copy) == 20 * GST_MSECOND);
    CHECK(GST_BUFFER_OFFSET(copy) == 2 && GST_BUFFER_FLAG_IS_SET(copy, GST_BUFFER_FLAG_DELTA_UNIT));
    CHECK(gst_spool_buffer_park(copy));
    CHECK(gst_spool_memory_is_parked(gst_buffer_peek_memory(copy, 0)));
    CHECK(gst_buffer_map(copy, &info, GST_MAP_READ));
    CHECK(info.size == sizeof text && memcmp(info.data, text, sizeof text) == 0);
    gst_buffer_unmap(copy, &info);
    gst_buffer_unref(copy);
  }
  gst_buffer_unref(src);
}

/* What a caller sees of mistakes and refusals: a memory of another allocator is refused with
 * one critical, and a mapped memory is not parked (EBUSY), then parks once unmapped. */
static void check_refusals(GstAllocator *spool) {
  GstMemory *system = gst_allocator_alloc(NULL, 64, NULL);
  GstMemory *mem = gst_allocator_alloc(spool, 64, NULL);
  GstMapInfo info;

  CHECK(!gst_is_spool_memory(system));
  CHECK(!gst_spool_memory_park(system));
  CHECK(one_critical("gst_spool_memory_park: assertion 'gst_is_spool_memory (mem)' failed"));
  CHECK(gst_spool_memory_get_path(NULL) == NULL);
  CHECK(one_critical("gst_spool_memory_get_path: assertion 'mem != NULL' failed"));

  CHECK(mem != NULL && gst_memory_map(mem, &info, GST_MAP_READ));
  if (mem != NULL) {
    errno = 0;
    CHECK(!gst_spool_memory_park(mem) && errno == EBUSY && !gst_spool_memory_is_parked(mem));
    gst_memory_unmap(mem, &info);
    CHECK(gst_spool_memory_park(mem) && gst_spool_memory_is_parked(mem));
    gst_memory_unref(mem);
  }
  gst_memory_unref(system);
  CHECK(message_count == 0);
}

int main(int argc, char **argv) {
  const char *directory = argc > 1 ? argv[1] : NULL;
  const gsize page = (gsize)sysconf(_SC_PAGESIZE);
  GstAllocator *spool;
  GstMemory **memories;
  int descriptors;
  int i;

  gst_init(&argc, &argv);
  g_log_set_always_fatal(G_LOG_FATAL_MASK);
  g_log_set_default_handler(capture, NULL);
  if (directory == NULL) {
    fprintf(stderr, "usage: client SPOOL-DIRECTORY\n");
    return 2;
  }

  spool = gst_spool_allocator_new(directory);
  check_allocator(spool, directory);
  check_buffer(spool);
  check_refusals(spool);
  memories = g_new0(GstMemory *, MEMORY_COUNT);

  descriptors = open_descriptor_count();
  for (i = 0; i < MEMORY_COUNT; ++i)
    memories[i] = write_and_park(spool, directory, i, page);
  CHECK(open_descriptor_count() == descriptors);
  CHECK(spool_mapping_count(directory) == 0);
  CHECK(directory_entry_count(directory) == MEMORY_COUNT);

  for (i = 0; i < MEMORY_COUNT; ++i) {
    if (memories[i] != NULL)
      read_back(memories[i], i, page, descriptors);
  }
  CHECK(open_descriptor_count() == descriptors);
  CHECK(spool_mapping_count(directory) == 0);

  for (i = 0; i < MEMORY_COUNT; ++i) {
    if (memories[i] != NULL)
      gst_memory_unref(memories[i]);
  }
  g_free(memories);
  gst_object_unref(spool);
  CHECK(directory_entry_count(directory) == 0);
  CHECK(open_descriptor_count() == descriptors);
  CHECK(message_count == 0);

  printf("%d memories; %d checks passed, %d failed\n", MEMORY_COUNT, checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
