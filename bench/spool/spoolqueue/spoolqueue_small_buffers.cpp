// Buffers per second of small buffers into spoolqueue, against queue and against the floor.
//
// The benchmark source writes every byte of each buffer into heap memory of its own pool and
// pushes it through the element into fakesink: spoolqueue copies each buffer into its spool
// (`copied-buffers` counts them), queue carries the heap buffers as they are. The floor is
// what storing the same bytes costs at least: in one thread, each buffer is written (memset)
// into one heap block and appended to one file with one write, the file made in the same
// directory and removed at the end. Nothing is synced: the bytes go to the page cache, as the
// element's do. Between the two, the log alone: in one thread, each heap buffer is written and
// appended to a spool log (what spoolqueue does with it), and the copies are freed in order 200
// buffers later, as a window of 200 buffers frees them; this is the library's part of the
// element's cost, without its two threads. The places case is the same with the calls that the
// element makes: each buffer written as a place (staged, where it is small), and the memory taken
// from it 200 buffers later.
//
// Usage:
//   spoolqueue-small-buffers compare SIZE COUNT REPETITIONS [SPOOL-DIR]
//     floor, log, spoolqueue, queue and places in turn, REPETITIONS times, COUNT buffers of SIZE
//     bytes each run; prints every run, the medians and the ratios, and "result" lines: "result
//     SIZE CASE BUFFERS-PER-SECOND". The machine's speed can change from one round to the next (a
//     shared or virtual machine): the median of each round's own ratio of spoolqueue to queue is
//     printed too.
//   spoolqueue-small-buffers once floor|log|places|spoolqueue|queue SIZE COUNT [SPOOL-DIR]
//     one run of one case, for a system-call count (syscalls-per-buffer.py).
//   spoolqueue-small-buffers compare-reading SIZE COUNT REPETITIONS [SPOOL-DIR]
//     spoolqueue and queue in turn, as compare runs them, into a sink that maps every buffer and
//     reads every byte of it, as a muxer, filesink or appsink does.
//   spoolqueue-small-buffers drain|drain-reading SIZE WINDOW REPETITIONS [SPOOL-DIR]
//     spoolqueue (delay mode) and queue in turn, each filled with a whole stream of WINDOW bytes
//     (K, M, G suffixes) of SIZE-byte buffers while a probe holds the buffers on its source pad,
//     then let go into fakesink (drain-reading: a sink that reads every byte); times the drain,
//     from the release to EOS at the sink, and prints the paired ratio of the rates.
//   spoolqueue-small-buffers drain-reading-alone SIZE WINDOW REPETITIONS [SPOOL-DIR]
//     spoolqueue's drain-reading alone, for a window larger than queue can hold in the heap (a
//     32-bit process's address space): its rate, and the most file pages mapped (RssFile) and the
//     largest address space (VmPeak) of the process.
#include "process.h"
#include "spoolqueue_bench_source.h"

#include <gst/spoolchunk/gstspoollog.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace spoolqueue_bench;

namespace {

// In this order in each round. The places case comes last: the segments that it writes (as the log
// case's) leave dirty pages for the kernel to write back, which would slow the element's run after
// it.
enum Case { kFloor, kLog, kSpoolQueue, kQueue, kPlaces, kCases };
constexpr const char *kCaseNames[] = {"floor", "log", "spoolqueue", "queue", "places"};

// The window of the spoolqueue and log cases, in buffers: queue's default.
constexpr guint kWindow = 200;

struct Run {
  double seconds = 0;
  guint64 copied = 0;
  bool ok = false;
};

// One file, one write per buffer: the least any store of these bytes does.
Run run_floor(std::size_t size, guint64 count, const std::string &directory) {
  Run run;
  std::string name = directory + "/floor.XXXXXX";
  std::vector<unsigned char> block(size);
  const gint64 start = g_get_monotonic_time();
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    std::perror("mkostemp");
    return run;
  }
  run.ok = true;
  for (guint64 i = 0; i < count && run.ok; i++) {
    std::memset(block.data(), 0x5a, size);
    run.ok = write(fd, block.data(), size) == static_cast<ssize_t>(size);
  }
  close(fd);
  unlink(name.c_str());
  run.seconds = (g_get_monotonic_time() - start) / 1e6;
  if (!run.ok)
    std::perror("write");
  return run;
}

