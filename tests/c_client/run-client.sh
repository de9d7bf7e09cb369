#!/bin/sh
# Installs the build into a scratch prefix, builds a C client with nothing but the installed
# pkg-config module MODULE, as a user would, and runs it against a scratch spool directory,
# which must be empty at the end. The caller's PKG_CONFIG_PATH and LD_LIBRARY_PATH are kept
# behind the scratch prefix's, so that a GStreamer (0.10 core or 1.x) installed outside the
# system paths is still found. Warnings are errors for the client's own code, not for
# deprecations in the headers of the libraries it includes: the real 0.10 core's headers use
# GLib interfaces that current GLib deprecates.
# Usage: run-client.sh MODULE CLIENT-SOURCE CMAKE BUILD-DIR SCRATCH-DIR CC [CFLAGS...]
set -eu
module=$1 client_source=$2 cmake=$3 build=$4 scratch=$5 cc=$6
shift 6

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
  -o "$scratch/client" "$client_source" $(pkg-config --cflags --libs "$module")

libdir=$(pkg-config --variable=libdir "$module")
LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$scratch/client" "$scratch/spool"
leftover=$(ls -A "$scratch/spool")
if [ -n "$leftover" ]; then
  echo "run-client: files left in the spool directory: $(echo "$leftover" | head -5)" >&2
  exit 1
fi
rm -rf "$scratch"
