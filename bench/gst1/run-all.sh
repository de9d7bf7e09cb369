#!/bin/sh
# Runs every benchmark and report of the 1.x face from a build directory, the way the figures
# in the "GStreamer 1.x spool memory" section of docs/performance.md were made, and writes the
# JSON results and the ratio tables to an output directory. Takes about ten minutes and writes
# 4 GiB to the spool directory (under $TMPDIR or /tmp), which it removes again.
#
# Usage: bench/gst1/run-all.sh BUILD-DIR OUTPUT-DIR [CPU]
#   CPU: the processor the timed programs are pinned to (default 3).
set -eu
build=$1 out=$2 cpu=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
pin="taskset -c $cpu"

echo "== system calls per operation"
python3 "$here/syscall-counts.py" "$build/bench/gst1/spoolmemory-syscall-life" \
  "$out/syscall-spool" | tee "$out/syscall-counts.txt"
rmdir "$out/syscall-spool"

echo "== operations (three runs, each the medians of 15 interleaved repetitions)"
for run in 1 2 3; do
  $pin "$build/bench/gst1/spoolmemory-bench" \
    --benchmark_min_time=0.03 --benchmark_repetitions=15 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/memory-$run.json" --benchmark_out_format=json >/dev/null
done
python3 "$here/../ratios.py" "$out"/memory-?.json | tee "$out/memory-ratios.txt"
python3 "$here/../ratios.py" --markdown "$out"/memory-?.json >"$out/memory-ratios.md"

# Each report in a process of its own, so that the heap the first leaves behind does not count
# in the second's resident set.
echo "== parked memories and resident memory"
$pin "$build/bench/gst1/spoolmemory-footprint" parked 100000 | tee "$out/footprint.txt"
echo "-- the same heap figure with G_SLICE=always-malloc (each block from malloc)"
G_SLICE=always-malloc $pin "$build/bench/gst1/spoolmemory-footprint" parked 100000 |
  tee -a "$out/footprint.txt"
$pin "$build/bench/gst1/spoolmemory-footprint" resident 4G | tee -a "$out/footprint.txt"
