#!/usr/bin/python3
"""Runs examples/prerecord.py with a file pattern and three events, and checks what it did.

It must exit with 0, write nothing on stderr, and report each event as the README shows it: the
file of each recording closed before the next event, named by its index, in order. The scratch
directory must then hold those three files and no other, each of them read back here with
GStreamer's discoverer, not through the example's own report: one VP8 and one Opus stream, and a
duration within a frame or so of the recording's, its stop less its start as the closed message
gave them. tests/examples' run-example.sh runs this with a private spool directory that must be
empty at the end.

Usage: check-prerecord-files.py EXAMPLE SPOOL-DIR DIRECTORY
"""
import os
import re
import subprocess
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstPbutils", "1.0")
from gi.repository import GLib, Gst, GstPbutils  # noqa: E402

RECORDINGS = 3
PATTERN = "rec-%02d.webm"
ARMED = re.compile(r"armed:     keeping the last 1\.0 s of video and audio, 3 events into"
                   r" (?P<output>[^\n]*), the first in 1\.5 s or on SIGUSR1\n")
RECORDING = re.compile(
    r"triggered: \d+\.\d\d s of pre-record in \d+ buffers \(\d+ parked in spool files\)\n"
    r"recording: started at running time \d+\.\d{3} s, stream time \d+\.\d{3} s\n"
    r"stopping:  recording off after 1\.0 s\n"
    r"recording: stopped at running time \d+\.\d{3} s, stream time \d+\.\d{3} s\n"
    r"closed:    (?P<path>[^\n]*), [1-9]\d* bytes, (?P<recorded>\d+\.\d{3}) s recorded\n")
WROTE = "wrote:     3 files\n"
# Matroska keeps timestamps to the millisecond; past the stop, the file has the last video
# frame's duration (30/s) and the rest of the Opus packet (20 ms) that the stop falls in.
ROUNDING = 0.002
BEYOND_STOP = 1 / 30 + 0.020 + ROUNDING
# Generous: the example runs for about 10 s, and the test's own limit is 120 s.
TIMEOUT_SECONDS = 60


class Failure(Exception):
    pass


def run_example(example, spool, directory):
    """The files that the example reported closed, in order, with their recorded seconds."""
    output = os.path.join(directory, PATTERN)
    command = [sys.executable, example, "--spool-dir", spool, "--output", output,
               "--window", "1", "--trigger-after", "1.5", "--record", "1",
               "--triggers", str(RECORDINGS), "--gap", "1"]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        raise Failure(f"the example did not end in {TIMEOUT_SECONDS} s") from None
    sys.stdout.write(done.stdout)
    if done.returncode != 0 or done.stderr:
        raise Failure(f"the example exited with status {done.returncode}:\n{done.stderr}")
    report = done.stdout
    armed = ARMED.match(report)
    if armed is None or armed["output"] != output:
        raise Failure(f"the report does not start with the documented line:\n{ARMED.pattern}")
    at, closed = armed.end(), []
    for index in range(RECORDINGS):
        recording = RECORDING.match(report, at)
        if recording is None:
            raise Failure(f"recording {index} is not reported as documented:\n"
                          + RECORDING.pattern.replace(r"\n", "\n"))
        expected = output % index
        if recording["path"] != expected:
            raise Failure(f"recording {index} closed {recording['path']}, not {expected}")
        closed.append((expected, float(recording["recorded"])))
        at = recording.end()
    if report[at:] != WROTE:
        raise Failure(f"the report ends with {report[at:]!r}, not {WROTE!r}")
    return closed


def check_file(discoverer, path, recorded):
    try:
        info = discoverer.discover_uri(Gst.filename_to_uri(path))
    except GLib.Error as error:
        raise Failure(f"{path}: {error.message}") from None
    kinds = sorted(stream.get_caps().get_structure(0).get_name()
                   for stream in info.get_stream_list())
    if kinds != ["audio/x-opus", "video/x-vp8"]:
        raise Failure(f"{path} holds {kinds}, not one VP8 and one Opus stream")
    duration = info.get_duration() / Gst.SECOND
    if not recorded - ROUNDING <= duration <= recorded + BEYOND_STOP:
        raise Failure(f"{path} lasts {duration:.3f} s, not within a frame or so of the"
                      f" {recorded:.3f} s recorded")


def main(argv):
    example, spool, directory = argv
    Gst.init(None)
    try:
        closed = run_example(example, spool, directory)
        files = sorted(name for name in os.listdir(directory)
                       if os.path.join(directory, name) != spool)
        expected = sorted(os.path.basename(path) for path, _ in closed)
        if files != expected:
            raise Failure(f"the directory holds {files}, not {expected}")
        discoverer = GstPbutils.Discoverer.new(10 * Gst.SECOND)
        for path, recorded in closed:
            check_file(discoverer, path, recorded)
    except Failure as failure:
        print(f"check-prerecord-files: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
