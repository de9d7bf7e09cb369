/* spool-window: a rolling window of media buffers, the case GstSpoolChunk is made for.
 *
 * A producer appends one buffer per video frame (25 frames a second of stream time) to a
 * window of a fixed total length and drops the oldest buffer off the far end once the window is
 * full. Only the newest buffers, the hot part, stay mapped: a buffer that leaves the hot part is
 * cut to its payload and unmapped (gst_spool_chunk_resize_and_unmap), so it holds neither a
 * descriptor nor a mapping and its bytes wait in the page cache or on disk. After each frame a
 * reader seeks back to a random time in the window and reads the buffer there, mapping it
 * read-only for the read and unmapping it again when it was cold.
 *
 * With --heap the same window is held in ordinary heap buffers instead, for comparison.
 *
 * Usage: spool-window [OPTION...]; --help lists the options.
 */
#define _POSIX_C_SOURCE 200809L

#include <gst/spoolchunk/gstspoolchunk.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#define FRAME_DURATION (G_GUINT64_CONSTANT(1000000000) / 25)
#define PROGRESS_INTERVAL_US (200 * 1000)

typedef struct {
  guint buffer_size;
  guint64 window_length;
  guint64 hot_length;
  guint64 stream_length;
  gboolean heap;
} Settings;

/* The process's own figures, from /proc/self. */
typedef struct {
  guint64 resident;
  guint64 address_space;
  guint descriptors;
  guint mappings;
} Footprint;

/* The window: a ring of buffers, oldest first, and what happened to it. */
typedef struct {
  const Settings *settings;
  GstBuffer **ring;
  guint capacity; /* buffers in a full window */
  guint hot;      /* newest buffers that stay mapped */
  guint first;    /* ring index of the oldest buffer */
  guint count;
  guint mapped;
  guint64 produced;
  guint64 dropped;
  guint64 seeks;
  guint64 mapped_on_demand;
  GRand *rand;
} Window;

static volatile sig_atomic_t interrupted;
static int progress_line_length; /* 0 when no progress line is showing */

/* An error message on stderr, on a line of its own even when the progress line is showing. */
static void complain(const char *format, ...) G_GNUC_PRINTF(1, 2);
static void complain(const char *format, ...) {
  va_list args;
  if (progress_line_length > 0)
    printf("\n");
  progress_line_length = 0;
  fflush(stdout);
  fprintf(stderr, "spool-window: ");
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fprintf(stderr, "\n");
}

static void on_signal(int signal_number) {
  (void)signal_number;
  interrupted = 1;
}

/* --- sizes and the process's own figures ------------------------------------------------ */

/* A byte count: digits with an optional K, M, G or T suffix (powers of 1024), "iB" allowed. */
static gboolean parse_size(const char *text, guint64 *result) {
  static const char units[] = "KMGT";
  char *end;
  guint64 value;
  const char *unit;
  int shift = 0;

  if (text == NULL || text[0] < '0' || text[0] > '9')
    return FALSE;
  errno = 0;
  value = g_ascii_strtoull(text, &end, 10);
  if (errno != 0)
    return FALSE;
  if (*end != '\0') {
    unit = strchr(units, g_ascii_toupper(*end));
    if (unit == NULL)
      return FALSE;
    shift = 10 * (int)(unit - units + 1);
    end++;
    if (strcmp(end, "iB") != 0 && strcmp(end, "B") != 0 && *end != '\0')
      return FALSE;
  }
  if (value > (G_MAXUINT64 >> shift))
    return FALSE;
  *result = value << shift;
  return TRUE;
}

/* A byte count: exact below 10 KiB, as in "1 byte" or "4097 bytes", and above in binary units
 * with one decimal, as in "6.0 GiB". */
static const char *format_size(guint64 bytes, char *text, size_t text_size) {
  static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = (double)bytes;
  int unit = -1;
  if (bytes < 10 * 1024) {
    snprintf(text, text_size, "%" G_GUINT64_FORMAT " %s", bytes, bytes == 1 ? "byte" : "bytes");
    return text;
  }
  while (value >= 1024 && unit < (int)G_N_ELEMENTS(units) - 1) {
    value /= 1024;
    unit++;
  }
  snprintf(text, text_size, "%.1f %s", value, units[unit]);
  return text;
}

