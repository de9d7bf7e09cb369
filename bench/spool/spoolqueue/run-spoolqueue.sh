#!/bin/sh
# Runs the spoolqueue benchmarks the way the figures in the "spoolqueue" section of
# docs/performance.md were made, and writes the reports and the plot to an output directory.
# Needs 4 GiB of free memory for queue's largest window and 7.5 GiB of free space in the spool
# directory; takes about two minutes.
#
# Usage: bench/spool/spoolqueue/run-spoolqueue.sh BUILD-DIR OUTPUT-DIR [I386-BUILD-DIR] [SPOOL-DIR]
#   I386-BUILD-DIR: a 32-bit build, for the window larger than 4 GiB (spoolqueue and queue).
set -eu
build=$1 out=$2 build32=${3:-} spool=${4:-${TMPDIR:-/tmp}}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
pin="taskset -c 2,3"

echo "== resident memory against window length (x86_64)"
for window in 1G 2G 4G; do
  for element in spoolqueue queue; do
    $pin "$build/bench/spool/spoolqueue-window-rss" $element $window "$spool" 2>/dev/null |
      tee "$out/rss-$element-$window.txt"
  done
done
python3 "$here/plot-spoolqueue-rss.py" "$out"/rss-*.txt "$out/spoolqueue-rss.png"

if [ -n "$build32" ]; then
  echo "== a 6 GiB window in a 32-bit process"
  for element in spoolqueue queue; do
    $pin "$build32/bench/spool/spoolqueue-window-rss" $element 6G "$spool" 2>/dev/null |
      tee "$out/rss-i386-$element-6G.txt" || true
  done
fi

echo "== throughput (three repetitions of each case, medians)"
$pin "$build/bench/spool/spoolqueue-throughput-bench" --benchmark_min_time=1 \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/throughput.json" --benchmark_out_format=json | grep median
