#!/usr/bin/env python3
"""Plots disk use and buffers per second against buffer size for spoolqueue and queue (gnuplot).

Reads the output directories of run-segments.sh, one for each build of the element: their
throughput-SIZE.txt ("result SIZE CASE BUFFERS-PER-SECOND") and window-ELEMENT-SIZE.txt
("result ELEMENT SIZE HELD PAYLOAD FILE-BYTES DIRECTORY-BYTES FILES VMRSS VMHWM SECONDS" and
"at start VmRSS N MiB"). Each directory's spoolqueue is named by how it stored the window:
"one file per buffer" where the window of 160-byte buffers took a file for each, "segments"
where it did not, unless the directory holds a file label.txt, whose first line names it. queue, the log alone and the floor are drawn from the last directory, the
same run as its spoolqueue.

Usage: plot-segments.py OUTPUT.png DIR...
"""

import glob
import os
import re
import subprocess
import sys
import tempfile

MIB = 1048576.0
COLOURS = ["#d62728", "#2ca02c", "#9467bd", "#8c564b"]


def read_throughput(directory):
    rates = {}
    for path in glob.glob(os.path.join(directory, "throughput-*.txt")):
        with open(path) as stream:
            for line in stream:
                fields = line.split()
                if len(fields) == 4 and fields[0] == "result":
                    rates.setdefault(fields[2], {})[int(fields[1])] = float(fields[3])
    return rates


def read_windows(directory, element):
    """{size: (disk bytes, files, held, resident growth in MiB)}"""
    windows = {}
    for path in glob.glob(os.path.join(directory, f"window-{element}-*.txt")):
        start = None
        with open(path) as stream:
            for line in stream:
                fields = line.split()
                match = re.match(r"at start\s+VmRSS ([\d.]+) MiB", line)
                if match:
                    start = float(match.group(1))
                elif len(fields) == 11 and fields[0] == "result":
                    size, held = int(fields[2]), int(fields[3])
                    disk = int(fields[5]) + int(fields[6])
                    growth = float(fields[8]) - (start or 0.0)
                    windows[size] = (disk, int(fields[7]), held, growth)
    return windows


def label(directory, windows):
    named = os.path.join(directory, "label.txt")
    if os.path.exists(named):
        with open(named) as stream:
            return "spoolqueue, " + stream.readline().strip()
    small = windows.get(160)
    if small is None:
        return "spoolqueue"
    return "spoolqueue, " + ("one file per buffer" if small[1] >= small[2] else "segments")


def write(path, rows):
    with open(path, "w") as stream:
        for row in sorted(rows):
            stream.write(" ".join(str(value) for value in row) + "\n")
    return path


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    output, *directories = sys.argv[1:]
    disk_plots, rate_plots = [], []
    with tempfile.TemporaryDirectory() as scratch:
        last = {}
        for index, directory in enumerate(directories):
            windows = read_windows(directory, "spoolqueue")
            rates = read_throughput(directory)
            name, colour = label(directory, windows), COLOURS[index % len(COLOURS)]
            if windows:
                data = write(os.path.join(scratch, f"disk-{index}.dat"),
                             [(size, disk / MIB) for size, (disk, _, _, _) in windows.items()])
                disk_plots.append(f"'{data}' using 1:2 with linespoints lc rgb '{colour}' lw 2.5 "
                                  f"pt 7 title '{name}: du of its subdirectory'")
            if "spoolqueue" in rates:
                data = write(os.path.join(scratch, f"rate-{index}.dat"), rates["spoolqueue"].items())
                rate_plots.append(f"'{data}' using 1:2 with linespoints lc rgb '{colour}' lw 2.5 "
                                  f"pt 7 title '{name}'")
            last = {"rates": rates, "queue": read_windows(directory, "queue"), "sizes": windows}
        sizes = sorted(last["sizes"]) or [160, 1316, 4096, 16384]
        held = next(iter(last["sizes"].values()))[2] if last["sizes"] else 30000
        payload = write(os.path.join(scratch, "payload.dat"),
                        [(size, held * size / MIB, (1.1 * held * size + MIB) / MIB) for size in sizes])
        disk_plots.append(f"'{payload}' using 1:2 with lines lc rgb '#000000' lw 1.5 "
                          "title 'payload'")
        disk_plots.append(f"'{payload}' using 1:3 with lines lc rgb '#555555' lw 1 dt 3 "
                          "title 'target: 1.1x payload + 1 MiB'")
        if last["queue"]:
            data = write(os.path.join(scratch, "queue-memory.dat"),
                         [(size, growth) for size, (_, _, _, growth) in last["queue"].items()])
            disk_plots.append(f"'{data}' using 1:2 with linespoints lc rgb '#1f77b4' lw 1.5 dt 2 "
                              "pt 5 title 'queue: resident memory it takes (no disk)'")
        for case, colour, style, title in [
            ("queue", "#1f77b4", "pt 5", "queue"),
            ("log", "#ff7f0e", "pt 9 dt 4", "the spool log alone, one thread (no element)"),
            ("places", "#e377c2", "pt 11 dt 4", "the log as the element uses it: places, one thread"),
            ("floor", "#555555", "pt 2 dt 3", "floor: one write per buffer to one file"),
        ]:
            if case in last["rates"]:
                data = write(os.path.join(scratch, f"{case}.dat"), last["rates"][case].items())
                rate_plots.append(f"'{data}' using 1:2 with linespoints lc rgb '{colour}' "
                                  f"lw 2 {style} title '{title}'")
        xtics = ", ".join(f"'{size}' {size}" for size in sizes)
        common = [
            "set logscale xy",
            "set grid",
            f"set xtics ({xtics})",
            f"set xrange [{sizes[0] * 0.8}:{sizes[-1] * 1.25}]",
            "set xlabel 'buffer size (bytes)'",
        ]
        commands = [
            "set terminal pngcairo noenhanced size 1200,560 font 'DejaVu Sans,11'",
            f"set output '{os.path.abspath(output)}'",
            "set multiplot layout 1,2",
            *common,
            f"set title 'Disk use of {held:,} buffers held while downstream waits'",
            "set key bottom right box opaque font ',9'",
            "set ylabel 'MiB'",
            "plot " + ", ".join(disk_plots),
            "set title 'Buffers per second into the element (heap buffers, copied)'",
            "set ylabel 'buffers per second'",
            "set key bottom left box opaque font ',9'",
            "plot " + ", ".join(rate_plots),
            "unset multiplot",
        ]
        subprocess.run(["gnuplot"], input="\n".join(commands) + "\n", text=True, check=True)


if __name__ == "__main__":
    main()
