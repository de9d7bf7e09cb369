# shellcheck shell=sh disable=SC2154
# What bench/run-all.sh and bench/gst1/run-all.sh share, sourced by both once they have set
# $out (the output directory), $pin (the command that pins a timed program to its processor)
# and $bench (this directory).

# syscall_counts SCRIPT PROGRAM: the system calls per operation of PROGRAM's scripted life,
# checked by SCRIPT, into $out/syscall-counts.txt.
syscall_counts() {
  echo "== system calls per operation"
  python3 "$1" "$2" "$out/syscall-spool" | tee "$out/syscall-counts.txt"
  rmdir "$out/syscall-spool"
}

# interleaved_runs PROGRAM NAME: three runs of the Google Benchmark PROGRAM, each the medians of
# 15 interleaved repetitions, into $out/NAME-RUN.json, and their ratio tables into
# $out/NAME-ratios.txt and $out/NAME-ratios.md.
interleaved_runs() {
  for run in 1 2 3; do
    $pin "$1" \
      --benchmark_min_time=0.03 --benchmark_repetitions=15 \
      --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
      --benchmark_out="$out/$2-$run.json" --benchmark_out_format=json >/dev/null
  done
  python3 "$bench/ratios.py" "$out/$2"-?.json | tee "$out/$2-ratios.txt"
  python3 "$bench/ratios.py" --markdown "$out/$2"-?.json >"$out/$2-ratios.md"
}
