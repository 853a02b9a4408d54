#!/usr/bin/env bash
# Managed-session commands as an agent pays for them, whole processes:
#  1. `scrivette session read <id>` on a running session, median of $RUNS
#     runs (goal at most 5 ms), beside `scrivette --version` (the cost of
#     starting the program at all);
#  2. the same with 20 sessions, 20 reads at once (one per session), repeated
#     $RUNS times: median and 95th percentile of each read.
# Sessions live in a private data and runtime directory and are stopped at
# the end. Usage: bench/session.sh [build-dir]
set -euo pipefail
build=${1:-build}
bin="$(cd "$build" && pwd)/scrivette"
[ -x "$bin" ] || { echo "session.sh: $bin is not built" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/scv-bench-XXXXXX")
export XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR"
trap '"$bin" session stop --all --yes >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
runs=${RUNS:-50}

ids=()
for i in $(seq 1 20); do
  id=$("$bin" session start -- sh -c 'seq 1 23; echo ready; exec sleep 600' | python3 -c 'import json,sys; print(json.load(sys.stdin)["sessionId"])')
  "$bin" session wait "$id" --text ready --timeout 10s >/dev/null
  ids+=("$id")
done

python3 - "$bin" "$runs" "${ids[@]}" <<'PY'
import statistics, subprocess, sys, time
from concurrent.futures import ThreadPoolExecutor
bin, runs, ids = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

def timed(cmd):
    start = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        raise SystemExit("failed: %s" % " ".join(cmd))
    return (time.perf_counter() - start) * 1000

def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]

version = [timed([bin, "--version"]) for _ in range(runs)]
read = [timed([bin, "session", "read", ids[0]]) for _ in range(runs)]
print("one session (median of %d runs)" % runs)
print("  scrivette --version:          %8.2f ms" % statistics.median(version))
print("  scrivette session read <id>:  %8.2f ms (goal <= 5 ms)" % statistics.median(read))

together = []
with ThreadPoolExecutor(max_workers=len(ids)) as pool:
    for _ in range(runs):
        together += list(pool.map(lambda i: timed([bin, "session", "read", i]), ids))
print("%d sessions, %d reads at once, %d rounds" % (len(ids), len(ids), runs))
print("  session read median:          %8.2f ms" % statistics.median(together))
print("  session read p95:             %8.2f ms" % pct(together, 95))
PY
