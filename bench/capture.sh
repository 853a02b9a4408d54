#!/usr/bin/env bash
# Capture road costs, measured on the built program:
#  1. `scrivette -o x.svg -- true` against running `true` through /bin/sh
#     (the overhead a capture adds to the command it records; target under
#     30 ms);
#  2. a still of a generated 20 MB asciicast (`scrivette cast big.cast -o
#     x.svg`) against reading the file once (`cat`), as MB/s of cast input
#     (target at least 20 MB/s), with the peak resident memory (it must stay
#     bounded by screen plus scrollback, not grow with the file).
# Usage: bench/capture.sh [build-dir]
set -euo pipefail
build=${1:-build}
bin="$(cd "$build" && pwd)/scrivette"
[ -x "$bin" ] || { echo "capture.sh: $bin is not built" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/scv-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-15}

# Median wall time in milliseconds of running "$@" $runs times (timed in
# one Python process, so no helper start-up is counted).
median_ms() {
  python3 - "$runs" "$@" <<'PY'
import statistics, subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
times = []
for _ in range(runs):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    times.append((time.perf_counter() - start) * 1000)
print("%.2f" % statistics.median(times))
PY
}

cd "$work"
echo "capture of a command (median of $runs runs)"
plain=$(median_ms /bin/sh -c true)
capture=$(median_ms "$bin" -o x.svg -- true)
awk -v p="$plain" -v c="$capture" 'BEGIN {
  printf "  sh -c true:                     %8.2f ms\n", p
  printf "  scrivette -o x.svg -- true:     %8.2f ms\n", c
  printf "  overhead:                       %8.2f ms (target < 30 ms)\n", c - p }'

# Two deterministic 20 MB casts at 80x24: a scrolling build log (coloured
# compiler-style lines, progress bars redrawn with carriage returns, wide
# characters), whose every line ends up in the still's scrollback, and a
# full-screen redraw stream (cursor home, 24 coloured rows, erase to end of
# line), whose still is one screen.
python3 - "$work" <<'PY'
import json, random, sys
random.seed(1234)
target = 20 * 1024 * 1024
words = ["compile", "link", "warning:", "error:", "src/main.cpp", "note:", "\u4e2d\u6587", "done", "ok"]

def write(path, make_event):
    with open(path, "w") as f:
        f.write(json.dumps({"version": 2, "width": 80, "height": 24, "timestamp": 0}) + "\n")
        t, size, i = 0.0, 0, 0
        while size < target:
            i += 1
            t += 0.001
            event = json.dumps([round(t, 6), "o", make_event(i)]) + "\n"
            f.write(event)
            size += len(event)

def log_line(i):
    if i % 7 == 0:
        return "\r[" + "#" * (i % 60) + " " * (60 - i % 60) + "] %d%%" % (i % 100)
    line = " ".join(random.choice(words) for _ in range(random.randint(3, 12)))
    return "\x1b[%dm%5d\x1b[0m %s\r\n" % (31 + i % 7, i, line)

def redraw(i):
    rows = []
    for r in range(24):
        text = " ".join(random.choice(words) for _ in range(random.randint(2, 8)))[:70]
        rows.append("\x1b[%d;1H\x1b[3%dm%3d %s\x1b[0m\x1b[K" % (r + 1, (i + r) % 8, r, text))
    return "\x1b[H" + "".join(rows)

write(sys.argv[1] + "/log.cast", log_line)
write(sys.argv[1] + "/redraw.cast", redraw)
PY

# Peak resident memory (KiB) of one run.
peak_rss() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
}

runs=3
for name in log redraw; do
  cast="$work/$name.cast"
  bytes=$(stat -c %s "$cast")
  echo "still of the $name cast, $(awk -v b="$bytes" 'BEGIN {printf "%.1f", b / 1048576}') MB (median of $runs runs)"
  plain=$(median_ms cat "$cast")
  time_ms=$(median_ms "$bin" cast "$cast" -o x.svg)
  rss=$(peak_rss "$bin" cast "$cast" -o x.svg)
  svg_bytes=$(stat -c %s x.svg)
  awk -v p="$plain" -v c="$time_ms" -v b="$bytes" -v r="$rss" -v s="$svg_bytes" 'BEGIN {
    printf "  cat:                            %8.2f ms\n", p
    printf "  scrivette cast -o x.svg:        %8.2f ms (SVG %.1f MB)\n", c, s / 1048576
    printf "  throughput:                     %8.1f MB/s of cast input (target >= 20)\n", b / 1048576 / (c / 1000)
    printf "  peak resident memory:           %8.1f MB\n", r / 1024 }'
done
