#!/usr/bin/env bash
# The benchmarks of `make bench`, each figure printed next to its anchor: start-up against
# a plain C++ hello world and the npm-installed kestal against the bare executable, `kestal
# check` against Python and ajv, card validation per card
# size, and `kestal dev` against nginx under wrk. Never run as tests: the machine may be
# shared, so every comparison interleaves its commands and the load is printed.
set -euo pipefail
build="${1:-build}"
runs="${RUNS:-300}"
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/setup.sh"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at start"

# Start-up, interleaved with the hello world (anchor: at most 1.5 times).
python3 "$here/interleave.py" "$runs" "hello world=$build/bench/hello_plain" \
  "kestal --version=$build/kestal --version"
echo "anchor: kestal --version at most 1.50 times the hello world (the ratio above)"
release="$build/release/linux-x64/kestal"
if [ -x "$release" ]; then
  python3 "$here/interleave.py" "$runs" "hello world=$build/bench/hello_plain" \
    "release kestal --version=$release --version"
  echo "anchor: the static release kestal --version at most 1.50 times the hello world"
else
  echo "no release executable (make release-executables builds it): its start-up is not measured"
fi

# The `kestal` that `npm install -g @kestal-network/cli` puts on the PATH, installed from
# kestal-sandbox's registry, against the bare executable (anchor: at most 1.20 times), and
# the Node launcher that stays after `npm install --ignore-scripts`, for comparison.
npm_prefix="$(mktemp -d)"
for mode in scripts ignore-scripts; do
  args=()
  [ "$mode" = scripts ] || args=(--ignore-scripts)
  bash "$here/../scripts/npm-install-from-sandbox.sh" "$build/kestal" \
    "$build/src/sandbox/kestal-sandbox" "$npm_prefix/$mode" "${args[@]}" 2>"$npm_prefix/npm.log" ||
    { cat "$npm_prefix/npm.log" >&2; exit 1; }
done
python3 "$here/interleave.py" "$runs" "bare kestal --version=$build/kestal --version" \
  "npm-installed kestal --version=$npm_prefix/scripts/bin/kestal --version"
echo "anchor: the npm-installed kestal at most 1.20 times the bare executable (the ratio above)"
python3 "$here/interleave.py" "$((runs / 10))" "bare kestal --version=$build/kestal --version" \
  "--ignore-scripts launcher --version=$npm_prefix/ignore-scripts/bin/kestal --version"
rm -rf "$npm_prefix"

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

  # The update check runs beside the command and is waited for at most 100 ms at its end.
  # Each case against the cached one (a fresh answer, no request): a closed port on a first
  # run, the run after a failed check (no request for a while), and a registry that accepts
  # and never answers (anchor: at most 0.15 s over the cached case for each).
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"; [ -n "${hang_pid:-}" ] && kill "$hang_pid" 2>/dev/null' EXIT
  port_file="$scratch/port"
  python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(64)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
conns = []
while True:
    conns.append(s.accept())
' "$port_file" &
  hang_pid=$!
  while [ ! -s "$port_file" ]; do sleep 0.05; done
  version="$("$build/kestal" version)"
  now="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  for h in cached failed closed hang; do mkdir -p "$scratch/$h/.kestal"; done
  printf '{"last_check":"%s","latest_version":"%s"}' "$now" "$version"     >"$scratch/cached/.kestal/update-check.json"
  printf '{"last_failed_check":"%s"}' "$now" >"$scratch/failed/.kestal/update-check.json"
  closed="KESTAL_NPM_REGISTRY_URL=http://127.0.0.1:9"
  hang="KESTAL_NPM_REGISTRY_URL=http://127.0.0.1:$(cat "$port_file")"
  hyperfine -N --warmup 3 --runs 30 --export-json "$build/notice.json" \
    --prepare "rm -f $scratch/closed/.kestal/update-check.json $scratch/hang/.kestal/update-check.json" \
    "env HOME=$scratch/cached $closed $build/kestal version" \
    "env HOME=$scratch/closed $closed $build/kestal version" \
    "env HOME=$scratch/failed $closed $build/kestal version" \
    "env HOME=$scratch/hang $hang $build/kestal version" >/dev/null
  python3 - "$build/notice.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
names = ["cached answer", "registry closed, first run", "after a failed check",
         "registry never answers"]
base = r[0]["median"]
for name, res in zip(names, r):
    print(f"kestal version, {name:27s} median {res['median'] * 1e3:8.3f} ms"
          f"  (+{(res['median'] - base) * 1e3:.1f} ms, anchor +150 ms)")
