#!/usr/bin/env bash
# Runs scripts/check-layers.sh on small trees: each case adds one file and expects the check
# to pass or to name the offending include.
set -euo pipefail
script="$(cd "$(dirname "$0")/.." && pwd)/scripts/check-layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_tree() {
  rm -rf "$work/repo" && mkdir -p "$work/repo/docs" "$work/repo/src"
  cat > "$work/repo/docs/ARCHITECTURE.md" <<'DOC'
```layers
support:
context: support
low: support, context
high: support, context, low
cli: support, context, low, high
main: cli, context
tests: support, low, high
```
DOC
  echo '#pragma once' > "$work/repo/src/context.h"
}

# case name | file | its include | expected: "ok" or a text the report must contain
cases=(
  "same area|src/low/a.cpp|low/b.h|ok"
  "lower area|src/high/a.cpp|low/b.h|ok"
  "root header|src/low/a.cpp|context.h|ok"
  "header beside the includer|tests/e2e/a.cpp|harness.h|ok"
  "test uses the fakes|src/low/a_test.cpp|testing/fake.h|ok"
  "main drives cli|src/main.cpp|cli/root.h|ok"
  "upward include|src/low/a.cpp|high/b.h|src/low/a.cpp:1: low/ may not include high/b.h"
  "support reaches out|src/support/a.cpp|context.h|support/ may not include context.h"
  "support test reaches an area|src/support/a_test.cpp|low/b.h|support/ may not include low/b.h"
  "area includes cli|src/high/a.cpp|cli/root.h|high/ may not include cli/root.h"
  "tests include cli|tests/e2e/a.cpp|cli/root.h|tests/ may not include cli/root.h"
  "non-test uses the fakes|src/low/a.cpp|testing/fake.h|low/ may not include testing/fake.h"
  "area without a rule|src/other/a.cpp|support/x.h|area 'other' has no rule"
  "build tools are checked too|tools/a.cpp|support/x.h|area 'tools' has no rule"
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name file include expect <<< "$c"
  make_tree
  mkdir -p "$work/repo/$(dirname "$file")"
  printf '#include "%s"\n' "$include" > "$work/repo/$file"
  set +e
  out=$(bash "$script" "$work/repo" 2>&1)
  rc=$?
  set -e
  if [ "$expect" = ok ]; then
    [ $rc -eq 0 ] || { echo "FAIL $name: expected a pass, got rc=$rc: $out"; failed=1; }
  elif [ $rc -ne 1 ] || [[ "$out" != *"$expect"* ]]; then
    echo "FAIL $name: expected rc=1 and '$expect', got rc=$rc: $out"
    failed=1
  fi
done

# Without the rules the check refuses to pass.
make_tree
rm "$work/repo/docs/ARCHITECTURE.md"
if bash "$script" "$work/repo" > /dev/null 2>&1; then
  echo "FAIL missing note: the check passed without docs/ARCHITECTURE.md"
  failed=1
fi

[ $failed -eq 0 ] && echo "check-layers cases pass"
exit $failed
