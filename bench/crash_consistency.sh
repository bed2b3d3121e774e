#!/usr/bin/env bash
# Hundreds of SIGKILLs per store and project file while kestal rewrites it (the test suite
# runs a few dozen): one line per command with the kills that landed mid-run, how the
# files were found (old, new, or old and new between two files) and the temporaries left
# after the kills and after the next successful write. CRASH_TRIALS sets the kills per
# command; CRASH_SEED replays a run.
set -euo pipefail
build="${1:-build}"
export KESTAL_CRASH_TRIALS="${CRASH_TRIALS:-300}"
if [ -n "${CRASH_SEED:-}" ]; then
  export KESTAL_CRASH_SEED="$CRASH_SEED"
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
"$build/tests/kestal_e2e" --gtest_filter='CrashConsistencyTest.*' >"$log" 2>&1 || status=$?
grep '^\[crash\]' "$log" || true
if [ "$status" -ne 0 ]; then
  grep -E -A8 'Failure|FAILED' "$log" | head -60 >&2 || tail -20 "$log" >&2
  exit "$status"
fi
