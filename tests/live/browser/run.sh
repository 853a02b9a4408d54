#!/usr/bin/env bash
# Runs the live page test in headless Chromium through Node.
#   run.sh <scrivette> <work dir> [script]
# Skips (exit 77) with a message when chromium or node is missing. The
# puppeteer-core package is installed into the work directory from the
# lock file next to this script (npm ci), once per lock file.
set -euo pipefail
program=$1
work=$2
script=${3:-live_page.test.mjs}
here=$(cd "$(dirname "$0")" && pwd)
chromium=${SCRIVETTE_CHROMIUM:-/usr/bin/chromium}

if [ ! -x "$chromium" ]; then
  echo "skipped: chromium is not installed ($chromium); scripts/install-deps.sh installs it"
  exit 77
fi
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "skipped: node and npm are needed to drive the browser"
  exit 77
fi

mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/installed-lock.json" || [ ! -d "$work/node_modules/puppeteer-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/installed-lock.json"
fi
cp "$here"/*.mjs "$work/"
cd "$work"
export SCRIVETTE_PROGRAM="$program" SCRIVETTE_CHROMIUM="$chromium"
case "$script" in
  *.test.mjs) exec node --test --test-reporter=spec "$script" ;;
  *) shift 3; exec node "$script" "$@" ;;
esac
