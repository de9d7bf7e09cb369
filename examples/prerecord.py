#!/usr/bin/python3
"""prerecord: keep the last seconds of video and audio before an event, with one spoolqueue.

A live camera stand-in (videotestsrc, VP8) and a microphone stand-in (audiotestsrc, Opus) run
into one spoolqueue in pre-record mode, a request pad each, so both streams share one window,
cut at one video keyframe. When the event comes (here a timer, or SIGUSR1; in a real recorder a
motion detector or a button), the program sends the "spoolqueue-record" event into the video
stream (or sets "recording"): the element pushes the window of both streams to the muxer, and
live data follows. Some seconds later the program sends EOS, waits for the file to be finished
and reports what it wrote.

With a printf pattern in --output (rec-%02d.webm), the program writes a file per event instead:
the window's streams go into spoolrecordsink, which makes a muxer and a file for each recording.
Each recording is switched off again after --record seconds, and the program prints each file as
the bin reports it closed, then waits for the next event, --triggers of them.

Usage: prerecord.py [OPTION...]; --help lists the options. The plug-in must be found by
GStreamer: from a build tree, set GST_PLUGIN_PATH to the directory of libgstspool.so.
"""
import argparse
import os
import signal
import sys

PROGRAM = "prerecord"

try:
    import gi

    gi.require_version("Gst", "1.0")
    gi.require_version("GstPbutils", "1.0")
    from gi.repository import GLib, Gst, GstPbutils
except (ImportError, ValueError) as error:
    sys.exit(f"{PROGRAM}: {error}: PyGObject and GStreamer's typelibs are needed"
             " (Debian: python3-gst-1.0, gir1.2-gst-plugins-base-1.0)")


# The camera and the microphone, with their encoders: test sources in place of v4l2src and
# pulsesrc, live like them, so that the window holds the latest seconds of wall time.
VIDEO = ("videotestsrc name=camera is-live=true pattern=ball"
         " ! video/x-raw,format=I420,width=320,height=240,framerate=30/1"
         " ! vp8enc deadline=1 keyframe-max-dist=30 lag-in-frames=0")
AUDIO = "audiotestsrc is-live=true wave=ticks ! audio/x-raw,rate=48000 ! opusenc"

# The muxer for each file of a pattern, by its extension, unless --muxer names one.
MUXERS = {".webm": "webmmux", ".mkv": "matroskamux", ".ogg": "oggmux"}


class Failure(Exception):
    """A reason to stop, told to the user in one line."""


def seconds(text):
    """An argparse type: a positive number of seconds."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f'"{text}" is not a number of seconds') from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f'"{text}" is not a positive number of seconds')
    return value


def count(text):
    """An argparse type: a positive number of events."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f'"{text}" is not a number of events') from None
    if value < 1:
        raise argparse.ArgumentTypeError(f'"{text}" is not a positive number of events')
    return value


def is_pattern(output):
    """Whether the output names a file per recording: it holds a conversion other than "%%",
    which spoolrecordsink checks to be one integer."""
    return "%" in output.replace("%%", "")


