#!/bin/sh
# Runs an example program with a private spool directory and checks its exit status, that it
# left no file in the directory and, with --silent, that it wrote nothing on that stream; the
# other streams are passed on. Arguments equal to @SPOOL@ become the directory's path;
# @SCRATCH@ in an argument becomes the scratch directory, removed at the end.
# The scratch directory is SCRATCH-DIR.XXXXXX, made for this run alone: two ctest runs of one
# build tree at once run the same test at once, and a run must not remove the files of another.
# Usage: run-example.sh SCRATCH-DIR [--exit STATUS] [--silent stdout|stderr] PROGRAM [ARGUMENT...]
set -eu
mkdir -p "$(dirname "$1")"
scratch=$(mktemp -d "$1.XXXXXX")
shift
expected=0
silent=
while :; do
  case $1 in
  --exit) expected=$2 ;;
  --silent) silent=$2 ;;
  *) break ;;
  esac
  shift 2
done
program=$1
shift

mkdir "$scratch/spool"
for argument in "$@"; do
  shift
  case $argument in
  @SPOOL@) set -- "$@" "$scratch/spool" ;;
  *@SCRATCH@*) set -- "$@" "${argument%%@SCRATCH@*}$scratch${argument#*@SCRATCH@}" ;;
  *) set -- "$@" "$argument" ;;
  esac
done

status=0
# shellcheck disable=SC2069 # with --silent stdout, stderr is shown and stdout goes to the file
case $silent in
stdout) "$program" "$@" 2>&1 >"$scratch/silent" || status=$? ;;
stderr) "$program" "$@" 2>"$scratch/silent" || status=$? ;;
*) "$program" "$@" 2>&1 || status=$? ;;
esac
if [ "$status" -ne "$expected" ]; then
  echo "run-example: $program exited with status $status, expected $expected" >&2
  exit 1
fi
if [ -s "$scratch/silent" ]; then
  echo "run-example: $program wrote on $silent:" >&2
  cat "$scratch/silent" >&2
  exit 1
fi
leftover=$(ls -A "$scratch/spool")
if [ -n "$leftover" ]; then
  echo "run-example: files left in the spool directory: $leftover" >&2
  exit 1
fi
rm -rf "$scratch"
