/* spool-timeshift: pause, rewind and return to live on a live stream, with spoolsink and
 * spoolsrcbin.
 *
 * One pipeline records a live test stream (videotestsrc, VP8, with audiotestsrc, Opus, through
 * a request pad of spoolsink) into a time-shift window on disk; another plays the window's
 * picture and sound back with spoolsrcbin, a pad for each stream, and can pause, rewind and go
 * back to live while the recording goes on. The player follows commands, one a line, from a
 * script file or from standard input:
 *
 *   wait-frames N    wait until the player has shown N more frames
 *   wait-live S      wait until S more seconds of the live stream are recorded
 *   pause            pause the player (the recording goes on)
 *   play             resume, and tell whether it went on from the paused frame
 *   rewind S         seek S seconds back from the player's position, and tell where the
 *                    sound resumed beside the picture
 *   live             go back to the live edge, the same way
 *   rate R           play at rate R from the frame shown: fast forward (R > 1) and rewind (R < 0)
 *                    show keyframes only; 1 plays every frame again from there
 *   position         print the player's position and how far behind live it is
 *   export S E FILE  write seconds S to E of the recording into the Matroska file FILE, as fast
 *                    as it goes, while the player and the recording go on
 *   quit             stop both pipelines
 *
 * Usage: spool-timeshift [-d DIRECTORY] [-o DIRECTORY] [SCRIPT]; -o is where export writes its
 * files (default: the current directory). The plug-in must be found by GStreamer: from a build
 * tree, set GST_PLUGIN_PATH to the directory of libgstspool.so.
 */
#include <gst/gst.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Every wait ends after this long, with a message, on the stream's conditions. */
#define WAIT_LIMIT_US (60 * G_USEC_PER_SEC)

typedef struct {
  GMutex lock;
  GstClockTime written; /* end of the newest buffer recorded */
  guint shown;          /* frames the player has shown */
  GstClockTime last;    /* timestamp of the last one, and its duration */
  GstClockTime last_duration;
  gboolean flushed;         /* the next frame is noted: the first after a flush or a resume */
  GstClockTime after_flush; /* the frame noted */
  gboolean audio_flushed;   /* the same for the sound: its first buffer after a flush */
  GstClockTime audio_after_flush;
} Progress;

typedef struct {
  GstElement *recorder;
  GstElement *player;
  Progress progress;
  GstClockTime paused_at; /* the frame shown last when the player paused */
  const gchar *output;    /* where export writes its files */
} Timeshift;

/* What an export pushed into its muxer; read once its pipeline stopped. */
typedef struct {
  guint frames;
  GstClockTime first; /* the first frame's timestamp */
  gboolean keyframe_first;
} Exported;

static GstPadProbeReturn on_recorded(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  Progress *progress = data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);

  (void)pad;
  if (GST_BUFFER_PTS_IS_VALID(buffer)) {
    g_mutex_lock(&progress->lock);
    progress->written = GST_BUFFER_PTS(buffer) +
                        (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
    g_mutex_unlock(&progress->lock);
  }
  return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn on_shown(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  Progress *progress = data;

  (void)pad;
  g_mutex_lock(&progress->lock);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    progress->shown++;
    progress->last = GST_BUFFER_PTS(buffer);
    progress->last_duration = GST_BUFFER_DURATION(buffer);
    if (progress->flushed) {
      progress->flushed = FALSE;
      progress->after_flush = GST_BUFFER_PTS(buffer);
    }
  } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
    progress->flushed = TRUE;
    progress->after_flush = GST_CLOCK_TIME_NONE;
  }
  g_mutex_unlock(&progress->lock);
  return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn on_heard(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  Progress *progress = data;

  (void)pad;
  g_mutex_lock(&progress->lock);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    if (progress->audio_flushed) {
      progress->audio_flushed = FALSE;
      progress->audio_after_flush = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
    }
  } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
    progress->audio_flushed = TRUE;
    progress->audio_after_flush = GST_CLOCK_TIME_NONE;
  }
  g_mutex_unlock(&progress->lock);
  return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn on_exported(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  Exported *exported = data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);

  (void)pad;
  if (exported->frames++ == 0) {
    exported->first = GST_BUFFER_PTS(buffer);
    exported->keyframe_first = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  }
  return GST_PAD_PROBE_OK;
}

