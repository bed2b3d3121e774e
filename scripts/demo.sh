#!/usr/bin/env bash
# `make demo`: the main job of kestal from first file to upgrade, on this machine only.
# kestal-sandbox stands in for the platform (sign-in, registry, sharing), the npm registry,
# the three hosting partners with the sites they serve, and the asset host of the page's
# sign-in widget. kestal is pointed at them
# through its documented environment overrides, and the browser opener is replaced by
# scripts/sandbox-browser.sh, which presses Approve on the sandbox's sign-in page.
# Every step prints its command and what it did; the first step that does not behave
# ends the demo with a non-zero status. The sandboxes are stopped on every exit path.
#
# Usage: demo.sh KESTAL KESTAL_SANDBOX
#   KESTAL is a development build. The demo packs it as @kestal-network/cli and this
#   machine's platform package, one patch release ahead, publishes both on the sandbox's
#   npm registry, installs them with `npm install -g` into a scratch prefix as a user
#   would, and runs that installed kestal from then on. DEMO_DIR=dir keeps the scratch
#   files there (the journey test reads them); otherwise they are removed at the end.
set -uo pipefail
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
build_kestal="$(abs "$1")"
sandbox="$(abs "$2")"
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

# Runs one kestal step non-interactively (stdin is a pipe, holding $STEP_INPUT if set) and
# shows its output; its output stays in $work/last.out for expect(). A step must succeed, a
# refused one must fail; the demo stops when it does not.
run_step() {
  local want="$1" note=""
  shift
  [ "$want" = succeed ] || note="   (expected to be refused)"
  printf '\n\033[1m$ kestal %s\033[0m%s\n' "$*" "$note"
  printf '%s' "${STEP_INPUT:-}" | "$kestal" "$@" >"$work/last.out" 2>&1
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

bold "== Starting kestal-sandbox (platform, npm registry, hosting partners on 127.0.0.1) =="
# A partner deployment goes live 6 s after it is made: the deploy's first look (after 5 s)
# finds it still building, the second finds it live.
sandbox_args=(--state "$work/sandbox-state" --env-file "$work/sandbox.env" --live-delay-ms 6000)
# The packages hold this very build, published one patch release ahead so that there is a
# release to upgrade to. Its debugging sections are stripped, as a release's are.
version="$("$build_kestal" version | head -1)"
next="$(echo "$version" | awk -F. 'NF==3 && $3 ~ /^[0-9]+$/ {print $1"."$2"."$3+1; exit} {print $0"-sandbox"}')"
platform="$(node -p 'process.platform + "-" + process.arch')" || fail "node is not installed"
packages="$work/npm-packages"
mkdir -p "$packages"
strip --strip-debug -o "$packages/kestal" "$build_kestal" || fail "cannot strip $build_kestal"
say "(packing @kestal-network/cli and @kestal-network/cli-$platform $next from $build_kestal)"
node "$scripts/pack-npm.js" "$packages" "$next" "$platform=$packages/kestal" ||
  fail "packing the npm packages failed"
sandbox_args+=(--package "$packages/kestal-network-cli-$next.tgz"
  --package "$packages/kestal-network-cli-$platform-$next.tgz")
"$sandbox" "${sandbox_args[@]}" >"$work/sandbox.out" 2>"$work/sandbox.log" &
pids+=($!)
wait_for_file "$work/sandbox.env" kestal-sandbox
cat "$work/sandbox.out"
# shellcheck disable=SC1091
. "$work/sandbox.env"
# The update notice stays quiet until the upgrade section.
npm_registry="$KESTAL_NPM_REGISTRY_URL"
export KESTAL_NPM_REGISTRY_URL=http://127.0.0.1:9

bold "== Install kestal from the npm registry, as a user does =="
# npm asks the sandbox's registry only; its cache and the global prefix are scratch folders.
export npm_config_registry="$npm_registry" npm_config_cache="$work/npm-cache"
export npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false
prefix="$work/npm-global"
printf '\n\033[1m$ npm install -g @kestal-network/cli\033[0m   (prefix %s)\n' "$prefix"
npm install -g --prefix "$prefix" @kestal-network/cli >"$work/last.out" 2>&1 ||
  { cat "$work/last.out"; fail "npm install -g @kestal-network/cli failed"; }
cat "$work/last.out"
export PATH="$prefix/bin:$PATH"
kestal="$(command -v kestal)"
[ "$kestal" = "$prefix/bin/kestal" ] || fail "the kestal on PATH is $kestal, not npm's"
say "($kestal -> $(readlink -f "$kestal"))"
[ "$(head -c 4 "$kestal" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] ||
  fail "the kestal npm installed is not the native executable"
say "(the native executable itself: no Node process between the shell and kestal)"
step --version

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

bold "== A second agent, registered and kept private =="
step init summarizer --yes
cd summarizer
step register
expect "summarizer is published to Kestal Network"
cd ..

bold "== A web app that calls the agent, served locally =="
say "(the page loads its sign-in widget from the sandbox's asset host; summarizer's card is"
say " served only to its owner, here the signed-in profile)"
step init shop --mode webapp --agent translator --agent summarizer \
  --kestal-base-url "$SANDBOX_ASSET_URL"
expect "Webapp 'shop' created (agents: translator, summarizer)"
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

# The hosting partners. Their tokens come from the partners' own variables, which the
# sandbox's env file set; every site is served at $SANDBOX_SITES_URL/<partner>/<site>/
# over HTTPS, with a certificate made at the sandbox's start ($SANDBOX_SITES_CA).
say "(the first deploy answers y twice: both agents' cards, next door, get the URL)"
STEP_INPUT=$'y\ny\n' step deploy cloudflare
expect "Deployed: $SANDBOX_SITES_URL/cloudflare/shop/"
expect "Updated $work/projects/translator/agent-card.json"
expect "Updated $work/projects/summarizer/agent-card.json"
sed -n '/"webApps"/,/]/p' ../translator/agent-card.json
uploaded_assets() {
  curl -fsS "$KESTAL_CLOUDFLARE_API_URL/sandbox/stats" | sed -n 's/.*"uploadedAssets":\([0-9]*\).*/\1/p'
}
before="$(uploaded_assets)"
step deploy cloudflare --no-card-update
after="$(uploaded_assets)"
say "(assets uploaded to Cloudflare: $before before this second deploy, $after after)"
[ -n "$before" ] && [ "$before" = "$after" ] || fail "the unchanged site was uploaded again"
step deploy netlify --no-card-update
expect "Deployed: $SANDBOX_SITES_URL/netlify/shop/"
step deploy vercel --no-card-update
expect "Deployed: $SANDBOX_SITES_URL/vercel/shop/"
say "(kestal.config.json after the deploys)"
cat kestal.config.json
say "(each deployed URL, fetched)"
for partner in cloudflare netlify vercel; do
  url="$SANDBOX_SITES_URL/$partner/shop/"
  title="$(curl -fsS --cacert "$SANDBOX_SITES_CA" "$url" | grep -o '<title>.*</title>')"
  echo "$url -> $title"
  [ "$title" = "<title>translator + summarizer</title>" ] || fail "$url does not serve the page"
done
# The page at work: headless Chromium signs in through the stand-in widget, sends a task and
# reads the answer, which echoes the request back.
if command -v chromium >/dev/null; then
  say "(headless Chromium on $SANDBOX_SITES_URL/cloudflare/shop/: sign in, send, read the answer)"
  python3 "$scripts/drive_page.py" "$(command -v chromium)" "$SANDBOX_SITES_URL/cloudflare/shop/" \
    translator '{"text": "hello from a browser"}' >"$work/browser.out" || fail "the page did not work"
  cat "$work/browser.out"
  grep -qF 'hello from a browser' "$work/browser.out" || fail "the answer does not echo the task"
else
  say "(chromium is not installed: no browser step)"
fi
cd ..

bold "== Upgrade =="
export KESTAL_NPM_REGISTRY_URL="$npm_registry"
say "(the sandbox's npm registry says $next is latest)"
# The closed port above left a failed check, which rests the registry for an hour; a user
# pointing kestal at a new registry would wait that out. A command waits only briefly
# for the answer and the answer is kept for the next one, so one quiet run learns it.
rm -f "$HOME/.kestal/update-check.json"
for _ in $(seq 20); do
  "$kestal" version >/dev/null 2>&1 || true
  grep -q latest_version "$HOME/.kestal/update-check.json" 2>/dev/null && break
  sleep 0.2
done
step version
expect "A new version of kestal is available: $version → $next"
say "(kestal installed by npm leaves upgrades to npm)"
refused upgrade
expect "this binary was installed via npm"
expect "npm i -g @kestal-network/cli@latest"
# A copy of the development build outside node_modules upgrades itself; the build's own
# kestal is left as it is.
mkdir -p "$work/installed"
cp "$build_kestal" "$work/installed/kestal"
kestal="$work/installed/kestal"
say "(a copy of the development build in $work/installed)"
step upgrade
expect "Successfully upgraded to $next"
expect "Installed to $work/installed/kestal"
say "(the sandbox's release is this same build, so the copy still calls itself $version)"

bold "== Sign out =="
step logout
expect "Logged out."
refused whoami
expect "not logged in — run 'kestal login' first"

bold "== What the sandbox was asked =="
cat "$work/sandbox.log"
printf '\n\033[32m✓ The journey is complete.\033[0m\n'