def parse_options(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description="Keep the seconds of video and audio before an event.")
    parser.add_argument("-w", "--window", type=seconds, default=5.0, metavar="SECONDS",
                        help="seconds kept before the event (default 5)")
    parser.add_argument("-t", "--trigger-after", type=seconds, default=8.0, metavar="SECONDS",
                        help="seconds until the event, unless SIGUSR1 comes first (default 8)")
    parser.add_argument("-r", "--record", type=seconds, default=5.0, metavar="SECONDS",
                        help="seconds recorded after the event (default 5)")
    parser.add_argument("--trigger", choices=("event", "property"), default="event",
                        help='switch recording on with the "spoolqueue-record" event sent'
                        ' into the video stream, or with the "recording" property'
                        ' (default event)')
    parser.add_argument("-d", "--spool-dir", metavar="DIR",
                        help="directory of the spool files (default: the temporary directory)")
    parser.add_argument("-o", "--output", default="prerecord.webm", metavar="FILE",
                        help="the WebM file written (default prerecord.webm), or with a"
                        " pattern such as rec-%%02d.webm a file per recording")
    parser.add_argument("-n", "--triggers", type=count, default=1, metavar="N",
                        help="events in the run, a file each, with a pattern (default 1)")
    parser.add_argument("-g", "--gap", type=seconds, metavar="SECONDS",
                        help="seconds from one file closed to the next event"
                        " (default: --trigger-after)")
    parser.add_argument("-m", "--muxer", metavar="FACTORY",
                        help="the muxer of each file, with a pattern (default: from the"
                        " extension, webmmux for .webm, matroskamux for .mkv, oggmux for .ogg)")
    options = parser.parse_args(argv)
    options.files = is_pattern(options.output)
    if options.files and options.muxer is None:
        options.muxer = MUXERS.get(os.path.splitext(options.output)[1])
        if options.muxer is None:
            parser.error(f'no muxer for "{options.output}": name one with --muxer')
    if options.triggers > 1 and not options.files:
        parser.error("argument -n/--triggers: several events only with a pattern in --output")
    if options.gap is None:
        options.gap = options.trigger_after
    return options


def make(factory, **properties):
    """An element of the pipeline, its properties set; a Failure when no plug-in has it."""
    element = Gst.ElementFactory.make(factory)
    if element is None:
        hint = (" (set GST_PLUGIN_PATH to the directory of libgstspool.so)"
                if factory == "spoolqueue" else "")
        raise Failure(f'no element "{factory}"{hint}')
    for name, value in properties.items():
        element.set_property(name.replace("_", "-"), value)
    return element


def make_bin(description):
    """A chain of elements in a bin whose "src" pad is its last element's."""
    try:
        return Gst.parse_bin_from_description(description, True)
    except GLib.Error as error:
        raise Failure(error.message) from None


