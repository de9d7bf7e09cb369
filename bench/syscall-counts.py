#!/usr/bin/env python3
"""Traces one scripted life of a buffer and compares, per operation, the system calls the
library makes with those of the floor (the same calls made directly).

Runs spoolchunk-syscall-life under strace, splits the trace at its markers (writes to the
invalid descriptor -1), prints a table and exits with 1 when, for any operation, the library
makes a call more often than the floor does (getrandom aside), or when the trace is not what
the program is known to produce.

Usage: syscall-counts.py [--strace PATH] PROGRAM SPOOL-DIRECTORY
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

OPERATIONS = [
    "alloc",
    "unmap",
    "map",
    "remap-shrink",
    "remap-grow",
    "resize-and-unmap",
    "map-again",
    "drop",
]

# The calls the floor must show for each operation, at least: a sanitizer build adds calls of
# its own (ThreadSanitizer resets shadow memory with madvise at each munmap), to the library and
# the floor alike. Names differ between ABIs: i386 maps with mmap2 and may set lengths with
# ftruncate64.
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
# The C library's unique name generator calls getrandom for some names and not for others, on
# either side: counted, it would make one side look dearer by chance, or hide an extra call.
IGNORED = {"getrandom"}

LINE = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?([a-z_0-9]+)\((.*)$")
MARKER = re.compile(r'^-1, "([a-z -]+)"')


def trace(strace, program, directory):
    with tempfile.TemporaryDirectory() as scratch:
        log = os.path.join(scratch, "trace")
        # LeakSanitizer refuses to run under ptrace; the leak check is the other tests' job.
        environment = dict(os.environ)
        environment["ASAN_OPTIONS"] = ":".join(
            filter(None, [environment.get("ASAN_OPTIONS"), "detect_leaks=0"])
        )
        run = subprocess.run(
            [strace, "-f", "-qq", "-o", log, program, directory],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=environment,
        )
        if run.returncode != 0:
            sys.exit(f"syscall-counts: {program} failed ({run.returncode}):\n{run.stderr}")
        with open(log) as stream:
            return stream.read().splitlines()


def split(lines):
    """Returns {(side, operation): [calls]} for the calls between each marker and the next."""
    sections = {}
    current = None
    for line in lines:
        match = LINE.match(line)
        if not match:
            continue
        name, rest = match.groups()
        marker = MARKER.match(rest) if name == "write" else None
        if marker:
            label = marker.group(1)
            current = None if label == "end" else tuple(label.split(" ", 1))
            if current is not None:
                sections[current] = []
            continue
        if current is not None and name not in IGNORED:
            sections[current].append(ALIASES.get(name, name))
    return sections


def describe(calls):
    counts = collections.Counter(calls)
    return ", ".join(f"{name}" if n == 1 else f"{name} x{n}" for name, n in sorted(counts.items()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--strace", default=shutil.which("strace") or "strace")
    parser.add_argument("program")
    parser.add_argument("directory")
    args = parser.parse_args()

    os.makedirs(args.directory, exist_ok=True)
    sections = split(trace(args.strace, args.program, args.directory))
    leftover = os.listdir(args.directory)

    failures = []
    print(f"{'operation':<18} {'library':>7} {'floor':>5}  library calls | floor calls")
    for operation in OPERATIONS:
        library = sections.get(("library", operation))
        floor = sections.get(("floor", operation))
        if library is None or floor is None:
            failures.append(f"{operation}: marker missing from the trace")
            continue
        print(
            f"{operation:<18} {len(library):>7} {len(floor):>5}  "
            f"{describe(library)} | {describe(floor)}"
        )
        if not FLOOR_CALLS[operation] <= set(floor):
            failures.append(f"{operation}: the floor made {describe(floor)}, not the known calls")
        extra = collections.Counter(library) - collections.Counter(floor)
        if extra:
            failures.append(
                f"{operation}: the library made {describe(extra.elements())} more than the floor"
            )
    if leftover:
        failures.append(f"files left in {args.directory}: {', '.join(sorted(leftover))}")

    for failure in failures:
        print(f"FAIL {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
