// The time-shift elements, spoolsink and spoolsrc, against the nearest GStreamer-only way of
// holding a window for readers: a tee whose branches are queues, one leaky queue holding the
// window in memory (its source pad blocked, as nobody reads it) and one queue for each reader at
// the live edge. queue2's ring buffer is left out: it buffers a byte stream for the one
// downstream of its own pipeline, so a reader cannot pause or seek while the writer goes on.
//
// The source (timeshift_source.h) pushes new buffers over pre-made bytes with timestamps, so
// that no producer's work is timed; each reader is a pipeline of its own ending in fakesink
// sync=false (spoolsrc) or a tee branch ending in one (queue).
//
// Usage:
//   timeshift-bench throughput SIZE COUNT ROUNDS WINDOW-SECONDS [SPOOL-DIR]
//     COUNT buffers of SIZE bytes, 20 ms each (a window of 60 s holds 3,000 of them), written
//     with no reader, one and two, through spoolsink and through the tee, the six cases in turn,
//     ROUNDS times. Prints every run, then "result SIZE CASE WRITTEN/S DELIVERED/S SHARE"
//     (medians: the writer's buffers per second until its EOS, and until every reader's EOS,
//     and the share of the buffers that the slowest reader got: spoolsink never waits for a
//     reader, which jumps when it falls behind the window, while the tee's queues hold the
//     writer back for theirs) and "paired SIZE READERS RATIO LOW HIGH", the median of each
//     round's spoolsink/tee ratio of the writer's rate.
//   timeshift-bench once CASE SIZE COUNT WINDOW-SECONDS [SPOOL-DIR]
//     One run of one case of the above (spoolsink, spoolsink+1, spoolsink+2, tee, tee+1, tee+2),
//     for an instruction count under callgrind; prints its run line.
//   timeshift-bench seek SEEKS [SPOOL-DIR]
//     A window of 10 min of 30 fps (a camera's 4 Mbit/s: a 100,000-byte keyframe and 29 deltas of
//     13,800 bytes a second) written at once, then paced at 30 fps in real time; a reader plays
//     it (fakesink sync=true) and makes SEEKS flushing seeks to random places in the window, SEEKS
//     more with the window's pages dropped from the page cache before each (back-cold), then
//     SEEKS seeks back to the live edge. Prints "seek KIND MEDIAN-MS P95-MS MAX-MS", the time from
//     the seek call to the first buffer after the flush at the reader's sink, and the landings
//     that were not at a keyframe at or before the target (there should be none).
//   timeshift-bench window spoolsink|queue MINUTES [SPOOL-DIR]
//     1.25 windows of MINUTES of that camera stream, each buffer's bytes its own, written as fast
//     as the element takes them, spoolsink max-size-time or a leaky queue with its source pad
//     blocked; then "result ELEMENT
//     MINUTES DISK-BYTES RSS-KIB START-RSS-KIB HWM-KIB".
#include "process.h"
#include "timeshift_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace timeshift_bench;