/* A "Name:   1234 kB" line of /proc/self/status, in bytes; 0 if absent. */
static guint64 status_bytes(const char *name) {
  char line[256];
  guint64 result = 0;
  size_t length = strlen(name);
  FILE *status = fopen("/proc/self/status", "r");
  if (status == NULL)
    return 0;
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, name, length) == 0 && line[length] == ':') {
      result = g_ascii_strtoull(line + length + 1, NULL, 10) * 1024;
      break;
    }
  }
  fclose(status);
  return result;
}

static guint count_open_descriptors(void) {
  guint count = 0;
  DIR *fds = opendir("/proc/self/fd");
  struct dirent *entry;
  if (fds == NULL)
    return 0;
  while ((entry = readdir(fds)) != NULL)
    if (entry->d_name[0] != '.')
      count++;
  closedir(fds);
  return count - 1; /* the descriptor that lists them */
}

static guint count_mappings(void) {
  guint count = 0;
  int c;
  FILE *maps = fopen("/proc/self/maps", "r");
  if (maps == NULL)
    return 0;
  while ((c = getc(maps)) != EOF)
    if (c == '\n')
      count++;
  fclose(maps);
  return count;
}

static Footprint measure_footprint(void) {
  Footprint footprint;
  footprint.resident = status_bytes("VmRSS");
  footprint.address_space = status_bytes("VmSize");
  footprint.descriptors = count_open_descriptors();
  footprint.mappings = count_mappings();
  return footprint;
}

/* --- frames ----------------------------------------------------------------------------- */

/* A frame's payload: its number in the first bytes, then a byte that depends on the number. */
static guint8 frame_byte(guint64 frame) {
  return (guint8)(frame * 37 + 11);
}

static void write_frame(guint8 *data, guint size, guint64 frame) {
  const size_t header = MIN(sizeof frame, (size_t)size);
  memcpy(data, &frame, header);
  memset(data + header, frame_byte(frame), size - header);
}

static gboolean frame_is_intact(const guint8 *data, guint size, guint64 frame) {
  const size_t header = MIN(sizeof frame, (size_t)size);
  const guint8 expected = frame_byte(frame);
  guint8 difference = 0;
  size_t i;
  if (memcmp(data, &frame, header) != 0)
    return FALSE;
  for (i = header; i < size; i++)
    difference |= data[i] ^ expected;
  return difference == 0;
}

/* What gst_buffer_new_and_alloc does, except that a failure returns NULL instead of aborting
 * the process: a 32-bit process runs out of address space long before a large window is full. */
static GstBuffer *heap_buffer_new(guint size) {
  guint8 *data = g_try_malloc(size);
  GstBuffer *buf;
  if (data == NULL)
    return NULL;
  buf = gst_buffer_new();
  GST_BUFFER_MALLOCDATA(buf) = data;
  GST_BUFFER_DATA(buf) = data;
  GST_BUFFER_SIZE(buf) = size;
  return buf;
}

/* --- the window ------------------------------------------------------------------------- */

static GstBuffer *window_at(const Window *window, guint position) {
  return window->ring[(window->first + position) % window->capacity];
}

static void drop_oldest(Window *window) {
  GstBuffer *oldest = window_at(window, 0);
  if (GST_BUFFER_DATA(oldest) != NULL && !window->settings->heap)
    window->mapped--;
  gst_buffer_unref(oldest); /* removes a spool buffer's file */
  window->first = (window->first + 1) % window->capacity;
  window->count--;
  window->dropped++;
}

/* Appends the next frame, dropping the oldest first when the window is full, and unmaps the
 * buffer that has just left the hot part. */
