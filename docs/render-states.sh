#!/bin/sh
# Renders the state diagrams with Graphviz: docs/states.dot (the 0.10 buffer) to
# docs/states.svg, and docs/states-1.0.dot (the 1.x spool memory) to docs/states-1.0.svg.
# Usage: docs/render-states.sh   (needs `dot`; tools/install-deps installs graphviz)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
for diagram in states states-1.0; do
  dot -Tsvg "$here/$diagram.dot" -o "$here/$diagram.svg"
  echo "render-states: wrote $here/$diagram.svg"
done