namespace {

constexpr guint64 kFrame30 = GST_SECOND / 30;
constexpr guint kKeyBytes = 100000, kDeltaBytes = 13800, kGop = 30;
constexpr gint64 kWait = 600 * G_TIME_SPAN_SECOND;

// What the probes saw, under one lock, and the condition the main thread waits on.
struct Watch {
  GMutex lock;
  GCond changed;
  gint64 writer_eos = 0; // monotonic time of the writer's EOS
  guint readers_done = 0;
  gint64 last_reader_eos = 0;
  guint64 written = 0;
  std::vector<guint64> delivered;
  // The seek runs: armed before a seek, then the first buffer after its flush.
  bool armed = false, flushed = false;
  gint64 landed_at = 0;
  GstClockTime landed_pts = GST_CLOCK_TIME_NONE;
  bool landed_key = false;
  Watch() {
    g_mutex_init(&lock);
    g_cond_init(&changed);
  }
  ~Watch() {
    g_mutex_clear(&lock);
    g_cond_clear(&changed);
  }
  // Waits until done() holds, for at most kWait; false on time-out.
  template <typename Done> bool wait(Done done) {
    const gint64 until = g_get_monotonic_time() + kWait;
    g_mutex_lock(&lock);
    while (!done() && g_cond_wait_until(&changed, &lock, until))
      ;
    const bool ok = done();
    g_mutex_unlock(&lock);
    return ok;
  }
};

struct ReaderProbe {
  Watch *watch;
  guint index;
};

GstPadProbeReturn on_writer(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *watch = static_cast<Watch *>(data);
  g_mutex_lock(&watch->lock);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    watch->written++;
  } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
    watch->writer_eos = g_get_monotonic_time();
    g_cond_broadcast(&watch->changed);
  }
  if (watch->written % 1000 == 0)
    g_cond_broadcast(&watch->changed);
  g_mutex_unlock(&watch->lock);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_reader(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *probe = static_cast<ReaderProbe *>(data);
  Watch *watch = probe->watch;
  g_mutex_lock(&watch->lock);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    watch->delivered[probe->index]++;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (watch->armed && watch->flushed) {
      watch->landed_at = g_get_monotonic_time();
      watch->landed_pts = GST_BUFFER_PTS(buffer);
      watch->landed_key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
      watch->armed = false;
      g_cond_broadcast(&watch->changed);
    }
  } else {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
      watch->readers_done++;
      watch->last_reader_eos = g_get_monotonic_time();
      g_cond_broadcast(&watch->changed);
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP && watch->armed) {
      watch->flushed = true;
    }
  }
  g_mutex_unlock(&watch->lock);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn block(GstPad *, GstPadProbeInfo *, gpointer) {
  return GST_PAD_PROBE_OK;
}

const auto kBufferOrEvent =
    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                 GST_PAD_PROBE_TYPE_EVENT_FLUSH);

// Buffers only: the queue's serialized queries (ALLOCATION) still go through its task.
const auto kBlockBuffers =
    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER);

GstElement *launch(const std::string &description) {
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) {
    std::fprintf(stderr, "%s: %s\n", description.c_str(), error->message);
    g_error_free(error);
    std::exit(1);
  }
  return pipeline;
}

GstPad *pad_of(GstElement *bin, const char *element, const char *pad) {
  GstElement *child = gst_bin_get_by_name(GST_BIN(bin), element);
  GstPad *result = gst_element_get_static_pad(child, pad);
  gst_object_unref(child);
  return result;
}

void probe(GstElement *bin, const char *element, const char *pad, GstPadProbeType type,
           GstPadProbeCallback callback, gpointer data) {
  GstPad *target = pad_of(bin, element, pad);
  gst_pad_add_probe(target, type, callback, data, nullptr);
  gst_object_unref(target);
}

// The first error on a bus, printed; the run then counts as failed.
bool bus_failed(GstElement *pipeline) {
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (message == nullptr)
    return false;
  GError *error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  std::fprintf(stderr, "error from %s: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
               error->message);
  g_error_free(error);
  gst_message_unref(message);
  return true;
}