static gboolean append_frame(Window *window) {
  const guint size = window->settings->buffer_size;
  const guint64 frame = window->produced;
  char held[32];
  GstBuffer *buf;

  if (window->count == window->capacity)
    drop_oldest(window);
  errno = 0;
  if (window->settings->heap)
    buf = heap_buffer_new(size);
  else
    buf = GST_BUFFER_CAST(gst_spool_chunk_new_and_alloc(size));
  if (buf == NULL) {
    const int error = errno;
    complain("allocating buffer %" G_GUINT64_FORMAT " failed with %u buffers (%s) held: %s", frame,
             window->count, format_size((guint64)window->count * size, held, sizeof held),
             g_strerror(error));
    if (error == EMFILE)
      complain("every mapped buffer holds a descriptor; lower --hot or "
               "raise the limit (ulimit -n)");
    return FALSE;
  }
  write_frame(GST_BUFFER_DATA(buf), size, frame);
  GST_BUFFER_TIMESTAMP(buf) = frame * FRAME_DURATION;
  GST_BUFFER_DURATION(buf) = FRAME_DURATION;
  GST_BUFFER_OFFSET(buf) = frame;
  GST_BUFFER_OFFSET_END(buf) = frame + 1;
  window->ring[(window->first + window->count) % window->capacity] = buf;
  window->count++;
  window->produced++;
  if (window->settings->heap)
    return TRUE;

  window->mapped++;
  if (window->count > window->hot) {
    GstSpoolChunk *cooled =
        GST_SPOOL_CHUNK_CAST(window_at(window, window->count - 1 - window->hot));
    if (!gst_spool_chunk_resize_and_unmap(cooled)) {
      complain("unmapping frame %" G_GUINT64_FORMAT " failed: %s", GST_BUFFER_OFFSET(cooled),
               g_strerror(errno));
      return FALSE;
    }
    window->mapped--;
  }
  return TRUE;
}

/* Seeks back to a random time in the window and reads the frame there, mapping it for the read
 * when it is cold. */
static gboolean seek_and_read(Window *window) {
  const GstClockTime oldest = GST_BUFFER_TIMESTAMP(window_at(window, 0));
  const GstClockTime span = (GstClockTime)window->count * FRAME_DURATION;
  const GstClockTime target = oldest + (GstClockTime)(g_rand_double(window->rand) * span);
  const guint position = (guint)MIN((target - oldest) / FRAME_DURATION, window->count - 1);
  GstBuffer *buf = window_at(window, position);
  GstSpoolChunk *cold = NULL;
  gboolean intact;

  window->seeks++;
  if (GST_BUFFER_DATA(buf) == NULL) {
    cold = GST_SPOOL_CHUNK_CAST(buf);
    if (!gst_spool_chunk_map(cold)) {
      complain("mapping frame %" G_GUINT64_FORMAT " failed: %s", GST_BUFFER_OFFSET(buf),
               g_strerror(errno));
      return FALSE;
    }
    window->mapped_on_demand++;
  }
  intact = frame_is_intact(GST_BUFFER_DATA(buf), GST_BUFFER_SIZE(buf), GST_BUFFER_OFFSET(buf));
  if (cold != NULL && !gst_spool_chunk_unmap(cold)) {
    complain("unmapping frame %" G_GUINT64_FORMAT " failed: %s", GST_BUFFER_OFFSET(buf),
             g_strerror(errno));
    return FALSE;
  }
  if (!intact) {
    complain("frame %" G_GUINT64_FORMAT " reads back wrong", GST_BUFFER_OFFSET(buf));
    return FALSE;
  }
  return TRUE;
}

/* Rewrites the progress line in place, padding over what a longer earlier line left. */
static void show_progress(const Window *window, guint64 frames) {
  char held[32], rss[32];
  int length;

  format_size((guint64)window->count * window->settings->buffer_size, held, sizeof held);
  format_size(status_bytes("VmRSS"), rss, sizeof rss);
  printf("\r");
  length =
      printf("frame %" G_GUINT64_FORMAT "/%" G_GUINT64_FORMAT ", window %u buffers (%s), "
             "%u mapped, %" G_GUINT64_FORMAT " seeks, VmRSS %s",
             window->produced, frames, window->count, held, window->mapped, window->seeks, rss);
  if (length < progress_line_length)
    printf("%*s", progress_line_length - length, "");
  progress_line_length = MAX(length, progress_line_length);
  fflush(stdout);
}

