#!/usr/bin/env bash
# Runs the web-app generator over every card of the fuzz corpus (and of any directory
# given) and checks each app.js it writes with `node --check`. With --named, only the
# corpus files named by hand (seeds and kept findings, not the fuzzer's hash-named ones).
# Usage: check-webapp-js.sh [--named] <build dir> [more input dirs...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
named=()
if [ "${1:-}" = --named ]; then
  named=(-regextype posix-extended -not -regex '.*/[0-9a-f]{40}')
  shift
fi
build="${1:?usage: check-webapp-js.sh [--named] <build dir> [input dir...]}"
shift
dump="$build/fuzz/webapp_js_dump"
[ -x "$dump" ] || { echo "check-webapp-js: build $dump first" >&2; exit 2; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

inputs=()
for dir in "$root/fuzz/corpus/webapp_generator" "$@"; do
  while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find "$dir" -type f "${named[@]}" -print0)
done
printf '%s\0' "${inputs[@]}" | xargs -0 -n 200 "$dump" "$out" >/dev/null

checked=0
failed=0
for js in "$out"/*.js; do
  [ -e "$js" ] || continue
  checked=$((checked + 1))
  if ! node --check "$js" 2>"$out/error"; then
    failed=$((failed + 1))
    echo "node --check failed for the cards of $(basename "$js" .js):" >&2
    head -5 "$out/error" >&2
  fi
done
echo "check-webapp-js: $checked scripts from ${#inputs[@]} inputs, $failed failed"
[ "$checked" -gt 0 ] && [ "$failed" -eq 0 ]
