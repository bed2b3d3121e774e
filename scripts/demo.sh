#!/usr/bin/env bash
# A short walkthrough of what kestal does, run against a scratch HOME and project.
set -uo pipefail
kestal="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home"
mkdir -p "$HOME" "$scratch/project"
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
