#!/usr/bin/env python3
"""Prints the medians of a benchmark run as ratios to the floor and to each peer.

Reads the --benchmark_format=json (or --benchmark_out) output of spoolchunk-lifecycle-bench,
spoolchunk-scale-bench or spoolmemory-bench (the 1.x face), run with --benchmark_repetitions so
that medians exist (a run without repetitions is used as it is). Benchmarks are named
operation/implementation/size. Given several runs, prints for each cell the median over the runs
of its per-run ratio, with the range, and the median of the times.

Usage: ratios.py [--markdown] [--counts] [--limit RATIO] RESULT.json...
--counts labels the last name component as a count (of other buffers) instead of a size.
Exits with 1 when --limit is given and a library median exceeds limit times its floor's.
"""

import argparse
import collections
import json
import sys


def size_label(size):
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale and size % scale == 0:
            return f"{size // scale} {unit}"
    return f"{size} B"


def time_label(nanoseconds):
    for unit, scale in (("ms", 1e6), ("µs", 1e3)):
        if nanoseconds >= scale:
            return f"{nanoseconds / scale:.3g} {unit}"
    return f"{nanoseconds:.3g} ns"


def load_medians(path):
    """Returns {operation: {implementation: {size: nanoseconds}}}, medians preferred."""
    with open(path) as stream:
        benchmarks = json.load(stream)["benchmarks"]
    has_medians = any(b.get("aggregate_name") == "median" for b in benchmarks)
    table = collections.defaultdict(lambda: collections.defaultdict(dict))
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    for bench in benchmarks:
        if has_medians and bench.get("aggregate_name") != "median":
            continue
        if bench.get("error_occurred"):
            continue
        name = bench.get("run_name", bench["name"]).replace("/real_time", "")
        operation, implementation, size = name.split("/")[:3]
        table[operation][implementation][int(size)] = bench["real_time"] * scale[bench["time_unit"]]
    return table


OPERATION_ORDER = [
    "life",
    "life-touched",
    "unmap-map",
    "remap",
    "resize-and-unmap-map",
    "park",
    "park-halved",
    "cold-map",
]
PEER_ORDER = ["gmappedfile", "boost", "memfd", "heap", "fdmemfd", "system"]


def ordered(names, order):
    return sorted(names, key=lambda n: (order.index(n) if n in order else len(order), n))


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def combined_ratio(runs, operation, numerator, denominator, size):
    """The median over runs of the per-run ratio, and its range, or None."""
    ratios = [
        run[operation][numerator][size] / run[operation][denominator][size]
        for run in runs
        if size in run[operation].get(numerator, {}) and size in run[operation].get(denominator, {})
    ]
    if not ratios:
        return None
    return median(ratios), min(ratios), max(ratios)


def ratio_label(ratio, runs):
    value, low, high = ratio
    digits, range_digits = (0, 0) if value >= 10 else (3, 2)
    label = f"{value:.{digits}f}"
    return label if runs == 1 else f"{label} ({low:.{range_digits}f}–{high:.{range_digits}f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--markdown", action="store_true", help="print Markdown tables")
    parser.add_argument("--counts", action="store_true", help="sizes are counts, not bytes")
    parser.add_argument("--limit", type=float, help="fail above this ratio to the floor")
    parser.add_argument("results", nargs="+", help="one or more runs; ratios are per run")
    args = parser.parse_args()

    runs = [load_medians(path) for path in args.results]
    over = []
    for operation in ordered(runs[0], OPERATION_ORDER):
        implementations = runs[0][operation]
        library = implementations.get("library", {})
        peers = ordered([n for n in implementations if n not in ("library", "floor")], PEER_ORDER)
        header = ["others" if args.counts else "size", "library", "floor", "library/floor"]
        for peer in peers:
            header += [peer, f"library/{peer}"]
        rows = []
        for size in sorted(library):
            label = f"{size:,}" if args.counts else size_label(size)

            def times(name):
                return [r[operation][name][size] for r in runs if size in r[operation].get(name, {})]

            row = [label, time_label(median(times("library")))]
            for other in ["floor"] + peers:
                ratio = combined_ratio(runs, operation, "library", other, size)
                if ratio is None:
                    row += ["", ""]
                    continue
                row += [time_label(median(times(other))), ratio_label(ratio, len(runs))]
                if other == "floor" and args.limit is not None and ratio[0] > args.limit:
                    over.append(f"{operation}/{label}: {ratio[0]:.3f}")
            rows.append(row)
        title = operation if len(runs) == 1 else f"{operation}, {len(runs)} runs"
        print_table(title, header, rows, args.markdown)

    for line in over:
        print(f"over {args.limit}x the floor: {line}", file=sys.stderr)
    return 1 if over else 0


def print_table(title, header, rows, markdown):
    if markdown:
        print(f"**{title}** (medians)\n")
        print("| " + " | ".join(header) + " |")
        print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|")
        for row in rows:
            print("| " + " | ".join(row) + " |")
        print()
        return
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    print(title)
    for row in [header] + rows:
        print("  " + "  ".join(str(cell).rjust(width) for cell, width in zip(row, widths)))
    print()


if __name__ == "__main__":
    sys.exit(main())
