#!/bin/sh
# Installs the build into a scratch prefix, builds client.c with nothing but the installed
# pkg-config module, and runs it against a scratch spool directory.
# Usage: run-client.sh CMAKE BUILD-DIR SCRATCH-DIR CC [CFLAGS...]
set -eu
cmake=$1 build=$2 scratch=$3 cc=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$scratch"
mkdir -p "$scratch/spool"
"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
pc=$(find "$scratch/prefix" -name gstreamer-spoolchunk-0.10.pc)
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH

# shellcheck disable=SC2046 # pkg-config's output is a list of flags
"$cc" "$@" -std=c99 -Wall -Wextra -Werror -o "$scratch/client" "$here/client.c" \
  $(pkg-config --cflags --libs gstreamer-spoolchunk-0.10)

LD_LIBRARY_PATH=$(pkg-config --variable=libdir gstreamer-spoolchunk-0.10) \
  "$scratch/client" "$scratch/spool"
leftover=$(ls -A "$scratch/spool")
if [ -n "$leftover" ]; then
  echo "files left in the spool directory: $leftover" >&2
  exit 1
fi
rm -rf "$scratch"
