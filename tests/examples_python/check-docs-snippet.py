#!/usr/bin/python3
"""Runs docs/spoolqueue.md's Python snippet, which sends the "spoolqueue-record" event, and
checks that it switched recording on.

The snippet runs with `Gst` and `source` defined, `source` being the live source of a
pre-record: videotestsrc ! vp8enc ! spoolqueue mode=pre-record ! fakesink. Once the window
holds a buffer, the snippet runs; then "recording" must read TRUE and the element must post
its "spoolqueue-recording" message with "recording" TRUE.

Usage: check-docs-snippet.py SNIPPET-FILE SPOOL-DIR; tests/examples' run-example.sh runs it
with a private spool directory that must be empty at the end.
"""
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

PIPELINE = (
    "videotestsrc name=source is-live=true"
    " ! video/x-raw,format=I420,width=160,height=120,framerate=30/1"
    " ! vp8enc deadline=1 keyframe-max-dist=10 lag-in-frames=0"
    " ! spoolqueue name=window mode=pre-record directory={spool} ! fakesink")
TIMEOUT_SECONDS = 60


class Failure(Exception):
    pass


def wait_for(condition, what):
    """Polls a condition of a live pipeline until it holds, or fails after a generous bound."""
    deadline = time.monotonic() + TIMEOUT_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise Failure(f"no {what} in {TIMEOUT_SECONDS} s")
        time.sleep(0.01)


def recording_message(bus):
    """The element's first "spoolqueue-recording" message, or a Failure."""
    deadline = time.monotonic() + TIMEOUT_SECONDS
    while time.monotonic() < deadline:
        message = bus.timed_pop_filtered(
            Gst.SECOND, Gst.MessageType.ELEMENT | Gst.MessageType.ERROR)
        if message is None:
            continue
        if message.type == Gst.MessageType.ERROR:
            raise Failure(f"pipeline error: {message.parse_error()[0].message}")
        if message.get_structure().get_name() == "spoolqueue-recording":
            return message.get_structure()
    raise Failure(f'no "spoolqueue-recording" message in {TIMEOUT_SECONDS} s')


def check(snippet, spool):
    pipeline = Gst.parse_launch(PIPELINE.format(spool=spool))
    window = pipeline.get_by_name("window")
    bus = pipeline.get_bus()
    try:
        pipeline.set_state(Gst.State.PLAYING)
        wait_for(lambda: window.get_property("current-level-buffers") > 0, "buffer in the window")
        if window.get_property("recording"):
            raise Failure("recording is on before the snippet ran")
        exec(snippet, {"Gst": Gst, "source": pipeline.get_by_name("source")})
        structure = recording_message(bus)
        if structure.get_boolean("recording") != (True, True):
            raise Failure(f"the message says {structure.to_string()}")
        if not window.get_property("recording"):
            raise Failure("recording is off after the message")
    finally:
        pipeline.set_state(Gst.State.NULL)


def main(argv):
    snippet_file, spool = argv
    with open(snippet_file) as file:
        snippet = compile(file.read(), "docs/spoolqueue.md", "exec")
    Gst.init(None)
    try:
        check(snippet, spool)
    except Failure as failure:
        print(f"check-docs-snippet: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
