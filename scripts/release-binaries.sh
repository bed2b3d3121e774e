#!/usr/bin/env bash
# Builds the release executables: <build-dir>/release/linux-x64/kestal and
# <build-dir>/release/linux-arm64/kestal, fully static, stripped.
#   scripts/release-binaries.sh <build-dir> [x64|arm64 ...]
# Their static libraries come from scripts/release-deps.sh (cached under ~/.cache/kestal);
# each target builds in <build-dir>-release-<target>, beside the build directory so that
# ccache finds the objects of a development build configured alike (no debug information:
# it is stripped anyway, and without it ccache does not tell build directories apart).
set -euo pipefail

build_dir="$(mkdir -p "${1:?usage: release-binaries.sh <build-dir> [x64|arm64 ...]}" && cd "$1" && pwd)"
shift
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(x64 arm64)
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/.." && pwd)"
jobs="${JOBS:-2}"

for target in "${targets[@]}"; do
  prefix="$(JOBS="$jobs" bash "$here/release-deps.sh" "$target" | tail -1)"
  dir="$build_dir-release-$target"
  toolchain=()
  strip="strip"
  if [ "$target" = arm64 ]; then
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-arm64.cmake")
    strip=aarch64-linux-gnu-strip
  fi
  cmake -S "$source_dir" -B "$dir" -DKESTAL_WERROR=ON -DKESTAL_TESTS=OFF -DKESTAL_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
    -DKESTAL_RELEASE_DEPS="$prefix" "${toolchain[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" --target kestal
  out="$build_dir/release/linux-$target"
  mkdir -p "$out"
  "$strip" -o "$out/kestal.tmp" "$dir/kestal"
  mv "$out/kestal.tmp" "$out/kestal"
  echo "release-binaries: $out/kestal ($(stat -c %s "$out/kestal") bytes)"
done
