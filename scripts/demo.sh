#!/usr/bin/env bash
# Captures a real coloured command with the freshly built binary.
set -euo pipefail
build=${1:-build}
bin="$build/scrivette"
if [ ! -x "$bin" ]; then
  echo "demo: $bin was not built" >&2
  exit 1
fi
mkdir -p demo
"$bin" capture -o demo/demo.svg -- "ls --color=always -la /usr/bin | head -40"
echo "demo: wrote $(pwd)/demo/demo.svg"
if "$bin" capture -o demo/demo.png -- "ls --color=always -la /usr/bin | head -40" 2>/dev/null; then
  echo "demo: wrote $(pwd)/demo/demo.png"
fi
