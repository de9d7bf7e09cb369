#!/bin/sh
# Renders the buffer state diagram, docs/states.dot, to docs/states.svg with Graphviz.
# Usage: docs/render-states.sh   (needs `dot`; tools/install-deps installs graphviz)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dot -Tsvg "$here/states.dot" -o "$here/states.svg"
echo "render-states: wrote $here/states.svg"
