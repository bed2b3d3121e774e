#!/usr/bin/env bash
# Instructions executed by `kestal --version` and by `kestal check` on each card, counted
# by valgrind (callgrind): unlike wall time, the count does not move with the machine's load.
#   instructions.sh path/to/kestal CARD...
set -euo pipefail
kestal="$1"
shift
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p'
}
base=$(count "$kestal" --version)
printf '%-44s %12s instructions\n' "kestal --version" "$base"
for card in "$@"; do
  n=$(count "$kestal" check "$card")
  printf '%-44s %12s instructions   ratio %.3f\n' "kestal check $(basename "$(dirname "$card")")" \
    "$n" "$(awk -v n="$n" -v b="$base" 'BEGIN { print n / b }')"
done