class Recorder:
    """The pipeline, the window in it, and what the program has seen of them."""

    def __init__(self, options):
        self.options = options
        self.loop = GLib.MainLoop()
        self.pipeline = Gst.Pipeline.new("prerecord")
        self.error = None
        self.triggered = False
        self.trigger_timer = 0
        self.closed = []
        self.pushed = {"video": 0, "audio": 0}
        self.video_starts_at_keyframe = False
        self.build()

    def build(self):
        """The two encoded streams into one spoolqueue, a request pad each, and on to WebM, or
        into spoolrecordsink, a request pad each again, for a file per recording."""
        self.window = make("spoolqueue", name="window", mode="pre-record",
                           max_size_time=int(self.options.window * Gst.SECOND))
        if self.options.spool_dir is not None:
            self.window.set_property("directory", self.options.spool_dir)
        video, audio = make_bin(VIDEO), make_bin(AUDIO)
        if self.options.files:
            muxer = make("spoolrecordsink", name="files", location=self.options.output,
                         muxer_factory=self.options.muxer)
            elements = (video, audio, self.window, muxer)
        else:
            muxer = make("webmmux", name="mux")
            sink = make("filesink", name="file", location=self.options.output)
            elements = (video, audio, self.window, muxer, sink)
        for element in elements:
            self.pipeline.add(element)
        self.camera = video.get_by_name("camera")
        self.add_stream("video", video, muxer)
        self.add_stream("audio", audio, muxer)
        if not self.options.files and not muxer.link(sink):
            raise Failure("cannot link the muxer to the file")

    def add_stream(self, kind, upstream, muxer):
        """One stream through the window: a sink pad requested, and the src pad of the same
        number that the element adds with it."""
        sink_pad = self.window.request_pad_simple("sink_%u")
        if sink_pad is None:
            raise Failure('spoolqueue gave no "sink_%u" pad')
        src_pad = self.window.get_static_pad("src_" + sink_pad.get_name()[len("sink_"):])
        if upstream.get_static_pad("src").link(sink_pad) != Gst.PadLinkReturn.OK:
            raise Failure(f"cannot link the {kind} to {sink_pad.get_name()}")
        # The bin's sink_%u pads are requested in the order of the queue's streams.
        template = "sink_%u" if self.options.files else f"{kind}_%u"
        if not self.window.link_pads(src_pad.get_name(), muxer, template):
            raise Failure(f"cannot link {src_pad.get_name()} to the muxer")
        src_pad.add_probe(Gst.PadProbeType.BUFFER, self.on_pushed, kind)

    def on_pushed(self, pad, info, kind):
        """Counts what the window sends downstream, from the element's streaming thread."""
        if kind == "video" and self.pushed["video"] == 0:
            self.video_starts_at_keyframe = not info.get_buffer().has_flags(
                Gst.BufferFlags.DELTA_UNIT)
        self.pushed[kind] += 1
        return Gst.PadProbeReturn.OK

    def run(self):
        bus = self.pipeline.get_bus()
        bus.add_signal_watch()
        bus.connect("message", self.on_message)
        try:
            if self.pipeline.set_state(Gst.State.PLAYING) == Gst.StateChangeReturn.FAILURE:
                # The element's own error, when it posted one, says why.
                self.error = "the pipeline did not start"
                message = bus.pop_filtered(Gst.MessageType.ERROR)
                if message is not None:
                    self.on_message(bus, message)
            else:
                self.arm()
                self.loop.run()
        finally:
            # Back to NULL the element removes its spool files and its subdirectory.
            self.pipeline.set_state(Gst.State.NULL)
            bus.remove_signal_watch()
        if self.error is not None:
            raise Failure(self.error)

    def arm(self):
        options = self.options
        # The handler first: a SIGUSR1 sent as soon as "armed" shows would otherwise end the
        # process.
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, self.on_signal)
        self.trigger_timer = GLib.timeout_add(int(options.trigger_after * 1000), self.on_timer)
        if options.files:
            events = f"{options.triggers} event{'s' if options.triggers > 1 else ''}"
            print(f"armed:     keeping the last {options.window:.1f} s of video and audio,"
                  f" {events} into {options.output}, the first in {options.trigger_after:.1f} s"
                  " or on SIGUSR1", flush=True)
        else:
            print(f"armed:     keeping the last {options.window:.1f} s of video and audio,"
                  f" event in {options.trigger_after:.1f} s or on SIGUSR1", flush=True)

    def on_timer(self):
        self.trigger_timer = 0
        self.trigger()
        return GLib.SOURCE_REMOVE

    def on_signal(self):
        if self.trigger_timer:
            GLib.source_remove(self.trigger_timer)
            self.trigger_timer = 0
        self.trigger()
        return GLib.SOURCE_CONTINUE

    def trigger(self):
        """The event: the window so far goes to the muxer, and live data follows it."""
        if self.triggered:
            return
        self.triggered = True
        level = self.window.get_property("current-level-time") / Gst.SECOND
        buffers = self.window.get_property("current-level-buffers")
        parked = self.window.get_property("parked-buffers")
        print(f"triggered: {level:.2f} s of pre-record in {buffers} buffers"
              f" ({parked} parked in spool files)", flush=True)
        self.switch(True)
        GLib.timeout_add(int(self.options.record * 1000), self.stop)

    def switch(self, recording):
        """Recording on or off, by the event or the property."""
        if self.options.trigger == "event":
            # Serialized: it takes effect at its place in the video stream, before the
            # source's next buffer.
            structure = Gst.Structure.new_from_string(
                f"spoolqueue-record, recording=(boolean){'true' if recording else 'false'}")
            self.camera.send_event(
                Gst.Event.new_custom(Gst.EventType.CUSTOM_DOWNSTREAM, structure))
        else:
            self.window.set_property("recording", recording)

    def stop(self):
        if self.options.files:
            # The stop lands at the next keyframe; the bin then finishes the file and reports
            # it.
            print(f"stopping:  recording off after {self.options.record:.1f} s", flush=True)
            self.switch(False)
            return GLib.SOURCE_REMOVE
        print(f"stopping:  EOS after {self.options.record:.1f} s of recording", flush=True)
        # Sent to the pipeline, EOS goes to each source; it reaches the muxer behind the data.
        self.pipeline.send_event(Gst.Event.new_eos())
        return GLib.SOURCE_REMOVE

    def on_message(self, bus, message):
        if message.type == Gst.MessageType.ERROR:
            error, _ = message.parse_error()
            self.error = f"{message.src.get_name()}: {error.message}"
            self.loop.quit()
        elif message.type == Gst.MessageType.EOS:
            self.loop.quit()
        elif message.type == Gst.MessageType.ELEMENT:
            structure = message.get_structure()
            if structure.get_name() == "spoolqueue-recording":
                self.report_recording(structure)
            elif structure.get_name() == "spoolrecordsink-file-closed":
                self.on_file_closed(structure)

    def on_file_closed(self, structure):
        """A file of the bin is complete: the next event may come, or the run ends once all
        came."""
        path = structure.get_string("location")
        _, start = structure.get_uint64("running-time")
        _, stop = structure.get_uint64("stop-running-time")
        recorded = (stop - start) / Gst.SECOND if Gst.CLOCK_TIME_NONE not in (start, stop) else 0
        try:
            size = os.stat(path).st_size
        except OSError as error:
            self.error = f"{path}: {error.strerror}"
            self.loop.quit()
            return
        print(f"closed:    {path}, {size} bytes, {recorded:.3f} s recorded", flush=True)
        self.closed.append(path)
        self.triggered = False
        if len(self.closed) < self.options.triggers:
            self.trigger_timer = GLib.timeout_add(int(self.options.gap * 1000), self.on_timer)
        else:
            self.pipeline.send_event(Gst.Event.new_eos())

    @staticmethod
    def report_recording(structure):
        """What the window tells of a start or a stop: the times of the first buffer pushed,
        or of the last."""
        _, recording = structure.get_boolean("recording")
        _, running_time = structure.get_uint64("running-time")
        _, stream_time = structure.get_uint64("stream-time")
        print(f"recording: {'started' if recording else 'stopped'} at running time"
              f" {format_time(running_time)}, stream time {format_time(stream_time)}",
              flush=True)


