/* spool-prerecord: a recorder that keeps the last seconds before an event, with spoolqueue.
 *
 * A live camera stand-in (videotestsrc) is encoded to VP8 and runs into a spoolqueue in
 * pre-record mode, which holds the newest seconds of the stream in spool files, starting at a
 * keyframe, and pushes nothing. When the event comes (here a timer, or SIGUSR1; in a real
 * recorder a motion detector or a button), the program sets "recording": the element pushes
 * the window to the muxer and live data follows. Some seconds later the program sends EOS,
 * waits for the file to be finished and reports what it wrote.
 *
 * Usage: spool-prerecord [OPTION...]; --help lists the options. The plug-in must be found by
 * GStreamer: from a build tree, set GST_PLUGIN_PATH to the directory of libgstspool.so.
 */
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gst/gst.h>

#include <signal.h>
#include <stdio.h>

typedef struct {
  GMainLoop *loop;
  GstElement *pipeline;
  GstElement *window; /* the spoolqueue */
  gdouble record_seconds;
  guint trigger_source;
  gboolean triggered;
  gboolean failed;
  guint pushed;          /* buffers the spoolqueue has pushed to the muxer */
  gboolean first_is_key; /* whether the first of them is a keyframe */
} Recorder;

/* Counts what the window sends downstream, from the element's streaming thread. */
static GstPadProbeReturn on_pushed(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  Recorder *recorder = data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);

  (void)pad;
  if (g_atomic_int_add(&recorder->pushed, 1) == 0)
    recorder->first_is_key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  return GST_PAD_PROBE_OK;
}

static gboolean stop_recording(gpointer data) {
  Recorder *recorder = data;

  printf("stopping:  EOS after %.1f s of recording\n", recorder->record_seconds);
  /* Sent to the pipeline, EOS goes to the source; it reaches the muxer behind the data. */
  gst_element_send_event(recorder->pipeline, gst_event_new_eos());
  return G_SOURCE_REMOVE;
}

/* The event: the window so far goes to the muxer, and live data follows it. */
static gboolean trigger(gpointer data) {
  Recorder *recorder = data;
  guint64 level_time;
  guint level_buffers, parked;

  if (recorder->triggered)
    return G_SOURCE_REMOVE;
  recorder->triggered = TRUE;
  g_object_get(recorder->window, "current-level-time", &level_time, "current-level-buffers",
               &level_buffers, "parked-buffers", &parked, NULL);
  printf("triggered: %.2f s of pre-record in %u buffers (%u parked in spool files)\n",
         (gdouble)level_time / GST_SECOND, level_buffers, parked);
  g_object_set(recorder->window, "recording", TRUE, NULL);
  g_timeout_add((guint)(recorder->record_seconds * 1000), stop_recording, recorder);
  return G_SOURCE_REMOVE;
}

static gboolean on_signal(gpointer data) {
  Recorder *recorder = data;

  if (recorder->trigger_source != 0) {
    g_source_remove(recorder->trigger_source);
    recorder->trigger_source = 0;
  }
  trigger(recorder);
  return G_SOURCE_CONTINUE;
}

static gboolean on_timer(gpointer data) {
  Recorder *recorder = data;

  recorder->trigger_source = 0;
  return trigger(recorder);
}

