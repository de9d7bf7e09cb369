#!/bin/sh
# Runs the small-buffer measurements of spoolqueue the way the figures in "Small buffers and
# spool segments" in docs/performance.md were made, and writes the reports and the plot to an
# output directory: buffers per second against queue, the spool log alone and the one-file
# floor, system calls per buffer, disk use of a held window of 30,000 buffers, and resident memory as a window of
# 160-byte buffers grows to a million. Needs about 5 GiB of free space in the spool directory
# (a million one-page files, where every buffer is a file of its own) and takes 10 to 15
# minutes.
#
# Usage: bench/spool/spoolqueue/run-segments.sh BUILD-DIR OUTPUT-DIR [EARLIER-OUTPUT-DIR...]
#   BUILD-DIR: a Release build. EARLIER-OUTPUT-DIR: the output of an earlier run (another
#   build of the element), drawn in the same plot.
#   SPOOL_DIR (environment): where the spool files go, by default $TMPDIR or /tmp.
#   PIN (environment): the command that pins the programs, by default "taskset -c 2,3".
#   REPETITIONS (environment): runs of each throughput case, by default 5.
set -eu
build=$1 out=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
spool=${SPOOL_DIR:-${TMPDIR:-/tmp}}
pin=${PIN-taskset -c 2,3}
repetitions=${REPETITIONS:-5}
programs=$build/bench/spool
mkdir -p "$out"

echo "== buffers per second: floor, log, spoolqueue and queue in turn (medians of $repetitions runs)"
for size_count in 160:200000 1316:200000 4096:100000 16384:100000; do
  size=${size_count%:*} count=${size_count#*:}
  $pin "$programs/spoolqueue-small-buffers" compare "$size" "$count" "$repetitions" "$spool" |
    tee "$out/throughput-$size.txt" | grep -E '^(result|ratio|paired)'
done

echo "== system calls per buffer"
for size in 160 1316 16384; do
  python3 "$here/syscalls-per-buffer.py" "$programs/spoolqueue-small-buffers" "$size" 5000 25000 \
    "$spool" | tee "$out/syscalls-$size.txt"
done

echo "== disk use and resident memory of 30,000 buffers held"
for size in 160 1316 4096 16384; do
  for element in spoolqueue queue; do
    $pin "$programs/spoolqueue-small-window" $element "$size" 30000 "" "$spool" 2>/dev/null |
      tee "$out/window-$element-$size.txt" | grep -E '^(result|disk)'
  done
done

echo "== resident memory as a window of 160-byte buffers grows to a million"
for element in spoolqueue queue; do
  $pin "$programs/spoolqueue-small-window" $element 160 1000000 10000,30000,100000,300000 \
    "$spool" 2>/dev/null | tee "$out/growth-$element-160.txt" | grep -E '^(sample|result)'
done

python3 "$here/plot-segments.py" "$out/segments.png" "$@" "$out"
