#!/usr/bin/env bash
# Managed-session commands as an agent pays for them, whole processes:
#  1. `scrivette session read <id>` on a running session, median of $RUNS
#     runs (goal at most 5 ms), beside `scrivette --version` (the cost of
#     starting the program at all);
#  2. the same with 20 sessions, 20 reads at once (one per session), repeated
#     $RUNS times: median and 95th percentile of each read.
# Commands are started and timed by bench/whole_command, so that no
# interpreter's own start-up is in the figures.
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

timer="$(cd "$build" && pwd)/bench/whole_command"
[ -x "$timer" ] || { echo "session.sh: $timer is not built" >&2; exit 1; }

echo "one session ($runs runs each, whole commands started by $timer)"
printf '  %-30s %s\n' "scrivette --version:" "$("$timer" "$runs" -- "$bin" --version)"
printf '  %-30s %s (goal: median <= 5 ms)\n' "scrivette session read <id>:" \
  "$("$timer" "$runs" -- "$bin" session read "${ids[0]}")"

together=(--parallel --)
for id in "${ids[@]}"; do together+=("$bin" session read "$id" ---); done
unset 'together[${#together[@]}-1]'
echo "${#ids[@]} sessions, ${#ids[@]} reads started at once, $runs rounds"
printf '  %-30s %s\n' "session read:" "$("$timer" "$runs" "${together[@]}")"
