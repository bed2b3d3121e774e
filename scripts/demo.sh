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
