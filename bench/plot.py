#!/usr/bin/env python3
"""Plots cost against payload size for the library, its floor and the peers with gnuplot.

Reads the JSON output of one or more runs of spoolchunk-lifecycle-bench (medians when it was
run with repetitions; the median over the runs of those) and draws two panels: the whole life
of a buffer without touching the payload, and with every page written.

Usage: plot.py RESULT.json... OUTPUT.png
"""

import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ratios import load_medians, median  # noqa: E402

# Operation, title and a place for the key where no curve runs.
PANELS = [
    ("life", "Allocate, then drop (payload untouched)", "center right"),
    ("life-touched", "Allocate, write every page, then drop", "top left"),
]
SERIES = [
    ("library", "GstSpoolChunk", "lc rgb '#d62728' lw 2.5 pt 7"),
    ("floor", "floor (same system calls, direct)", "lc rgb '#000000' lw 1.5 dt 2 pt 6"),
    ("boost", "Boost.Interprocess file mapping", "lc rgb '#1f77b4' lw 1.5 pt 5"),
    ("memfd", "memfd_create shared memory", "lc rgb '#2ca02c' lw 1.5 pt 9"),
    ("heap", "gst_buffer_new_and_alloc (heap)", "lc rgb '#9467bd' lw 1.5 pt 11"),
]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    *results, output = sys.argv[1:]
    runs = [load_medians(result) for result in results]
    with tempfile.TemporaryDirectory() as scratch:
        commands = [
            "set terminal pngcairo noenhanced size 1400,560 font 'DejaVu Sans,11'",
            f"set output '{os.path.abspath(output)}'",
            "set multiplot layout 1,2",
            "set logscale xy",
            "set grid",
            "set xlabel 'payload size'",
            "set ylabel 'median time per life (µs)'",
            "set xtics ('1 B' 1, '4 KiB' 4096, '64 KiB' 65536, '1 MiB' 1048576, '16 MiB' 16777216)",
            "set xrange [0.5:33554432]",
        ]
        for operation, title, key in PANELS:
            plots = []
            for implementation, label, style in SERIES:
                points = {}
                for run in runs:
                    for size, time in run.get(operation, {}).get(implementation, {}).items():
                        points.setdefault(size, []).append(time)
                if not points:
                    continue
                data = os.path.join(scratch, f"{operation}-{implementation}.dat")
                with open(data, "w") as stream:
                    for size in sorted(points):
                        stream.write(f"{size} {median(points[size]) / 1000.0}\n")
                plots.append(f"'{data}' using 1:2 with linespoints {style} title '{label}'")
            commands.append(f"set title '{title}'")
            commands.append(f"set key {key} box opaque font ',9'")
            commands.append("plot " + ", ".join(plots))
        commands.append("unset multiplot")
        subprocess.run(["gnuplot"], input="\n".join(commands) + "\n", text=True, check=True)


if __name__ == "__main__":
    main()