static void probe(GstElement *pipeline, const char *name, GstPadProbeType type,
                  GstPadProbeCallback callback, Progress *progress) {
  GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), name);
  GstPad *pad = gst_element_get_static_pad(element, "sink");

  gst_pad_add_probe(pad, type, callback, progress, NULL);
  gst_object_unref(pad);
  gst_object_unref(element);
}

static double seconds(GstClockTime time) {
  return GST_CLOCK_TIME_IS_VALID(time) ? (double)time / GST_SECOND : -1.0;
}

/* A snapshot of the progress. */
static Progress now(Timeshift *timeshift) {
  Progress copy;

  g_mutex_lock(&timeshift->progress.lock);
  copy = timeshift->progress;
  g_mutex_unlock(&timeshift->progress.lock);
  return copy;
}

/* Fails the program with the first error of either pipeline, if there is one. */
static gboolean check_errors(Timeshift *timeshift) {
  GstElement *pipelines[] = {timeshift->recorder, timeshift->player};

  for (size_t i = 0; i < G_N_ELEMENTS(pipelines); i++) {
    GstBus *bus = gst_element_get_bus(pipelines[i]);
    GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (message != NULL) {
      GError *error = NULL;
      gchar *debug = NULL;
      gst_message_parse_error(message, &error, &debug);
      /* The debug text says why: for a flow error, the flow return that stopped the stream. */
      fprintf(stderr, "spool-timeshift: %s: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
              error->message);
      if (debug != NULL)
        fprintf(stderr, "spool-timeshift: %s\n", debug);
      g_free(debug);
      g_error_free(error);
      gst_message_unref(message);
      return FALSE;
    }
  }
  return TRUE;
}

typedef gboolean (*Condition)(const Progress *progress, guint64 goal);

static gboolean frames_shown(const Progress *progress, guint64 goal) {
  return progress->shown >= goal;
}

static gboolean live_recorded(const Progress *progress, guint64 goal) {
  return GST_CLOCK_TIME_IS_VALID(progress->written) && progress->written >= goal;
}

static gboolean frame_noted(const Progress *progress, guint64 goal) {
  (void)goal;
  return GST_CLOCK_TIME_IS_VALID(progress->after_flush);
}

static gboolean sound_noted(const Progress *progress, guint64 goal) {
  (void)goal;
  return GST_CLOCK_TIME_IS_VALID(progress->audio_after_flush);
}

static gboolean wait_for(Timeshift *timeshift, Condition condition, guint64 goal,
                         const char *what) {
  gint64 deadline = g_get_monotonic_time() + WAIT_LIMIT_US;

  for (;;) {
    Progress progress = now(timeshift);
    if (condition(&progress, goal))
      return TRUE;
    if (!check_errors(timeshift))
      return FALSE;
    if (g_get_monotonic_time() > deadline) {
      fprintf(stderr, "spool-timeshift: gave up waiting for %s\n", what);
      return FALSE;
    }
    g_usleep(5000);
  }
}

/* Forgets the frame noted last: the next one is noted after the next flush, or at once with
 * `now`. */
static void note_next_frame(Timeshift *timeshift, gboolean at_once) {
  g_mutex_lock(&timeshift->progress.lock);
  timeshift->progress.flushed = at_once;
  timeshift->progress.after_flush = GST_CLOCK_TIME_NONE;
  timeshift->progress.audio_flushed = FALSE;
  timeshift->progress.audio_after_flush = GST_CLOCK_TIME_NONE;
  g_mutex_unlock(&timeshift->progress.lock);
}

/* Seeks the player, whose sinks both take the seek up to spoolsrcbin, which moves both streams
 * once; waits for the first picture and the first sound after it. */
static gboolean seek_to(Timeshift *timeshift, GstSeekType type, GstClockTime position) {
  note_next_frame(timeshift, FALSE);
  if (!gst_element_seek(timeshift->player, 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, type,
                        (gint64)position, GST_SEEK_TYPE_NONE, -1)) {
    fprintf(stderr, "spool-timeshift: the seek was refused\n");
    return FALSE;
  }
  return wait_for(timeshift, frame_noted, 0, "the first frame after the seek") &&
         wait_for(timeshift, sound_noted, 0, "the first sound after the seek");
}

