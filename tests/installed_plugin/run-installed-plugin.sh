#!/bin/sh
# Installs the build into a scratch prefix and uses the spoolqueue element from there as the
# README tells a user to: GST_PLUGIN_PATH=PREFIX/LIBDIR/gstreamer-1.0 and nothing else, no
# LD_LIBRARY_PATH, no system plug-ins (so that no other copy of the plug-in is found), a registry
# of its own. FIND-PROGRAM must load the installed plug-in and, through it, the installed
# library; GST-INSPECT, when given, must show the element from the installed file. Then the 1.x
# references must lie beside the 0.10 one, each of their relative links leading to a file.
# Usage: run-installed-plugin.sh CMAKE BUILD-DIR SCRATCH-DIR LIBDIR DATADIR FIND-PROGRAM
#        [GST-INSPECT]
set -eu
cmake=$1 build=$2 scratch=$3 libdir=$4 datadir=$5 find_program=$6 gst_inspect=${7:-}
fail() {
  echo "installed_plugin: $*" >&2
  exit 1
}

rm -rf "$scratch"
"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
prefix=$(cd "$scratch/prefix" && pwd -P)
plugin=$prefix/$libdir/gstreamer-1.0/libgstspool.so
[ -f "$plugin" ] || fail "the install has no $plugin"

# A run in a clean registry; unset LD_LIBRARY_PATH, since what the test is about is that the
# plug-in needs none. The scan runs in-process, so that a sanitized plug-in loads into a
# sanitized program.
run() {
  env -u LD_LIBRARY_PATH GST_PLUGIN_PATH="$prefix/$libdir/gstreamer-1.0" \
    GST_PLUGIN_SYSTEM_PATH_1_0= GST_REGISTRY_1_0="$scratch/registry.bin" GST_REGISTRY_FORK=no \
    "$@"
}
found=$(run "$find_program") || fail "$find_program found no spoolqueue element"
echo "$found"
[ "$(echo "$found" | sed -n 's/^plugin: //p')" = "$plugin" ] ||
  fail "the element did not come from $plugin"
[ "$(echo "$found" | sed -n 's/^library: //p')" = "$prefix/$libdir/libgstspoolchunk-1.0.so.0.0.0" ] ||
  fail "the plug-in did not load the installed library $prefix/$libdir/libgstspoolchunk-1.0.so.0"

if [ -n "$gst_inspect" ]; then
  rm -f "$scratch/registry.bin"
  run "$gst_inspect" spoolqueue >"$scratch/inspect.txt" 2>&1 ||
    { cat "$scratch/inspect.txt" >&2; fail "gst-inspect-1.0 spoolqueue failed"; }
  grep -q "^  Filename  *$plugin\$" "$scratch/inspect.txt" ||
    { cat "$scratch/inspect.txt" >&2; fail "gst-inspect-1.0 did not show $plugin"; }
  echo "gst-inspect-1.0 spoolqueue: $(grep -m1 '^  Long-name' "$scratch/inspect.txt")"
fi

docs=$prefix/$datadir/doc
for file in api-1.0.md spoolqueue.md states-1.0.svg states-1.0.dot; do
  [ -f "$docs/libgstspoolchunk-1.0/$file" ] || fail "the install has no $docs/libgstspoolchunk-1.0/$file"
done
[ -f "$docs/libgstspoolchunk-0.10/api.md" ] || fail "the install has no 0.10 reference"
for page in "$docs"/libgstspoolchunk-1.0/*.md; do
  # Markdown links and images to files, ](name.ext), seen from where the page really lies (a
  # page may be a link to the 0.10 folder).
  beside=$(dirname "$(readlink -f "$page")")
  for target in $(grep -o '](\([A-Za-z0-9._/-]*\))' "$page" | sed 's/^](\(.*\))$/\1/'); do
    [ -e "$beside/$target" ] || fail "$page links to $target, which is not installed"
  done
done
rm -rf "$scratch"