static gboolean on_message(GstBus *bus, GstMessage *message, gpointer data) {
  Recorder *recorder = data;
  GError *error = NULL;
  gchar *debug = NULL;

  (void)bus;
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_ERROR:
    gst_message_parse_error(message, &error, &debug);
    fprintf(stderr, "spool-prerecord: %s: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
            error->message);
    g_error_free(error);
    g_free(debug);
    recorder->failed = TRUE;
    g_main_loop_quit(recorder->loop);
    break;
  case GST_MESSAGE_EOS:
    g_main_loop_quit(recorder->loop);
    break;
  default:
    break;
  }
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  gdouble window_seconds = 5, trigger_seconds = 8, record_seconds = 5;
  gchar *spool_dir = NULL, *output = NULL, *description;
  GOptionEntry entries[] = {
      {"window", 'w', 0, G_OPTION_ARG_DOUBLE, &window_seconds,
       "Seconds kept before the event (default 5)", "SECONDS"},
      {"trigger-after", 't', 0, G_OPTION_ARG_DOUBLE, &trigger_seconds,
       "Seconds until the event, unless SIGUSR1 comes first (default 8)", "SECONDS"},
      {"record", 'r', 0, G_OPTION_ARG_DOUBLE, &record_seconds,
       "Seconds recorded after the event (default 5)", "SECONDS"},
      {"spool-dir", 'd', 0, G_OPTION_ARG_FILENAME, &spool_dir,
       "Directory of the spool files (default: the temporary directory)", "DIR"},
      {"output", 'o', 0, G_OPTION_ARG_FILENAME, &output,
       "The WebM file written (default prerecord.webm)", "FILE"},
      {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL}};
  GOptionContext *context = g_option_context_new("- keep the seconds before an event");
  GError *error = NULL;
  Recorder recorder = {0};
  GstBus *bus;
  GStatBuf status;
  int result = 0;

  g_option_context_add_main_entries(context, entries, NULL);
  g_option_context_add_group(context, gst_init_get_option_group());
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    fprintf(stderr, "spool-prerecord: %s\n", error->message);
    return 2;
  }
  g_option_context_free(context);
  if (output == NULL)
    output = g_strdup("prerecord.webm");

  /* A camera would be v4l2src; the window is a spoolqueue in pre-record mode. */
  description =
      g_strdup_printf("videotestsrc is-live=true pattern=ball"
                      " ! video/x-raw,format=I420,width=320,height=240,framerate=30/1"
                      " ! vp8enc deadline=1 keyframe-max-dist=30 lag-in-frames=0"
                      " ! spoolqueue name=window mode=pre-record max-size-time=%" G_GUINT64_FORMAT
                      " ! webmmux ! filesink name=file",
                      (guint64)(window_seconds * GST_SECOND));
  recorder.pipeline = gst_parse_launch(description, &error);
  g_free(description);
  if (recorder.pipeline == NULL || error != NULL) {
    fprintf(stderr, "spool-prerecord: %s\n", error != NULL ? error->message : "no pipeline");
    return 1;
  }
  recorder.window = gst_bin_get_by_name(GST_BIN(recorder.pipeline), "window");
  {
    GstPad *src = gst_element_get_static_pad(recorder.window, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_pushed, &recorder, NULL);
    gst_object_unref(src);
  }
  if (spool_dir != NULL)
    g_object_set(recorder.window, "directory", spool_dir, NULL);
  {
    GstElement *file = gst_bin_get_by_name(GST_BIN(recorder.pipeline), "file");
    g_object_set(file, "location", output, NULL);
    gst_object_unref(file);
  }
  recorder.loop = g_main_loop_new(NULL, FALSE);
  recorder.record_seconds = record_seconds;
  bus = gst_element_get_bus(recorder.pipeline);
  gst_bus_add_watch(bus, on_message, &recorder);
  gst_object_unref(bus);

  if (gst_element_set_state(recorder.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    fprintf(stderr, "spool-prerecord: the pipeline did not start\n");
    recorder.failed = TRUE;
  } else {
    /* The handler first: a SIGUSR1 sent as soon as "armed" shows would otherwise end the
     * process. */
    g_unix_signal_add(SIGUSR1, on_signal, &recorder);
    recorder.trigger_source = g_timeout_add((guint)(trigger_seconds * 1000), on_timer, &recorder);
    printf("armed:     keeping the last %.1f s, event in %.1f s or on SIGUSR1\n", window_seconds,
           trigger_seconds);
    fflush(stdout);
    g_main_loop_run(recorder.loop);
  }

  /* Back to NULL the element removes its spool files and its subdirectory. */
  gst_element_set_state(recorder.pipeline, GST_STATE_NULL);
  if (!recorder.failed && g_stat(output, &status) == 0) {
    printf("wrote:     %s, %lld bytes, %u frames from %s\n", output, (long long)status.st_size,
           recorder.pushed, recorder.first_is_key ? "a keyframe" : "a delta frame");
  } else {
    result = 1;
  }
  gst_object_unref(recorder.window);
  gst_object_unref(recorder.pipeline);
  g_main_loop_unref(recorder.loop);
  g_free(spool_dir);
  g_free(output);
  return result;
}
