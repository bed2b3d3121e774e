#!/usr/bin/env bash
# Stands in for the browser against kestal-sandbox: installed as the browser opener
# (xdg-open), it loads the sandbox's authorize page and presses a button, then follows the
# redirect to kestal's loopback callback. Any other address is only printed.
#   SANDBOX_BROWSER   approve (default) | deny | wrong-state | foreign-code
#   SANDBOX_ACCOUNT   the account to sign in as (default dev@sandbox.test)
# wrong-state delivers the code with a state kestal did not send; foreign-code approves a
# sign-in of its own (its own PKCE challenge) and hands that code to kestal.
set -uo pipefail
url="$1"
case "$url" in
  */api/auth/oauth2/authorize\?*) ;;
  *) echo "(browser: $url)"; exit 0 ;;
esac
origin="${url%%/api/auth/*}"
mode="${SANDBOX_BROWSER:-approve}"

# Presses a button on the authorize page at $1; prints the Location it redirects to.
press() {
  local page request
  page="$(curl -fsS "$1")" || return 1
  request="$(sed -n 's/.*name="request" value="\([^"]*\)".*/\1/p' <<<"$page")"
  curl -fsS -o /dev/null -w '%{redirect_url}' --data-urlencode "request=$request" \
    --data-urlencode "decision=$2" --data-urlencode "account=${SANDBOX_ACCOUNT:-dev@sandbox.test}" \
    "$origin/api/auth/oauth2/authorize"
}
param() { sed -n "s/.*[?&]$1=\([^&]*\).*/\1/p" <<<"$2"; }

case "$mode" in
  approve) location="$(press "$url" approve)" ;;
  deny) location="$(press "$url" deny)" ;;
  wrong-state)
    location="$(press "$url" approve)"
    location="${location%%&state=*}&state=not-the-state-kestal-sent"
    ;;
  foreign-code)
    own_challenge="$(printf '%s' 'a-verifier-kestal-never-saw-0123456789abcdefg' | openssl dgst -sha256 -binary |
      base64 | tr '+/' '-_' | tr -d '=')"
    foreign="$(sed "s/code_challenge=[^&]*/code_challenge=$own_challenge/" <<<"$url")"
    code="$(param code "$(press "$foreign" approve)")"
    redirect="$(param redirect_uri "$url" | sed 's/%3A/:/g; s/%2F/\//g')"
    location="$redirect?code=$code&state=$(param state "$url")"
    ;;
  *) echo "sandbox-browser: unknown SANDBOX_BROWSER=$mode" >&2; exit 2 ;;
esac
[ -n "${location:-}" ] || { echo "sandbox-browser: the sandbox did not redirect" >&2; exit 1; }
curl -sS -o /dev/null "$location"
