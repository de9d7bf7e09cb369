#!/bin/sh
# Runs the time-shift measurements the way the figures in "Time-shift: spoolsink and spoolsrc" in
# docs/performance.md were made, and writes the reports to an output directory: buffers per
# second through spoolsink with no reader, one and two against a tee of queues, the time from a
# flushing seek to the first buffer out of spoolsrc in a window of 10 min of 30 fps (its pages
# in the page cache, and dropped from it before each seek), and the
# disk and resident memory of a window of a 4 Mbit/s camera stream. Needs about 2 GiB of free
# space in the spool directory and 1 GiB of free memory; takes 5 to 10 minutes.
#
# Usage: bench/spool/timeshift/run-timeshift.sh BUILD-DIR OUTPUT-DIR
#   BUILD-DIR: a Release build.
#   SPOOL_DIR (environment): where the spool files go, by default $TMPDIR or /tmp.
#   PIN (environment): the command that pins the program, by default "taskset -c 2-4" (the
#   writer and two readers).
#   ROUNDS (environment): rounds of each case, by default 5.
set -eu
build=$1 out=$2
spool=${SPOOL_DIR:-${TMPDIR:-/tmp}}
pin=${PIN-taskset -c 2-4}
rounds=${ROUNDS:-5}
program=$build/bench/spool/timeshift-bench
mkdir -p "$out"

echo "== buffers per second written, no reader, one and two at the live edge ($rounds rounds)"
# A window of 60 s (3,000 buffers), where readers slower than the writer fall behind it, and
# one of 2,000 s, which holds the whole run, so that every reader gets every buffer.
for window in 60 2000; do
  for size in 160 1316 16384; do
    $pin "$program" throughput "$size" 100000 "$rounds" $window "$spool" |
      tee "$out/throughput-$size-$window.txt" | grep -E '^(result|paired)'
  done
done

echo "== flushing seeks in a window of 10 min of 30 fps ($rounds rounds of 100 each way)"
for round in $(seq "$rounds"); do
  $pin "$program" seek 100 "$spool" | tee "$out/seek-$round.txt"
done

echo "== disk and resident memory of a window of a 4 Mbit/s camera stream"
for minutes in 10 20; do
  for element in spoolsink queue; do
    $pin "$program" window $element $minutes "$spool" 2>/dev/null |
      tee "$out/window-$element-$minutes.txt"
  done
done
