#!/usr/bin/env python3
"""System calls per buffer of spoolqueue, queue, the spool log (appends, places) and the floor.

Runs `spoolqueue-small-buffers once CASE SIZE N` under `strace -f -c` for two stream lengths
and divides the difference of each call's count by the difference of the lengths: what the
process does once (gst_init, the plug-in's loading, the pipeline's start and stop) cancels
out, and what is left is the calls each buffer costs, in every thread. futex calls depend on
how often the two threads of a queue meet, so they are shown, and totalled, apart.

Usage: syscalls-per-buffer.py [--strace STRACE] PROGRAM SIZE SHORT LONG [SPOOL-DIR]
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

CASES = ["floor", "log", "places", "spoolqueue", "queue"]
# "% time  seconds  usecs/call  calls  [errors]  syscall"
ROW = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?([a-z_0-9]+)\s*$")


def count(strace, program, case, size, buffers, directory):
    with tempfile.TemporaryDirectory() as scratch:
        log = os.path.join(scratch, "summary")
        run = subprocess.run(
            [strace, "-f", "-c", "-o", log, program, "once", case, str(size), str(buffers)]
            + ([directory] if directory else []),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        if run.returncode != 0:
            sys.exit(f"syscalls-per-buffer: {program} once {case} failed:\n{run.stderr}")
        calls = collections.Counter()
        with open(log) as stream:
            for line in stream:
                match = ROW.match(line)
                if match and match.group(2) != "total":
                    calls[match.group(2)] += int(match.group(1))
        return calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--strace", default="strace")
    parser.add_argument("program")
    parser.add_argument("size", type=int)
    parser.add_argument("short", type=int)
    parser.add_argument("long", type=int)
    parser.add_argument("directory", nargs="?")
    args = parser.parse_args()
    if args.long <= args.short:
        sys.exit("syscalls-per-buffer: LONG must be more than SHORT")
    per_buffer = {}
    # A first run brings GStreamer's registry up to date, which the counted runs then only read.
    count(args.strace, args.program, "queue", args.size, 1, args.directory)
    for case in CASES:
        short = count(args.strace, args.program, case, args.size, args.short, args.directory)
        long = count(args.strace, args.program, case, args.size, args.long, args.directory)
        extra = args.long - args.short
        per_buffer[case] = {name: (long[name] - short[name]) / extra for name in long | short}
    names = sorted(
        {name for calls in per_buffer.values() for name, n in calls.items() if abs(n) >= 0.005},
        key=lambda name: (name == "futex", -max(per_buffer[c].get(name, 0) for c in CASES), name),
    )
    print(f"system calls per {args.size}-byte buffer "
          f"(difference of {args.long} and {args.short} buffers, every thread)")
    print(f"{'call':<20}" + "".join(f"{case:>12}" for case in CASES))
    for name in names:
        print(f"{name:<20}" + "".join(f"{per_buffer[c].get(name, 0):>12.2f}" for c in CASES))
    for label, keep in [("total, futex apart", lambda n: n != "futex"), ("total", lambda n: True)]:
        totals = [sum(v for n, v in per_buffer[c].items() if keep(n)) for c in CASES]
        print(f"{label:<20}" + "".join(f"{t:>12.2f}" for t in totals))
        print(f"result {args.size} {label.replace(', ', '-').replace(' ', '-')} "
              + " ".join(f"{c}={t:.2f}" for c, t in zip(CASES, totals)))


if __name__ == "__main__":
    main()