def report_file(recorder):
    """What the file holds, as GStreamer's discoverer reads it back; with a pattern, how many
    files were closed, each reported as it was."""
    if recorder.options.files:
        if len(recorder.closed) != recorder.options.triggers:
            raise Failure(f"{len(recorder.closed)} files closed of {recorder.options.triggers}")
        print(f"wrote:     {len(recorder.closed)} file{'s' if len(recorder.closed) > 1 else ''}")
        return
    path = recorder.options.output
    try:
        size = os.stat(path).st_size
    except OSError as error:
        raise Failure(f"{path}: {error.strerror}") from None
    discoverer = GstPbutils.Discoverer.new(10 * Gst.SECOND)
    try:
        info = discoverer.discover_uri(Gst.filename_to_uri(path))
    except GLib.Error as error:
        raise Failure(f"{path}: {error.message}") from None
    print(f"wrote:     {path}, {size} bytes, {info.get_duration() / Gst.SECOND:.2f} s")
    for stream in info.get_video_streams():
        start = "a keyframe" if recorder.video_starts_at_keyframe else "a delta frame"
        print(f"video:     {describe(stream)}, {stream.get_width()}x{stream.get_height()},"
              f" {recorder.pushed['video']} frames from {start}")
    for stream in info.get_audio_streams():
        print(f"audio:     {describe(stream)}, {stream.get_sample_rate()} Hz,"
              f" {recorder.pushed['audio']} buffers")


def format_time(nanoseconds):
    if nanoseconds == Gst.CLOCK_TIME_NONE:
        return "none"
    return f"{nanoseconds / Gst.SECOND:.3f} s"


def describe(stream):
    return GstPbutils.pb_utils_get_codec_description(stream.get_caps())


def main(argv):
    options = parse_options(argv)
    Gst.init(None)
    GstPbutils.pb_utils_init()
    try:
        recorder = Recorder(options)
        recorder.run()
        report_file(recorder)
    except Failure as failure:
        print(f"{PROGRAM}: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
