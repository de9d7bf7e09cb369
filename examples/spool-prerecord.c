/* spool-prerecord: a recorder that keeps the last seconds before an event, with spoolqueue.
 *
 * A live camera stand-in (videotestsrc) is encoded to VP8 and runs into a spoolqueue in
 * pre-record mode, which holds the newest seconds of the stream in spool files, starting at a
 * keyframe, and pushes nothing. When the event comes (here a timer, or SIGUSR1; in a real
 * recorder a motion detector or a button), the program sets "recording": the element pushes
 * the window to the muxer and live data follows. Some seconds later the program sends EOS,
 * waits for the file to be finished and reports what it wrote.
 *
 * With a printf pattern in --output (rec-%02d.webm), the program writes a file per event
 * instead: video and an audio stand-in (audiotestsrc, Opus) through the one spoolqueue into
 * spoolrecordsink, which makes a muxer and a file for each recording. Each recording is switched
 * off again after --record seconds, and the program prints each file as the bin reports it
 * closed, then waits for the next event, --triggers of them.
 *
 * Usage: spool-prerecord [OPTION...]; --help lists the options. The plug-in must be found by
 * GStreamer: from a build tree, set GST_PLUGIN_PATH to the directory of libgstspool.so.
 */
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gst/gst.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>

typedef struct {
  GMainLoop *loop;
  GstElement *pipeline;
  GstElement *window; /* the spoolqueue */
  gdouble record_seconds;
  gdouble gap_seconds; /* from one file closed to the next event */
  guint trigger_source;
  gboolean triggered; /* an event under way: till EOS, or till its file is closed */
  gboolean files;     /* a file per recording, through spoolrecordsink */
  gint triggers;      /* the events of the run, with files */
  gint closed;        /* the files closed so far */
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

  if (recorder->files) {
    /* The stop lands at the next keyframe; the bin then finishes the file and reports it. */
    printf("stopping:  recording off after %.1f s\n", recorder->record_seconds);
    g_object_set(recorder->window, "recording", FALSE, NULL);
    return G_SOURCE_REMOVE;
  }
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

/* A file of the bin is complete: the next event may come, or the run ends once all came. */
static void on_file_closed(Recorder *recorder, const GstStructure *structure) {
  const gchar *location = gst_structure_get_string(structure, "location");
  guint64 start = GST_CLOCK_TIME_NONE, stop = GST_CLOCK_TIME_NONE;
  GStatBuf status;

  gst_structure_get_uint64(structure, "running-time", &start);
  gst_structure_get_uint64(structure, "stop-running-time", &stop);
  if (location == NULL || g_stat(location, &status) != 0) {
    fprintf(stderr, "spool-prerecord: a closed file is missing: %s\n",
            location != NULL ? location : "no location");
    recorder->failed = TRUE;
    g_main_loop_quit(recorder->loop);
    return;
  }
  printf("closed:    %s, %lld bytes, %.3f s recorded\n", location, (long long)status.st_size,
         GST_CLOCK_TIME_IS_VALID(start) && GST_CLOCK_TIME_IS_VALID(stop)
             ? (gdouble)(stop - start) / GST_SECOND
             : 0.0);
  fflush(stdout);
  recorder->triggered = FALSE;
  if (++recorder->closed < recorder->triggers)
    recorder->trigger_source =
        g_timeout_add((guint)(recorder->gap_seconds * 1000), on_timer, recorder);
  else
    gst_element_send_event(recorder->pipeline, gst_event_new_eos());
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
  case GST_MESSAGE_ELEMENT:
    if (gst_message_has_name(message, "spoolrecordsink-file-closed"))
      on_file_closed(recorder, gst_message_get_structure(message));
    break;
  default:
    break;
  }
  return G_SOURCE_CONTINUE;
}

/* Whether the output names a file per recording: it holds a conversion other than "%%", which
 * spoolrecordsink checks to be one integer. */
static gboolean is_pattern(const gchar *output) {
  for (const gchar *at = strchr(output, '%'); at != NULL; at = strchr(at + 1, '%')) {
    if (at[1] != '%')
      return TRUE;
    at++;
  }
  return FALSE;
}

/* The muxer that writes files with the output's extension, or NULL. */
static const gchar *muxer_for(const gchar *output) {
  static const gchar *const muxers[][2] = {
      {".webm", "webmmux"}, {".mkv", "matroskamux"}, {".ogg", "oggmux"}};

  for (gsize i = 0; i < G_N_ELEMENTS(muxers); i++)
    if (g_str_has_suffix(output, muxers[i][0]))
      return muxers[i][1];
  return NULL;
}

