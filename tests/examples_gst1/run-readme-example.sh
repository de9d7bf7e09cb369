#!/bin/sh
# Runs the README's 1.x example with a private spool directory and checks that it exits with 0,
# prints exactly the expected bytes (compared with cmp, so that a NUL where a byte was lost
# shows) and leaves no file in the directory.
# Usage: run-readme-example.sh SCRATCH-DIR PROGRAM EXPECTED-OUTPUT
set -eu
scratch=$1 program=$2 expected=$3

rm -rf "$scratch"
mkdir -p "$scratch/spool"
status=0
"$program" "$scratch/spool" >"$scratch/output" || status=$?
if [ "$status" -ne 0 ]; then
  echo "run-readme-example: $program exited with status $status" >&2
  exit 1
fi
printf '%b' "$expected" >"$scratch/expected"
if ! cmp "$scratch/expected" "$scratch/output"; then
  printf "run-readme-example: the output differs from \"%s\":\n" "$expected" >&2
  od -c "$scratch/output" >&2
  exit 1
fi
leftover=$(ls -A "$scratch/spool")
if [ -n "$leftover" ]; then
  echo "run-readme-example: files left in the spool directory: $leftover" >&2
  exit 1
fi
rm -rf "$scratch"
