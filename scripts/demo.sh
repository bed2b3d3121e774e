#!/usr/bin/env bash
# A short walkthrough of what kestal does, run against a scratch HOME and project.
set -uo pipefail
kestal="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home"
mkdir -p "$HOME" "$scratch/project"
# Offline: the npm registry (update notice, upgrade) is a closed local port.
export KESTAL_NPM_REGISTRY_URL=http://127.0.0.1:9
cd "$scratch/project"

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

# Self-update without a network: upgrade reports that it cannot reach the registry; a
# registry answer cached less than two hours ago produces the notice without a request.
step upgrade
mkdir -p "$HOME/.kestal"
printf '{"last_check":"%s","latest_version":"1.0.11"}' "$(date --iso-8601=seconds)" \
  >"$HOME/.kestal/update-check.json"
step version
