#!/usr/bin/env bash
# Runs the probe through scripts/tsan-run and passes only when tsan-run failed
# the run for the probe's hidden child: status 1, the child's report in its
# output, and the probe's own status 0 named. Any other failure of tsan-run
# (a syntax error, a missing program) fails this check.
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 tsan-run probe" >&2; exit 2; }
out=$("$1" "$2" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 1 ]; then
  echo "tsan_run_check: tsan-run ended with status $status, want 1" >&2
  exit 1
fi
for want in "WARNING: ThreadSanitizer: data race" "tsan-run: ThreadSanitizer reports above (program status 0)"; do
  if ! grep -qF "$want" <<<"$out"; then
    echo "tsan_run_check: tsan-run did not print \"$want\"" >&2
    exit 1
  fi
done
