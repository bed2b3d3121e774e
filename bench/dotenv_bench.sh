#!/usr/bin/env bash
# .env loading at start-up, which every command pays: `kestal --version` in a project whose
# .env holds 0, 10,000, 20,000 and 40,000 distinct variables. The cost per line should stay
# flat as the file grows (linear loading).
#   bench/dotenv_bench.sh [path/to/kestal]
set -euo pipefail
kestal="$(realpath "${1:-build/kestal}")"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
sizes=(0 10000 20000 40000)
commands=()
for n in "${sizes[@]}"; do
  mkdir -p "$scratch/$n"
  python3 -c '
import sys
n = int(sys.argv[2])
open(sys.argv[1], "w").write("".join("K%d=%d\n" % (i, i) for i in range(n)))' \
    "$scratch/$n/.env" "$n"
  commands+=("cd $scratch/$n && HOME=$scratch $kestal --version")
done
hyperfine --warmup 3 --runs "${RUNS:-20}" --export-json "$scratch/dotenv.json" \
  "${commands[@]}" >/dev/null
python3 - "$scratch/dotenv.json" "${sizes[@]}" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
sizes = [int(s) for s in sys.argv[2:]]
base = results[0]["median"]
for n, r in zip(sizes, results):
    line = f".env of {n:6d} lines: kestal --version median {r['median'] * 1e3:8.2f} ms"
    if n:
        line += f"  ({(r['median'] - base) / n * 1e6:.2f} us per line)"
    print(line)
PY
