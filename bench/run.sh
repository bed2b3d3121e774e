#!/usr/bin/env bash
# Start-up benchmark: `kestal --version` against a plain C++ hello world and /bin/true.
# Prints medians; the budget is kestal within 1.5x the hello world.
set -euo pipefail
build="${1:-build}"
runs="${RUNS:-300}"
if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 20 --runs "$runs" --export-json "$build/startup.json" \
    "/bin/true" "$build/bench/hello_plain" "$build/kestal --version" >/dev/null
  python3 - "$build/startup.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
med = {r["command"]: r["median"] * 1e3 for r in results}
for cmd, ms in med.items():
    print(f"{cmd:40s} median {ms:.3f} ms")
hello = med[[c for c in med if c.endswith("hello_plain")][0]]
kestal = med[[c for c in med if c.endswith("--version")][0]]
print(f"kestal --version / hello world = {kestal / hello:.2f} (budget 1.50)")
PY
else
  echo "hyperfine not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# Card validation: medians per card size (the cost per unit should stay flat) and the
# median of `kestal check` on the base card.
"$build/bench/check_bench" "$build/kestal"
