#!/usr/bin/python3
"""Runs examples/prerecord.py briefly and checks what it did.

It must exit with 0, write nothing on stderr, print its report as the README shows it, and
write a WebM file that holds one VP8 and one Opus stream, the video from a keyframe. The file
is read back here with matroskademux, not through the example's own report. tests/examples'
run-example.sh runs this with a private spool directory that must be empty at the end.

Usage: check-prerecord.py EXAMPLE SPOOL-DIR OUTPUT TRIGGER, where TRIGGER is how recording is
switched on: "event" or "property" on the example's timer, or "signal", SIGUSR1 sent as soon
as the example is armed, long before its timer.
"""
import re
import signal
import subprocess
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

# Each way to switch recording on: the example's --trigger, and its timer.
TRIGGERS = {"event": ("event", 1.5), "property": ("property", 1.5), "signal": ("event", 1000)}
REST = re.compile(
    r"triggered: \d+\.\d\d s of pre-record in \d+ buffers \(\d+ parked in spool files\)\n"
    r"recording: started at running time \d+\.\d{3} s, stream time \d+\.\d{3} s\n"
    r"stopping:  EOS after 1\.0 s of recording\n"
    r"wrote:     (?P<path>[^\n]*/out\.webm), [1-9]\d* bytes, \d+\.\d\d s\n"
    r"video:     VP8, 320x240, [1-9]\d* frames from a keyframe\n"
    r"audio:     Opus, 48000 Hz, [1-9]\d* buffers\n")
# Generous: the example runs for 2.5 s, or 1 s after the signal.
TIMEOUT_SECONDS = 60


class Failure(Exception):
    pass


def run_example(example, spool, output, trigger):
    switch, after = TRIGGERS[trigger]
    command = [sys.executable, example, "--spool-dir", spool, "--output", output,
               "--window", "1", "--record", "1", "--trigger", switch, "--trigger-after", str(after)]
    armed = (f"armed:     keeping the last 1.0 s of video and audio, event in {after:.1f} s"
             " or on SIGUSR1\n")
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as process:
        try:
            first = process.stdout.readline()
            if trigger == "signal" and first == armed:
                process.send_signal(signal.SIGUSR1)
            rest, errors = process.communicate(timeout=TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            raise Failure(f"the example did not end in {TIMEOUT_SECONDS} s") from None
    sys.stdout.write(first + rest)
    if process.returncode != 0 or errors:
        raise Failure(f"the example exited with status {process.returncode}:\n{errors}")
    match = REST.fullmatch(rest)
    if first != armed or match is None:
        raise Failure("the report is not the documented one:\n" + armed
                      + REST.pattern.replace(r"\n", "\n"))
    if match["path"] != output:
        raise Failure(f"the report names {match['path']}, not {output}")


class Reader:
    """The file demuxed to fakesinks: its type, and each stream's caps and first buffer."""

    def __init__(self, path):
        # The queue makes typefind run in push mode, where it finds the type: pulled from by
        # the demuxer, it would only pass the data on.
        self.pipeline = Gst.parse_launch(f'filesrc location="{path}" ! typefind name=type'
                                         " ! queue ! matroskademux name=demux")
        self.streams = []
        self.pipeline.get_by_name("demux").connect("pad-added", self.on_pad_added)

    def on_pad_added(self, demux, pad):
        stream = {"caps": pad.get_current_caps().get_structure(0).get_name(), "first": None}
        self.streams.append(stream)
        # Neither synchronised nor prerolling: the demuxer feeds both sinks from one thread, so
        # one sink waiting to preroll would starve the other.
        sink = Gst.ElementFactory.make("fakesink")
        sink.set_property("sync", False)
        sink.set_property("async", False)
        self.pipeline.add(sink)
        sink.sync_state_with_parent()
        pad.link(sink.get_static_pad("sink"))
        pad.add_probe(Gst.PadProbeType.BUFFER, self.on_buffer, stream)

    @staticmethod
    def on_buffer(pad, info, stream):
        if stream["first"] is None:
            stream["first"] = info.get_buffer().get_flags()
        return Gst.PadProbeReturn.OK

    def read(self):
        self.pipeline.set_state(Gst.State.PLAYING)
        message = self.pipeline.get_bus().timed_pop_filtered(
            TIMEOUT_SECONDS * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
        file_type = self.pipeline.get_by_name("type").get_property("caps")
        self.pipeline.set_state(Gst.State.NULL)
        if message is None or message.type != Gst.MessageType.EOS:
            error = message.parse_error()[0].message if message else "no EOS"
            raise Failure(f"reading the file back failed: {error}")
        return file_type.get_structure(0).get_name() if file_type else None, self.streams


def check_file(path):
    file_type, streams = Reader(path).read()
    if file_type != "video/webm":
        raise Failure(f"the file is {file_type}, not video/webm")
    kinds = sorted(stream["caps"] for stream in streams)
    if kinds != ["audio/x-opus", "video/x-vp8"]:
        raise Failure(f"the file holds {kinds}, not one VP8 and one Opus stream")
    for stream in streams:
        if stream["first"] is None:
            raise Failure(f"the {stream['caps']} stream has no buffer")
    video = next(stream for stream in streams if stream["caps"] == "video/x-vp8")
    if video["first"] & Gst.BufferFlags.DELTA_UNIT:
        raise Failure("the video starts with a delta frame")


def main(argv):
    example, spool, output, trigger = argv
    Gst.init(None)
    try:
        run_example(example, spool, output, trigger)
        check_file(output)
    except Failure as failure:
        print(f"check-prerecord: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
