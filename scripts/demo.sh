#!/usr/bin/env bash
# A short walkthrough of what kestal does, run against a scratch HOME and project.
set -uo pipefail
kestal="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
scripts="$(cd "$(dirname "$0")" && pwd)"
scratch="$(mktemp -d)"
sandbox_pid=
trap '[ -z "$sandbox_pid" ] || kill "$sandbox_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
export HOME="$scratch/home"
mkdir -p "$HOME" "$scratch/project"
# Offline: the npm registry (update notice, upgrade) is a closed local port.
export KESTAL_NPM_REGISTRY_URL=http://127.0.0.1:9
cd "$scratch/project"

# Starts `kestal dev --port 0` in the background, fetches one path from it, then stops it
# with Ctrl-C (SIGINT) and shows how it shut down.
serve_briefly() {
  local path="$1" filter="$2"
  printf '\n\033[1m$ kestal dev --port 0   (in the background)\033[0m\n'
  "$kestal" dev --port 0 >"$scratch/dev.out" 2>&1 &
  local dev_pid=$! port
  for _ in $(seq 50); do grep -q 'Listening on' "$scratch/dev.out" && break; sleep 0.1; done
  cat "$scratch/dev.out"
  port="$(sed -n 's/^Listening on http:\/\/localhost:\([0-9]*\)$/\1/p' "$scratch/dev.out")"
  if [ -n "$port" ]; then
    echo "(GET $path)"
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET %s HTTP/1.1\r\nHost: localhost:%s\r\nConnection: close\r\n\r\n' "$path" "$port" >&3
    sed -n "$filter" <&3
    exec 3<&-
  fi
  kill -INT "$dev_pid" 2>/dev/null; wait "$dev_pid"
  echo "(after Ctrl-C, exit status $?)"; grep "Shutting down" "$scratch/dev.out"
}

step() {
  printf '\n\033[1m$ kestal %s\033[0m\n' "$*"
  "$kestal" "$@"
  printf '\033[2m(exit status %d)\033[0m\n' "$?"
}

step --version
step version
step
step invite
step profile rename only-one
step chek

# Profiles and identity. `kestal login` writes contexts.json; here we seed the same
# format by hand (a hosted-network key and an enterprise profile) so nothing is contacted.
step profile list
step whoami
mkdir -p "$HOME/.config/kestal"
expires="$(date -u -d '+45 days' +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || echo 2030-01-01T00:00:00Z)"
cat > "$HOME/.config/kestal/contexts.json" <<JSON
{
  "schema_version": 3,
  "active": "kestal-network",
  "profiles": {
    "acme": {
      "base_url": "https://kestal.acme.example",
      "enterprise": true,
      "product_name": "Acme Agents",
      "default_org_id": "org_acme",
      "orgs": {
        "org_acme": {"org_name": "Acme", "api_key": "sk_demo_acme_key", "key_id": "key_1", "expires_at": "$expires"}
      }
    },
    "kestal-network": {
      "enterprise": false,
      "default_org_id": "org_me",
      "orgs": {
        "org_me": {"org_name": "My Org", "api_key": "sk_demo_my_key", "key_id": "key_2", "expires_at": "0001-01-01T00:00:00Z"}
      }
    }
  }
}
JSON
chmod 600 "$HOME/.config/kestal/contexts.json"
step profile list
step whoami
step whoami --profile acme --json
printf 'KESTAL_PROFILE = acme\n' > .env
echo; echo "(.env now selects the acme profile)"
step whoami
rm .env
step profile use acme
step profile rename acme acme-corp
step profile list
step profile remove acme-corp
step profile remove kestal-network
step profile list

# dashboard: the agent name comes from agent-card.json; a stand-in opener shows the URL
# instead of starting a real browser.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\necho "(browser opener called with: $1)"\n' > "$scratch/bin/xdg-open"
chmod +x "$scratch/bin/xdg-open"
printf '{"identity":{"agentName":"echo"}}\n' > agent-card.json
KESTAL_APP_BASE_URL=https://app.kestal.network PATH="$scratch/bin:$PATH" step dashboard
sleep 0.3
# Without any opener the URL is printed; with nothing to resolve (remote configuration
# unreachable) the command explains what to set.
KESTAL_APP_BASE_URL=https://app.kestal.network PATH=/nonexistent step dashboard other-agent
KESTAL_CDM_URL=http://127.0.0.1:9/config.json step dashboard
rm -f agent-card.json
# Login without a network: a partner token from the environment is used as it is, an
# unknown provider is refused, and a key whose organization cannot be determined is not
# stored. Logout forgets the active profile's key and the project's KESTAL_API_KEY line.
VERCEL_TOKEN=demo-vercel-token step login --provider vercel
step login --provider github
KESTAL_CDM_URL=http://127.0.0.1:9/config.json KESTAL_CLI_CLIENT_ID=demo \
  step login http://127.0.0.1:9 --api-key sk_demo_key_123456 --no-write-env
