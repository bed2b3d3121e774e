#!/usr/bin/env bash
# A release executable against kestal-sandbox over HTTPS, in a root holding nothing but
# Debian's C library and a CA bundle where Debian keeps it: login --api-key, deploy
# netlify (a zip upload) and upgrade (a tar.gz download) all succeed.
#   release_journey_test.sh <kestal> x64|arm64 <version> <kestal-sandbox> <development kestal>
# The API key comes from a browser sign-in by the development build, outside the root.
# Exits 77 (skipped) when the executable has not been built or chroot is not allowed.
set -euo pipefail

exe="$1" arch="$2" version="$3" sandbox="$4" dev_kestal="$5"
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/.." && pwd)"
# shellcheck source=tests/release_root.sh
. "$here/release_root.sh"

SkipUnlessRunnable "$exe"

work="$(mktemp -d)"
root="$work/root"
sandbox_pid=
cleanup() {
  [ -z "$sandbox_pid" ] || kill "$sandbox_pid" 2>/dev/null || true
  umount "$root/proc" 2>/dev/null || true
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/sandbox.log" ] || tail -20 "$work/sandbox.log" >&2
  exit 1
}

# The sandbox's npm registry offers this executable, one patch release ahead, as the
# platform package of its CPU.
next="$(echo "$version" | awk -F. '{print $1"."$2"."$3+1}')"
mkdir -p "$work/pkg"
cp "$exe" "$work/pkg/kestal"
node "$source_dir/scripts/pack-npm.js" "$work/pkg" "$next" "linux-$arch=$work/pkg/kestal" \
  >"$work/pack.log" 2>&1 || fail "packing the npm packages: $(cat "$work/pack.log")"
packages=()
for archive in "$work"/pkg/*.tgz; do
  packages+=(--package "$archive")
done

"$sandbox" --https --state "$work/state" --env-file "$work/sandbox.env" --live-delay-ms 100 \
  "${packages[@]}" >"$work/sandbox.out" 2>"$work/sandbox.log" &
sandbox_pid=$!
for _ in $(seq 100); do [ -s "$work/sandbox.env" ] && break; sleep 0.1; done
[ -s "$work/sandbox.env" ] || fail "kestal-sandbox did not start"
# shellcheck disable=SC1091
. "$work/sandbox.env"
[[ "$KESTAL_BACKEND_URL" == https://* ]] || fail "the sandbox backend is not HTTPS: $KESTAL_BACKEND_URL"

# An API key from a browser sign-in (scripts/sandbox-browser.sh presses Approve with curl,
# which takes its bundle from CURL_CA_BUNDLE).
mkdir -p "$work/host-home" "$work/bin" "$work/keys"
ln -s "$source_dir/scripts/sandbox-browser.sh" "$work/bin/xdg-open"
HOME="$work/host-home" PATH="$work/bin:$PATH" SSL_CERT_FILE="$SANDBOX_CA_BUNDLE" \
  CURL_CA_BUNDLE="$SANDBOX_CA_BUNDLE" \
  "$dev_kestal" login --write-env --dir "$work/keys" </dev/null >"$work/host-login.out" 2>&1 ||
  fail "browser sign-in: $(cat "$work/host-login.out")"
key="$(sed -n 's/^KESTAL_API_KEY=//p' "$work/keys/.env")"
[ -n "$key" ] || fail "the browser sign-in wrote no API key"

MakeLibcRoot "$arch" "$root"
mkdir -p "$root/etc/ssl/certs" "$root/proc" "$root/shop/web"
cp "$SANDBOX_CA_BUNDLE" "$root/etc/ssl/certs/ca-certificates.crt"
cp "$exe" "$root/kestal"
# upgrade finds its own executable through /proc/self/exe.
mount -t proc proc "$root/proc"
ROOT_ENV=()
while read -r name; do
  ROOT_ENV+=("$name=${!name}")
done < <(sed -n 's/^export \([A-Z_0-9]*\)=.*/\1/p' "$work/sandbox.env")

step() {
  local expect="$1"
  shift
  if ! out="$(RunInRoot "$root" "$arch" "$@" </dev/null 2>&1)"; then
    fail "kestal ${*:2}: $out"
  fi
  grep -qF -- "$expect" <<<"$out" || fail "kestal ${*:2}: expected '$expect' in: $out"
  printf '$ kestal %s\n%s\n' "${*:2}" "$out"
}

step "Logged in" /kestal login "$KESTAL_BACKEND_URL" --api-key "$key" --no-write-env

cat >"$root/shop/kestal.config.json" <<JSON
{"templateVersion": "1.0.0", "agents": ["translator"], "backendBaseUrl": "$KESTAL_BACKEND_URL/"}
JSON
printf '<!doctype html><title>shop</title>\n' >"$root/shop/web/index.html"
ROOT_WD=/shop step "Deployed: $SANDBOX_SITES_URL/netlify/" /kestal deploy netlify --no-card-update
ROOT_WD=/

# No bundle in the system store and none named: a clear error naming the variables.
mv "$root/etc/ssl/certs/ca-certificates.crt" "$work/bundle.pem"
rmdir "$root/etc/ssl/certs"
if out="$(RunInRoot "$root" "$arch" /kestal upgrade </dev/null 2>&1)"; then
  fail "upgrade succeeded with no certificate store: $out"
fi
if ! grep -q "SSL_CERT_FILE" <<<"$out" || ! grep -q "SSL_CERT_DIR" <<<"$out"; then
  fail "no certificate store, but the error does not name both variables: $out"
fi
echo "without a certificate store: $out"
cp "$work/bundle.pem" "$root/bundle.pem"
ROOT_ENV+=("SSL_CERT_FILE=/bundle.pem")

before="$(stat -c %i "$root/kestal")"
step "Successfully upgraded to $next" /kestal upgrade
[ "$(stat -c %i "$root/kestal")" != "$before" ] || fail "upgrade left /kestal in place"
cmp -s "$root/kestal" "$exe" || fail "upgrade installed something else than the package's kestal"
