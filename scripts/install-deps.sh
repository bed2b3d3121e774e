#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing kestal need; with "fuzz",
# also clang 16 and its libFuzzer runtime (`make fuzz`); with "release", the arm64 cross
# compiler, qemu-user and what building the release dependencies takes
# (`make release-executables`).
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  nlohmann-json3-dev libyaml-cpp-dev libre2-dev libssl-dev
  libarchive-dev libgmp-dev libfmt-dev libcurl4-openssl-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 nodejs unzip b3sum hyperfine clang-format chromium
  curl openssl  # the demo's stand-in browser for kestal-sandbox
)
if [ "${1:-}" = fuzz ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi
if [ "${1:-}" = release ]; then
  packages+=(g++-aarch64-linux-gnu qemu-user-static dpkg-dev perl zlib1g-dev unicode-data)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

# nodejs may come from another repository that also ships npm inside it.
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
