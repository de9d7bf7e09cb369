// Disk use and resident memory of a window of small buffers held while downstream waits.
//
// The benchmark source writes COUNT heap buffers of SIZE bytes as fast as it can; the element
// holds all of them, without limits: spoolqueue in pre-record mode with recording off (its own
// use; it copies every buffer into its spool), queue with its source pad blocked. At each
// sample, and when the last buffer has entered the element, the program reads
// /proc/self/status and, for spoolqueue, sums the blocks of the files in the element's spool
// subdirectory (st_blocks * 512, what du counts) and counts them.
//
// Usage: spoolqueue-small-window spoolqueue|queue SIZE COUNT [SAMPLE,SAMPLE...] [SPOOL-DIR]
//   Prints a "sample" line for each SAMPLE (buffers held) and a "result" line at the end:
//   "result ELEMENT SIZE HELD PAYLOAD-BYTES FILE-BYTES DIRECTORY-BYTES FILES VMRSS-MIB
//   VMHWM-MIB SECONDS", the sizes in bytes, the directory's own blocks apart.
#include "process.h"
#include "spoolqueue_bench_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace spoolqueue_bench;

namespace {

struct Status {
  double rss_mib = 0, hwm_mib = 0;
};

Status read_status() {
  return {spoolbench::status_kib("VmRSS") / 1024.0, spoolbench::status_kib("VmHWM") / 1024.0};
}

struct DiskUse {
  guint64 file_bytes = 0;      // st_blocks * 512 of the files in the subdirectory
  guint64 directory_bytes = 0; // of the subdirectory itself: its entries take blocks too
  guint64 files = 0;
};

// The element's subdirectory is the one entry of the private directory it was given.
DiskUse disk_use(const std::string &parent) {
  DiskUse use;
  DIR *outer = opendir(parent.c_str());
  if (outer == nullptr)
    return use;
  while (const dirent *entry = readdir(outer)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
      continue;
    const std::string path = parent + "/" + entry->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    use.directory_bytes += static_cast<guint64>(st.st_blocks) * 512;
    DIR *inner = opendir(path.c_str());
    if (inner == nullptr)
      continue;
    while (const dirent *file = readdir(inner)) {
      if (std::strcmp(file->d_name, ".") == 0 || std::strcmp(file->d_name, "..") == 0)
        continue;
      if (fstatat(dirfd(inner), file->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        use.file_bytes += static_cast<guint64>(st.st_blocks) * 512;
        use.files++;
      }
    }
    closedir(inner);
  }
  closedir(outer);
  return use;
}

struct Sample {
  guint64 held;
  Status status;
  DiskUse disk;
  double seconds; // since the start, the time spent measuring left out
};

struct Window {
  bool spool = false;
  std::string directory;
  std::vector<guint64> at; // buffers held at which to sample, ascending
  std::size_t next = 0;
  guint64 arrived = 0;
  gint64 started_us = 0;
  gint64 measuring_us = 0;
  std::vector<Sample> samples;
  GstElement *element = nullptr;
};

void take_sample(Window *window, guint64 held) {
  const gint64 start = g_get_monotonic_time();
  Sample sample{held, read_status(), {}, 0};
  if (window->spool)
    sample.disk = disk_use(window->directory);
  sample.seconds = (start - window->started_us - window->measuring_us) / 1e6;
  window->samples.push_back(sample);
  window->measuring_us += g_get_monotonic_time() - start;
}

// A buffer arriving after `held` others have entered the element: those are in the window
// (the chain function of either element returns once the buffer is queued).
GstPadProbeReturn on_buffer(GstPad *, GstPadProbeInfo *, gpointer data) {
  auto *window = static_cast<Window *>(data);
  const guint64 held = window->arrived++;
  if (window->next < window->at.size() && window->at[window->next] == held) {
    window->next++;
    take_sample(window, held);
    std::fprintf(stderr, "  %" G_GUINT64_FORMAT " held, VmRSS %.1f MiB\n", held,
                 window->samples.back().status.rss_mib);
  }
  return GST_PAD_PROBE_OK;
}

// EOS at the element's sink pad comes after the last buffer was queued: measure there, and
// tell the main thread.
GstPadProbeReturn on_event(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *window = static_cast<Window *>(data);
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS)
    return GST_PAD_PROBE_OK;
  take_sample(window, window->arrived);
  gst_element_post_message(window->element,
                           gst_message_new_application(GST_OBJECT(window->element),
                                                       gst_structure_new_empty("measured")));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn hold(GstPad *, GstPadProbeInfo *, gpointer) {
  return GST_PAD_PROBE_OK;
}

bool parse_count(const char *text, guint64 *value) {
  char *end = nullptr;
  *value = g_ascii_strtoull(text, &end, 10);
  return end != text && *end == '\0' && *value > 0;
}

bool parse_samples(const char *text, guint64 count, std::vector<guint64> *at) {
  gchar **fields = g_strsplit(text, ",", -1);
  bool ok = true;
  for (gchar **field = fields; ok && *field != nullptr; field++) {
    guint64 value = 0;
    ok = parse_count(*field, &value) && value < count && (at->empty() || value > at->back());
    at->push_back(value);
  }
  g_strfreev(fields);
  return ok;
}

void print(const char *kind, const char *element, guint64 size, const Sample &s) {
  std::printf("%s %s %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT
              " %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %.1f %.1f %.2f\n",
              kind, element, size, s.held, s.held * size, s.disk.file_bytes, s.disk.directory_bytes,
              s.disk.files, s.status.rss_mib, s.status.hwm_mib, s.seconds);
}

// The figures of the window as the last buffer entered it, against the targets for spoolqueue.
void report(const Window &window, const char *element, guint64 size, const Status &start) {
  std::printf("at start  VmRSS %.1f MiB\n", start.rss_mib);
  for (std::size_t i = 0; i + 1 < window.samples.size(); i++)
    print("sample", element, size, window.samples[i]);
  const Sample &last = window.samples.back();
  print("result", element, size, last);
  const double payload = static_cast<double>(last.held * size);
  const double disk = static_cast<double>(last.disk.file_bytes + last.disk.directory_bytes);
  std::printf("held      %" G_GUINT64_FORMAT " buffers of %" G_GUINT64_FORMAT
              " bytes, %.2f MiB of payload, in %.2f s (%.0f buffers/s)\n",
              last.held, size, payload / 1048576.0, last.seconds, last.held / last.seconds);
  if (!window.spool)
    return;
  std::printf("disk      %.2f MiB in %" G_GUINT64_FORMAT " files (+%.2f MiB of directory): "
              "%.2fx the payload; the bound 1.1x + 1 MiB is %.2f MiB\n",
              last.disk.file_bytes / 1048576.0, last.disk.files,
              last.disk.directory_bytes / 1048576.0, disk / payload,
              (1.1 * payload + 1048576.0) / 1048576.0);
}

} // namespace

// The element comes from the build tree unless GST_PLUGIN_PATH says otherwise.
int main(int argc, char **argv) {
  g_setenv("GST_PLUGIN_PATH", SPOOL_PLUGIN_DIR, FALSE);
  gst_init(&argc, &argv);
  register_source();
  Window window;
  guint64 size = 0, count = 0;
  if (argc < 4 || argc > 6 ||
      (std::strcmp(argv[1], "spoolqueue") != 0 && std::strcmp(argv[1], "queue") != 0) ||
      !parse_count(argv[2], &size) || !parse_count(argv[3], &count) ||
      (argc >= 5 && *argv[4] != '\0' && !parse_samples(argv[4], count, &window.at))) {
    std::fprintf(stderr, "usage: %s spoolqueue|queue SIZE COUNT [SAMPLE,SAMPLE...] [SPOOL-DIR]\n",
                 argv[0]);
    return 2;
  }
  window.spool = std::strcmp(argv[1], "spoolqueue") == 0;
  window.directory =
      std::string(argc == 6 ? argv[5] : g_get_tmp_dir()) + "/spoolqueue-small-window.XXXXXX";
  if (g_mkdtemp(window.directory.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }

  gchar *description = g_strdup_printf(
      "spoolqueuebenchsrc allocation=%d blocksize=%" G_GUINT64_FORMAT
      " num-buffers=%" G_GUINT64_FORMAT " ! %s name=window max-size-buffers=0 max-size-bytes=0"
      " max-size-time=0 %s ! fakesink",
      kHeap, size, count, argv[1], window.spool ? "mode=pre-record recording=false" : "");
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description, &error);
  g_free(description);
  if (error != nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error->message);
    return 1;
  }
  window.element = gst_bin_get_by_name(GST_BIN(pipeline), "window");
  if (window.spool)
    g_object_set(window.element, "directory", window.directory.c_str(), nullptr);
  GstPad *sink = gst_element_get_static_pad(window.element, "sink");
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, &window, nullptr);
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_event, &window, nullptr);
  gst_object_unref(sink);
  if (!window.spool) {
    GstPad *src = gst_element_get_static_pad(window.element, "src");
    // Buffers only: the allocation query before them must still pass.
    gst_pad_add_probe(
        src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
        hold, nullptr, nullptr);
    gst_object_unref(src);
  }

  const Status start = read_status();
  window.started_us = g_get_monotonic_time();
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered(
      bus, 3600 * GST_SECOND,
      static_cast<GstMessageType>(GST_MESSAGE_APPLICATION | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  int result = 0;
  if (message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_APPLICATION) {
    report(window, argv[1], size, start);
  } else {
    if (message != nullptr) {
      GError *failure = nullptr;
      gst_message_parse_error(message, &failure, nullptr);
      std::printf("failed    %s: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                  failure->message);
      g_error_free(failure);
    } else {
      std::printf("failed    no result within the limit\n");
    }
    std::printf("          after %" G_GUINT64_FORMAT " buffers\n", window.arrived);
    result = 1;
  }
  if (message != nullptr)
    gst_message_unref(message);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(window.element);
  gst_object_unref(pipeline);
  if (rmdir(window.directory.c_str()) != 0) {
    std::perror(window.directory.c_str());
    result = 1;
  }
  return result;
}
