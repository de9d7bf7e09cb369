#!/usr/bin/env python3
"""Plots resident memory against window length for spoolqueue and queue with gnuplot.

Reads the reports of spoolqueue-window-rss (their "result" lines: element, window in GiB,
VmRSS and VmHWM in MiB) and draws the resident set held with the window full, and the peak.

Usage: plot-spoolqueue-rss.py REPORT... OUTPUT.png
"""

import os
import subprocess
import sys
import tempfile

SERIES = [
    ("spoolqueue", "spoolqueue", "lc rgb '#d62728'", "pt 7"),
    ("queue", "queue (leaky=downstream)", "lc rgb '#1f77b4'", "pt 5"),
]


def load(reports):
    points = {}
    for report in reports:
        with open(report) as stream:
            for line in stream:
                fields = line.split()
                if len(fields) == 6 and fields[0] == "result":
                    element, window = fields[1], float(fields[2])
                    points.setdefault(element, []).append((window, float(fields[4]), float(fields[5])))
    return points


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    *reports, output = sys.argv[1:]
    points = load(reports)
    with tempfile.TemporaryDirectory() as scratch:
        plots = []
        for element, label, colour, point in SERIES:
            if element not in points:
                continue
            data = os.path.join(scratch, f"{element}.dat")
            with open(data, "w") as stream:
                for window, rss, hwm in sorted(points[element]):
                    stream.write(f"{window} {rss} {hwm}\n")
            plots.append(
                f"'{data}' using 1:2 with linespoints {colour} lw 2.5 {point} "
                f"title '{label}, VmRSS with the window full'"
            )
            plots.append(f"'{data}' using 1:3 with lines {colour} lw 1 dt 2 title '{label}, peak VmHWM'")
        commands = [
            "set terminal pngcairo noenhanced size 900,560 font 'DejaVu Sans,11'",
            f"set output '{os.path.abspath(output)}'",
            "set title 'Resident memory holding a window of 720p I420 frames (x86_64)'",
            "set xlabel 'window length (GiB)'",
            "set ylabel 'resident memory (MiB)'",
            "set logscale y",
            "set grid",
            "set xtics (1, 2, 4)",
            "set xrange [0.8:4.4]",
            "set key top left box opaque font ',9'",
            "set arrow from 0.8,64 to 4.4,64 nohead lc rgb '#555555' dt 3",
            "set label 'target for spoolqueue: 64 MiB' at 2.9,75 font ',9' tc rgb '#555555'",
            "plot " + ", ".join(plots),
        ]
        subprocess.run(["gnuplot"], input="\n".join(commands) + "\n", text=True, check=True)


if __name__ == "__main__":
    main()
