#!/usr/bin/env bash
# Runs kestal against files that never end or never fit (FIFOs, links to /dev/zero, huge
# files, a YAML alias bomb) where it reads its card, stores, project config, .env and plugin
# manifests, and prints one row per probe: seconds, exit status, first line of stderr.
# Every probe must end within a second with a clear error.
#   scripts/hostile_files.sh [path/to/kestal]
set -euo pipefail
kestal="$(realpath "${1:-build/kestal}")"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
limit=10  # a probe still running then is killed and reported as a hang

# Fresh HOME and project directory per probe, so that probes cannot see each other's files.
fresh() {
  rm -rf "$scratch/home" "$scratch/work"
  mkdir -p "$scratch/home/.config/kestal/deploy-targets" "$scratch/work"
}

plant() {  # plant KIND PATH
  case "$1" in
    fifo) mkfifo "$2" ;;
    zero) ln -s /dev/zero "$2" ;;
  esac
}

big_card() {  # big_card PATH MB: a card whose description is MB megabytes
  python3 -c '
import json, sys
mb = int(sys.argv[2])
card = {"identity": {"agentName": "a", "displayName": "a", "version": "1.0.0",
                     "description": "x" * (mb * 1000 * 1000)}}
open(sys.argv[1], "w").write(json.dumps(card))' "$1" "$2"
}

big_contexts() {  # big_contexts PATH MB: MB megabytes of profiles
  python3 -c '
import json, sys
mb = int(sys.argv[2])
org = {"org_name": "Org", "api_key": "sk_" + "k" * 40, "key_id": "k1",
       "expires_at": "0001-01-01T00:00:00Z"}
n = mb * 1000 * 1000 // 160
profiles = {"p%d" % i: {"orgs": {"o%d" % i: org}} for i in range(n)}
open(sys.argv[1], "w").write(json.dumps(
    {"schema_version": 3, "active": "p0", "profiles": profiles}))' "$1" "$2"
}

alias_bomb() {  # alias_bomb PATH: 2,000 aliases to a 1 MB anchor
  python3 -c '
import sys
uses = ", ".join(["*a"] * 2000)
open(sys.argv[1], "w").write(
    "name: bomb\ncommand: x\nbig: &a \"" + "x" * 1000000 + "\"\nenv:\n  copies: [" + uses + "]\n")' "$1"
}

dotenv_lines() {  # dotenv_lines PATH N: N distinct variables
  python3 -c '
import sys
n = int(sys.argv[2])
open(sys.argv[1], "w").write("".join("K%d=%d\n" % (i, i) for i in range(n)))' "$1" "$2"
}

probe() {  # probe NAME -- ARGS...: run kestal in the fresh project and print a row
  local name="$1"
  shift 2
  local start end status
  start=$(date +%s.%N)
  set +e
  (cd "$scratch/work" && HOME="$scratch/home" XDG_CONFIG_HOME= \
    KESTAL_NPM_REGISTRY_URL=http://127.0.0.1:9 timeout -s KILL "$limit" "$kestal" "$@" \
    >"$scratch/out" 2>"$scratch/err" </dev/null)
  status=$?
  set -e
  end=$(date +%s.%N)
  local message
  message="$(grep -v '^\[OK\]' "$scratch/err" | head -n 1 | cut -c1-150 || true)"
  [ "$status" = 137 ] && message="HANG: killed after ${limit} s"
  printf '%-38s %6.2f s  exit %-3s %s\n' "$name" "$(echo "$end - $start" | bc)" "$status" \
    "${message:-(no message)}"
}

printf '%-38s %8s  %-8s %s\n' "probe" "time" "status" "first line of stderr"
for kind in fifo zero; do
  fresh; plant "$kind" "$scratch/work/agent-card.json"
  probe "agent-card.json $kind: check" -- check
  fresh; plant "$kind" "$scratch/home/.config/kestal/contexts.json"
  probe "contexts.json $kind: profile list" -- profile list
  fresh; plant "$kind" "$scratch/home/.config/kestal/credentials.json"
  probe "credentials.json $kind: logout" -- logout --provider vercel
  fresh; plant "$kind" "$scratch/work/kestal.config.json"
  probe "kestal.config.json $kind: dev" -- dev
  fresh; plant "$kind" "$scratch/work/.env"
  probe ".env $kind: version" -- version
  fresh; plant "$kind" "$scratch/home/.config/kestal/deploy-targets/host.yaml"
  probe "manifest $kind: version" -- version
done
fresh; big_card "$scratch/work/agent-card.json" 200
probe "agent-card.json 200 MB: check" -- check
fresh; big_contexts "$scratch/home/.config/kestal/contexts.json" 71
probe "contexts.json 71 MB: profile list" -- profile list
fresh; head -c 2000000 /dev/zero | tr '\0' '#' >"$scratch/work/.env"
probe ".env 2 MB: version" -- version
fresh; alias_bomb "$scratch/home/.config/kestal/deploy-targets/host.yaml"
probe "manifest alias bomb: version" -- version
fresh; dotenv_lines "$scratch/work/.env" 40000
probe ".env of 40,000 lines: version" -- version