// The library's part: append to a log, free 200 buffers later, in one thread.
Run run_log(std::size_t size, guint64 count, const std::string &directory) {
  Run run;
  GstSpoolLog *log = gst_spool_log_new(directory.c_str(), 0);
  GstBuffer *source = gst_buffer_new_allocate(nullptr, size, nullptr);
  std::vector<GstBuffer *> window(kWindow, nullptr);
  const gint64 start = g_get_monotonic_time();
  run.ok = true;
  for (guint64 i = 0; i < count && run.ok; i++) {
    GstMapInfo map;
    gst_buffer_map(source, &map, GST_MAP_WRITE);
    std::memset(map.data, 0x5a, size);
    gst_buffer_unmap(source, &map);
    GstBuffer *&slot = window[i % kWindow];
    if (slot != nullptr)
      gst_buffer_unref(slot);
    slot = gst_spool_log_append(log, source);
    run.ok = slot != nullptr;
  }
  for (GstBuffer *buffer : window) {
    if (buffer != nullptr)
      gst_buffer_unref(buffer);
  }
  gst_object_unref(log);
  run.seconds = (g_get_monotonic_time() - start) / 1e6;
  gst_buffer_unref(source);
  if (!run.ok)
    std::perror("gst_spool_log_append");
  return run;
}

// The library's part as the element uses it: each heap buffer written to a log as a place (small
// ones staged), its memory taken 200 buffers later and freed, in one thread.
Run run_places(std::size_t size, guint64 count, const std::string &directory) {
  struct Place {
    GstSpoolLogSegment *segment = nullptr;
    guint64 offset = 0;
  };
  Run run;
  GstSpoolLog *log = gst_spool_log_new(directory.c_str(), 0);
  GstBuffer *source = gst_buffer_new_allocate(nullptr, size, nullptr);
  std::vector<Place> window(kWindow);
  const gint64 start = g_get_monotonic_time();
  run.ok = true;
  for (guint64 i = 0; i < count && run.ok; i++) {
    GstMapInfo map;
    gst_buffer_map(source, &map, GST_MAP_WRITE);
    std::memset(map.data, 0x5a, size);
    gst_buffer_unmap(source, &map);
    Place &slot = window[i % kWindow];
    if (slot.segment != nullptr)
      gst_memory_unref(gst_spool_log_segment_take_memory(slot.segment, slot.offset, size));
    slot.segment = nullptr;
    run.ok = gst_spool_log_write(log, source, &slot.segment, &slot.offset);
  }
  for (Place &slot : window) {
    if (slot.segment != nullptr)
      gst_memory_unref(gst_spool_log_segment_take_memory(slot.segment, slot.offset, size));
  }
  gst_object_unref(log);
  run.seconds = (g_get_monotonic_time() - start) / 1e6;
  gst_buffer_unref(source);
  if (!run.ok)
    std::perror("gst_spool_log_write");
  return run;
}

// Whether the sink reads every buffer (compare-reading), and what it read, so that the reads are
// not optimised away; and the most file pages the process had mapped (RssFile) in a run, read
// every 4,096 buffers.
bool reading_sink = false;
bool spoolqueue_alone = false;
guint64 bytes_read_sum = 0;
guint64 buffers_read = 0;
long peak_rss_file_kib = 0;

void read_every_byte(GstElement *, GstBuffer *buffer, GstPad *, gpointer) {
  if (++buffers_read % 4096 == 0)
    peak_rss_file_kib = std::max(peak_rss_file_kib, spoolbench::status_kib("RssFile"));
  GstMapInfo info;
  if (!gst_buffer_map(buffer, &info, GST_MAP_READ))
    return;
  guint64 sum = 0;
  for (gsize i = 0; i < info.size; i++)
    sum += info.data[i];
  bytes_read_sum += sum;
  gst_buffer_unmap(buffer, &info);
}

// The benchmark's pipeline: the source's heap buffers through the element `which`, named "q",
// with `limits`, into fakesink (which maps and reads every buffer where the sink reads);
// nullptr, the reason printed, where it cannot be made.
GstElement *launch(Case which, std::size_t size, guint64 count, const std::string &directory,
                   const std::string &limits) {
  const std::string element =
      std::string(which == kSpoolQueue ? "spoolqueue directory=" + directory : "queue") +
      " name=q " + limits;
  const std::string description =
      "spoolqueuebenchsrc allocation=" + std::to_string(kHeap) +
      " blocksize=" + std::to_string(size) + " num-buffers=" + std::to_string(count) + " ! " +
      element + " ! fakesink name=sink" + (reading_sink ? " signal-handoffs=true" : "");
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
    if (pipeline != nullptr)
      gst_object_unref(pipeline);
    return nullptr;
  }
  if (reading_sink) {
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_signal_connect(sink, "handoff", G_CALLBACK(read_every_byte), nullptr);
    gst_object_unref(sink);
  }
  return pipeline;
}

