#!/usr/bin/env bash
# Builds the static libraries a release executable links, for one target (x64 or arm64),
# from Debian 12 source packages, into a prefix under the cache; prints the prefix.
#   scripts/release-deps.sh x64|arm64 [library ...]
# x64 takes zlib, OpenSSL, RE2, yaml-cpp and nlohmann-json from Debian's own packages and
# builds only libcurl and libarchive; arm64 builds them all with the cross compiler.
# Each library is built once per recipe: a stamp holds the source version and the recipe.
set -euo pipefail

target="${1:?usage: release-deps.sh x64|arm64}"
cache="${KESTAL_CACHE:-$HOME/.cache/kestal}"
jobs="${JOBS:-2}"
here="$(cd "$(dirname "$0")" && pwd)"

case "$target" in
  x64)
    host=x86_64-linux-gnu
    cross=
    packages=(curl libarchive)
    ;;
  arm64)
    host=aarch64-linux-gnu
    cross=aarch64-linux-gnu-
    packages=(nlohmann-json3 zlib openssl re2 yaml-cpp curl libarchive)
    ;;
  *)
    echo "release-deps: unknown target $target (x64 or arm64)" >&2
    exit 2
    ;;
esac

# Naming libraries builds only those (two runs may then share the machine's cores).
shift
[ "$#" -eq 0 ] || packages=("$@")

prefix="$cache/release-deps/$target"
sources="$cache/sources"
work="$cache/release-deps/work-$target"
mkdir -p "$prefix/include" "$prefix/lib" "$sources" "$work"

export CC="${cross}gcc" CXX="${cross}g++" AR="${cross}ar" RANLIB="${cross}ranlib"
export CFLAGS="-O2 -g0" CXXFLAGS="-O2 -g0"
export CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
cmake_toolchain=()
if [ "$target" = arm64 ]; then
  cmake_toolchain=(-DCMAKE_TOOLCHAIN_FILE="$here/../cmake/toolchain-arm64.cmake")
fi

log() { printf 'release-deps[%s]: %s\n' "$target" "$*" >&2; }

# Source packages come from the configured Debian suites' deb-src twins, through a private
# apt state so that the machine's own apt configuration stays untouched.
AptSourceOptions() {
  local state="$cache/apt"
  echo "-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$state/etc"
  echo "-o Dir::State::Lists=$state/lists -o Dir::Cache=$state/cache -o APT::Sandbox::User=root"
}

PrepareApt() {
  local state="$cache/apt"
  [ -f "$state/lists/.updated" ] && return 0
  mkdir -p "$state/etc" "$state/lists/partial" "$state/cache"
  local f
  : >"$state/etc/deb-src.sources"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >>"$state/etc/deb-src.sources"
    echo >>"$state/etc/deb-src.sources"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$state/etc/deb-src.list" || true
  fi
  # shellcheck disable=SC2046
  apt-get -qq $(AptSourceOptions) update
  touch "$state/lists/.updated"
}

# Unpacks a source package (patched as Debian ships it) once; prints its folder.
# A security suite's newest version may be missing from a mirror, so the release
# suite's version is the fallback.
Fetch() {
  local name="$1" dir
  dir="$(find "$sources" -maxdepth 1 -type d -name "$name-[0-9]*" | sort | tail -1)"
  if [ -n "$dir" ]; then
    echo "$dir"
    return 0
  fi
  PrepareApt
  local suite
  suite="$(sed -n 's/^Suites: *\([^ ]*\).*/\1/p' "$cache/apt/etc/deb-src.sources" | head -1)"
  # shellcheck disable=SC2046
  (cd "$sources" && { apt-get -qq $(AptSourceOptions) source "$name" >/dev/null 2>&1 ||
    apt-get -qq $(AptSourceOptions) source "$name/$suite" >/dev/null; })
  dir="$(find "$sources" -maxdepth 1 -type d -name "$name-[0-9]*" | sort | tail -1)"
  [ -n "$dir" ] || { log "no source folder for $name"; exit 1; }
  echo "$dir"
}

# Autotools files patched by Debian are newer than the generated ones; make would then try
# to regenerate them. The shipped ones are used as they are.
FreezeAutotools() {
  find . \( -name configure.ac -o -name Makefile.am -o -name '*.m4' \) \
    -exec touch -d '2000-01-01' {} +
  find . \( -name configure -o -name Makefile.in -o -name config.h.in -o -name aclocal.m4 \
    -o -name curl_config.h.in \) -exec touch {} +
}

FreshCopy() {
  local src="$1" dst
  dst="$work/$(basename "$1")"
  rm -rf "$dst"
  cp -a "$src" "$dst"
  echo "$dst"
}

