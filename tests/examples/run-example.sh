#!/bin/sh
# Runs an example program with a private spool directory and checks its exit status and that
# it left no file in the directory. Arguments equal to @SPOOL@ become the directory's path;
# @SCRATCH@ in an argument becomes the scratch directory, removed at the end.
# Usage: run-example.sh SCRATCH-DIR [--exit STATUS] PROGRAM [ARGUMENT...]
set -eu
scratch=$1
shift
expected=0
if [ "$1" = --exit ]; then
  expected=$2
  shift 2
fi
program=$1
shift

rm -rf "$scratch"
mkdir -p "$scratch/spool"
for argument in "$@"; do
  shift
  case $argument in
  @SPOOL@) set -- "$@" "$scratch/spool" ;;
  *@SCRATCH@*) set -- "$@" "$scratch${argument#*@SCRATCH@}" ;;
  *) set -- "$@" "$argument" ;;
  esac
done

status=0
"$program" "$@" 2>&1 || status=$?
if [ "$status" -ne "$expected" ]; then
  echo "run-example: $program exited with status $status, expected $expected" >&2
  exit 1
fi
leftover=$(ls -A "$scratch/spool")
if [ -n "$leftover" ]; then
  echo "run-example: files left in the spool directory: $leftover" >&2
  exit 1
fi
rm -rf "$scratch"
