// Heap per frame of a window of vp8enc output, against queue.
//
// vp8enc attaches a GstVP8Meta to every frame. The program encodes 300 frames of 320x240 at
// 30 fps (a keyframe a second) once, then pushes FRAMES of them, retimed, into the element from
// a pad of its own, as fast as it takes them, and holds them all: spoolqueue in pre-record mode
// with recording off, queue with its source pad blocked, both without limits. Before the first
// frame and after the last it reads the heap in use (mallinfo2, with GLib's slices from
// malloc), and prints "result ELEMENT FRAMES HEAP-BYTES-PER-FRAME PAYLOAD-BYTES-PER-FRAME".
//
// Usage: spoolqueue-heap-per-frame spoolqueue|queue [FRAMES] [SPOOL-DIR]
//   FRAMES defaults to an hour of frames, 108000.
#include "process.h"

#include <gst/gst.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr GstClockTime frame_duration = GST_SECOND / 30;

void keep_frame(GstElement *, GstBuffer *buffer, GstPad *, gpointer frames) {
  static_cast<std::vector<GstBuffer *> *>(frames)->push_back(gst_buffer_ref(buffer));
}

// The encoded frames and their caps, from a pipeline run to its end.
GstCaps *encode(std::vector<GstBuffer *> *frames) {
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(
      "videotestsrc num-buffers=300 pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1"
      " ! vp8enc deadline=1 keyframe-max-dist=30 ! fakesink name=sink signal-handoffs=true",
      &error);
  if (pipeline == nullptr) {
    std::fprintf(stderr, "cannot encode: %s\n", error->message);
    std::exit(1);
  }
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  g_signal_connect(sink, "handoff", G_CALLBACK(keep_frame), frames);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *end = gst_bus_timed_pop_filtered(
      bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR) {
    std::fprintf(stderr, "cannot encode\n");
    std::exit(1);
  }
  gst_message_unref(end);
  gst_object_unref(bus);
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  GstCaps *caps = gst_pad_get_current_caps(pad);
  gst_object_unref(pad);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return caps;
}

GstPadProbeReturn hold(GstPad *, GstPadProbeInfo *, gpointer) {
  return GST_PAD_PROBE_OK;
}

} // namespace

// The element comes from the build tree unless GST_PLUGIN_PATH says otherwise.
int main(int argc, char **argv) {
  g_setenv("G_SLICE", "always-malloc", TRUE);
  g_setenv("GST_PLUGIN_PATH", SPOOL_PLUGIN_DIR, FALSE);
  gst_init(&argc, &argv);
  const bool spool = argc >= 2 && std::strcmp(argv[1], "spoolqueue") == 0;
  if (argc < 2 || argc > 4 || (!spool && std::strcmp(argv[1], "queue") != 0)) {
    std::fprintf(stderr, "usage: %s spoolqueue|queue [FRAMES] [SPOOL-DIR]\n", argv[0]);
    return 2;
  }
  const guint64 count = argc >= 3 ? g_ascii_strtoull(argv[2], nullptr, 10) : 108000;
  std::string directory =
      std::string(argc == 4 ? argv[3] : g_get_tmp_dir()) + "/spoolqueue-heap-per-frame.XXXXXX";
  if (g_mkdtemp(directory.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::vector<GstBuffer *> frames;
  GstCaps *caps = encode(&frames);

  // 1. The element between a pad of the program's and a fakesink, playing, holding everything.
  GstElement *pipeline = gst_pipeline_new(nullptr);
  GstElement *element = gst_element_factory_make(argv[1], nullptr);
  GstElement *sink = gst_element_factory_make("fakesink", nullptr);
  if (element == nullptr || sink == nullptr) {
    std::fprintf(stderr, "no %s\n", argv[1]);
    return 1;
  }
  g_object_set(element, "max-size-buffers", 0, "max-size-bytes", 0, "max-size-time",
               G_GUINT64_CONSTANT(0), nullptr);
  if (spool)
    gst_util_set_object_arg(G_OBJECT(element), "mode", "pre-record");
  if (spool)
    g_object_set(element, "directory", directory.c_str(), nullptr);
  g_object_set(sink, "async", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), element, sink, nullptr);
  gst_element_link(element, sink);
  GstPad *element_src = gst_element_get_static_pad(element, "src");
  gst_pad_add_probe(element_src, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, hold, nullptr, nullptr);
  gst_object_unref(element_src);
  GstPad *pad = gst_pad_new("src", GST_PAD_SRC);
  GstPad *element_sink = gst_element_get_static_pad(element, "sink");
  gst_pad_set_active(pad, TRUE);
  gst_pad_link(pad, element_sink);
  gst_object_unref(element_sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  gst_pad_push_event(pad, gst_event_new_stream_start("heap-per-frame"));
  gst_pad_push_event(pad, gst_event_new_caps(caps));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(pad, gst_event_new_segment(&segment));

  // 2. The frames, retimed, with the heap read before the first and after the last.
  const std::size_t before = spoolbench::heap_in_use();
  guint64 payload = 0;
  for (guint64 i = 0; i < count; i++) {
    GstBuffer *frame = gst_buffer_copy(frames[i % frames.size()]);
    GST_BUFFER_PTS(frame) = GST_BUFFER_DTS(frame) = i * frame_duration;
    GST_BUFFER_DURATION(frame) = frame_duration;
    payload += gst_buffer_get_size(frame);
    if (gst_pad_push(pad, frame) != GST_FLOW_OK) {
      std::fprintf(stderr, "push %" G_GUINT64_FORMAT " failed\n", i);
      return 1;
    }
  }
  const std::size_t after = spoolbench::heap_in_use();
  std::printf("result %s %" G_GUINT64_FORMAT " %.1f %.1f\n", argv[1], count,
              (static_cast<double>(after) - static_cast<double>(before)) / count,
              static_cast<double>(payload) / count);

  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_pad_set_active(pad, FALSE);
  gst_object_unref(pad);
  gst_object_unref(pipeline);
  for (GstBuffer *frame : frames)
    gst_buffer_unref(frame);
  gst_caps_unref(caps);
  rmdir(directory.c_str());
  return 0;
}