/* Where the sound resumed after a seek, beside the picture's keyframe. */
static void print_sound(Timeshift *timeshift) {
  Progress progress = now(timeshift);
  const GstClockTime sound = progress.audio_after_flush, picture = progress.after_flush;

  printf("audio:    at %.3f s, %.3f s %s the picture\n", seconds(sound),
         seconds(sound >= picture ? sound - picture : picture - sound),
         sound >= picture ? "after" : "BEFORE");
}

/* A flushing seek at `rate` from `from`: forward from there, or back from there for a negative
 * rate, as players rewind (start 0, stop the position). Other rates than 1 ask for keyframes only,
 * which fast forward and rewind show. Prints which way the first few frames went. */
static gboolean set_rate(Timeshift *timeshift, double rate, GstClockTime from) {
  const GstSeekFlags flags =
      rate == 1.0 ? GST_SEEK_FLAG_FLUSH : GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_TRICKMODE_KEY_UNITS;
  gboolean done;
  GstClockTime first, last;

  note_next_frame(timeshift, FALSE);
  if (rate > 0)
    done = gst_element_seek(timeshift->player, rate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET,
                            (gint64)from, GST_SEEK_TYPE_SET, -1);
  else
    done = gst_element_seek(timeshift->player, rate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, 0,
                            GST_SEEK_TYPE_SET, (gint64)from);
  if (!done) {
    fprintf(stderr, "spool-timeshift: the seek at rate %g was refused\n", rate);
    return FALSE;
  }
  if (!wait_for(timeshift, frame_noted, 0, "the first frame at the new rate") ||
      !wait_for(timeshift, frames_shown, now(timeshift).shown + 3, "frames at the new rate"))
    return FALSE;
  first = now(timeshift).after_flush;
  last = now(timeshift).last;
  if (rate == 1.0)
    printf("rate:     1 from %.3f s, at a keyframe %.3f s %s it\n", seconds(from),
           seconds(first <= from ? from - first : first - from),
           first <= from ? "before" : "AFTER");
  else
    printf("rate:     %g from %.3f s, frames going %s, %.3f s to %.3f s\n", rate, seconds(from),
           (rate > 0 ? last > first : last < first) ? (rate > 0 ? "forward" : "back")
                                                    : "the WRONG way",
           seconds(first), seconds(last));
  return TRUE;
}

static GstElement *launch(const char *description);

/* Runs a pipeline of its own until its EOS: spoolsrc reads the range from the window, as fast as
 * the muxer takes it, while the recording goes on. */
static gboolean export_range(Timeshift *timeshift, double start, double stop, const char *file) {
  gchar *path = g_build_filename(timeshift->output, file, NULL);
  gchar *description =
      g_strdup_printf("spoolsrc name=export window=timeshift start-time=%" G_GUINT64_FORMAT
                      " stop-time=%" G_GUINT64_FORMAT " ! matroskamux ! filesink location=\"%s\"",
                      (guint64)(start * GST_SECOND), (guint64)(stop * GST_SECOND), path);
  GstElement *pipeline = launch(description);
  Exported exported = {0, GST_CLOCK_TIME_NONE, FALSE};
  gboolean done = FALSE;

  g_free(description);
  if (pipeline != NULL) {
    GstElement *source = gst_bin_get_by_name(GST_BIN(pipeline), "export");
    GstPad *pad = gst_element_get_static_pad(source, "src");
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *message;

    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_exported, &exported, NULL);
    gst_object_unref(pad);
    gst_object_unref(source);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    message = gst_bus_timed_pop_filtered(bus, WAIT_LIMIT_US * GST_USECOND,
                                         GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    done = message != NULL && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message == NULL)
      fprintf(stderr, "spool-timeshift: gave up waiting for the export\n");
    else if (!done)
      fprintf(stderr, "spool-timeshift: the export of %s failed\n", path);
    if (message != NULL)
      gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  if (done)
    printf("exported: %.3f s to %.3f s into %s, %u frames from %s at %.3f s\n", start, stop, path,
           exported.frames, exported.keyframe_first ? "a keyframe" : "NOT a keyframe",
           seconds(exported.first));
  g_free(path);
  return done;
}