/* A camera would be v4l2src, a microphone pulsesrc; the window is a spoolqueue in pre-record
 * mode. With a muxer, video and audio go through the queue's always and request pads into the
 * bin's, which writes a file per recording; without, the video alone into one WebM file. */
static gchar *pipeline_description(gdouble window_seconds, const gchar *muxer) {
  const gchar *video = "videotestsrc is-live=true pattern=ball"
                       " ! video/x-raw,format=I420,width=320,height=240,framerate=30/1"
                       " ! vp8enc deadline=1 keyframe-max-dist=30 lag-in-frames=0";
  guint64 window = (guint64)(window_seconds * GST_SECOND);

  if (muxer == NULL)
    return g_strdup_printf("%s ! spoolqueue name=window mode=pre-record"
                           " max-size-time=%" G_GUINT64_FORMAT " ! webmmux ! filesink name=file",
                           video, window);
  return g_strdup_printf(
      "spoolqueue name=window mode=pre-record max-size-time=%" G_GUINT64_FORMAT " %s ! window.sink"
      " audiotestsrc is-live=true wave=ticks ! audio/x-raw,rate=48000 ! opusenc ! window.sink_0"
      " spoolrecordsink name=file muxer-factory=%s"
      " window.src ! file.sink_0  window.src_0 ! file.sink_1",
      window, video, muxer);
}

int main(int argc, char **argv) {
  gdouble window_seconds = 5, trigger_seconds = 8, record_seconds = 5;
  gdouble gap_seconds = -1;
  gint triggers = 1;
  gchar *spool_dir = NULL, *output = NULL, *muxer = NULL, *description;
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
       "The WebM file written (default prerecord.webm), or with a pattern such as rec-%02d.webm"
       " a file per recording",
       "FILE"},
      {"triggers", 'n', 0, G_OPTION_ARG_INT, &triggers,
       "Events in the run, a file each, with a pattern (default 1)", "N"},
      {"gap", 'g', 0, G_OPTION_ARG_DOUBLE, &gap_seconds,
       "Seconds from one file closed to the next event (default: --trigger-after)", "SECONDS"},
      {"muxer", 'm', 0, G_OPTION_ARG_STRING, &muxer,
       "The muxer of each file, with a pattern (default: from the extension, webmmux for .webm,"
       " matroskamux for .mkv, oggmux for .ogg)",
       "FACTORY"},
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
  recorder.files = is_pattern(output);
  if (recorder.files && muxer == NULL && muxer_for(output) != NULL)
    muxer = g_strdup(muxer_for(output));
  if (recorder.files && muxer == NULL) {
    fprintf(stderr, "spool-prerecord: no muxer for \"%s\": name one with --muxer\n", output);
    result = 2;
  } else if (triggers < 1 || (triggers > 1 && !recorder.files)) {
    fprintf(stderr,
            "spool-prerecord: --triggers %d: one event at least, several only with a"
            " pattern in --output\n",
            triggers);
    result = 2;
  }
  if (result != 0) {
    g_free(spool_dir);
    g_free(output);
    g_free(muxer);
    return result;
  }

  description = pipeline_description(window_seconds, recorder.files ? muxer : NULL);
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
  recorder.gap_seconds = gap_seconds >= 0 ? gap_seconds : trigger_seconds;
  recorder.triggers = triggers;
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
    if (recorder.files)
      printf("armed:     keeping the last %.1f s of video and audio, %d event%s into %s,"
             " the first in %.1f s or on SIGUSR1\n",
             window_seconds, triggers, triggers == 1 ? "" : "s", output, trigger_seconds);
    else
      printf("armed:     keeping the last %.1f s, event in %.1f s or on SIGUSR1\n", window_seconds,
             trigger_seconds);
    fflush(stdout);
    g_main_loop_run(recorder.loop);
  }

  /* Back to NULL the element removes its spool files and its subdirectory. */
  gst_element_set_state(recorder.pipeline, GST_STATE_NULL);
  if (recorder.files) {
    if (!recorder.failed && recorder.closed == triggers)
      printf("wrote:     %d file%s\n", recorder.closed, recorder.closed == 1 ? "" : "s");
    else
      result = 1;
  } else if (!recorder.failed && g_stat(output, &status) == 0) {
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
  g_free(muxer);
  return result;
}
