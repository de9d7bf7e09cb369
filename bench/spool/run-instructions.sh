#!/bin/sh
# Counts the instructions that a buffer costs in spoolqueue and in the time-shift window, under
# callgrind, and writes the reports to an output directory: spoolqueue collecting in pre-record
# mode with groups of 10 s and 1 s of 30 fps video and with audio (every buffer a keyframe), in a
# window of 30 s; spoolqueue in delay mode with 160-byte buffers; spoolsink with no reader, one
# and two (a window of 2,000 s, which every reader reads whole) and with no reader in a window
# of 60 s, whose oldest groups go. Instruction counts do not move with the machine's load as
# times do, so two builds can be compared on a shared machine.
#
# A buffer's cost is the difference of two runs, of COUNT and 2 x COUNT buffers, divided by
# COUNT: what a buffer costs once the window is full, the start-up and the end left out. The
# count is of every thread of the process; where two threads hand buffers over (delay mode, the
# readers) it moves by a few per cent with the order in which they ran, so each case is run
# ROUNDS times and the median printed. Takes about 4 minutes a round.
#
# Usage: bench/spool/run-instructions.sh BUILD-DIR OUTPUT-DIR
#   BUILD-DIR: a Release build.
#   SPOOL_DIR (environment): where the spool files go, by default $TMPDIR or /tmp.
#   ROUNDS (environment): runs of each case, by default 3.
set -eu
build=$1 out=$2
spool=${SPOOL_DIR:-${TMPDIR:-/tmp}}
rounds=${ROUNDS:-3}
programs=$build/bench/spool
mkdir -p "$out"

# callgrind_total FILE COUNT PROGRAM ARGUMENTS...: runs PROGRAM under callgrind, each argument
# @COUNT replaced by COUNT, and prints the instructions of the whole run.
callgrind_total() {
  file=$1 count=$2
  shift 2
  for arg; do
    shift
    [ "$arg" = @COUNT ] && arg=$count
    set -- "$@" "$arg"
  done
  valgrind --tool=callgrind --callgrind-out-file="$file" "$@" >"$file.log" 2>&1 ||
    { echo "$*: failed, see $file.log" >&2; exit 1; }
  sed -n 's/^summary: *//p; s/^totals: *//p' "$file" | head -n 1
}

# instructions NAME COUNT PROGRAM ARGUMENTS...: prints "NAME IR-PER-BUFFER (EACH ROUND'S)".
instructions() {
  name=$1 count=$2
  shift 2
  each=""
  for round in $(seq "$rounds"); do
    once=$(callgrind_total "$out/$name-$round-$count.callgrind" "$count" "$@")
    twice=$(callgrind_total "$out/$name-$round-$((2 * count)).callgrind" $((2 * count)) "$@")
    each="$each $(((twice - once) / count))"
  done
  # shellcheck disable=SC2086
  median=$(printf '%s\n' $each | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  # shellcheck disable=SC2086
  echo "$name $median ($(echo $each | tr ' ' ','))" | tee -a "$out/instructions.txt"
}

# A registry of its own, made before the first count, so that no run scans the plug-ins.
GST_REGISTRY=$out/registry.bin
export GST_REGISTRY
"$programs/spoolqueue-prerecord" 160 160 1 20 100 30000 "$spool" >/dev/null

: >"$out/instructions.txt"
echo "== instructions per buffer, the median of $rounds rounds"
# A camera's 4 Mbit/s at 30 fps (a 100,000-byte keyframe, deltas of 13,800 bytes), as
# timeshift-bench seek writes it, and 20 ms audio packets of 160 bytes.
prerecord=$programs/spoolqueue-prerecord
instructions prerecord-video-10s 3600 "$prerecord" 100000 13800 300 33 @COUNT 30000 "$spool"
instructions prerecord-video-1s 3600 "$prerecord" 100000 13800 30 33 @COUNT 30000 "$spool"
instructions prerecord-audio 20000 "$prerecord" 160 160 1 20 @COUNT 30000 "$spool"
instructions delay-160 20000 "$programs/spoolqueue-small-buffers" once spoolqueue 160 @COUNT \
  "$spool"
for case in spoolsink spoolsink+1 spoolsink+2; do
  instructions "timeshift-$case-2000s" 10000 "$programs/timeshift-bench" once $case 1316 @COUNT \
    2000 "$spool"
done
instructions timeshift-spoolsink-60s 10000 "$programs/timeshift-bench" once spoolsink 1316 @COUNT \
  60 "$spool"
