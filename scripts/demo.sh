#!/usr/bin/env bash
# `make demo`: the main job of kestal from first file to upgrade, on this machine only.
# kestal-sandbox stands in for the platform (sign-in, registry, sharing) and the npm
# registry; scripts/sandbox.py for the three hosting partners. kestal is pointed at them
# through its documented environment overrides, and the browser opener is replaced by
# scripts/sandbox-browser.sh, which presses Approve on the sandbox's sign-in page.
# Every step prints its command and what it did; the first step that does not behave
# ends the demo with a non-zero status. The sandboxes are stopped on every exit path.
#
# Usage: demo.sh KESTAL KESTAL_SANDBOX [NPM_PACKAGE_TGZ]
#   Without the package the upgrade step is skipped. DEMO_DIR=dir keeps the scratch files
#   there (the journey test reads them); otherwise they are removed at the end.
set -uo pipefail
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
kestal="$(abs "$1")"
sandbox="$(abs "$2")"
package="${3:+$(abs "$3")}"
scripts="$(cd "$(dirname "$0")" && pwd)"
if [ -n "${DEMO_DIR:-}" ]; then
  mkdir -p "$DEMO_DIR" && work="$(cd "$DEMO_DIR" && pwd)"
else
  work="$(mktemp -d)"
fi
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [ -n "${DEMO_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bold() { printf '\n\033[1m%s\033[0m\n' "$*"; }
say() { printf '\033[2m%s\033[0m\n' "$*"; }
fail() { printf '\n\033[31m✗ %s\033[0m\n' "$*" >&2; exit 1; }

# Runs one kestal step non-interactively (stdin is a pipe) and shows its output; its output
# stays in $work/last.out for expect(). A step must succeed, a refused one must fail; the
# demo stops when it does not.
run_step() {
  local want="$1" note=""
  shift
  [ "$want" = succeed ] || note="   (expected to be refused)"
  printf '\n\033[1m$ kestal %s\033[0m%s\n' "$*" "$note"
  : | "$kestal" "$@" >"$work/last.out" 2>&1
  local status=$?
  cat "$work/last.out"
  if [ "$want" = succeed ]; then
    [ "$status" -eq 0 ] || fail "kestal $* exited with status $status"
  else
    [ "$status" -ne 0 ] || fail "kestal $* should have been refused"
  fi
}
step() { run_step succeed "$@"; }
refused() { run_step refuse "$@"; }
# The last step's output, colours aside, must contain the text.
expect() {
  sed 's/\x1b\[[0-9;]*m//g' "$work/last.out" | grep -qF -- "$1" || fail "expected in the output: $1"
}

# Waits until the file exists (a server writes it once it listens).
wait_for_file() {
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.1; done
  fail "$2 did not start (see $1)"
}

mkdir -p "$work/home" "$work/bin" "$work/projects"
export HOME="$work/home"
ln -sf "$scripts/sandbox-browser.sh" "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

bold "== Starting kestal-sandbox (platform backend and npm registry on 127.0.0.1) =="
sandbox_args=(--state "$work/sandbox-state" --env-file "$work/sandbox.env")
version="$("$kestal" version | head -1)"
if [ -n "$package" ]; then
  # The package is this very build; the sandbox publishes it one patch release ahead, so
  # that there is a release to upgrade to.
  next="$(echo "$version" | awk -F. 'NF==3 && $3 ~ /^[0-9]+$/ {print $1"."$2"."$3+1; exit} {print $0"-sandbox"}')"
  sandbox_args+=(--package "$package" --package-version "$next")
fi
"$sandbox" "${sandbox_args[@]}" >"$work/sandbox.out" 2>"$work/sandbox.log" &
pids+=($!)
wait_for_file "$work/sandbox.env" kestal-sandbox
cat "$work/sandbox.out"
# shellcheck disable=SC1091
. "$work/sandbox.env"
# The update notice stays quiet until the upgrade section.
npm_registry="$KESTAL_NPM_REGISTRY_URL"
export KESTAL_NPM_REGISTRY_URL=http://127.0.0.1:9

bold "== An agent: scaffold and check =="
cd "$work/projects"
step init translator --yes
cd translator
step check
expect "[OK] identity.agentName: translator"

bold "== Sign in through the browser =="
say "(the browser opener is scripts/sandbox-browser.sh: it presses Approve)"
step login --no-write-env
expect "Logged in to Kestal Network"
step whoami
expect "Org:      dev's organization"
step profile list

bold "== Register, then publish as a paid public agent =="
step register
expect "translator is published to Kestal Network"
step publish --listing public --billing-mode paid --price 0.05 --free-units 10 --accept-terms \
  --org-name "Demo Labs"
expect "Billing: "
expect "Price per task: \$0.05"

bold "== Share it =="
step invite send translator --email ana@example.com
expect "Invitation sent to ana@example.com"
step invite list translator
expect "ana@example.com"
step invite grants translator
cd ..

bold "== A web app that calls the agent, served locally =="
step init shop --mode webapp --agent translator
expect "Webapp 'shop' created (agents: translator)"
cd shop
printf '\n\033[1m$ kestal dev --port 0   (in the background)\033[0m\n'
"$kestal" dev --port 0 >"$work/dev.out" 2>&1 </dev/null &
dev_pid=$!
pids+=("$dev_pid")
for _ in $(seq 100); do grep -q 'Listening on' "$work/dev.out" && break; sleep 0.1; done
cat "$work/dev.out"
port="$(sed -n 's/^Listening on http:\/\/localhost:\([0-9]*\)$/\1/p' "$work/dev.out")"
[ -n "$port" ] || fail "kestal dev did not start"
say "(GET / — the page)"
curl -fsS "http://127.0.0.1:$port/" | grep -m1 '<title>' || fail "the page was not served"
say "(GET /__kestal_dev_sse — the live-reload event stream, for one second)"
curl -s -N --max-time 1 -D "$work/sse.headers" -o "$work/sse.body" "http://127.0.0.1:$port/__kestal_dev_sse"
grep -i '^content-type: text/event-stream' "$work/sse.headers" || fail "no event stream"
cat "$work/sse.body"
kill -INT "$dev_pid"
wait "$dev_pid"
status=$?
say "(after Ctrl-C, exit status $status)"
[ "$status" -eq 0 ] || fail "kestal dev did not stop cleanly"

bold "== Deploy it =="
mkdir -p "$HOME/.config/kestal/deploy-targets"
cat >"$HOME/.config/kestal/deploy-targets/local-copy.yml" <<'YAML'
name: local-copy
description: Copy web/ into a local folder (stand-in host)
command: [./publish-local.sh]
env:
  SITE_DIR: $ASSETS_DIR/../../published-$PROJECT_NAME
YAML
cat >publish-local.sh <<'SH'
#!/bin/sh
mkdir -p "$SITE_DIR" && cp -R web/. "$SITE_DIR/"
echo "copied $(ls web | wc -l) file(s) to $SITE_DIR" >&2
echo "https://$(basename "$PWD").example.net"
SH
chmod +x publish-local.sh
say "(a deploy plugin: ~/.config/kestal/deploy-targets/local-copy.yml)"
step deploy local-copy
expect "https://shop.example.net"

# The hosting partners' APIs, until kestal-sandbox serves them too.
python3 "$scripts/sandbox.py" "$work/partners.env" 2>"$work/partners.log" &
pids+=($!)
wait_for_file "$work/partners.env" "scripts/sandbox.py"
export KESTAL_CLOUDFLARE_API_URL="$(sed -n 's/^export KESTAL_CLOUDFLARE_API_URL=//p' "$work/partners.env")"
export KESTAL_NETLIFY_API_URL="$(sed -n 's/^export KESTAL_NETLIFY_API_URL=//p' "$work/partners.env")"
export KESTAL_VERCEL_API_URL="$(sed -n 's/^export KESTAL_VERCEL_API_URL=//p' "$work/partners.env")"
export CLOUDFLARE_API_TOKEN=sandbox-cloudflare-token NETLIFY_AUTH_TOKEN=sandbox-netlify-token \
  VERCEL_TOKEN=sandbox-vercel-token
step deploy cloudflare --no-card-update
expect "Deployed: https://shop.pages.sandbox.test"
step deploy netlify --no-card-update
expect "Deployed: https://shop.netlify.sandbox.test"
step deploy vercel --no-card-update
expect "Deployed: https://app.vercel.sandbox.test"
say "(kestal.config.json after the deploys)"
cat kestal.config.json
cd ..

bold "== Upgrade =="
if [ -z "$package" ]; then
  say "(skipped: no npm package was given)"
else
  export KESTAL_NPM_REGISTRY_URL="$npm_registry"
  # A copy, so that the build's own kestal is left as it is.
  mkdir -p "$work/installed"
  cp "$kestal" "$work/installed/kestal"
  kestal="$work/installed/kestal"
  say "(a copy of kestal in $work/installed; the sandbox's npm registry says $next is latest)"
  step version
  expect "A new version of kestal is available: $version → $next"
  step upgrade
  expect "Successfully upgraded to $next"
  expect "Installed to $work/installed/kestal"
  say "(the sandbox's release is this same build, so the copy still calls itself $version)"
fi

bold "== Sign out =="
step logout
expect "Logged out."
refused whoami
expect "not logged in — run 'kestal login' first"

bold "== What the sandbox was asked =="
cat "$work/sandbox.log"
printf '\n\033[32m✓ The journey is complete.\033[0m\n'
