#!/bin/sh
# Two runs of one example test at once, as two ctest runs of one build tree make them: the second
# starts while the first holds a file in its spool directory, and the first then finds its file
# still there. The runs are ordered by files in SYNC-DIR, not by time.
# Usage: concurrent-runs.sh RUN-EXAMPLE SCRATCH-DIR SYNC-DIR
# shellcheck disable=SC2016 # the scripts in single quotes expand in the shells that run them
set -eu
run=$1 scratch=$2 sync=$3
rm -rf "$sync"
mkdir -p "$sync"
# Waits until a file exists, for a minute at most.
wait_for='for i in $(seq 6000); do [ -e "$0" ] && exit 0; sleep 0.01; done; exit 1'
# The first: its file, then the second's start, then its file checked and removed.
"$run" "$scratch" sh -c 'touch "$1/held" "$2/first-holds" && sh -c "$3" "$2/second-started" &&
  [ -e "$1/held" ] && rm "$1/held"' first @SPOOL@ "$sync" "$wait_for" &
first=$!
sh -c "$wait_for" "$sync/first-holds"
"$run" "$scratch" sh -c 'touch "$1/second-started"' second "$sync"
status=0
wait "$first" || status=$?
rm -rf "$sync"
[ "$status" -eq 0 ] || { echo "concurrent-runs: the first run failed, its files gone" >&2; exit 1; }
echo "concurrent-runs: each run kept its own files"
