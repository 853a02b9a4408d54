#!/usr/bin/env bash
# A still of a long run as a user waits for it, as one whole process: its
# wall time, its peak resident memory and the peak against the program's
# output (target: peak <= 3 x the program's output + a fixed base, the base
# being the peak of a trivial run of the same kind, printed first).
#
# Cases:
#   SIZE        scrivette capture -o y.svg -- 'yes | head -c SIZE'
#   blank:SIZE  scrivette capture -o y.svg -- 'yes "" | head -c SIZE'
#   ab:COUNT    scrivette cast ab.cast -o y.svg, COUNT events of "ab\r\n"
#   nl:COUNT    scrivette cast nl.cast -o y.svg, COUNT events of "\r\n"
#   colours:SIZE  scrivette cast log.cast -o y.svg, SIZE bytes of a coloured
#               log (eight words a line, one in five in a random true
#               colour: about as many distinct colours as lines) in events
#               of 4,000 characters
# SIZE and COUNT take IEC suffixes (10M, 1G). Default: 10M. Mind the disk:
# the SVG of `yes` is about 29 bytes per input byte.
# Usage: bench/still_memory.sh [build-dir] [case ...]
set -euo pipefail
build=${1:-build}
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(10M)
bin="$(cd "$build" && pwd)/scrivette"
[ -x "$bin" ] || { echo "still_memory.sh: $bin is not built" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/scv-still-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# A cast of $2 events whose data is the JSON text $3.
write_cast() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
name, count, data = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(name, "w") as f:
    f.write('{"version": 2, "width": 80, "height": 24}\n')
    step = 100000
    for start in range(0, count, step):
        f.write("".join('[%.4f, "o", "%s"]\n' % (i / 10000, data) for i in range(start, min(count, start + step))))
PY
}

# A cast of a coloured log of at least $2 bytes; prints the log's bytes.
write_coloured_cast() {
  python3 - "$1" "$2" <<'PY'
import json, random, sys
name, target = sys.argv[1], int(sys.argv[2])
random.seed(7)
colours = ['\x1b[31m', '\x1b[1;32m', '\x1b[0m', None, '\x1b[4m']
words = ['warning: unused variable', 'src/main.cpp:12:4', '\u00e9\u4e2d\u6587 ok', '\U0001F600 done', 'x = y + 1;']
lines, size = [], 0
while size < target:
    line = ''
    for _ in range(8):
        c = random.choice(colours)
        if c is None:
            c = '\x1b[38;2;%d;%d;%dm' % (random.randrange(256), random.randrange(256), random.randrange(256))
        line += c + random.choice(words) + ' '
    line += '\x1b[0m\r\n'
    lines.append(line)
    size += len(line.encode())
text = ''.join(lines)
with open(name, 'w') as f:
    f.write('{"version": 2, "width": 120, "height": 40}\n')
    for n, i in enumerate(range(0, len(text), 4000)):
        f.write(json.dumps([round((n + 1) / 1000, 3), 'o', text[i:i + 4000]]) + '\n')
print(size)
PY
}

# Runs the command and prints "seconds peak_kib".
measure() {
  /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>err.txt || { echo "failed: $(tail -1 err.txt)" >&2; return 1; }
  cat time.txt
}

printf '{"version": 2, "width": 80, "height": 24}\n[0.1, "o", "hi"]\n' >tiny.cast
read -r _ cast_base < <(measure "$bin" cast tiny.cast -o t.svg)
read -r _ capture_base < <(measure "$bin" capture -o t.svg -- 'echo hi')
echo "  a trivial run peaks at $((cast_base / 1024)) MiB (cast), $((capture_base / 1024)) MiB (capture)"

for item in "${cases[@]}"; do
  kind=yes
  value=$item
  if [[ $item == *:* ]]; then kind=${item%%:*}; value=${item#*:}; fi
  number=$(numfmt --from=iec "$value")
  case $kind in
    yes) output=$number; base=$capture_base; run=("$bin" capture -o y.svg -- "yes | head -c $value") ;;
    blank) output=$number; base=$capture_base; run=("$bin" capture -o y.svg -- "yes '' | head -c $value") ;;
    ab) output=$((number * 4)); base=$cast_base; write_cast in.cast "$number" 'ab\r\n'; run=("$bin" cast in.cast -o y.svg) ;;
    nl) output=$((number * 2)); base=$cast_base; write_cast in.cast "$number" '\r\n'; run=("$bin" cast in.cast -o y.svg) ;;
    colours) base=$cast_base; output=$(write_coloured_cast in.cast "$number"); run=("$bin" cast in.cast -o y.svg) ;;
    *) echo "  $item: unknown case" >&2; continue ;;
  esac
  read -r seconds peak_kib < <(measure "${run[@]}") || { echo "  $item: failed"; continue; }
  svg=$(stat -c %s y.svg)
  rm -f y.svg in.cast
  python3 - "$item" "$output" "$seconds" "$peak_kib" "$base" "$svg" <<'PY'
import sys
item, output, seconds, peak_kib, base_kib, svg = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
peak, base = peak_kib * 1024, base_kib * 1024
print("  %-12s wall %8.1f s   peak %8.1f MiB   program output %8.1f MiB   SVG %9.1f MiB   (peak - base) / output %.2f   goal %s"
      % (item, seconds, peak / 2**20, output / 2**20, svg / 2**20, (peak - base) / output,
         "met" if peak <= 3 * output + base else "missed"))
PY
done
echo "  load: $(cut -d' ' -f1-3 /proc/loadavg)"
