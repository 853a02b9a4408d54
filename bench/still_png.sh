#!/usr/bin/env bash
# A PNG still as a user waits for it, whole processes: `scrivette cast
# small.cast -o x.png` (read the cast, render the SVG, load the rasterizer,
# draw, encode, write) against `rsvg-convert` of the same still alone.
# Target: the capture at least 3x faster. Reports the median wall and CPU
# (user + system) time of each and their ratios, then the page faults and
# peak memory of one run of each.
# Usage: bench/still_png.sh [build-dir]
set -euo pipefail
build=${1:-build}
bin="$(cd "$build" && pwd)/scrivette"
[ -x "$bin" ] || { echo "still_png.sh: $bin is not built" >&2; exit 1; }
command -v rsvg-convert >/dev/null || { echo "still_png.sh: rsvg-convert is not installed"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/scv-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-21}
cd "$work"

# An 80 x 24 terminal after `ls -la` in a small project, with colours.
python3 - <<'PY'
import json
lines = ["$ ls -la\r\n", "total 24\r\n",
         "drwxr-xr-x  4 user user 4096 Dec 18 03:00 \x1b[1;34m.\x1b[0m\r\n",
         "drwxr-xr-x 12 user user 4096 Dec 18 02:00 \x1b[1;34m..\x1b[0m\r\n",
         "-rw-r--r--  1 user user  220 Dec 18 03:00 README.md\r\n",
         "-rwxr-xr-x  1 user user 8712 Dec 18 03:00 \x1b[1;32mbuild.sh\x1b[0m\r\n",
         "drwxr-xr-x  2 user user 4096 Dec 18 03:00 \x1b[1;34msrc\x1b[0m\r\n", "$ "]
with open("small.cast", "w") as f:
    f.write(json.dumps({"version": 2, "width": 80, "height": 24}) + "\n")
    for i, line in enumerate(lines):
        f.write(json.dumps([round(0.2 * i, 3), "o", line]) + "\n")
PY
"$bin" cast small.cast -o small.svg 2>/dev/null

# Medians of wall and CPU milliseconds over interleaved runs of the two
# commands (children's resource usage, so only the timed process counts).
python3 - "$runs" "$bin" <<'PY'
import os, statistics, subprocess, sys, time
runs, bin = int(sys.argv[1]), sys.argv[2]
commands = {
    "scrivette cast small.cast -o x.png": [bin, "cast", "small.cast", "-o", "x.png"],
    "rsvg-convert small.svg -o y.png": ["rsvg-convert", "small.svg", "-o", "y.png"],
}
wall = {name: [] for name in commands}
cpu = {name: [] for name in commands}
for i in range(runs + 1):
    for name, cmd in commands.items():
        before = os.times()
        start = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        elapsed = time.perf_counter() - start
        after = os.times()
        if i == 0:
            continue  # warm-up: caches and page cache
        wall[name].append(elapsed * 1000)
        cpu[name].append((after.children_user - before.children_user +
                          after.children_system - before.children_system) * 1000)
names = list(commands)
for name in names:
    print("  %-40s wall %8.1f ms   cpu %8.1f ms" %
          (name, statistics.median(wall[name]), statistics.median(cpu[name])))
a, b = names
print("  rsvg-convert / scrivette: wall %.2fx, cpu %.2fx (target >= 3x)" %
      (statistics.median(wall[b]) / statistics.median(wall[a]),
       statistics.median(cpu[b]) / statistics.median(cpu[a])))
PY
for cmd in "$bin cast small.cast -o x.png" "rsvg-convert small.svg -o y.png"; do
  /usr/bin/time -f "  %C: %R minor faults, %M KiB peak" $cmd 2>&1 >/dev/null | tail -1
done
echo "  load: $(cut -d' ' -f1-3 /proc/loadavg)"