/* --- set-up, run, summary ---------------------------------------------------------------- */

/* One size option: its default when not given, else its parsed value. */
static gboolean size_option(const char *name, const char *text, guint64 fallback, guint64 *result) {
  if (text == NULL) {
    *result = fallback;
    return TRUE;
  }
  if (parse_size(text, result))
    return TRUE;
  complain("--%s: \"%s\" is not a size such as 4096, 512K or 6G", name, text);
  return FALSE;
}

/* Refuses a length that holds no whole buffer. */
static gboolean holds_a_buffer(const char *name, guint64 length, guint64 buffer_size) {
  char text[2][32];
  if (length >= buffer_size)
    return TRUE;
  complain("--%s (%s) is smaller than one buffer (%s)", name,
           format_size(length, text[0], sizeof text[0]),
           format_size(buffer_size, text[1], sizeof text[1]));
  return FALSE;
}

typedef struct {
  gchar *buffer_size;
  gchar *window;
  gchar *hot;
  gchar *stream;
  gchar *directory;
} OptionTexts;

static gboolean apply_options(const OptionTexts *texts, Settings *settings) {
  const guint64 largest_buffer = (G_GUINT64_CONSTANT(1) << 31) - (guint64)sysconf(_SC_PAGESIZE);
  guint64 buffer_size;

  if (!size_option("buffer-size", texts->buffer_size, 1 << 20, &buffer_size) ||
      !size_option("window", texts->window, 256 << 20, &settings->window_length) ||
      !size_option("hot", texts->hot, MIN(16 << 20, settings->window_length),
                   &settings->hot_length) ||
      !size_option("stream", texts->stream, 2 * settings->window_length, &settings->stream_length))
    return FALSE;
  /* A backing file must stay below 2 GiB in whole pages. */
  if (buffer_size == 0 || buffer_size > largest_buffer) {
    complain("--buffer-size must be between 1 byte and 2 GiB less one page");
    return FALSE;
  }
  settings->buffer_size = (guint)buffer_size;
  if (!holds_a_buffer("window", settings->window_length, buffer_size) ||
      !holds_a_buffer("stream", settings->stream_length, buffer_size))
    return FALSE;
  if (settings->window_length / buffer_size > G_MAXINT32) {
    complain("--window must hold at most 2^31 - 1 buffers");
    return FALSE;
  }
  if (settings->hot_length > settings->window_length) {
    complain("--hot must not exceed --window");
    return FALSE;
  }
  if (texts->directory != NULL)
    gst_spool_chunk_set_directory(texts->directory);
  return TRUE;
}

static gboolean read_settings(int *argc, char ***argv, Settings *settings) {
  OptionTexts texts = {NULL, NULL, NULL, NULL, NULL};
  GError *error = NULL;
  gboolean ok = FALSE;
  GOptionEntry entries[] = {{"buffer-size", 'b', 0, G_OPTION_ARG_STRING, &texts.buffer_size,
                             "Payload length of each buffer, one video frame (default 1M)", "SIZE"},
                            {"window", 'w', 0, G_OPTION_ARG_STRING, &texts.window,
                             "Total payload length of the window (default 256M)", "SIZE"},
                            {"hot", 'H', 0, G_OPTION_ARG_STRING, &texts.hot,
                             "Length of the newest part of the window that stays mapped (default "
                             "16M, or the window if shorter)",
                             "SIZE"},
                            {"stream", 's', 0, G_OPTION_ARG_STRING, &texts.stream,
                             "Total length produced (default twice the window)", "SIZE"},
                            {"spool-dir", 'd', 0, G_OPTION_ARG_FILENAME, &texts.directory,
                             "Directory of the backing files (default: the library's default)",
                             "DIR"},
                            {"heap", 0, 0, G_OPTION_ARG_NONE, &settings->heap,
                             "Hold the window in heap buffers instead, for comparison", NULL},
                            {NULL, 0, 0, 0, NULL, NULL, NULL}};
  GOptionContext *context = g_option_context_new("- a rolling window of spooled buffers");

  g_option_context_set_summary(context, "SIZE is a byte count with an optional K, M, G or T "
                                        "suffix (powers of 1024), as in 4096, 1M or 6G.");
  g_option_context_add_main_entries(context, entries, NULL);
  /* GStreamer's own options, in their group; parsing initialises the core. --help and -h print
   * the usage on stdout and exit. */
  g_option_context_add_group(context, gst_init_get_option_group());
  if (!g_option_context_parse(context, argc, argv, &error)) {
    complain("%s", error->message);
    g_error_free(error);
  } else if (*argc > 1) {
    complain("unexpected argument \"%s\"", (*argv)[1]);
  } else {
    ok = apply_options(&texts, settings);
  }
  if (!ok) {
    gchar *usage = g_option_context_get_help(context, TRUE, NULL);
    fprintf(stderr, "\n%s", usage);
    g_free(usage);
  }
  g_free(texts.buffer_size);
  g_free(texts.window);
  g_free(texts.hot);
  g_free(texts.stream);
  g_free(texts.directory);
  g_option_context_free(context);
  return ok;
}

