#!/bin/sh
# Installs the build into a scratch prefix, builds client.c with nothing but the installed
# gstreamer-spoolchunk-1.0 pkg-config module, as a user would, and runs it against a scratch
# spool directory, which must be empty at the end. The caller's PKG_CONFIG_PATH and
# LD_LIBRARY_PATH are kept behind the scratch prefix's, so that a GStreamer installed outside
# the system paths is still found; warnings are errors for the client's own code, not for
# deprecations in the headers of the libraries it includes.
# Usage: run-client.sh CMAKE BUILD-DIR SCRATCH-DIR CC [CFLAGS...]
set -eu
cmake=$1 build=$2 scratch=$3 cc=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
module=gstreamer-spoolchunk-1.0

rm -rf "$scratch"
mkdir -p "$scratch/spool"
"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
pc=$(find "$scratch/prefix" -name "$module.pc")
if [ -z "$pc" ]; then
  echo "run-client: the install has no $module.pc" >&2
  exit 1
fi
PKG_CONFIG_PATH=$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
export PKG_CONFIG_PATH

# shellcheck disable=SC2046 # pkg-config's output is a list of flags
"$cc" "$@" -std=c99 -Wall -Wextra -Werror -Wno-error=deprecated-declarations \
  -o "$scratch/client" "$here/client.c" $(pkg-config --cflags --libs $module)

libdir=$(pkg-config --variable=libdir $module)
LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$scratch/client" "$scratch/spool"
leftover=$(ls -A "$scratch/spool")
if [ -n "$leftover" ]; then
  echo "run-client: files left in the spool directory: $(echo "$leftover" | head -5)" >&2
  exit 1
fi
rm -rf "$scratch"
