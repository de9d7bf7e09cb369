/* read-recording: reads a Matroska or WebM file back with matroskademux and checks that it
 * holds one VP8 and one Opus stream, the video from a keyframe, and lasts as long as the
 * recording that spool-prerecord reported for it (its stop less its start) within a frame or
 * so: the last frame lasts a frame past the stop, and the audio goes on to the end of the
 * packet that the stop falls in.
 *
 * Usage: read-recording FILE SECONDS. Prints one line on success; on failure, the reason on
 * stderr and status 1.
 */
#include <gst/gst.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Matroska keeps timestamps to the millisecond. */
#define ROUNDING (2 * GST_MSECOND)
/* Past the stop: a video frame at 30/s and an Opus packet of 20 ms. */
#define BEYOND_STOP (GST_SECOND / 30 + 20 * GST_MSECOND + ROUNDING)

typedef struct {
  gchar *caps; /* the stream's media type */
  guint buffers;
  gboolean first_is_key;
  GstClockTime end; /* the latest end of its buffers */
} Stream;

typedef struct {
  GstElement *pipeline;
  Stream streams[2];
  gint count; /* the demuxer's pads; more than two fail the check */
} Reader;

static GstPadProbeReturn on_buffer(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  Stream *stream = data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstClockTime end = GST_BUFFER_PTS(buffer);

  (void)pad;
  if (stream->buffers++ == 0)
    stream->first_is_key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  if (GST_CLOCK_TIME_IS_VALID(end) && GST_BUFFER_DURATION_IS_VALID(buffer))
    end += GST_BUFFER_DURATION(buffer);
  if (GST_CLOCK_TIME_IS_VALID(end) && (!GST_CLOCK_TIME_IS_VALID(stream->end) || end > stream->end))
    stream->end = end;
  return GST_PAD_PROBE_OK;
}

/* Each stream into a fakesink that neither syncs nor prerolls: the demuxer feeds both from one
 * thread, so one sink waiting to preroll would starve the other. */
static void on_pad_added(GstElement *demux, GstPad *pad, gpointer data) {
  Reader *reader = data;
  gint index = g_atomic_int_add(&reader->count, 1);
  GstElement *sink = gst_element_factory_make("fakesink", NULL);
  GstPad *sink_pad;
  GstCaps *caps;

  (void)demux;
  g_object_set(sink, "sync", FALSE, "async", FALSE, NULL);
  gst_bin_add(GST_BIN(reader->pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
  if (index >= (gint)G_N_ELEMENTS(reader->streams))
    return;
  caps = gst_pad_get_current_caps(pad);
  reader->streams[index].caps = g_strdup(gst_structure_get_name(gst_caps_get_structure(caps, 0)));
  reader->streams[index].end = GST_CLOCK_TIME_NONE;
  gst_caps_unref(caps);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, &reader->streams[index], NULL);
}

/* Plays the file to its end; the reason it could not, or NULL. */
static gchar *read_file(Reader *reader, const gchar *path) {
  GError *error = NULL;
  GstElement *element;
  GstMessage *message;
  gchar *failure = NULL;

  reader->pipeline = gst_parse_launch("filesrc name=file ! matroskademux name=demux", &error);
  if (reader->pipeline == NULL || error != NULL) {
    failure = g_strdup(error != NULL ? error->message : "no pipeline");
    g_clear_error(&error);
    return failure;
  }
  element = gst_bin_get_by_name(GST_BIN(reader->pipeline), "file");
  g_object_set(element, "location", path, NULL);
  gst_object_unref(element);
  element = gst_bin_get_by_name(GST_BIN(reader->pipeline), "demux");
  g_signal_connect(element, "pad-added", G_CALLBACK(on_pad_added), reader);
  gst_object_unref(element);
  gst_element_set_state(reader->pipeline, GST_STATE_PLAYING);
  message = gst_bus_timed_pop_filtered(GST_ELEMENT_BUS(reader->pipeline), 60 * GST_SECOND,
                                       GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
  gst_element_set_state(reader->pipeline, GST_STATE_NULL);
  if (message == NULL)
    return g_strdup("no EOS in 60 s");
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    gst_message_parse_error(message, &error, NULL);
    failure = g_strdup(error->message);
    g_error_free(error);
  }
  gst_message_unref(message);
  return failure;
}

static const Stream *find(const Reader *reader, const gchar *caps) {
  for (gsize i = 0; i < G_N_ELEMENTS(reader->streams); i++)
    if (g_strcmp0(reader->streams[i].caps, caps) == 0)
      return &reader->streams[i];
  return NULL;
}

/* What is wrong with the file's streams, or NULL. */
static gchar *check(const Reader *reader, GstClockTime recorded, GstClockTime *end) {
  const Stream *video = find(reader, "video/x-vp8"), *audio = find(reader, "audio/x-opus");

  if (reader->count != 2 || video == NULL || audio == NULL)
    return g_strdup_printf("%d streams, not one VP8 and one Opus", reader->count);
  if (video->buffers == 0 || audio->buffers == 0)
    return g_strdup("a stream without buffers");
  if (!video->first_is_key)
    return g_strdup("the video starts with a delta frame");
  *end = MAX(video->end, audio->end);
  if (!GST_CLOCK_TIME_IS_VALID(*end) || *end + ROUNDING < recorded || *end > recorded + BEYOND_STOP)
    return g_strdup_printf("its streams end at %.3f s, not within a frame or so of %.3f s",
                           (gdouble)*end / GST_SECOND, (gdouble)recorded / GST_SECOND);
  return NULL;
}

int main(int argc, char **argv) {
  Reader reader = {0};
  GstClockTime recorded, end = GST_CLOCK_TIME_NONE;
  gchar *failure;
  int result;

  gst_init(&argc, &argv);
  if (argc != 3) {
    fprintf(stderr, "usage: read-recording FILE SECONDS\n");
    return 2;
  }
  recorded = (GstClockTime)(g_ascii_strtod(argv[2], NULL) * GST_SECOND);
  failure = read_file(&reader, argv[1]);
  if (failure == NULL)
    failure = check(&reader, recorded, &end);
  if (failure == NULL)
    printf("read:      %s, VP8 and Opus, %.2f s, the video from a keyframe\n", argv[1],
           (gdouble)end / GST_SECOND);
  else
    fprintf(stderr, "read-recording: %s: %s\n", argv[1], failure);
  for (gsize i = 0; i < G_N_ELEMENTS(reader.streams); i++)
    g_free(reader.streams[i].caps);
  if (reader.pipeline != NULL)
    gst_object_unref(reader.pipeline);
  result = failure == NULL ? 0 : 1;
  g_free(failure);
  return result;
}
