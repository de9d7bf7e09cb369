#!/usr/bin/python3
"""prerecord: keep the last seconds of video and audio before an event, with one spoolqueue.

A live camera stand-in (videotestsrc, VP8) and a microphone stand-in (audiotestsrc, Opus) run
into one spoolqueue in pre-record mode, a request pad each, so both streams share one window,
cut at one video keyframe. When the event comes (here a timer, or SIGUSR1; in a real recorder a
motion detector or a button), the program sends the "spoolqueue-record" event into the video
stream (or sets "recording"): the element pushes the window of both streams to the muxer, and
live data follows. Some seconds later the program sends EOS, waits for the file to be finished
and reports what it wrote.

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
                        help="the WebM file written (default prerecord.webm)")
    return parser.parse_args(argv)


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
        self.pushed = {"video": 0, "audio": 0}
        self.video_starts_at_keyframe = False
        self.build()

    def build(self):
        """The two encoded streams into one spoolqueue, a request pad each, and on to WebM."""
        self.window = make("spoolqueue", name="window", mode="pre-record",
                           max_size_time=int(self.options.window * Gst.SECOND))
        if self.options.spool_dir is not None:
            self.window.set_property("directory", self.options.spool_dir)
        video, audio = make_bin(VIDEO), make_bin(AUDIO)
        muxer = make("webmmux", name="mux")
        sink = make("filesink", name="file", location=self.options.output)
        for element in (video, audio, self.window, muxer, sink):
            self.pipeline.add(element)
        self.camera = video.get_by_name("camera")
        self.add_stream("video", video, muxer)
        self.add_stream("audio", audio, muxer)
        if not muxer.link(sink):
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
        if not self.window.link_pads(src_pad.get_name(), muxer, f"{kind}_%u"):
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
        if self.options.trigger == "event":
            # Serialized: it takes effect at its place in the video stream, before the
            # source's next buffer.
            structure = Gst.Structure.new_from_string("spoolqueue-record, recording=(boolean)true")
            self.camera.send_event(
                Gst.Event.new_custom(Gst.EventType.CUSTOM_DOWNSTREAM, structure))
        else:
            self.window.set_property("recording", True)
        GLib.timeout_add(int(self.options.record * 1000), self.stop)

    def stop(self):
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
    """What the file holds, as GStreamer's discoverer reads it back."""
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