void stop(GstElement *pipeline) {
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

std::string source(guint key, guint delta, guint gop, guint64 duration, gint64 count, gint64 fast) {
  return "timeshiftbenchsrc key-size=" + std::to_string(key) +
         " delta-size=" + std::to_string(delta) + " gop=" + std::to_string(gop) +
         " frame-duration=" + std::to_string(duration) + " num-buffers=" + std::to_string(count) +
         " fast-buffers=" + std::to_string(fast);
}

// ---- throughput

enum Case { kSpool0, kSpool1, kSpool2, kTee0, kTee1, kTee2, kCases };
constexpr const char *kCaseNames[] = {"spoolsink", "spoolsink+1", "spoolsink+2",
                                      "tee",       "tee+1",       "tee+2"};

struct Run {
  double written_per_second = 0, delivered_per_second = 0;
  std::vector<guint64> delivered;
  bool ok = false;
};

Run run_throughput(Case which, guint size, guint64 count, guint64 window_seconds,
                   const std::string &directory) {
  const guint readers = which % 3;
  const bool spool = which < kTee0;
  const std::string src = source(size, size, 1, 20 * GST_MSECOND, count, -1);
  const std::string time = std::to_string(window_seconds * GST_SECOND);
  Watch watch;
  watch.delivered.assign(readers, 0);
  std::vector<ReaderProbe> probes(readers);
  std::vector<GstElement *> pipelines;
  GstElement *writer = nullptr;
  if (spool) {
    for (guint i = 0; i < readers; i++) {
      GstElement *reader = launch("spoolsrc window=bench ! fakesink name=r sync=false");
      probes[i] = {&watch, i};
      probe(reader, "r", "sink", kBufferOrEvent, on_reader, &probes[i]);
      pipelines.push_back(reader);
    }
    writer = launch(src + " ! spoolsink name=w window=bench max-size-time=" + time +
                    " directory=" + directory);
    probe(writer, "w", "sink", kBufferOrEvent, on_writer, &watch);
  } else {
    std::string description = src +
                              " ! tee name=w ! queue name=window leaky=downstream "
                              "max-size-buffers=0 max-size-bytes=0 max-size-time=" +
                              time + " ! fakesink async=false";
    for (guint i = 0; i < readers; i++) {
      gchar *branch = g_strdup_printf(" w. ! queue ! fakesink sync=false name=r%u", i);
      description += branch;
      g_free(branch);
    }
    writer = launch(description);
    probe(writer, "window", "src", kBlockBuffers, block, nullptr);
    probe(writer, "w", "sink", kBufferOrEvent, on_writer, &watch);
    for (guint i = 0; i < readers; i++) {
      probes[i] = {&watch, i};
      gchar *name = g_strdup_printf("r%u", i);
      probe(writer, name, "sink", kBufferOrEvent, on_reader, &probes[i]);
      g_free(name);
    }
  }
  for (GstElement *reader : pipelines)
    gst_element_set_state(reader, GST_STATE_PLAYING);
  const gint64 start = g_get_monotonic_time();
  gst_element_set_state(writer, GST_STATE_PLAYING);
  Run run;
  run.ok = watch.wait([&] { return watch.writer_eos != 0 && watch.readers_done == readers; });
  pipelines.push_back(writer);
  for (GstElement *pipeline : pipelines)
    run.ok = !bus_failed(pipeline) && run.ok;
  for (GstElement *pipeline : pipelines)
    stop(pipeline);
  const gint64 end = readers > 0 ? watch.last_reader_eos : watch.writer_eos;
  run.written_per_second = count / ((watch.writer_eos - start) / 1e6);
  run.delivered_per_second = count / ((std::max(end, watch.writer_eos) - start) / 1e6);
  run.delivered = watch.delivered;
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

int throughput(guint size, guint64 count, guint64 rounds, guint64 window_seconds,
               const std::string &directory) {
  std::vector<double> written[kCases], delivered[kCases], share[kCases];
  std::printf("%u-byte buffers of 20 ms, %" G_GUINT64_FORMAT " a run, window %" G_GUINT64_FORMAT
              " s, %" G_GUINT64_FORMAT " rounds of the cases in turn\n",
              size, count, window_seconds, rounds);
  for (guint64 r = 0; r < rounds; r++) {
    for (int i = kSpool0; i < kCases; i++) {
      const Run run = run_throughput(static_cast<Case>(i), size, count, window_seconds, directory);
      if (!run.ok) {
        std::fprintf(stderr, "the %s run failed\n", kCaseNames[i]);
        return 1;
      }
      written[i].push_back(run.written_per_second);
      delivered[i].push_back(run.delivered_per_second);
      // The share of the written buffers that the slowest reader got: a reader that falls
      // behind the window jumps, and spoolsink never waits for it.
      guint64 fewest = count;
      for (guint64 got : run.delivered)
        fewest = std::min(fewest, got);
      share[i].push_back(static_cast<double>(fewest) / count);
      std::printf("run %" G_GUINT64_FORMAT " %-12s written %10.0f/s  delivered %10.0f/s", r + 1,
                  kCaseNames[i], run.written_per_second, run.delivered_per_second);
      for (guint64 got : run.delivered)
        std::printf("  reader got %" G_GUINT64_FORMAT, got);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  for (int i = kSpool0; i < kCases; i++)
    std::printf("result %u %s %.0f %.0f %.3f\n", size, kCaseNames[i], median(written[i]),
                median(delivered[i]), median(share[i]));
  for (int readers = 0; readers < 3; readers++) {
    std::vector<double> ratios;
    for (guint64 r = 0; r < rounds; r++)
      ratios.push_back(written[kSpool0 + readers][r] / written[kTee0 + readers][r]);
    std::printf("paired %u %d %.3f %.3f %.3f\n", size, readers, median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  }
  return 0;
}

int once(Case which, guint size, guint64 count, guint64 window_seconds,
         const std::string &directory) {
  const Run run = run_throughput(which, size, count, window_seconds, directory);
  std::printf("once %s %u %" G_GUINT64_FORMAT " written %.0f/s delivered %.0f/s", kCaseNames[which],
              size, count, run.written_per_second, run.delivered_per_second);
  for (guint64 got : run.delivered)
    std::printf("  reader got %" G_GUINT64_FORMAT, got);
  std::printf("\n");
  return run.ok ? 0 : 1;
}

int case_of(const char *name) {
  for (int i = kSpool0; i < kCases; i++)
    if (std::strcmp(name, kCaseNames[i]) == 0)
      return i;
  return -1;
}

// ---- seeks

struct Range {
  gint64 start = -1, end = -1;
};

Range seekable(GstElement *pipeline) {
  Range range;
  GstQuery *query = gst_query_new_seeking(GST_FORMAT_TIME);
  gboolean able = FALSE;
  if (gst_element_query(pipeline, query))
    gst_query_parse_seeking(query, nullptr, &able, &range.start, &range.end);
  gst_query_unref(query);
  if (!able)
    range = {};
  return range;
}

// One flushing seek and the time to the first buffer after its flush, in ms; -1 on failure.
double timed_seek(GstElement *pipeline, Watch &watch, GstSeekType type, gint64 target,
                  bool *at_keyframe_before) {
  g_mutex_lock(&watch.lock);
  watch.armed = true;
  watch.flushed = false;
  g_mutex_unlock(&watch.lock);
  const gint64 start = g_get_monotonic_time();
  if (!gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, type, target,
                        GST_SEEK_TYPE_NONE, -1))
    return -1;
  if (!watch.wait([&] { return !watch.armed; }))
    return -1;
  g_mutex_lock(&watch.lock);
  const double ms = (watch.landed_at - start) / 1e3;
  *at_keyframe_before =
      watch.landed_key && (type != GST_SEEK_TYPE_SET ||
                           (watch.landed_pts <= static_cast<guint64>(target) &&
                            watch.landed_pts + kGop * kFrame30 > static_cast<guint64>(target)));
  g_mutex_unlock(&watch.lock);
  return ms;
}

void print_seeks(const char *kind, const std::vector<double> &ms, guint wrong) {
  std::printf("seek %s %.3f %.3f %.3f ms (%zu seeks; %u not at a keyframe at or before the "
              "target)\n",
              kind, median(ms), percentile(ms, 0.95), *std::max_element(ms.begin(), ms.end()),
              ms.size(), wrong);
}

// Drops the window's pages from the page cache (written back first), so that the next seek
// reads its keyframe from the disk: what a seek far back in a window larger than the cache
// costs. Only the benchmark's own files are touched.
void evict(const std::string &path) {
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr)
    return;
  while (const dirent *entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
      continue;
    const std::string child = path + "/" + entry->d_name;
    struct stat status;
    if (lstat(child.c_str(), &status) != 0)
      continue;
    if (S_ISDIR(status.st_mode)) {
      evict(child);
    } else if (S_ISREG(status.st_mode)) {
      const int fd = open(child.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
      }
    }
  }
  closedir(dir);
}

int seeks(guint count, const std::string &directory) {
  constexpr gint64 kFrames = 10 * 60 * 30;
  Watch watch;
  watch.delivered.assign(1, 0);
  GstElement *writer =
      launch(source(kKeyBytes, kDeltaBytes, kGop, kFrame30, -1, kFrames) +
             " ! spoolsink name=w window=seek max-size-time=" + std::to_string(600 * GST_SECOND) +
             " directory=" + directory);
  probe(writer, "w", "sink", kBufferOrEvent, on_writer, &watch);
  gst_element_set_state(writer, GST_STATE_PLAYING);
  if (!watch.wait([&] { return watch.written >= static_cast<guint64>(kFrames); })) {
    std::fprintf(stderr, "the window did not fill\n");
    return 1;
  }
  GstElement *reader = launch("spoolsrc window=seek ! fakesink name=r sync=true");
  ReaderProbe reader_probe{&watch, 0};
  probe(reader, "r", "sink", kBufferOrEvent, on_reader, &reader_probe);
  gst_element_set_state(reader, GST_STATE_PLAYING);
  gst_element_get_state(reader, nullptr, nullptr, 10 * GST_SECOND);
  GRand *random = g_rand_new_with_seed(17);
  enum { kBack, kBackCold, kLive, kKinds };
  std::vector<double> times[kKinds];
  guint wrong[kKinds] = {};
  int result = 0;
  for (guint i = 0; i < kKinds * count && result == 0; i++) {
    const int kind = static_cast<int>(i / count);
    const bool to_live = kind == kLive;
    if (kind == kBackCold)
      evict(directory);
    const Range range = seekable(reader);
    if (range.start < 0 || range.end <= range.start) {
      std::fprintf(stderr, "no seekable range\n");
      result = 1;
      break;
    }
    const gint64 target =
        to_live
            ? 0
            : range.start + static_cast<gint64>(g_rand_double(random) * (range.end - range.start));
    bool right = false;
    const double ms =
        timed_seek(reader, watch, to_live ? GST_SEEK_TYPE_END : GST_SEEK_TYPE_SET, target, &right);
    if (ms < 0) {
      std::fprintf(stderr, "seek %u failed\n", i);
      result = 1;
      break;
    }
    times[kind].push_back(ms);
    wrong[kind] += right ? 0 : 1;
    // The reader plays on for a moment between seeks, as a viewer's does.
    g_usleep(20 * G_TIME_SPAN_MILLISECOND);
  }
  g_rand_free(random);
  if (result == 0) {
    print_seeks("back", times[kBack], wrong[kBack]);
    print_seeks("back-cold", times[kBackCold], wrong[kBackCold]);
    print_seeks("live", times[kLive], wrong[kLive]);
  }
  result = (bus_failed(reader) || bus_failed(writer)) ? 1 : result;
  stop(reader);
  stop(writer);
  return result;
}

// ---- window size

guint64 disk_bytes(const std::string &path) {
  guint64 total = 0;
  struct stat status;
  if (lstat(path.c_str(), &status) != 0)
    return 0;
  total += static_cast<guint64>(status.st_blocks) * 512;
  if (S_ISDIR(status.st_mode)) {
    if (DIR *dir = opendir(path.c_str())) {
      while (const dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
          total += disk_bytes(path + "/" + entry->d_name);
      }
      closedir(dir);
    }
  }
  return total;
}

int window(bool spool, guint minutes, const std::string &directory) {
  const guint64 length = minutes * 60 * GST_SECOND;
  const gint64 frames = static_cast<gint64>(minutes) * 60 * 30 * 5 / 4;
  const long start_rss = spoolbench::status_kib("VmRSS");
  const std::string src =
      source(kKeyBytes, kDeltaBytes, kGop, kFrame30, frames, -1) + " deep-copy=true";
  Watch watch;
  GstElement *writer = spool
                           ? launch(src + " ! spoolsink name=w window=size directory=" + directory +
                                    " max-size-time=" + std::to_string(length))
                           : launch(src +
                                    " ! queue name=w leaky=downstream max-size-buffers=0 "
                                    "max-size-bytes=0 max-size-time=" +
                                    std::to_string(length) + " ! fakesink async=false");
  probe(writer, "w", "sink", kBufferOrEvent, on_writer, &watch);
  if (!spool)
    probe(writer, "w", "src", kBlockBuffers, block, nullptr);
  gst_element_set_state(writer, GST_STATE_PLAYING);
  const bool ok = watch.wait([&] { return watch.writer_eos != 0; }) && !bus_failed(writer);
  const guint64 disk = disk_bytes(directory);
  std::printf("result %s %u %" G_GUINT64_FORMAT " %ld %ld %ld\n", spool ? "spoolsink" : "queue",
              minutes, disk, spoolbench::status_kib("VmRSS"), start_rss,
              spoolbench::status_kib("VmHWM"));
  stop(writer);
  return ok ? 0 : 1;
}

bool parse_count(const char *text, guint64 *value) {
  char *end = nullptr;
  *value = g_ascii_strtoull(text, &end, 10);
  return end != text && *end == '\0' && *value > 0;
}

int usage(const char *program) {
  std::fprintf(stderr,
               "usage: %s throughput SIZE COUNT ROUNDS WINDOW-SECONDS [SPOOL-DIR]\n"
               "       %s once CASE SIZE COUNT WINDOW-SECONDS [SPOOL-DIR]\n"
               "       %s seek SEEKS [SPOOL-DIR]\n"
               "       %s window spoolsink|queue MINUTES [SPOOL-DIR]\n",
               program, program, program, program);
  return 2;
}

} // namespace

// The elements come from the build tree unless GST_PLUGIN_PATH says otherwise.
int main(int argc, char **argv) {
  g_setenv("GST_PLUGIN_PATH", SPOOL_PLUGIN_DIR, FALSE);
  gst_init(&argc, &argv);
  register_timeshift_source();
  const std::string mode = argc >= 2 ? argv[1] : "";
  guint64 a = 0, b = 0, c = 0, d = 0;
  int spool_argument = 0;
  if (mode == "throughput" && (argc == 6 || argc == 7) && parse_count(argv[2], &a) &&
      parse_count(argv[3], &b) && parse_count(argv[4], &c) && parse_count(argv[5], &d))
    spool_argument = 6;
  else if (mode == "once" && (argc == 6 || argc == 7) && case_of(argv[2]) >= 0 &&
           parse_count(argv[3], &a) && parse_count(argv[4], &b) && parse_count(argv[5], &d))
    spool_argument = 6;
  else if (mode == "seek" && (argc == 3 || argc == 4) && parse_count(argv[2], &a))
    spool_argument = 3;
  else if (mode == "window" && (argc == 4 || argc == 5) &&
           (std::strcmp(argv[2], "spoolsink") == 0 || std::strcmp(argv[2], "queue") == 0) &&
           parse_count(argv[3], &a))
    spool_argument = 4;
  else
    return usage(argv[0]);
  // A private directory in the spool directory, removed at the end: the window makes its
  // subdirectory in it and removes it with its last holder.
  std::string directory =
      std::string(argc > spool_argument ? argv[spool_argument] : g_get_tmp_dir()) +
      "/timeshift-bench.XXXXXX";
  if (g_mkdtemp(directory.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  int result = 0;
  if (mode == "throughput")
    result = throughput(static_cast<guint>(a), b, c, d, directory);
  else if (mode == "once")
    result = once(static_cast<Case>(case_of(argv[2])), static_cast<guint>(a), b, d, directory);
  else if (mode == "seek")
    result = seeks(static_cast<guint>(a), directory);
  else
    result = window(std::strcmp(argv[2], "spoolsink") == 0, static_cast<guint>(a), directory);
  if (rmdir(directory.c_str()) != 0) {
    std::perror(directory.c_str());
    result = 1;
  }
  return result;
}
