#!/usr/bin/env bash
# Fails when a file includes a header from an area it may not reach. The rules are the
# "layers" block of docs/ARCHITECTURE.md, so the note and the check cannot drift apart.
# Usage: check-layers.sh [repository root]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
doc="$root/docs/ARCHITECTURE.md"
[ -f "$doc" ] || { echo "check-layers: $doc is missing" >&2; exit 2; }

# The rules: one "area: allowed, allowed" line per area between ```layers and ```.
declare -A allowed=()
in_block=0
while IFS= read -r line; do
  case "$line" in
    '```layers') in_block=1; continue ;;
    '```') [ "$in_block" = 1 ] && break ;;
  esac
  [ "$in_block" = 1 ] || continue
  [[ "$line" =~ ^[[:space:]]*([a-z0-9_]+)[[:space:]]*:(.*)$ ]] || continue
  area="${BASH_REMATCH[1]}"
  allowed[$area]=" $(echo "${BASH_REMATCH[2]}" | tr ',' ' ' | xargs) "
done < "$doc"
[ "${#allowed[@]}" -gt 0 ] || { echo "check-layers: no layers block in $doc" >&2; exit 2; }

# The area of a file (or of an included path, relative to src/).
area_of_source() {
  case "$1" in
    src/main.cpp) echo main ;;
    src/*/*) local rest="${1#src/}"; echo "${rest%%/*}" ;;
    src/*) echo context ;;
    tests/*) echo tests ;;
    bench/*) echo bench ;;
    fuzz/*) echo fuzz ;;
    tools/*) echo tools ;;
  esac
}
area_of_include() {
  case "$1" in
    */*) echo "${1%%/*}" ;;
    *) if [ -f "$root/src/$1" ]; then echo context; fi ;;  # else a header beside the includer
  esac
}
is_test() {
  case "$1" in *_test.cpp | src/testing/* | tests/*) return 0 ;; esac
  return 1
}

failures=0
cd "$root"
while IFS= read -r file; do
  from=$(area_of_source "$file")
  [ -n "$from" ] || continue
  if [ -z "${allowed[$from]+set}" ]; then
    echo "$file: area '$from' has no rule in docs/ARCHITECTURE.md"
    failures=$((failures + 1))
    continue
  fi
  while IFS=: read -r lineno inc; do
    to=$(area_of_include "$inc")
    [ -n "$to" ] && [ "$to" != "$from" ] || continue
    # Tests may use the fakes of src/testing/.
    if [ "$to" = testing ] && is_test "$file"; then continue; fi
    case "${allowed[$from]}" in *" $to "*) continue ;; esac
    echo "$file:$lineno: $from/ may not include $inc (allowed:${allowed[$from]% })"
    failures=$((failures + 1))
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
    sed -E 's/^([0-9]+):[^"]*"([^"]+)".*/\1:\2/')
done < <(find src tests bench fuzz tools -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.in' \) \
  -not -path 'tests/data/*' 2>/dev/null | sort)

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures include(s) break the layers of docs/ARCHITECTURE.md" >&2
  exit 1
fi
echo "check-layers: every include follows docs/ARCHITECTURE.md"