printf 'A=1\nKESTAL_API_KEY=sk_demo_key_123456\n' > .env
step logout
echo; echo "(.env after logout:)"; cat .env
step logout --provider vercel
rm -f .env

# The agent card. A small valid card next to its handler passes every check; a broken
# one lists each finding on standard error and exits 1.
mkdir -p "$scratch/project/card"
cd "$scratch/project/card"
cat > agent-card.json <<'JSON'
{
  "identity": {"agentName": "demo_agent", "displayName": "Demo", "description": "Echoes text.",
               "version": "1.0.0", "provider": {"organization": "demo"}},
  "capabilities": {"taskKinds": ["request"]},
  "io": {
    "inputs": [{"id": "request", "description": "Task input.", "contentType": "application/json",
                "required": true, "example": {"text": "hi"},
                "schema": {"type": "object", "properties": {"text": {"type": "string"}}}}],
    "outputs": [{"id": "result", "contentType": "text/plain", "guaranteed": true}]
  },
  "tags": [{"id": "main", "name": "Main"}],
  "runtime": {"handler": "./handler.py", "handlerExport": "handler"}
}
JSON
printf 'def handler(task):\n    return task\n' > handler.py
step check
cat > broken-card.json <<'JSON'
{
  "identity": {"agentName": "demo-agent", "displayName": "Demo", "description": "",
               "version": "1.0.0", "provider": {"organization": "demo"},
               "webApps": [{"url": "http://demo.example"}]},
  "capabilities": {"taskKinds": ["request"]},
  "io": {"inputs": [{"id": "q", "description": "Query", "contentType": "application/json", "required": true},
                    {"id": "q", "description": "Notes", "contentType": "text/plain; charset=utf-8", "required": false}]},
  "skills": [{"id": "main", "name": "Main"}],
  "runtime": {"handler": "./missing.ts"}
}
JSON
step check broken-card.json
cd "$scratch/project"

# Projects. Without a terminal on stdin, init never asks: it needs a name, then uses
# the defaults (a Python provider) or the flags.
echo | step init
step init my_agent --yes
echo; echo "(files written, with their modes)"
(cd my_agent && find . -type f -printf '%m %p\n' | sort -k2)
echo; echo "(the agent card)"
cat my_agent/agent-card.json; echo
step init my_agent --yes
step init my_consumer --mode consumer --language node --yes
step init my_agent2 --type consumer --mode provider
step init bad-name --yes
step init my_agent2 --agent translator

# Checking and starting the agent. `run` validates the card, then replaces itself with
# the SDK's runner; a stand-in .venv/bin/python shows what the runner would be given.
cd my_agent
step check
mkdir -p .venv/bin
cat > .venv/bin/python <<'SH'
#!/bin/sh
echo "(stand-in runner) args: $*"
echo "(stand-in runner) cwd: $(pwd)"
env | grep -E '^KESTAL_(CLI_VERSION|API_KEY)=' | sed 's/=\(sk_...\).*/=\1.../' | sort
SH
chmod +x .venv/bin/python
step run
mv handler.py handler.py.bak
step run

# Registering and publishing. Both validate the card first and check every flag before
# anything is sent; the backend here is a closed local port, so the request itself fails
# after the summary is shown.
KESTAL_BACKEND_URL=http://127.0.0.1:9 step register
mv handler.py.bak handler.py
KESTAL_BACKEND_URL=http://127.0.0.1:9 step register --api-key sk_demo_0123456789
KESTAL_BACKEND_URL=http://127.0.0.1:9 step publish --api-key sk_demo_0123456789 --listing public
KESTAL_BACKEND_URL=http://127.0.0.1:9 step publish --api-key sk_demo_0123456789 \
  --listing public --billing-mode paid --price ""
KESTAL_BACKEND_URL=http://127.0.0.1:9 step publish --api-key sk_demo_0123456789 \
  --listing public --billing-mode paid --price 0.25 --accept-terms
cd ..

# The init wizard. In a terminal, `kestal init` asks its questions with arrow-key lists and
# line prompts; here standard input is /dev/null, a character device but no terminal, so
# the lists take their defaults without drawing and every line prompt its default.
step init wizard_agent </dev/null
ls wizard_agent
step init </dev/null

# Self-update without a network: upgrade reports that it cannot reach the registry; a
# registry answer cached less than two hours ago produces the notice without a request.
step upgrade
mkdir -p "$HOME/.kestal"
printf '{"last_check":"%s","latest_version":"1.0.11"}' "$(date --iso-8601=seconds)" \
  >"$HOME/.kestal/update-check.json"