PY

  # Deploy plugin manifests are read at every start: the price of three of them.
  plugins="$scratch/plugins-home"
  mkdir -p "$plugins/.config/kestal/deploy-targets"
  for n in one two three; do
    printf 'name: %s\ndescription: bench\ncommand: [deploy-%s, --dir]\nenv:\n  OUT: $ASSETS_DIR\n' \
      "$n" "$n" >"$plugins/.config/kestal/deploy-targets/$n.yml"
  done
  hyperfine -N --warmup 10 --runs 100 --export-json "$build/plugins.json" \
    "env HOME=$scratch $build/kestal --version" \
    "env HOME=$plugins $build/kestal --version" >/dev/null
  python3 - "$build/plugins.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(f"kestal --version, no deploy plugins      median {r[0]['median'] * 1e3:.3f} ms")
print(f"kestal --version, three deploy plugins   median {r[1]['median'] * 1e3:.3f} ms")
PY
else
  echo "hyperfine not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# `kestal check` on a typical card against reading the same file with Python's json
# module (anchor: at most 0.20 times, aim 0.10), and against ajv and Python's jsonschema
# validating the same card against the same schema. A private HOME with a fresh update
# stamp keeps the post-run update check off the network.
check_home="$(mktemp -d)"
mkdir -p "$check_home/.kestal"
printf '{"last_check":"%s","latest_version":"0.0.0"}' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
  >"$check_home/.kestal/update-check.json"
card="$here/typical-card/agent-card.json"
schema="$here/../resources/agent-card.schema.json"
echo "typical card: $(wc -c <"$card") bytes"
HOME="$check_home" KESTAL_NPM_REGISTRY_URL=http://127.0.0.1:9 python3 "$here/interleave.py" 60 \
  "python3 json.load=/usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1]))' $card" \
  "kestal check=$build/kestal check $card" \
  "ajv validate=$here/node_modules/.bin/ajv validate --spec=draft2020 --strict=false --validate-formats=false -s $schema -d $card" \
  "python3 jsonschema=/usr/bin/python3 -c 'import json,sys,jsonschema; jsonschema.Draft202012Validator(json.load(open(sys.argv[1]))).validate(json.load(open(sys.argv[2])))' $schema $card"
echo "anchor: kestal check at most 0.20 times python3 json.load (aim 0.10)"

# `kestal check` against start-up itself (anchor: at most 1.15 times `kestal --version`), on
# the typical card and on the full one: every input class (catalog, family and suffix types),
# every stream kind, web apps up to the cap, and the old `skills` key through the shim.
full_card="$here/full-card/agent-card.json"
echo "full card: $(wc -c <"$full_card") bytes"
HOME="$check_home" KESTAL_NPM_REGISTRY_URL=http://127.0.0.1:9 python3 "$here/interleave.py" "$runs" \
  "kestal --version=$build/kestal --version" \
  "kestal check (typical card)=$build/kestal check $card" \
  "kestal check (full card)=$build/kestal check $full_card"
echo "anchor: kestal check at most 1.15 times kestal --version on both cards (the ratios above)"
# Instruction counts do not depend on what else the machine runs.
HOME="$check_home" KESTAL_NPM_REGISTRY_URL=http://127.0.0.1:9 \
  bash "$here/instructions.sh" "$build/kestal" "$card" "$full_card"
rm -rf "$check_home"

# Card validation: medians per card size (the cost per unit should stay flat: linear in
# the card's size) and the median of `kestal check` on the base card.
"$build/bench/check_bench" "$build/kestal"

# Deploy: Cloudflare asset hashing of a 200 MB site against `base64 -w0 FILE | b3sum`, and
# the peak memory of `kestal deploy cloudflare` of that site against a fake Cloudflare.
if [ -x "$build/bench/deploy_bench" ]; then
  "$build/bench/deploy_bench" "$build/kestal" "${SITE_MIB:-200}"
fi

# .env loading at start-up, per line, as the file grows.
bash "$here/dotenv_bench.sh" "$build/kestal"

# Web-app generation: GenerateApp on 1, 5 and 25 large cards.
"$build/bench/webapp_bench"

# Kills during writes of every store and project file, hundreds per command.
bash "$here/crash_consistency.sh" "$build"

# Parallel logins into different profiles: every profile and key kept (0 lost).
bash "$here/parallel_login.sh" "$build"

# `kestal dev` against nginx with wrk.
python3 "$here/dev_bench.py" "$build/kestal"
echo "machine: load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
