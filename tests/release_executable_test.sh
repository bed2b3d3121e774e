#!/usr/bin/env bash
# A release executable (scripts/release-binaries.sh) runs on any Linux of its CPU with
# glibc 2.28 or newer, or none: its GLIBC symbol versions, the libraries it needs, and
# commands run in a root that holds nothing but Debian's C library.
#   release_executable_test.sh <kestal> x64|arm64 <expected-version>
# Exits 77 (skipped) when the executable has not been built.
set -euo pipefail

exe="$1" arch="$2" version="$3"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/release_root.sh
. "$here/release_root.sh"

SkipUnlessRunnable "$exe"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

declare -A machine=([x64]="Advanced Micro Devices X86-64" [arm64]="AArch64")
readelf -hW "$exe" | grep -q "Machine: *${machine[$arch]}\$" ||
  fail "$exe is not an executable for $arch: $(readelf -hW "$exe" | grep Machine:)"

# The newest glibc symbol version it asks for.
baseline=2.28
newest="$(readelf -W --dyn-syms "$exe" | { grep -o '@GLIBC_[0-9.]*' || true; } |
  sed 's/@GLIBC_//' | sort -V | tail -1)"
echo "newest GLIBC symbol version: ${newest:-none}"
if [ -n "$newest" ] && [ "$(printf '%s\n' "$newest" "$baseline" | sort -V | tail -1)" != "$baseline" ]; then
  fail "needs GLIBC_$newest, newer than $baseline"
fi

# Only the C library's own parts may be needed.
needed="$(readelf -dW "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
echo "NEEDED: ${needed:-none}"
libc_part='^(libc|libm|libpthread|libdl|librt|ld-linux(-x86-64|-aarch64))\.so\.[0-9]+$'
while read -r lib; do
  [ -z "$lib" ] || [[ "$lib" =~ $libc_part ]] || fail "needs $lib, which is not part of the C library"
done <<<"$needed"

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
MakeLibcRoot "$arch" "$root"
cp "$exe" "$root/kestal"
# The update check after a command asks a closed port, never the real registry.
# shellcheck disable=SC2034 # read by RunInRoot
ROOT_ENV=(KESTAL_NPM_REGISTRY_URL=http://127.0.0.1:9)

out="$(RunInRoot "$root" "$arch" /kestal --version 2>&1)" || fail "kestal --version: $out"
[[ "$out" == *"$version"* ]] || fail "kestal --version printed '$out', not version $version"
echo "kestal --version: $out"

# A new agent, written by the executable itself, passes its check.
out="$(RunInRoot "$root" "$arch" /kestal init translator --yes 2>&1)" ||
  fail "kestal init: $out"
[ -f "$root/translator/agent-card.json" ] || fail "kestal init wrote no agent card: $out"
out="$(RunInRoot "$root" "$arch" /kestal check /translator/agent-card.json 2>&1)" ||
  fail "kestal check: $out"
grep -q "^All checks passed.$" <<<"$out" || fail "kestal check: $out"
grep -q "^\[OK\] identity.agentName: translator$" <<<"$out" || fail "kestal check: $out"
echo "kestal check: all checks passed"

# A broken card fails the same check.
printf '{"identity": {}}\n' >"$root/translator/agent-card.json"
if out="$(RunInRoot "$root" "$arch" /kestal check /translator/agent-card.json 2>&1)"; then
  fail "kestal check passed a broken card: $out"
fi
grep -q "FAIL" <<<"$out" || fail "kestal check on a broken card: $out"