step version

# Deploy targets. Besides the built-in hosting partners, a YAML manifest in
# ~/.config/kestal/deploy-targets declares a plugin target; a broken manifest is reported
# at every start and the files after it are skipped.
mkdir -p "$HOME/.config/kestal/deploy-targets"
cat > "$HOME/.config/kestal/deploy-targets/local-copy.yml" <<'YAML'
name: local-copy
description: Copy web/ into a local folder (stand-in host)
command: [./publish-local.sh]
env:
  SITE_DIR: $ASSETS_DIR/../../published-$PROJECT_NAME
YAML
step deploy --list
printf 'name: Broken_Name\ncommand: x\n' > "$HOME/.config/kestal/deploy-targets/zz-broken.yml"
step deploy --list
rm "$HOME/.config/kestal/deploy-targets/zz-broken.yml"

# The local dev server for a web app. A project file and a page stand in for what
# `kestal init --mode webapp` generates; the server binds a free loopback port, serves the
# dev script, and stops cleanly on Ctrl-C (SIGINT). Outside a web-app project it refuses.
step dev --port 0
mkdir -p "$scratch/webapp/web" && cd "$scratch/webapp"
cat > kestal.config.json <<'JSON'
{
  "templateVersion": "1.0.0",
  "agents": ["translator"],
  "backendBaseUrl": "https://api.example.com"
}
JSON
echo '<script src="/__kestal_embed_dev.js"></script><h1>shop</h1>' > web/index.html
KESTAL_BACKEND_URL=https://api.example.com serve_briefly /__kestal_embed_dev.js '/^window/,/^};/p'
cd "$scratch/project"

# Deploying the web app through the plugin declared above. The stand-in host copies web/
# into a local folder and prints the address a real host would serve it at. The agent's card
# is not on this disk, so the deploy prints the entry for its owner to add.
cd "$scratch/webapp"
cat > publish-local.sh <<'SH'
#!/bin/sh
mkdir -p "$SITE_DIR" && cp -R web/. "$SITE_DIR/"
echo "copied $(ls web | wc -l) file(s) to $SITE_DIR" >&2
echo "https://$(basename "$PWD").example.net"
SH
chmod +x publish-local.sh
export KESTAL_BACKEND_URL=https://api.example.com
step deploy local-copy </dev/null
cat kestal.config.json
step deploy --no-card-update </dev/null
# A built-in partner needs its API token: with none in the environment or the store and no
# terminal to paste one into, the deploy stops before anything is uploaded.
step deploy cloudflare </dev/null
unset KESTAL_BACKEND_URL
cd "$scratch/project"

# ---------------------------------------------------------------------------------------
# The whole journey, end to end. scripts/sandbox.py stands in for the platform backend and
# the three hosting partners on loopback ports (its requests are listed at the end), so
# every step below succeeds without a hosted service: sign in with a key, scaffold an agent,
# register and publish it, share it, build a web app that calls it, serve it, deploy it.
printf '\n\033[1m== The whole journey, against a local sandbox ==\033[0m\n'
python3 "$scripts/sandbox.py" "$scratch/sandbox.env" 2>"$scratch/sandbox.log" &
sandbox_pid=$!
for _ in $(seq 50); do [ -s "$scratch/sandbox.env" ] && break; sleep 0.1; done
# shellcheck disable=SC1091
. "$scratch/sandbox.env"
export HOME="$scratch/journey-home"
mkdir -p "$HOME" "$scratch/journey" && cd "$scratch/journey"
export PATH="$scratch/bin:$PATH"  # the stand-in browser opener from above

step login --api-key "$SANDBOX_API_KEY" --no-write-env
step whoami
step init translator --yes </dev/null
cd translator
step register </dev/null
step publish --listing public --billing-mode paid --price 0.05 --free-units 10 --accept-terms </dev/null
sleep 0.3  # the stand-in opener runs detached
step invite send translator --email ana@example.com
step invite list translator
cd ..

step init shop --mode webapp --agent translator </dev/null
echo; echo "(the web app's files)"
(cd shop && find . -type f | sort)
cd shop || exit 1
serve_briefly / '/<title>/p'
export CLOUDFLARE_API_TOKEN=sandbox-cloudflare-token NETLIFY_AUTH_TOKEN=sandbox-netlify-token \
  VERCEL_TOKEN=sandbox-vercel-token
step deploy cloudflare </dev/null
step deploy netlify --no-card-update </dev/null
step deploy vercel --no-card-update </dev/null
echo; echo "(kestal.config.json after the deploys)"; cat kestal.config.json
echo; echo "(what the sandbox was asked)"; cat "$scratch/sandbox.log"
