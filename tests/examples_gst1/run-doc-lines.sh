#!/bin/sh
# Runs a document's sh block, a command at a time (a line, or lines joined by a trailing
# backslash), as a user runs it from an empty directory with
# the build's plug-in on GST_PLUGIN_PATH, checks that each line exits with 0, and reads each of
# the files named after the block back through matroskademux (WebM files too), which must give
# a frame: the export and streams lines of docs/timeshift.md, the recording lines of
# docs/spoolqueue.md.
# Usage: run-doc-lines.sh BLOCK SCRATCH-DIR PLUGIN-DIR FILE...
set -eu
block=$1 scratch=$2 plugins=$3
shift 3

rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"
unset GST_PLUGIN_SYSTEM_PATH_1_0 GST_REGISTRY_1_0
export GST_PLUGIN_PATH="$plugins" GST_REGISTRY_1_0="$scratch/registry.bin"
number=0
command=
while IFS= read -r line; do
  number=$((number + 1))
  case $line in *\\)
    command="$command${line%\\}"
    continue
    ;;
  esac
  line="$command$line" command=
  case $line in '' | '#'*) continue ;; esac
  echo "run-doc-lines: $line"
  status=0
  eval "$line" </dev/null >"line-$number.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "run-doc-lines: line $number exited with status $status:" >&2
    cat "line-$number.log" >&2
    exit 1
  fi
done <"$block"
for file in "$@"; do
  if ! gst-launch-1.0 filesrc location="$file" ! matroskademux ! fakesink silent=false -v \
    >"$file.log" 2>&1 || ! grep -q 'chain' "$file.log"; then
    echo "run-doc-lines: $file does not read back:" >&2
    cat "$file.log" >&2
    exit 1
  fi
done
cd /
rm -rf "$scratch"