/* A shared file mapping raises SIGBUS when a write finds the file system full, so the files of
 * a full window must fit in the spool directory before the first frame is written. A file takes
 * whole pages on disk: mapped, its length is the payload rounded up to whole pages; unmapped,
 * it is cut to the payload, which still takes its last page. */
static gboolean spool_has_room(guint files, guint buffer_size) {
  const guint64 page = (guint64)sysconf(_SC_PAGESIZE);
  const guint64 file_size = (buffer_size + page - 1) / page * page;
  const guint64 needed = files * file_size;
  gchar *directory = gst_spool_chunk_get_directory();
  struct statvfs fs;
  char text[3][32];
  gboolean ok = TRUE;
  if (statvfs(directory, &fs) != 0) {
    complain("spool directory %s: %s", directory, g_strerror(errno));
    ok = FALSE;
  } else if ((guint64)fs.f_bavail * fs.f_frsize < needed) {
    complain("the window's %u files take %s in whole pages (%s each) in %s, which has %s free",
             files, format_size(needed, text[0], sizeof text[0]),
             format_size(file_size, text[1], sizeof text[1]), directory,
             format_size((guint64)fs.f_bavail * fs.f_frsize, text[2], sizeof text[2]));
    ok = FALSE;
  }
  g_free(directory);
  return ok;
}

static void print_footprint(const char *label, const Footprint *footprint) {
  char resident[32], address_space[32];
  printf("%-9s VmRSS %s, VmSize %s, %u open descriptors, %u mappings\n", label,
         format_size(footprint->resident, resident, sizeof resident),
         format_size(footprint->address_space, address_space, sizeof address_space),
         footprint->descriptors, footprint->mappings);
}

static void print_summary(const Window *window, const Footprint *at_start, gdouble seconds) {
  const Footprint now = measure_footprint();
  const Settings *settings = window->settings;
  const guint64 held = (guint64)window->count * settings->buffer_size;
  const guint64 hot_held = (guint64)window->mapped * settings->buffer_size;
  char text[2][32];

  printf("produced  %" G_GUINT64_FORMAT " buffers, %s, in %.1f s; %" G_GUINT64_FORMAT
         " dropped off the far end\n",
         window->produced,
         format_size(window->produced * settings->buffer_size, text[0], sizeof text[0]), seconds,
         window->dropped);
  if (settings->heap)
    printf("reader    %" G_GUINT64_FORMAT " seeks back; every payload read back intact\n",
           window->seeks);
  else
    printf("reader    %" G_GUINT64_FORMAT " seeks back, %" G_GUINT64_FORMAT
           " of them mapped on demand; every payload read back intact\n",
           window->seeks, window->mapped_on_demand);
  if (settings->heap)
    printf("held      %u buffers, %s of payload, all in the heap\n", window->count,
           format_size(held, text[0], sizeof text[0]));
  else
    printf("held      %u buffers, %s of payload: %u mapped (%s), %u unmapped in their files\n",
           window->count, format_size(held, text[0], sizeof text[0]), window->mapped,
           format_size(hot_held, text[1], sizeof text[1]), window->count - window->mapped);
  print_footprint("process", &now);
  print_footprint("at start", at_start);
  if (!settings->heap)
    printf("heap      the same window in heap buffers needs %s resident and as much address "
           "space%s (--heap runs it)\n",
           format_size(held, text[0], sizeof text[0]),
           held >= (G_GUINT64_CONSTANT(1) << 32) ? ", more than a 32-bit process has in all" : "");
}

