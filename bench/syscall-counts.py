#!/usr/bin/env python3
"""Traces one scripted life of a buffer and compares, per operation, the system calls the
library makes with those of the floor (the same calls made directly).

Runs spoolchunk-syscall-life under strace, splits the trace at its markers (writes to the
invalid descriptor -1), prints a table and exits with 1 when, for any operation, the library
makes a call more often than the floor does (getrandom aside), or when the trace is not what
the program is known to produce.

Usage: syscall-counts.py [--strace PATH] PROGRAM SPOOL-DIRECTORY
"""

import collections
import sys

# Imported from the source tree, which a build must not write to.
sys.dont_write_bytecode = True
import syscall_trace  # noqa: E402

# The calls the floor must show for each operation, at least, in the order of the trace: a
# sanitizer build adds calls of its own (ThreadSanitizer resets shadow memory with madvise at
# each munmap), to the library and the floor alike. Names differ between ABIs: i386 maps with
# mmap2 and may set lengths with ftruncate64.
FLOOR_CALLS = {
    "alloc": {"openat", "ftruncate", "mmap"},
    "unmap": {"munmap", "close"},
    "map": {"openat", "mmap"},
    "remap-shrink": {"mremap", "ftruncate"},
    "remap-grow": {"mremap", "ftruncate"},
    "resize-and-unmap": {"ftruncate", "munmap", "close"},
    "map-again": {"openat", "mmap"},
    "drop": {"munmap", "close", "unlink"},
}
ALIASES = {"mmap2": "mmap", "ftruncate64": "ftruncate", "open": "openat"}


def at_most_the_floor(operation, library, floor):
    extra = collections.Counter(library) - collections.Counter(floor)
    if extra:
        return (
            f"{operation}: the library made {syscall_trace.describe(extra.elements())} "
            "more than the floor"
        )
    return None


if __name__ == "__main__":
    sys.exit(syscall_trace.main(__doc__, FLOOR_CALLS, ALIASES, at_most_the_floor))