// The next message of `type` on the pipeline's bus; nullptr on an error or after an hour.
GstMessage *wait_for(GstElement *pipeline, GstMessageType type) {
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered(
      bus, 3600 * GST_SECOND, static_cast<GstMessageType>(type | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  if (message != nullptr && GST_MESSAGE_TYPE(message) == type)
    return message;
  if (message != nullptr)
    gst_message_unref(message);
  return nullptr;
}

// What the element copied into its spool, for the report.
guint64 copied_buffers(Case which, GstElement *pipeline) {
  guint64 copied = 0;
  if (which == kSpoolQueue) {
    GstElement *queue = gst_bin_get_by_name(GST_BIN(pipeline), "q");
    g_object_get(queue, "copied-buffers", &copied, nullptr);
    gst_object_unref(queue);
  }
  return copied;
}

// Both elements hold up to 200 buffers, queue's default; fakesink drops each buffer as it
// comes (mapped and read first, where the sink reads), so the window stays short and the run
// measures the way in and out.
Run run_pipeline(Case which, std::size_t size, guint64 count, const std::string &directory) {
  Run run;
  GstElement *pipeline =
      launch(which, size, count, directory,
             "max-size-buffers=" + std::to_string(kWindow) + " max-size-bytes=0 max-size-time=0");
  if (pipeline == nullptr)
    return run;
  const gint64 start = g_get_monotonic_time();
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstMessage *eos = wait_for(pipeline, GST_MESSAGE_EOS);
  run.seconds = (g_get_monotonic_time() - start) / 1e6;
  run.ok = eos != nullptr;
  if (eos != nullptr)
    gst_message_unref(eos);
  run.copied = copied_buffers(which, pipeline);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  if (!run.ok)
    std::fprintf(stderr, "the %s pipeline failed\n", kCaseNames[which]);
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

GstPadProbeReturn hold_buffers(GstPad *, GstPadProbeInfo *, gpointer) {
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_filled(GstPad *, GstPadProbeInfo *info, gpointer data) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS)
    return GST_PAD_PROBE_OK;
  auto *element = static_cast<GstElement *>(data);
  gst_element_post_message(
      element, gst_message_new_application(GST_OBJECT(element), gst_structure_new_empty("filled")));
  return GST_PAD_PROBE_OK;
}

// The drain of a filled window. The element holds no limit, so the whole stream goes in while the
// probe holds its first buffer on the source pad; EOS at its sink pad says that all of it is in.
// The drain is timed from the probe's removal to EOS at the sink.
Run run_drain(Case which, std::size_t size, guint64 count, const std::string &directory) {
  Run run;
  GstElement *pipeline =
      launch(which, size, count, directory, "max-size-buffers=0 max-size-bytes=0 max-size-time=0");
  if (pipeline == nullptr)
    return run;
  GstElement *queue = gst_bin_get_by_name(GST_BIN(pipeline), "q");
  GstPad *pad = gst_element_get_static_pad(queue, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_filled, queue, nullptr);
  gst_object_unref(pad);
  // Buffers only: the allocation query before them must still pass.
  GstPad *src = gst_element_get_static_pad(queue, "src");
  const gulong hold = gst_pad_add_probe(
      src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
      hold_buffers, nullptr, nullptr);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstMessage *filled = wait_for(pipeline, GST_MESSAGE_APPLICATION);
  if (filled != nullptr) {
    gst_message_unref(filled);
    const gint64 start = g_get_monotonic_time();
    gst_pad_remove_probe(src, hold);
    GstMessage *eos = wait_for(pipeline, GST_MESSAGE_EOS);
    run.seconds = (g_get_monotonic_time() - start) / 1e6;
    run.ok = eos != nullptr;
    if (eos != nullptr)
      gst_message_unref(eos);
  }
  gst_object_unref(src);
  gst_object_unref(queue);
  run.copied = copied_buffers(which, pipeline);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  if (!run.ok)
    std::fprintf(stderr, "the %s drain failed\n", kCaseNames[which]);
  return run;
}

int drain(std::size_t size, guint64 window, guint64 repetitions, const std::string &directory) {
  const guint64 count = window / size;
  std::vector<double> paired;
  std::printf("drain of a window of %" G_GUINT64_FORMAT
              " %zu-byte buffers (%.2f GiB), %" G_GUINT64_FORMAT
              " rounds of spoolqueue and queue in turn, into %s\n",
              count, size, count * size / 1073741824.0, repetitions,
              reading_sink ? "a sink that reads every byte" : "fakesink");
  for (guint64 r = 0; r < repetitions; r++) {
    double rates[2] = {};
    for (Case which : {kSpoolQueue, kQueue}) {
      if (spoolqueue_alone && which == kQueue)
        continue;
      peak_rss_file_kib = 0;
      const Run run = run_drain(which, size, count, directory);
      if (!run.ok)
        return 1;
      rates[which == kQueue] = count / run.seconds;
      std::printf("run %" G_GUINT64_FORMAT " %-10s %12.0f buffers/s  %8.3f s  %8.1f MiB/s\n", r + 1,
                  kCaseNames[which], count / run.seconds, run.seconds,
                  count * size / run.seconds / 1048576.0);
      if (spoolqueue_alone)
        std::printf("  peak RssFile %.1f MiB, VmPeak %.1f MiB\n", peak_rss_file_kib / 1024.0,
                    spoolbench::status_kib("VmPeak") / 1024.0);
      std::fflush(stdout);
    }
    paired.push_back(rates[0] / rates[1]);
  }
  if (spoolqueue_alone)
    return 0;
  std::printf(
      "paired %zu drain spoolqueue/queue %.3f (median of the rounds' ratios, %.3f to %.3f)\n", size,
      median(paired), *std::min_element(paired.begin(), paired.end()),
      *std::max_element(paired.begin(), paired.end()));
  return 0;
}

Run run_case(Case which, std::size_t size, guint64 count, const std::string &directory) {
  switch (which) {
  case kFloor:
    return run_floor(size, count, directory);
  case kLog:
    return run_log(size, count, directory);
  case kPlaces:
    return run_places(size, count, directory);
  default:
    return run_pipeline(which, size, count, directory);
  }
}

bool parse_case(const char *name, Case *which) {
  for (int i = kFloor; i < kCases; i++) {
    if (std::strcmp(name, kCaseNames[i]) == 0) {
      *which = static_cast<Case>(i);
      return true;
    }
  }
  return false;
}

bool parse_count(const char *text, guint64 *value) {
  char *end = nullptr;
  *value = g_ascii_strtoull(text, &end, 10);
  return end != text && *end == '\0' && *value > 0;
}

// A count with an optional K, M or G suffix (powers of 1024).
bool parse_size(const char *text, guint64 *value) {
  char *end = nullptr;
  *value = g_ascii_strtoull(text, &end, 10);
  const char *suffixes = "KMG";
  const char *suffix = end != text && *end != '\0' ? std::strchr(suffixes, *end) : nullptr;
  if (suffix != nullptr) {
    *value <<= 10 * (suffix - suffixes + 1);
    end++;
  }
  return end != text && *end == '\0' && *value > 0;
}

int compare(std::size_t size, guint64 count, guint64 repetitions, const std::string &directory) {
  std::vector<double> rates[kCases];
  std::printf("%zu-byte buffers, %" G_GUINT64_FORMAT " a run, %" G_GUINT64_FORMAT
              " runs of each case in turn%s\n",
              size, count, repetitions, reading_sink ? ", into a sink that reads them" : "");
  for (guint64 r = 0; r < repetitions; r++) {
    for (int i = kFloor; i < kCases; i++) {
      if (reading_sink && i != kSpoolQueue && i != kQueue)
        continue; // a sink that reads is a pipeline's
      peak_rss_file_kib = 0;
      const Run run = run_case(static_cast<Case>(i), size, count, directory);
      if (!run.ok)
        return 1;
      rates[i].push_back(count / run.seconds);
      std::printf("run %" G_GUINT64_FORMAT " %-10s %12.0f buffers/s  %8.3f s", r + 1, kCaseNames[i],
                  count / run.seconds, run.seconds);
      if (reading_sink)
        std::printf("  peak RssFile %.1f MiB", peak_rss_file_kib / 1024.0);
      if (i == kSpoolQueue)
        std::printf("  copied-buffers %" G_GUINT64_FORMAT, run.copied);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  std::vector<double> paired;
  for (guint64 r = 0; r < repetitions; r++)
    paired.push_back(rates[kSpoolQueue][r] / rates[kQueue][r]);
  double medians[kCases];
  for (int i = kFloor; i < kCases; i++) {
    if (rates[i].empty())
      continue;
    medians[i] = median(rates[i]);
    std::printf("result %zu %s %.0f\n", size, kCaseNames[i], medians[i]);
  }
  if (!reading_sink)
    std::printf("ratio  %zu spoolqueue/queue %.3f spoolqueue/floor %.3f log/floor %.3f "
                "places/floor %.3f queue/floor %.3f\n",
                size, medians[kSpoolQueue] / medians[kQueue],
                medians[kSpoolQueue] / medians[kFloor], medians[kLog] / medians[kFloor],
                medians[kPlaces] / medians[kFloor], medians[kQueue] / medians[kFloor]);
  std::printf("paired %zu spoolqueue/queue %.3f (median of the rounds' ratios, %.3f to %.3f)\n",
              size, median(paired), *std::min_element(paired.begin(), paired.end()),
              *std::max_element(paired.begin(), paired.end()));
  return 0;
}

int usage(const char *program) {
  std::fprintf(
      stderr,
      "usage: %s compare SIZE COUNT REPETITIONS [SPOOL-DIR]\n"
      "       %s compare-reading SIZE COUNT REPETITIONS [SPOOL-DIR]\n"
      "       %s drain|drain-reading|drain-reading-alone SIZE WINDOW REPETITIONS [SPOOL-DIR]\n"
      "       %s once floor|log|places|spoolqueue|queue SIZE COUNT [SPOOL-DIR]\n",
      program, program, program, program);
  return 2;
}

} // namespace

// The element comes from the build tree unless GST_PLUGIN_PATH says otherwise.
int main(int argc, char **argv) {
  g_setenv("GST_PLUGIN_PATH", SPOOL_PLUGIN_DIR, FALSE);
  gst_init(&argc, &argv);
  register_source();
  const bool once = argc >= 2 && std::strcmp(argv[1], "once") == 0;
  spoolqueue_alone = argc >= 2 && std::strcmp(argv[1], "drain-reading-alone") == 0;
  const bool draining =
      argc >= 2 && (std::strcmp(argv[1], "drain") == 0 ||
                    std::strcmp(argv[1], "drain-reading") == 0 || spoolqueue_alone);
  reading_sink = argc >= 2 && (std::strcmp(argv[1], "compare-reading") == 0 ||
                               std::strcmp(argv[1], "drain-reading") == 0 || spoolqueue_alone);
  const bool comparing =
      argc >= 2 && (std::strcmp(argv[1], "compare") == 0 || (reading_sink && !draining));
  Case which = kFloor;
  guint64 size = 0, count = 0, repetitions = 0;
  if (!(once && (argc == 5 || argc == 6) && parse_case(argv[2], &which) &&
        parse_count(argv[3], &size) && parse_count(argv[4], &count)) &&
      !(comparing && (argc == 5 || argc == 6) && parse_count(argv[2], &size) &&
        parse_count(argv[3], &count) && parse_count(argv[4], &repetitions)) &&
      !(draining && (argc == 5 || argc == 6) && parse_count(argv[2], &size) &&
        parse_size(argv[3], &count) && parse_count(argv[4], &repetitions)))
    return usage(argv[0]);
  // A private directory in the spool directory, removed at the end: spoolqueue makes its
  // subdirectory in it and removes that going to NULL.
  std::string directory =
      std::string(argc == 6 ? argv[5] : g_get_tmp_dir()) + "/spoolqueue-small-buffers.XXXXXX";
  if (g_mkdtemp(directory.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  int result = 0;
  if (once) {
    const Run run = run_case(which, size, count, directory);
    result = run.ok ? 0 : 1;
    std::printf("result %" G_GUINT64_FORMAT " %s %.0f\n", size, kCaseNames[which],
                count / run.seconds);
  } else if (draining) {
    result = drain(size, count, repetitions, directory);
  } else {
    result = compare(size, count, repetitions, directory);
  }
  if (rmdir(directory.c_str()) != 0) {
    std::perror(directory.c_str());
    result = 1;
  }
  return result;
}
