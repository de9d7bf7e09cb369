#!/bin/sh
# Runs every benchmark and report of bench/ from a build directory, the way the figures in
# docs/performance.md were made, and writes the JSON results, the ratio tables and the plot to
# an output directory. Takes about four minutes.
#
# Usage: bench/run-all.sh BUILD-DIR OUTPUT-DIR [CPU]
#   CPU: the processor the timed programs are pinned to (default 3).
set -eu
build=$1 out=$2 cpu=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
pin="taskset -c $cpu"
bench=$here
# shellcheck source=bench/run-common.sh
. "$bench/run-common.sh"

syscall_counts "$here/syscall-counts.py" "$build/bench/spoolchunk-syscall-life"

echo "== lifecycle (three runs, each the medians of 15 interleaved repetitions)"
interleaved_runs "$build/bench/spoolchunk-lifecycle-bench" lifecycle
python3 "$here/plot.py" "$out"/lifecycle-?.json "$out/performance.png"

echo "== scale (three runs, each the medians of 9 repetitions)"
for run in 1 2 3; do
  $pin "$build/bench/spoolchunk-scale-bench" \
    --benchmark_min_time=0.1 --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/scale-$run.json" --benchmark_out_format=json >/dev/null
done
python3 "$here/ratios.py" --counts "$out"/scale-?.json | tee "$out/scale-ratios.txt"

echo "== memory and limits"
$pin "$build/bench/spoolchunk-footprint" | tee "$out/footprint.txt"
echo "-- the same heap figure with G_SLICE=always-malloc (each block from malloc)"
G_SLICE=always-malloc $pin "$build/bench/spoolchunk-footprint" heap | tee -a "$out/footprint.txt"
