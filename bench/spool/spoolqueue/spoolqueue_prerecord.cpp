// spoolqueue collecting in pre-record mode: the work of each buffer while the window is full and
// its oldest group goes as a new one comes, the case where finding the oldest group's end is
// paid on every buffer.
//
// The time-shift benchmark source (timeshift_source.h) pushes COUNT buffers over two pre-made
// blocks of bytes as fast as the element takes them, a keyframe and GOP - 1 delta units in turn,
// each FRAME-MS long; spoolqueue collects them in pre-record mode with recording off and a window
// of WINDOW-MS, so that once it is full every group that comes makes the oldest go. EOS while
// collecting drops the window and goes downstream, which ends the run. Nothing is pushed out: the
// run measures the sink pad's side of the element, the copy into the spool included.
//
// Instructions per buffer under callgrind are the difference of two runs of COUNT and 2 x COUNT
// buffers divided by COUNT: what a buffer costs once the window is full, without the start-up.
//
// With "queue" first, the peer does the same: queue leaky=downstream with max-size-time at the
// window and its source pad blocked, as a pre-record is made with queue today.
//
// Usage: spoolqueue-prerecord [queue] KEY-BYTES DELTA-BYTES GOP FRAME-MS COUNT WINDOW-MS
// [SPOOL-DIR]
//   Prints "result GOP COUNT WINDOW-MS SECONDS BUFFERS-PER-SECOND VMHWM-KIB", the time from
//   PLAYING to the EOS at the element's sink pad.
#include "process.h"
#include "timeshift_source.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace timeshift_bench;

namespace {

struct Watch {
  GMutex lock;
  GCond changed;
  gint64 eos_at = 0; // monotonic time of the EOS at the element's sink pad
};

GstPadProbeReturn on_event(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *watch = static_cast<Watch *>(data);
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS)
    return GST_PAD_PROBE_OK;
  g_mutex_lock(&watch->lock);
  watch->eos_at = g_get_monotonic_time();
  g_cond_broadcast(&watch->changed);
  g_mutex_unlock(&watch->lock);
  return GST_PAD_PROBE_OK;
}

// Holds queue's output back, as a pre-record with queue does until its event.
GstPadProbeReturn hold(GstPad *, GstPadProbeInfo *, gpointer) {
  return GST_PAD_PROBE_OK;
}

bool parse_count(const char *text, guint64 *value) {
  char *end = nullptr;
  *value = g_ascii_strtoull(text, &end, 10);
  return end != text && *end == '\0' && *value > 0;
}

} // namespace

// The element comes from the build tree unless GST_PLUGIN_PATH says otherwise.
int main(int argc, char **argv) {
  g_setenv("GST_PLUGIN_PATH", SPOOL_PLUGIN_DIR, FALSE);
  gst_init(&argc, &argv);
  register_timeshift_source();
  const bool queue = argc > 1 && std::string(argv[1]) == "queue";
  if (queue) {
    argv[1] = argv[0];
    argv++;
    argc--;
  }
  guint64 key = 0, delta = 0, gop = 0, frame_ms = 0, count = 0, window_ms = 0;
  if ((argc != 7 && argc != 8) || !parse_count(argv[1], &key) || !parse_count(argv[2], &delta) ||
      !parse_count(argv[3], &gop) || !parse_count(argv[4], &frame_ms) ||
      !parse_count(argv[5], &count) || !parse_count(argv[6], &window_ms)) {
    std::fprintf(stderr,
                 "usage: %s [queue] KEY-BYTES DELTA-BYTES GOP FRAME-MS COUNT WINDOW-MS "
                 "[SPOOL-DIR]\n",
                 argv[0]);
    return 2;
  }
  // A private directory in the spool directory: the element makes its subdirectory in it and
  // removes it as it stops.
  std::string directory =
      std::string(argc == 8 ? argv[7] : g_get_tmp_dir()) + "/spoolqueue-prerecord.XXXXXX";
  if (g_mkdtemp(directory.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  gchar *element_description =
      queue ? g_strdup("queue name=window leaky=downstream")
            : g_strdup_printf("spoolqueue name=window mode=pre-record recording=false directory=%s",
                              directory.c_str());
  gchar *description = g_strdup_printf(
      "timeshiftbenchsrc key-size=%" G_GUINT64_FORMAT " delta-size=%" G_GUINT64_FORMAT
      " gop=%" G_GUINT64_FORMAT " frame-duration=%" G_GUINT64_FORMAT
      " num-buffers=%" G_GUINT64_FORMAT " fast-buffers=-1 ! %s max-size-buffers=0"
      " max-size-bytes=0 max-size-time=%" G_GUINT64_FORMAT " ! fakesink async=false",
      key, delta, gop, frame_ms * GST_MSECOND, count, element_description, window_ms * GST_MSECOND);
  g_free(element_description);
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description, &error);
  g_free(description);
  if (error != nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error->message);
    g_error_free(error);
    return 1;
  }
  Watch watch;
  g_mutex_init(&watch.lock);
  g_cond_init(&watch.changed);
  GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), "window");
  GstPad *sink = gst_element_get_static_pad(element, "sink");
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_event, &watch, nullptr);
  gst_object_unref(sink);
  if (queue) {
    GstPad *src = gst_element_get_static_pad(element, "src");
    // Buffers only: the events and the allocation query before them must still pass.
    gst_pad_add_probe(
        src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
        hold, nullptr, nullptr);
    gst_object_unref(src);
  }
  gst_object_unref(element);

  const gint64 start = g_get_monotonic_time();
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // queue holds its EOS with its output: the run ends at the EOS at its sink pad.
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message = nullptr;
  if (queue) {
    g_mutex_lock(&watch.lock);
    const gint64 deadline = g_get_monotonic_time() + 3600 * G_TIME_SPAN_SECOND;
    while (watch.eos_at == 0 && g_cond_wait_until(&watch.changed, &watch.lock, deadline)) {
    }
    g_mutex_unlock(&watch.lock);
    message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  } else {
    message = gst_bus_timed_pop_filtered(
        bus, 3600 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  }
  gst_object_unref(bus);
  int result = 0;
  const bool ended = queue ? message == nullptr && watch.eos_at != 0
                           : message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (ended) {
    g_mutex_lock(&watch.lock);
    const double seconds = (watch.eos_at - start) / 1e6;
    g_mutex_unlock(&watch.lock);
    std::printf("result %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT
                " %.3f %.0f %ld\n",
                gop, count, window_ms, seconds, count / seconds, spoolbench::status_kib("VmHWM"));
  } else {
    if (message != nullptr) {
      GError *failure = nullptr;
      gst_message_parse_error(message, &failure, nullptr);
      std::fprintf(stderr, "error from %s: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                   failure->message);
      g_error_free(failure);
    } else {
      std::fprintf(stderr, "no EOS within the limit\n");
    }
    result = 1;
  }
  if (message != nullptr)
    gst_message_unref(message);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  g_mutex_clear(&watch.lock);
  g_cond_clear(&watch.changed);
  if (rmdir(directory.c_str()) != 0) {
    std::perror(directory.c_str());
    result = 1;
  }
  return result;
}
