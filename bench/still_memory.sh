#!/usr/bin/env bash
# A still of a long history as a user waits for it: `scrivette capture -o
# y.svg -- 'yes | head -c SIZE'` as one whole process. Reports the wall
# time, the peak resident memory, the output's size, the output bytes per
# input byte and the peak against the output (target: peak <= 3 x output +
# a fixed base). Sizes are head -c sizes (default 10M; 100M and 1G are the
# long cases: mind the disk, the output is about 29 bytes per input byte).
# Usage: bench/still_memory.sh [build-dir] [size ...]
set -euo pipefail
build=${1:-build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10M)
bin="$(cd "$build" && pwd)/scrivette"
[ -x "$bin" ] || { echo "still_memory.sh: $bin is not built" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/scv-still-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
for size in "${sizes[@]}"; do
  input=$(numfmt --from=iec "$size")
  # The program's own output is passed through to the terminal: thrown away.
  /usr/bin/time -f "%e %M" -o time.txt "$bin" capture -o y.svg -- "yes | head -c $size" \
    >/dev/null 2>err.txt || { echo "  $size: failed: $(tail -1 err.txt)"; continue; }
  read -r seconds peak_kib <time.txt
  bytes=$(stat -c %s y.svg)
  rm -f y.svg
  python3 - "$size" "$input" "$seconds" "$peak_kib" "$bytes" <<'PY'
import sys
size, input_bytes, seconds, peak_kib, out = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
peak = peak_kib * 1024
print("  yes | head -c %-5s wall %8.1f s   peak %8.1f MiB   output %9.1f MiB   %.1f output bytes/input byte   peak/output %.2f"
      % (size, seconds, peak / 2**20, out / 2**20, out / input_bytes, peak / out))
PY
done
echo "  load: $(cut -d' ' -f1-3 /proc/loadavg)"
