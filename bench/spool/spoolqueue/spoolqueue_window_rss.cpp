// Resident memory of a window of 720p raw video held by spoolqueue or by queue.
//
// videotestsrc makes 720p I420 frames (1,382,400 bytes each) as fast as it can; the element
// holds a window of a given length and lets the oldest frames go once it is full: spoolqueue in
// pre-record mode with recording off (its own use), queue with leaky=downstream and its source
// pad blocked (how a pre-record is made with queue today). When the last frame has entered the
// element, the program reads /proc/self/status and reports the window and the process.
//
// Usage: spoolqueue-window-rss spoolqueue|queue WINDOW [SPOOL-DIR]
//   WINDOW takes K, M, G suffixes (powers of 1024); the stream is 1.25 windows long.
#include <gst/gst.h>

#include <sys/statvfs.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::uint64_t kFrameSize = 1280 * 720 * 3 / 2;

struct Status {
  double rss_mib = 0, hwm_mib = 0, anon_mib = 0, file_mib = 0, size_mib = 0;
};

Status read_status() {
  Status status;
  FILE *file = std::fopen("/proc/self/status", "r");
  if (file == nullptr)
    return status;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long kib = 0;
    if (std::sscanf(line, "VmRSS: %lu", &kib) == 1)
      status.rss_mib = kib / 1024.0;
    else if (std::sscanf(line, "VmHWM: %lu", &kib) == 1)
      status.hwm_mib = kib / 1024.0;
    else if (std::sscanf(line, "RssAnon: %lu", &kib) == 1)
      status.anon_mib = kib / 1024.0;
    else if (std::sscanf(line, "RssFile: %lu", &kib) == 1)
      status.file_mib = kib / 1024.0;
    else if (std::sscanf(line, "VmSize: %lu", &kib) == 1)
      status.size_mib = kib / 1024.0;
  }
  std::fclose(file);
  return status;
}

bool parse_size(const char *text, std::uint64_t *size) {
  char *end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || value <= 0)
    return false;
  switch (*end) {
  case 'K':
    value *= 1024.0, end++;
    break;
  case 'M':
    value *= 1024.0 * 1024.0, end++;
    break;
  case 'G':
    value *= 1024.0 * 1024.0 * 1024.0, end++;
    break;
  default:
    break;
  }
  *size = static_cast<std::uint64_t>(value);
  return *end == '\0';
}

struct Run {
  GstElement *element = nullptr;
  guint64 arrived = 0;
  guint64 total = 0;
  gint64 started_us = 0;
};

// Counts the frames that enter the element, with a progress line on stderr.
GstPadProbeReturn on_buffer(GstPad *, GstPadProbeInfo *, gpointer data) {
  auto *run = static_cast<Run *>(data);
  if (++run->arrived % 512 == 0) {
    Status status = read_status();
    std::fprintf(stderr, "  %" G_GUINT64_FORMAT "/%" G_GUINT64_FORMAT " frames, VmRSS %.1f MiB\n",
                 run->arrived, run->total, status.rss_mib);
  }
  return GST_PAD_PROBE_OK;
}

// EOS at the element's sink pad comes after the last frame was queued: measure there, and
// hand the figures to the main thread as an application message.
GstPadProbeReturn on_event(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *run = static_cast<Run *>(data);
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS)
    return GST_PAD_PROBE_OK;
  Status status = read_status();
  guint level_buffers = 0;
  g_object_get(run->element, "current-level-buffers", &level_buffers, nullptr);
  double seconds = (g_get_monotonic_time() - run->started_us) / 1e6;
  GstStructure *figures = gst_structure_new(
      "measured", "rss", G_TYPE_DOUBLE, status.rss_mib, "hwm", G_TYPE_DOUBLE, status.hwm_mib,
      "anon", G_TYPE_DOUBLE, status.anon_mib, "file", G_TYPE_DOUBLE, status.file_mib, "size",
      G_TYPE_DOUBLE, status.size_mib, "level", G_TYPE_UINT, level_buffers, "seconds", G_TYPE_DOUBLE,
      seconds, nullptr);
  gst_element_post_message(run->element,
                           gst_message_new_application(GST_OBJECT(run->element), figures));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn hold(GstPad *, GstPadProbeInfo *, gpointer) {
  return GST_PAD_PROBE_OK;
}

} // namespace