static gboolean set_player_state(Timeshift *timeshift, GstState state) {
  if (gst_element_set_state(timeshift->player, state) == GST_STATE_CHANGE_FAILURE ||
      gst_element_get_state(timeshift->player, NULL, NULL, 10 * GST_SECOND) ==
          GST_STATE_CHANGE_FAILURE) {
    fprintf(stderr, "spool-timeshift: the player did not change state\n");
    return FALSE;
  }
  return TRUE;
}

/* Runs one command of `line`; FALSE ends the program (quit, or a failure: *failed). */
static gboolean run_command(Timeshift *timeshift, const char *line, const char *command,
                            double argument, gboolean *failed) {
  Progress progress = now(timeshift);

  if (strcmp(command, "wait-frames") == 0) {
    *failed = !wait_for(timeshift, frames_shown, progress.shown + (guint64)argument, "frames");
  } else if (strcmp(command, "wait-live") == 0) {
    *failed = !wait_for(timeshift, live_recorded,
                        progress.written + (guint64)(argument * GST_SECOND), "the live stream");
    if (!*failed)
      printf("waited:   live at %.3f s\n", seconds(now(timeshift).written));
  } else if (strcmp(command, "pause") == 0) {
    *failed = !set_player_state(timeshift, GST_STATE_PAUSED);
    timeshift->paused_at = now(timeshift).last;
    printf("paused:   at %.3f s\n", seconds(timeshift->paused_at));
  } else if (strcmp(command, "play") == 0) {
    note_next_frame(timeshift, TRUE);
    *failed = !set_player_state(timeshift, GST_STATE_PLAYING) ||
              !wait_for(timeshift, frame_noted, 0, "the frame after the pause");
    if (!*failed) {
      const GstClockTime resumed = now(timeshift).after_flush;
      /* Frame durations are rounded to the nanosecond. */
      const gboolean next = resumed > timeshift->paused_at &&
                            resumed <= timeshift->paused_at + progress.last_duration + 1;
      printf("resumed:  at %.3f s, %s\n", seconds(resumed),
             next ? "the frame after the paused one" : "NOT the frame after the paused one");
    }
  } else if (strcmp(command, "rewind") == 0) {
    const GstClockTime back = (GstClockTime)(argument * GST_SECOND);
    const GstClockTime target = progress.last > back ? progress.last - back : 0;
    *failed = !seek_to(timeshift, GST_SEEK_TYPE_SET, target);
    if (!*failed) {
      const GstClockTime landed = now(timeshift).after_flush;
      printf("rewound:  to %.3f s, at a keyframe %.3f s %s the target\n", seconds(landed),
             seconds(landed <= target ? target - landed : landed - target),
             landed <= target ? "before" : "AFTER");
      print_sound(timeshift);
    }
  } else if (strcmp(command, "live") == 0) {
    *failed = !seek_to(timeshift, GST_SEEK_TYPE_END, 0);
    if (!*failed) {
      Progress live = now(timeshift);
      printf("live:     at %.3f s, %.3f s behind the live edge\n", seconds(live.after_flush),
             seconds(live.written - live.after_flush));
      print_sound(timeshift);
    }
  } else if (strcmp(command, "rate") == 0) {
    *failed = argument == 0 || !set_rate(timeshift, argument, progress.last);
  } else if (strcmp(command, "position") == 0) {
    gint64 position = 0;
    if (!gst_element_query_position(timeshift->player, GST_FORMAT_TIME, &position))
      position = (gint64)progress.last;
    printf("position: %.3f s, live edge %.3f s, %.3f s behind\n", seconds((GstClockTime)position),
           seconds(progress.written), seconds(progress.written - (GstClockTime)position));
  } else if (strcmp(command, "export") == 0) {
    double start = 0, stop = 0;
    char file[256];
    if (sscanf(line, "%*s %lf %lf %255s", &start, &stop, file) != 3) {
      fprintf(stderr, "spool-timeshift: export START STOP FILE\n");
      *failed = TRUE;
    } else {
      *failed = !export_range(timeshift, start, stop, file);
    }
  } else if (strcmp(command, "quit") == 0) {
    return FALSE;
  } else {
    fprintf(stderr, "spool-timeshift: unknown command \"%s\"\n", command);
    *failed = TRUE;
  }
  fflush(stdout);
  return !*failed;
}

