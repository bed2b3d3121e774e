#!/usr/bin/env bash
# `npm install -g @kestal-network/cli` from kestal-sandbox's registry, with and without its
# install script: both give a working `kestal`; with the script it is the native executable
# itself, without it the Node launcher runs that executable.
# Usage: npm_install_test.sh KESTAL KESTAL_SANDBOX
set -uo pipefail
kestal="$1"
sandbox="$2"
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
failures=0
check() {
  if ! eval "$2"; then
    echo "npm_install_test: $1" >&2
    failures=$((failures + 1))
  fi
}

# The same answers as the executable itself: --version, and a failing check's status 1.
behaves_like_the_build() {
  local installed="$1" what="$2"
  check "$what: kestal --version differs" \
    '[ "$("$installed" --version 2>&1)" = "$("$kestal" --version 2>&1)" ]'
  HOME="$dir" "$installed" check "$dir/no-such-card.json" >"$dir/out" 2>&1
  local status=$?
  HOME="$dir" "$kestal" check "$dir/no-such-card.json" >"$dir/want" 2>&1
  check "$what: kestal check of a missing card exits $status, want 1" '[ "$status" -eq 1 ]'
  check "$what: kestal check prints $(cat "$dir/out")" 'cmp -s "$dir/out" "$dir/want"'
}

for mode in scripts ignore-scripts; do
  prefix="$dir/$mode"
  args=()
  [ "$mode" = scripts ] || args=(--ignore-scripts)
  if ! bash "$here/../scripts/npm-install-from-sandbox.sh" "$kestal" "$sandbox" "$prefix" \
    "${args[@]}" 2>"$dir/npm.log"; then
    cat "$dir/npm.log" >&2
    echo "npm_install_test: npm install -g ${args[*]} failed" >&2
    exit 1
  fi
  installed="$prefix/bin/kestal"
  magic="$(head -c 4 "$installed" | od -An -tx1 | tr -d ' \n')"
  if [ "$mode" = scripts ]; then
    check "the installed kestal is not the native executable ($magic)" '[ "$magic" = 7f454c46 ]'
    check "bin/ holds more than kestal: $(ls "$(dirname "$(readlink -f "$installed")")")" \
      '[ "$(ls "$(dirname "$(readlink -f "$installed")")")" = kestal ]'
  else
    check "--ignore-scripts: kestal is not the Node launcher" \
      '[ "$(head -1 "$installed")" = "#!/usr/bin/env node" ]'
  fi
  behaves_like_the_build "$installed" "$mode"
done

[ "$failures" -eq 0 ] || exit 1
echo "npm_install_test: both installs run kestal"
