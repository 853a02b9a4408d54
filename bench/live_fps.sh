#!/usr/bin/env bash
# The live page's frame rate during an output flood: text-layer pictures per
# second that one headless Chromium page shows while `yes | head -c 50M`
# (and `seq`, whose screen changes every frame) runs under
# `scrivette live-server`, and how late the flood's end reaches the page;
# then the whole-process time of the yes flood through
# `scrivette interactive` (standard output to /dev/null).
#   bench/live_fps.sh [build dir]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
echo "load: $(uptime)"
status=0
for flood in 'yes | head -c 50M' 'seq 1 2000000'; do
  bash "$here/tests/live/browser/run.sh" "$build/scrivette" "$build/bench/live-browser" live_fps.mjs "$flood" || status=$?
  if [ "$status" = 77 ]; then echo "live page frame rate: skipped"; break; elif [ "$status" != 0 ]; then exit "$status"; fi
done
# The session ends with its input, so the input is held open meanwhile.
exec 3< <(sleep 600)
holder=$!
start=$(date +%s.%N)
"$build/scrivette" interactive -o /tmp/scv-bench-unused.svg -- sh -c 'yes | head -c 50M' <&3 > /dev/null
end=$(date +%s.%N)
exec 3<&-
kill "$holder" 2>/dev/null || true
echo "scrivette interactive, 50 MB of yes output to /dev/null: $(awk "BEGIN { printf \"%.2f\", $end - $start }") s"
