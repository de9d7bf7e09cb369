#!/bin/sh
# Runs the README's first screen, a line at a time, as a user runs it from the top of the tree,
# and checks that each line exits with 0 and that the files its lines name were written.
# Usage: run-first-screen.sh BLOCK SCRATCH-DIR BUILD-DIR SOURCE-DIR
set -eu
block=$1 scratch=$2 build=$3 source=$4

rm -rf "$scratch"
mkdir -p "$scratch/build"
ln -s "$build" "$scratch/build/x86_64"
ln -s "$source/tests" "$scratch/tests"
cd "$scratch"
# GStreamer's plug-ins as a user has them: the system's, with the line's own GST_PLUGIN_PATH.
unset GST_PLUGIN_PATH GST_PLUGIN_SYSTEM_PATH_1_0 GST_REGISTRY_1_0
export GST_REGISTRY_1_0="$scratch/registry.bin"
number=0
while IFS= read -r line; do
  number=$((number + 1))
  case $line in '' | '#'*) continue ;; esac
  echo "run-first-screen: $line"
  case $line in
  'export '*) eval "$line" ;;
  *)
    status=0
    eval "$line" </dev/null >"line-$number.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
      echo "run-first-screen: line $number exited with status $status:" >&2
      cat "line-$number.log" >&2
      exit 1
    fi
    ;;
  esac
done <"$block"
for file in delayed.webm out.webm; do
  if [ ! -s "$file" ]; then
    echo "run-first-screen: $file was not written" >&2
    exit 1
  fi
done
grep -q '^frame 1$' line-*.log || { echo "run-first-screen: no frame read back" >&2; exit 1; }
cd /
rm -rf "$scratch"
