#!/usr/bin/env bash
# Runs the web page tests with node's test runner; exits 77 (skipped) when node, the
# installed playwright-core (npm ci in tests/web) or a chromium on PATH is missing.
# --source-only: the suite reads the page sources only and needs node alone.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
browser=1
if [[ ${1:-} == --source-only ]]; then browser=0; shift; fi
if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node not found"; exit 77
fi
if [[ $browser -eq 0 ]]; then
  exec node --test "$@"
fi
if [[ ! -f $here/node_modules/playwright-core/package.json ]]; then
  echo "SKIP: playwright-core not installed (run: npm ci in tests/web)"; exit 77
fi
if ! command -v chromium >/dev/null 2>&1; then
  echo "SKIP: chromium not found on PATH"; exit 77
fi
exec node --test --test-concurrency=1 "$@"
