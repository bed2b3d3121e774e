# shellcheck shell=bash
# Sourced: builds a root folder holding nothing but the files of Debian's C library
# package for an architecture, to run a release executable in (chroot).
#   MakeLibcRoot x64|arm64 <dir>
# x64 copies the machine's own libc6; arm64 copies libc6-arm64-cross (the same glibc
# built for arm64) into the places libc6:arm64 puts them, plus qemu-aarch64-static as
# /qemu, the one program the emulated CPU needs.
# RunInRoot <dir> x64|arm64 <program-in-root> [args...] runs with an empty environment
# besides HOME=/home and the variables in ROOT_ENV (an array), in ROOT_WD (default /).
# SkipUnlessRunnable <exe> exits 77 (ctest's skip) when the executable is not built or
# chroot is not allowed.

SkipUnlessRunnable() {
  if [ ! -x "$1" ]; then
    echo "skipped: $1 is not built (make release-executables builds it)"
    exit 77
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: running in a C-library-only root takes chroot, which needs root"
    exit 77
  fi
}

MakeLibcRoot() {
  local arch="$1" root="$2" file
  mkdir -p "$root/home" "$root/tmp"
  chmod 1777 "$root/tmp"
  if [ "$arch" = x64 ]; then
    # Files and file links; folders (and usrmerge's folder links) are made as needed.
    dpkg -L libc6 | while read -r file; do
      if [ -f "$file" ] && [ ! -d "$file" ]; then
        echo "${file#/}"
      fi
    done | tar -C / -cf - --no-recursion -T - | tar -C "$root" -xf -
    # usrmerge: /lib64 and /lib are links into /usr on Debian 12.
    [ -e "$root/lib64" ] || ln -s usr/lib64 "$root/lib64"
    [ -e "$root/lib" ] || ln -s usr/lib "$root/lib"
  else
    mkdir -p "$root/usr/lib/aarch64-linux-gnu"
    dpkg -L libc6-arm64-cross | grep '^/usr/aarch64-linux-gnu/lib/' | while read -r file; do
      if [ -f "$file" ] || [ -L "$file" ]; then
        cp -a "$file" "$root/usr/lib/aarch64-linux-gnu/"
      fi
    done
    ln -s usr/lib "$root/lib"
    ln -s aarch64-linux-gnu/ld-linux-aarch64.so.1 "$root/usr/lib/ld-linux-aarch64.so.1"
    cp "$(command -v qemu-aarch64-static)" "$root/qemu"
  fi
}

RunInRoot() {
  local root="$1" arch="$2"
  shift 2
  local emulator=()
  [ "$arch" = arm64 ] && emulator=(/qemu -L /)
  env -i HOME=/home PATH=/ "${ROOT_ENV[@]}" "$(command -v unshare)" --root="$root" --wd="${ROOT_WD:-/}" \
    "${emulator[@]}" "$@"
}