static GstElement *launch(const char *description) {
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch(description, &error);

  if (error != NULL) {
    fprintf(stderr, "spool-timeshift: %s\n", error->message);
    g_error_free(error);
    if (pipeline != NULL)
      gst_object_unref(pipeline);
    return NULL;
  }
  return pipeline;
}

int main(int argc, char **argv) {
  gchar *directory = NULL;
  gchar *output = NULL;
  GOptionEntry entries[] = {
      {"directory", 'd', 0, G_OPTION_ARG_FILENAME, &directory,
       "Spool directory of the window (default: $TMPDIR or /var/tmp)", "DIRECTORY"},
      {"output", 'o', 0, G_OPTION_ARG_FILENAME, &output,
       "Where export writes its files (default: the current directory)", "DIRECTORY"},
      {NULL, 0, 0, 0, NULL, NULL, NULL}};
  GOptionContext *context = g_option_context_new("[SCRIPT] - time-shift a live stream");
  GError *error = NULL;
  Timeshift timeshift = {0};
  gboolean failed = FALSE;
  char line[256];
  FILE *script = stdin;

  g_option_context_add_main_entries(context, entries, NULL);
  g_option_context_add_group(context, gst_init_get_option_group());
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    fprintf(stderr, "spool-timeshift: %s\n", error->message);
    return 2;
  }
  g_option_context_free(context);
  if (argc > 1 && (script = fopen(argv[1], "r")) == NULL) {
    perror(argv[1]);
    return 2;
  }

  timeshift.output = output != NULL ? output : ".";
  g_mutex_init(&timeshift.progress.lock);
  timeshift.progress.written = GST_CLOCK_TIME_NONE;
  timeshift.progress.after_flush = GST_CLOCK_TIME_NONE;
  timeshift.progress.audio_after_flush = GST_CLOCK_TIME_NONE;
  /* The picture on spoolsink's always pad, the sound on a request pad: one window. */
  gchar *recorder = g_strdup_printf(
      "videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 "
      "! vp8enc deadline=1 keyframe-max-dist=10 ! spoolsink name=window window=timeshift "
      "max-size-time=60000000000%s%s audiotestsrc is-live=true "
      "! audio/x-raw,rate=48000,channels=1 ! opusenc ! window.sink_0",
      directory != NULL ? " directory=" : "", directory != NULL ? directory : "");
  timeshift.recorder = launch(recorder);
  g_free(recorder);
  /* spoolsrcbin's pads: src_0 the picture, src_1 the sound, as a demuxer gives them. */
  timeshift.player = launch("spoolsrcbin name=reader window=timeshift reader.src_0 ! vp8dec "
                            "! fakesink name=screen sync=true reader.src_1 ! opusdec "
                            "! fakesink name=speaker sync=true");
  if (timeshift.recorder == NULL || timeshift.player == NULL)
    return 1;
  probe(timeshift.recorder, "window", GST_PAD_PROBE_TYPE_BUFFER, on_recorded, &timeshift.progress);
  probe(timeshift.player, "screen", GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH,
        on_shown, &timeshift.progress);
  probe(timeshift.player, "speaker", GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH,
        on_heard, &timeshift.progress);

  /* The recording first, then the player at its live edge. */
  gst_element_set_state(timeshift.recorder, GST_STATE_PLAYING);
  failed = !wait_for(&timeshift, live_recorded, GST_SECOND / 2, "the recording to start");
  if (!failed)
    gst_element_set_state(timeshift.player, GST_STATE_PLAYING);

  while (!failed && fgets(line, sizeof line, script) != NULL) {
    char command[32];
    double argument = 0;
    if (sscanf(line, "%31s %lf", command, &argument) < 1 || command[0] == '#')
      continue;
    if (!run_command(&timeshift, line, command, argument, &failed))
      break;
  }

  gst_element_set_state(timeshift.player, GST_STATE_NULL);
  gst_element_set_state(timeshift.recorder, GST_STATE_NULL);
  gst_object_unref(timeshift.player);
  gst_object_unref(timeshift.recorder);
  g_mutex_clear(&timeshift.progress.lock);
  if (script != stdin)
    fclose(script);
  g_free(directory);
  g_free(output);
  return failed ? 1 : 0;
}
