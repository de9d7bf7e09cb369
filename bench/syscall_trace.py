"""What both syscall-counts.py scripts share: running a scripted life under strace, splitting
its trace at the markers (writes to the invalid descriptor -1) into the calls each side made
for each operation, and the check and table both print.

A marker "library OPERATION" or "floor OPERATION" opens a section, "end" closes the last one.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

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


def split(lines, aliases):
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
        name = aliases.get(name, name)
        if current is not None and name not in IGNORED:
            sections[current].append(name)
    return sections


def describe(calls):
    counts = collections.Counter(calls)
    if not counts:
        return "none"
    return ", ".join(f"{name}" if n == 1 else f"{name} x{n}" for name, n in sorted(counts.items()))


def main(doc, floor_calls, aliases, compare, stale_prefix=None):
    """Runs the check from the command line and returns its exit status.

    floor_calls maps each operation, in the trace's order, to the calls the floor must show for
    it, at least; aliases maps an ABI's call names to one spelling; compare(operation, library,
    floor) returns the failure for one operation's calls, or None. Files whose names start with
    stale_prefix, which an earlier, failed run left behind, are removed before the run.
    """
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--strace", default=shutil.which("strace") or "strace")
    parser.add_argument("program")
    parser.add_argument("directory")
    args = parser.parse_args()

    os.makedirs(args.directory, exist_ok=True)
    if stale_prefix is not None:
        for name in os.listdir(args.directory):
            if name.startswith(stale_prefix):
                os.unlink(os.path.join(args.directory, name))
    sections = split(trace(args.strace, args.program, args.directory), aliases)
    leftover = os.listdir(args.directory)

    failures = []
    width = max(len("operation"), *(len(operation) for operation in floor_calls))
    print(f"{'operation':<{width}} {'library':>7} {'floor':>5}  library calls | floor calls")
    for operation, known in floor_calls.items():
        library = sections.get(("library", operation))
        floor = sections.get(("floor", operation))
        if library is None or floor is None:
            failures.append(f"{operation}: marker missing from the trace")
            continue
        print(
            f"{operation:<{width}} {len(library):>7} {len(floor):>5}  "
            f"{describe(library)} | {describe(floor)}"
        )
        if not known <= set(floor):
            failures.append(f"{operation}: the floor made {describe(floor)}, not the known calls")
        failure = compare(operation, library, floor)
        if failure is not None:
            failures.append(failure)
    if leftover:
        failures.append(f"files left in {args.directory}: {', '.join(sorted(leftover))}")

    for failure in failures:
        print(f"FAIL {failure}", file=sys.stderr)
    return 1 if failures else 0
