#!/usr/bin/env bash
# Runs the probe through scripts/asan-run and passes only when asan-run failed
# the run for the probe's hidden child: status 1, the child's mark in its
# output, and the probe's own status 0 named. Any other failure of asan-run
# (a syntax error, a missing program) fails this check.
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 asan-run probe" >&2; exit 2; }
out=$("$1" "$2" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 1 ]; then
  echo "asan_run_check: asan-run ended with status $status, want 1" >&2
  exit 1
fi
for want in "a sanitizer reported an error in process" "asan-run: sanitizer reports above (program status 0)"; do
  if ! grep -qF "$want" <<<"$out"; then
    echo "asan_run_check: asan-run did not print \"$want\"" >&2
    exit 1
  fi
done