/* The window's shape, from the settings; nothing is allocated yet. */
static void plan_window(Window *window, const Settings *settings) {
  memset(window, 0, sizeof *window);
  window->settings = settings;
  window->capacity = (guint)(settings->window_length / settings->buffer_size);
  window->hot = (guint)MIN(settings->hot_length / settings->buffer_size, window->capacity);
}

static gboolean open_window(Window *window) {
  window->ring = g_try_new0(GstBuffer *, window->capacity);
  if (window->ring == NULL) {
    complain("no memory for a ring of %u buffers", window->capacity);
    return FALSE;
  }
  window->rand = g_rand_new_with_seed(1);
  return TRUE;
}

static void close_window(Window *window) {
  while (window->count > 0)
    drop_oldest(window);
  g_rand_free(window->rand);
  g_free(window->ring);
}

static void print_header(const Window *window) {
  const Settings *settings = window->settings;
  char buffer[32], total[32];
  gchar *directory;

  format_size(settings->buffer_size, buffer, sizeof buffer);
  format_size((guint64)window->capacity * settings->buffer_size, total, sizeof total);
  if (settings->heap) {
    printf("window    %u buffers of %s (%s), all in heap buffers\n", window->capacity, buffer,
           total);
    return;
  }
  directory = gst_spool_chunk_get_directory();
  printf("window    %u buffers of %s (%s), newest %u mapped, spool directory %s\n",
         window->capacity, buffer, total, window->hot, directory);
  g_free(directory);
}

/* Produces and reads the stream, then reports on the full window. */
static gboolean run_window(Window *window, guint64 frames) {
  const gboolean progress = isatty(STDOUT_FILENO);
  const Footprint at_start = measure_footprint();
  const gint64 started = g_get_monotonic_time();
  gint64 last_progress = 0;
  gboolean ok = TRUE;

  while (ok && !interrupted && window->produced < frames) {
    ok = append_frame(window) && seek_and_read(window);
    if (progress && g_get_monotonic_time() - last_progress >= PROGRESS_INTERVAL_US) {
      show_progress(window, frames);
      last_progress = g_get_monotonic_time();
    }
  }
  if (progress_line_length > 0)
    printf("\r%*s\r", progress_line_length, "");
  progress_line_length = 0;
  if (interrupted)
    printf("interrupted after %" G_GUINT64_FORMAT " frames\n", window->produced);
  if (ok) {
    print_summary(window, &at_start, (g_get_monotonic_time() - started) / 1e6);
  } else {
    const Footprint at_failure = measure_footprint();
    print_footprint("failed at", &at_failure);
  }
  return ok;
}

int main(int argc, char **argv) {
  Settings settings = {0, 0, 0, 0, FALSE};
  Window window;
  struct sigaction action;
  guint64 frames;
  gboolean ok;

  if (!read_settings(&argc, &argv, &settings))
    return 2;
  frames = settings.stream_length / settings.buffer_size;
  plan_window(&window, &settings);
  print_header(&window);
  if (!settings.heap && !spool_has_room((guint)MIN(frames, window.capacity), settings.buffer_size))
    return EXIT_FAILURE;
  if (!open_window(&window))
    return EXIT_FAILURE;

  /* Stop cleanly on ^C, so that the window's files are removed. */
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  ok = run_window(&window, frames);
  close_window(&window);
  if (!ok)
    return EXIT_FAILURE;
  return interrupted ? 128 + SIGINT : EXIT_SUCCESS;
}