BuildNlohmannJson() {
  mkdir -p "$prefix/include"
  cp -r "$1/include/nlohmann" "$prefix/include/"
}

BuildZlib() {
  cd "$(FreshCopy "$1")"
  CHOST="$host" ./configure --static --prefix="$prefix" >/dev/null
  make -s -j"$jobs" libz.a >/dev/null
  make -s install >/dev/null
}

BuildOpenssl() {
  cd "$(FreshCopy "$1")"
  local os=linux-x86_64
  [ "$target" = arm64 ] && os=linux-aarch64
  # The configuration file and the certificate store stay where Debian keeps them; kestal
  # finds the certificate store itself (support/ca_store).
  ./Configure "$os" --prefix="$prefix" --libdir=lib --openssldir=/etc/ssl \
    no-shared no-module no-engine no-dso no-tests no-legacy no-comp no-ssl3 no-srp \
    -O2 >/dev/null
  make -s -j"$jobs" build_libs >/dev/null
  make -s install_dev >/dev/null
}

BuildCmakeLibrary() {
  cd "$1"
  shift
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "${cmake_toolchain[@]}" "$@" >/dev/null
  cmake --build build -j"$jobs" >/dev/null
  cmake --install build >/dev/null
}

# Debian's source leaves out the generated Unicode tables; they are made again from the
# unicode-data package, as Debian's own build does.
BuildRe2() {
  (cd "$(FreshCopy "$1")" &&
    make -s REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc)
  BuildCmakeLibrary "$work/$(basename "$1")" -DRE2_BUILD_TESTING=OFF
}

BuildYamlCpp() {
  BuildCmakeLibrary "$(FreshCopy "$1")" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
}

# HTTP and HTTPS only, HTTP/1.1, OpenSSL, zlib for compressed responses. No certificate
# store is compiled in: the caller names one on every transfer.
BuildCurl() {
  cd "$(FreshCopy "$1")"
  FreezeAutotools
  local ssl=yes
  [ "$target" = arm64 ] && ssl="$prefix"
  ./configure --host="$host" --prefix="$prefix" --disable-shared --enable-static \
    --with-openssl="$ssl" --with-zlib --without-ca-bundle --without-ca-path \
    --without-libpsl --without-brotli --without-zstd --without-nghttp2 --without-nghttp3 \
    --without-ngtcp2 --without-libidn2 --without-librtmp --without-libssh2 --without-libssh \
    --without-libgsasl --without-gssapi --disable-ldap --disable-ldaps --disable-rtsp \
    --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
    --disable-smtp --disable-gopher --disable-mqtt --disable-smb --disable-ftp --disable-file \
    --disable-manual --disable-ntlm --disable-ntlm-wb --disable-unix-sockets \
    --enable-threaded-resolver --enable-proxy >/dev/null
  make -s -j"$jobs" -C lib >/dev/null
  make -s -C lib install >/dev/null
  make -s -C include install >/dev/null
}

# gzip-compressed tar reading and zip writing; nothing else.
BuildLibarchive() {
  cd "$(FreshCopy "$1")"
  FreezeAutotools
  ./configure --host="$host" --prefix="$prefix" --disable-shared --enable-static \
    --disable-bsdtar --disable-bsdcpio --disable-bsdcat --disable-acl \
    --disable-xattr --without-xml2 --without-expat --without-openssl --without-nettle \
    --without-mbedtls --without-lzma --without-zstd --without-lz4 --without-bz2lib \
    --without-libb2 --without-iconv --without-lzo2 --with-zlib >/dev/null
  make -s -j"$jobs" libarchive.la >/dev/null
  cp .libs/libarchive.a "$prefix/lib/"
  cp libarchive/archive.h libarchive/archive_entry.h "$prefix/include/"
}

# A library is rebuilt when its source version or its recipe (the Build function named for
# it) changes; the stamp keeps both.
for name in "${packages[@]}"; do
  case "$name" in
    nlohmann-json3) recipe=BuildNlohmannJson ;;
    zlib) recipe=BuildZlib ;;
    openssl) recipe=BuildOpenssl ;;
    re2) recipe=BuildRe2 ;;
    yaml-cpp) recipe=BuildYamlCpp ;;
    curl) recipe=BuildCurl ;;
    libarchive) recipe=BuildLibarchive ;;
  esac
  src="$(Fetch "$name")"
  stamp="$prefix/.stamp-$name"
  want="$(basename "$src") $(declare -f "$recipe" | sha256sum | cut -c1-16)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    continue
  fi
  log "building $(basename "$src")"
  started=$SECONDS
  ("$recipe" "$src")
  echo "$want" >"$stamp"
  log "built $(basename "$src") in $((SECONDS - started)) s"
done
echo "$prefix"