// The element comes from the build tree unless GST_PLUGIN_PATH says otherwise.
int main(int argc, char **argv) {
  g_setenv("GST_PLUGIN_PATH", SPOOL_PLUGIN_DIR, FALSE);
  gst_init(&argc, &argv);
  std::uint64_t window = 0;
  if (argc < 3 || argc > 4 || !parse_size(argv[2], &window) ||
      (std::strcmp(argv[1], "spoolqueue") != 0 && std::strcmp(argv[1], "queue") != 0)) {
    std::fprintf(stderr, "usage: %s spoolqueue|queue WINDOW [SPOOL-DIR]\n", argv[0]);
    return 2;
  }
  const bool spool = std::strcmp(argv[1], "spoolqueue") == 0;
  const std::string directory = argc == 4 ? argv[3] : g_get_tmp_dir();
  const guint64 window_frames = window / kFrameSize;
  Run run;
  run.total = window_frames + window_frames / 4;
  if (spool) {
    struct statvfs fs;
    if (statvfs(directory.c_str(), &fs) == 0 &&
        static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < (window_frames + 8) * kFrameSize) {
      std::fprintf(stderr, "%s: not enough free space in %s\n", argv[0], directory.c_str());
      return 1;
    }
  }

  gchar *description = g_strdup_printf(
      "videotestsrc pattern=black num-buffers=%" G_GUINT64_FORMAT
      " ! video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! %s name=window"
      " max-size-buffers=%" G_GUINT64_FORMAT " max-size-bytes=0 max-size-time=0 %s ! fakesink",
      run.total, argv[1], window_frames,
      spool ? "mode=pre-record recording=false" : "leaky=downstream");
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description, &error);
  g_free(description);
  if (error != nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error->message);
    return 1;
  }
  run.element = gst_bin_get_by_name(GST_BIN(pipeline), "window");
  if (spool)
    g_object_set(run.element, "directory", directory.c_str(), nullptr);
  GstPad *sink = gst_element_get_static_pad(run.element, "sink");
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, &run, nullptr);
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_event, &run, nullptr);
  gst_object_unref(sink);
  if (!spool) {
    GstPad *src = gst_element_get_static_pad(run.element, "src");
    // Buffers only: the allocation query before them must still pass.
    gst_pad_add_probe(
        src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
        hold, nullptr, nullptr);
    gst_object_unref(src);
  }

  Status start = read_status();
  std::printf("%s: window of %" G_GUINT64_FORMAT " frames of 720p I420 (%.2f GiB), stream of "
              "%" G_GUINT64_FORMAT " frames\n",
              argv[1], window_frames, window_frames * kFrameSize / 1073741824.0, run.total);
  run.started_us = g_get_monotonic_time();
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered(
      bus, 3600 * GST_SECOND,
      static_cast<GstMessageType>(GST_MESSAGE_APPLICATION | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  int result = 0;
  if (message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_APPLICATION) {
    const GstStructure *s = gst_message_get_structure(message);
    double rss, hwm, anon, file, size, seconds;
    guint level;
    gst_structure_get(s, "rss", G_TYPE_DOUBLE, &rss, "hwm", G_TYPE_DOUBLE, &hwm, "anon",
                      G_TYPE_DOUBLE, &anon, "file", G_TYPE_DOUBLE, &file, "size", G_TYPE_DOUBLE,
                      &size, "level", G_TYPE_UINT, &level, "seconds", G_TYPE_DOUBLE, &seconds,
                      nullptr);
    std::printf("held      %u frames (%.2f GiB) after %" G_GUINT64_FORMAT " in %.1f s\n", level,
                level * kFrameSize / 1073741824.0, run.arrived, seconds);
    std::printf("process   VmRSS %.1f MiB (anonymous %.1f, file %.1f), peak VmHWM %.1f MiB, "
                "VmSize %.1f MiB\n",
                rss, anon, file, hwm, size);
    std::printf("at start  VmRSS %.1f MiB, VmSize %.1f MiB\n", start.rss_mib, start.size_mib);
    std::printf("result    %s %.3f GiB %.1f %.1f\n", argv[1], window / 1073741824.0, rss, hwm);
  } else {
    Status now = read_status();
    if (message != nullptr) {
      GError *failure = nullptr;
      gst_message_parse_error(message, &failure, nullptr);
      std::printf("failed    %s: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                  failure->message);
      g_error_free(failure);
    } else {
      std::printf("failed    no result within the limit\n");
    }
    std::printf("          after %" G_GUINT64_FORMAT " frames (%.2f GiB), VmRSS %.1f MiB, VmSize "
                "%.1f MiB\n",
                run.arrived, run.arrived * kFrameSize / 1073741824.0, now.rss_mib, now.size_mib);
    result = 1;
  }
  if (message != nullptr)
    gst_message_unref(message);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(run.element);
  gst_object_unref(pipeline);
  return result;
}
