#!/bin/sh
# Installs the build into a scratch prefix, builds client.c as a user would, with the flags of
# the installed pkg-config module, and runs it against a scratch spool directory. The caller's
# PKG_CONFIG_PATH and LD_LIBRARY_PATH are kept behind the scratch prefix's directories: they
# lead to a GStreamer 0.10 core installed outside the system paths.
# Usage: run-client.sh CMAKE BUILD-DIR SCRATCH-DIR CC [CFLAGS...]
set -eu
cmake=$1 build=$2 scratch=$3 cc=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$scratch"
mkdir -p "$scratch/spool"
"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
pc=$(find "$scratch/prefix" -name gstreamer-spoolchunk-0.10.pc)
PKG_CONFIG_PATH=$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs gstreamer-spoolchunk-0.10)

# The real 0.10 core's headers use GLib interfaces that current GLib deprecates; those warnings
# are the core's, not the client's, and stay warnings.
# shellcheck disable=SC2086 # pkg-config's output is a list of flags
"$cc" "$@" -std=c99 -Wall -Wextra -Werror -Wno-error=deprecated-declarations \
  -o "$scratch/client" "$here/client.c" $flags

libdir=$(pkg-config --variable=libdir gstreamer-spoolchunk-0.10)
LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export LD_LIBRARY_PATH
"$scratch/client" "$scratch/spool"
leftover=$(ls -A "$scratch/spool")
if [ -n "$leftover" ]; then
  echo "files left in the spool directory: $leftover" >&2
  exit 1
fi
rm -rf "$scratch"
