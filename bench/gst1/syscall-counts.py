#!/usr/bin/env python3
"""Traces one scripted life of three spool memories and one of a spool log and compares, per
operation, the system calls the 1.x library makes with those of the floor (the same calls made
directly), which must be equal: one call more is cost, one fewer a resource left behind (a descriptor not closed, a
mapping not released, a file not removed).

Runs spoolmemory-syscall-life under strace, splits the trace at its markers (writes to the
invalid descriptor -1), prints a table and exits with 1 when the library makes a different
number of calls from the floor for any operation, or when the trace is not what the program is
known to produce.

getrandom is left out of both counts: glibc's unique-name generator calls it on some runs and
not on others, on either side.

Usage: syscall-counts.py [--strace PATH] PROGRAM SPOOL-DIRECTORY
"""

import os
import sys

# Imported from the source tree, which a build must not write to.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import syscall_trace  # noqa: E402

# The calls the floor must show for each operation, at least; a sanitizer build adds calls of
# its own (ThreadSanitizer resets shadow memory with madvise at each munmap), to the library
# and the floor alike. Names differ between ABIs: i386 maps with mmap2 and sets 64-bit lengths
# with truncate64 and waits with futex_time64; fstatvfs is fstatfs (fstatfs64) to the kernel, and
# glibc's fstat is newfstatat (fstat64 or statx on i386).
FLOOR_CALLS = {
    "alloc": {"openat", "fallocate", "mmap", "close"},
    "map-hot": set(),
    "unmap-hot": set(),
    "share": set(),
    "free-share": set(),
    "park": {"munmap", "truncate"},
    "park-again": set(),
    "map-cold": {"openat", "mmap", "close"},
    "unmap-cold": {"munmap"},
    "map-cold-write": {"openat", "mmap", "close"},
    "unmap-cold-write": {"munmap"},
    "free-cold": {"unlink"},
    "park-uncut": {"munmap"},
    "free-hot": {"munmap", "unlink"},
    "alloc-large": {"openat", "fstatfs", "fallocate", "mmap", "close"},
    "log-append-first": {"openat", "fallocate", "fstat", "pwritev"},
    "log-append": {"pwritev"},
    "log-append-next-segment": {"openat", "fallocate", "fstat", "pwritev", "ftruncate", "close"},
    "log-map-cold": {"openat", "mmap", "close"},
    "log-unmap": set(),
    "log-map-mapped-segment": set(),
    "log-unmap-mapped-segment": set(),
    "log-map-cold-write": {"openat", "mmap", "close"},
    "log-unmap-write": {"munmap"},
    "log-free": set(),
    "log-free-log": {"ftruncate", "fstat", "close"},
    "log-free-current-last": {"unlink"},
    "log-write": {"pwritev"},
    "log-take-memory": set(),
    "log-free-large": set(),
    "log-write-first": {"openat", "fallocate", "fstat"},
    "log-write-staged": set(),
    "log-take-memory-staged": {"pwritev"},
    "log-write-reserving": {"fallocate", "fstat", "pwritev"},
    "log-write-full-block": {"pwritev"},
    "log-free-log-staged": {"pwritev", "ftruncate", "fstat", "close"},
    "log-free-neighbours": {"openat", "fallocate", "fstat", "close"},
    "log-free-last": {"munmap", "openat", "unlink", "close"},
}
ALIASES = {
    "mmap2": "mmap",
    "ftruncate64": "ftruncate",
    "truncate64": "truncate",
    "fstatfs64": "fstatfs",
    "open": "openat",
    "unlinkat": "unlink",
    "futex_time64": "futex",
    "newfstatat": "fstat",
    "fstat64": "fstat",
    "fstatat64": "fstat",
    "statx": "fstat",
}


# Operations whose calls are made in two threads, the one that frees and the one that punches
# holes and closes removed files (the log's punch thread; the floor's own): how often the two meet in a futex depends on which
# gets to the hole first, so futex is left out of both counts there.
HANDED_OVER = {"log-free-neighbours", "log-free-last"}


def equal_to_the_floor(operation, library, floor):
    if operation in HANDED_OVER:
        library = [call for call in library if call != "futex"]
        floor = [call for call in floor if call != "futex"]
    if len(library) != len(floor):
        return f"{operation}: the library made {len(library)} calls, the floor {len(floor)}"
    return None


if __name__ == "__main__":
    sys.exit(
        # Files that an earlier, failed run left behind would count as this run's.
        # The prefix covers the memories' files ("gstspool.") and the log's ("gstspool-segment.").
        syscall_trace.main(__doc__, FLOOR_CALLS, ALIASES, equal_to_the_floor, "gstspool")
    )
