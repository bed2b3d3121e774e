#!/usr/bin/env bash
# Installs a development build the way users install kestal: packs it as
# @kestal-network/cli and this machine's platform package, publishes both on a
# kestal-sandbox npm registry started for the purpose, and runs
# `npm install -g --prefix PREFIX @kestal-network/cli [NPM_ARGS...]` against it. npm's cache
# goes to PREFIX.cache; the sandbox is stopped again. npm's output goes to stderr.
#
# Usage: npm-install-from-sandbox.sh KESTAL KESTAL_SANDBOX PREFIX [NPM_ARGS...]
set -euo pipefail
kestal="$1"
sandbox="$2"
prefix="$3"
shift 3
scripts="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
sandbox_pid=""
cleanup() {
  [ -z "$sandbox_pid" ] || { kill -TERM "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid"; } || true
  rm -rf "$work"
}
trap cleanup EXIT

version="$("$kestal" version | head -1)"
platform="$(node -p 'process.platform + "-" + process.arch')"
strip --strip-debug -o "$work/kestal" "$kestal"
node "$scripts/pack-npm.js" "$work/packages" "$version" "$platform=$work/kestal" >/dev/null
"$sandbox" --env-file "$work/sandbox.env" --package "$work/packages/kestal-network-cli-$version.tgz" \
  --package "$work/packages/kestal-network-cli-$platform-$version.tgz" >/dev/null 2>"$work/sandbox.log" &
sandbox_pid=$!
for _ in $(seq 100); do [ -s "$work/sandbox.env" ] && break; sleep 0.1; done
[ -s "$work/sandbox.env" ] || { cat "$work/sandbox.log" >&2; exit 1; }
registry="$(sed -n 's/^export KESTAL_NPM_REGISTRY_URL=//p' "$work/sandbox.env")"
npm_config_registry="$registry" npm_config_cache="$prefix.cache" npm_config_update_notifier=false \
  npm_config_fund=false npm_config_audit=false \
  npm install -g --prefix "$prefix" @kestal-network/cli "$@" >&2
