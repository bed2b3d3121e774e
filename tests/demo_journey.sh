#!/usr/bin/env bash
# Runs the `make demo` walkthrough and checks that its closing journey against the local
# sandbox succeeds at every step, so the demo a newcomer sees cannot rot unnoticed.
# Usage: demo_journey.sh KESTAL_BINARY
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$(bash "$here/../scripts/demo.sh" "$1" </dev/null 2>&1)"
demo_status=$?
journey="${out#*== The whole journey, against a local sandbox ==}"
if [ "$journey" = "$out" ]; then
  echo "demo_journey: the journey section did not start" >&2
  printf '%s\n' "$out" | tail -40 >&2
  exit 1
fi

# Bold markers around names are not part of what we look for.
plain="$(sed 's/\x1b\[[0-9;]*m//g' <<<"$journey")"
status=0
if grep -q 'exit status [1-9]' <<<"$journey"; then
  echo "demo_journey: a journey step failed:" >&2
  grep -B12 'exit status [1-9]' <<<"$journey" >&2
  status=1
fi
if [ "$demo_status" -ne 0 ]; then
  echo "demo_journey: the demo ended with exit status $demo_status" >&2
  status=1
fi
for want in \
  "Logged in to Kestal Network" \
  "translator is published to Kestal Network" \
  "Invitation sent to ana@example.com" \
  "Webapp 'shop' created (agents: translator)" \
  "<title>translator</title>"; do
  if ! grep -qF -- "$want" <<<"$plain"; then
    echo "demo_journey: missing from the journey: $want" >&2
    status=1
  fi
done
# A deployed site's URL, as a pattern (partner, or an alternation of partners).
site() { printf 'https://127\\.0\\.0\\.1:[0-9]+/%s/shop/' "$1"; }
for want in \
  "^Deployed: $(site cloudflare)\$" \
  "^Deployed: $(site netlify)\$" \
  "^Deployed: $(site vercel)\$" \
  'Updated .*/translator/agent-card\.json — re-run' \
  '"url": "https://127\.0\.0\.1:[0-9]+/cloudflare/shop/"' \
  '^\(assets uploaded to Cloudflare: ([1-9][0-9]*) before this deploy, \1 after\)$'; do
  if ! grep -qE -- "$want" <<<"$plain"; then
    echo "demo_journey: missing from the journey: $want" >&2
    status=1
  fi
done
if [ "$(grep -cE "^$(site '(cloudflare|netlify|vercel)') -> <title>translator</title>\$" <<<"$plain")" -ne 3 ]; then
  echo "demo_journey: not every deployed URL served the generated page:" >&2
  grep -E -- ' -> ' <<<"$plain" >&2
  status=1
fi
# The browser step: the page's answer echoes what was typed into it.
if command -v chromium >/dev/null &&
  ! grep -qE '^\{"agentName":"translator","requestParts":\[\{"partId":"request","text":".*hello from a browser' <<<"$plain"; then
  echo "demo_journey: the page in the browser did not show the echoed task" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "demo_journey: every journey step succeeded"
exit "$status"
