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
bench=$here/..
# shellcheck source=bench/run-common.sh
. "$bench/run-common.sh"

syscall_counts "$here/syscall-counts.py" "$build/bench/gst1/spoolmemory-syscall-life"

echo "== operations (three runs, each the medians of 15 interleaved repetitions)"
interleaved_runs "$build/bench/gst1/spoolmemory-bench" memory

# Each report in a process of its own, so that the heap the first leaves behind does not count
# in the second's resident set.
echo "== parked memories and resident memory"
$pin "$build/bench/gst1/spoolmemory-footprint" parked 100000 | tee "$out/footprint.txt"
echo "-- the same heap figure with G_SLICE=always-malloc (each block from malloc)"
G_SLICE=always-malloc $pin "$build/bench/gst1/spoolmemory-footprint" parked 100000 |
  tee -a "$out/footprint.txt"
$pin "$build/bench/gst1/spoolmemory-footprint" resident 4G | tee -a "$out/footprint.txt"
