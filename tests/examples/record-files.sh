#!/bin/sh
# Runs spool-prerecord with a file pattern, passes its report on, then reads back each file its
# "closed:" lines name, with the recorded time they give, and lists the files of the directory,
# so that a test sees the files the run left as well as the ones it reported.
# Usage: record-files.sh READ-RECORDING DIRECTORY EXAMPLE [ARGUMENT...]
set -eu
reader=$1
directory=$2
shift 2
report=$("$@")
printf '%s\n' "$report"
printf '%s\n' "$report" | sed -n 's/^closed: *\(.*\), [0-9]* bytes, \([0-9.]*\) s recorded$/\1 \2/p' |
  while read -r path seconds; do
    "$reader" "$path" "$seconds"
  done
echo "files:     $(ls "$directory" | tr '\n' ' ')"
