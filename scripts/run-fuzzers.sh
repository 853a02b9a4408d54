#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a given time each.
#   scripts/run-fuzzers.sh <fuzz build dir> <seconds per target> [target ...]
# The working corpus of each target grows in <build>/corpus/<target> (the
# seeds in fuzz/corpus are only read); inputs that crash, hang or trip a
# sanitizer are written to <build>/crashes/. Keep a found input as a
# regression case by copying it into fuzz/corpus/<target>/ under a name that
# says what it found.
set -euo pipefail
build="${1:?fuzz build directory}"
seconds="${2:?seconds per target}"
shift 2
here="$(cd "$(dirname "$0")/.." && pwd)"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(emulator asciicast replay theme_manifest chrome_manifest command_line)
fi
mkdir -p "$build/crashes"
status=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  log="$build/fuzz-$t.log"
  echo "fuzz: $t for ${seconds}s (log $log)" >&2
  # The emulator's memory grows with its history, the others' with nothing.
  if ! LSAN_OPTIONS="suppressions=$here/tests/lsan-suppressions.txt" \
      "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/crashes/$t-" \
      "$corpus" "$here/fuzz/corpus/$t" >"$log" 2>&1; then
    status=1
    echo "fuzz: $t FAILED, see $log and $build/crashes" >&2
  fi
  grep -E "stat::number_of_executed_units|stat::average_exec_per_sec" "$log" | sed "s/^/  $t /" >&2 || true
done
exit $status
