#!/usr/bin/python3
"""Drives libgstspoolchunk-1.0 from Python through gi.repository.GstSpool.

Allocates a spool memory in SPOOL-DIR, writes bytes into it, parks it, maps it again and reads
the bytes back, and checks at each step what the file in the directory and the process's
mappings (/proc/self/maps) show; then that the file goes with the memory. The same for a buffer
copied with GstSpool.buffer_copy and parked with GstSpool.buffer_park, for a log's append, and
for the allocator of the default directory ($TMPDIR, set to SPOOL-DIR here). A plain
Gst.Allocator is refused by the binding. It finds the build tree's typelib and library through
GI_TYPELIB_PATH and LD_LIBRARY_PATH.

Usage: check-introspection.py SPOOL-DIR
"""
import gc
import os
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSpool", "1.0")
from gi.repository import Gst, GstSpool  # noqa: E402

PAYLOAD = b"frame 1\n"


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def mapped(path):
    with open("/proc/self/maps", encoding="utf-8") as maps:
        return any(line.rstrip("\n").endswith(" " + path) for line in maps)


def files(spool):
    return sorted(os.listdir(spool))


def check_memory(spool, allocator):
    mem = allocator.alloc(1 << 20, None)
    expect(mem is not None, "alloc gave None")
    expect(GstSpool.is_spool_memory(mem), "is_spool_memory is False for the allocator's memory")
    path = GstSpool.memory_get_path(mem)
    expect(os.path.dirname(path) == spool, f"the memory's file {path} is not in {spool}")
    expect(files(spool) == [os.path.basename(path)], f"the directory holds {files(spool)}")
    expect(mapped(path), "a hot memory's file is not mapped")
    with mem.map(Gst.MapFlags.WRITE) as info:
        info.data[:len(PAYLOAD)] = PAYLOAD
    mem.resize(0, len(PAYLOAD))

    expect(not GstSpool.memory_is_parked(mem), "a new memory is parked")
    expect(GstSpool.memory_park(mem) is True, "memory_park failed")
    expect(GstSpool.memory_is_parked(mem), "a parked memory is not parked")
    expect(os.path.getsize(path) == len(PAYLOAD),
           f"park left the file at {os.path.getsize(path)} bytes, not {len(PAYLOAD)}")
    expect(not mapped(path), "a parked memory's file is still mapped")
    with mem.map(Gst.MapFlags.READ) as info:
        expect(mapped(path), "a map of a parked memory did not map its file")
        read = bytes(info.data)
    expect(read == PAYLOAD, f"read back {read!r}, wrote {PAYLOAD!r}")
    expect(not mapped(path), "the file stays mapped after the map of a parked memory")

    del mem, info
    gc.collect()
    expect(not os.path.exists(path), f"{path} is still there after the memory went")


def check_buffer(spool, allocator):
    buf = GstSpool.buffer_copy(allocator, Gst.Buffer.new_wrapped(PAYLOAD))
    path = GstSpool.memory_get_path(buf.peek_memory(0))
    expect(GstSpool.buffer_park(buf) is True, "buffer_park failed")
    expect(os.path.getsize(path) == len(PAYLOAD), "buffer_park did not cut the file")
    expect(buf.extract_dup(0, len(PAYLOAD)) == PAYLOAD, "the copy's bytes differ")
    try:
        GstSpool.buffer_copy(Gst.Allocator.find(None), buf)
    except TypeError:
        pass
    else:
        raise Failure("buffer_copy took a system allocator")
    del buf
    gc.collect()
    expect(files(spool) == [], f"the copy left {files(spool)}")


def check_log(spool):
    log = GstSpool.Log.new(spool, 0)
    expect(log.props.segment_size == GstSpool.LOG_DEFAULT_SEGMENT_SIZE, "not the default size")
    buf = log.append(Gst.Buffer.new_wrapped(PAYLOAD))
    mem = buf.peek_memory(0)
    expect(GstSpool.memory_is_parked(mem), "an appended memory is not cold")
    expect(buf.extract_dup(0, len(PAYLOAD)) == PAYLOAD, "the appended bytes differ")
    del log, buf, mem
    gc.collect()
    expect(files(spool) == [], f"the log left {files(spool)}")


def main(spool):
    Gst.init(None)
    allocator = GstSpool.Allocator.new(spool)
    expect(isinstance(allocator, GstSpool.Allocator), f"Allocator.new gave {allocator!r}")
    expect(allocator.props.directory == spool, f"the directory is {allocator.props.directory}")
    check_memory(spool, allocator)
    check_buffer(spool, allocator)
    check_log(spool)
    os.environ["TMPDIR"] = spool
    check_memory(spool, GstSpool.Allocator.new(None))
    expect(files(spool) == [], f"left in the directory: {files(spool)}")
    print("GstSpool: memory, buffer, log and default directory checked")


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except Failure as failure:
        sys.exit(f"check-introspection: {failure}")
