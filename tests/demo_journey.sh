#!/usr/bin/env bash
# Runs the `make demo` walkthrough and checks that its closing journey against the local
# sandbox succeeds at every step, so the demo a newcomer sees cannot rot unnoticed.
# Usage: demo_journey.sh KESTAL_BINARY
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$(bash "$here/../scripts/demo.sh" "$1" </dev/null 2>&1)"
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
for want in \
  "Logged in to Kestal Network" \
  "translator is published to Kestal Network" \
  "Invitation sent to ana@example.com" \
  "Webapp 'shop' created (agents: translator)" \
  "<title>translator</title>" \
  "Deployed: https://shop.pages.sandbox.test" \
  "Deployed: https://shop.netlify.sandbox.test" \
  "Deployed: https://app.vercel.sandbox.test" \
  '"lastDeployedUrl": "https://app.vercel.sandbox.test"'; do
  if ! grep -qF -- "$want" <<<"$plain"; then
    echo "demo_journey: missing from the journey: $want" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "demo_journey: every journey step succeeded"
exit "$status"
