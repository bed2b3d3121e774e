#!/usr/bin/env bash
# Parallel-login probe: PAIRS pairs of `kestal --profile cN login --api-key ...` started
# together against a local fake backend, every pair at once; counts the profiles and keys
# that contexts.json kept. Exits 1 when any is lost.
# Usage: parallel_login.sh [build dir] (PAIRS, default 30)
set -euo pipefail
build="${1:-build}"
kestal="$(cd "$build" && pwd)/kestal"
pairs="${PAIRS:-30}"
scratch="$(mktemp -d)"
trap 'kill "${server_pid:-}" 2>/dev/null || true; rm -rf "$scratch"' EXIT

# The two requests an API-key login makes: the instance's CLI configuration and the key's
# organization. The latter is answered in pairs, so that two logins write the store together.
python3 - "$scratch/port" <<'PY' &
import http.server, json, sys, threading
pair = threading.Barrier(2, timeout=2)
class Fake(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/api/v1/registry/publish-context":
            try:
                pair.wait()
            except threading.BrokenBarrierError:
                pair.reset()
        body = {"/api/v1/cli-config": {"enterprise": False},
                "/api/v1/registry/publish-context": {"orgId": "org_probe", "orgName": "Probe"}}.get(path)
        self.send_response(200 if body is not None else 404)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(json.dumps(body or {}).encode())
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer.request_queue_size = 128
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Fake)
open(sys.argv[1], "w").write(str(server.server_address[1]))
server.serve_forever()
PY
server_pid=$!
while [ ! -s "$scratch/port" ]; do sleep 0.05; done
instance="http://127.0.0.1:$(cat "$scratch/port")"

export HOME="$scratch/home" KESTAL_NPM_REGISTRY_URL=http://127.0.0.1:9 \
  KESTAL_CDM_URL=http://127.0.0.1:9/cdm.json
unset XDG_CONFIG_HOME KESTAL_PROFILE KESTAL_API_KEY KESTAL_BACKEND_URL
mkdir -p "$HOME"
start=$(date +%s.%N)
pids=()
for ((n = 0; n < 2 * pairs; n++)); do
  "$kestal" --profile "c$n" login "$instance" --api-key "sk_live_probe_key_$n" --no-write-env \
    >/dev/null 2>"$scratch/err.$n" &
  pids+=($!)
done
failed=0
for n in "${!pids[@]}"; do
  if ! wait "${pids[$n]}"; then
    failed=$((failed + 1))
    grep -v '^Warning: ' "$scratch/err.$n" | head -1 >>"$scratch/errors"
  fi
done
end=$(date +%s.%N)

status=0
python3 - "$HOME/.config/kestal/contexts.json" "$pairs" "$failed" "$start" "$end" <<'PY' || status=$?
import json, sys
path, pairs, failed, start, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), *map(float, sys.argv[4:])
profiles = json.load(open(path))["profiles"]
kept = sum(1 for n in range(2 * pairs)
           if profiles.get(f"c{n}", {}).get("orgs", {}).get("org_probe", {}).get("api_key")
           == f"sk_live_probe_key_{n}")
lost = 2 * pairs - kept
print(f"parallel logins: {pairs} pairs, {2 * pairs} profiles: {kept} kept with their keys, "
      f"{lost} lost, {failed} runs failed, {end - start:.2f} s")
sys.exit(1 if lost or failed else 0)
PY
if [ -s "$scratch/errors" ]; then sort "$scratch/errors" | uniq -c | head -5 >&2; fi
exit "$status"
