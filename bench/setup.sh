#!/usr/bin/env bash
# Installs what the benchmarks compare against, when missing: Debian's nginx-light, wrk,
# valgrind and python3-jsonschema, and ajv-cli from npm into bench/node_modules (never the
# project's).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
need=()
command -v nginx >/dev/null || need+=(nginx-light)
command -v wrk >/dev/null || need+=(wrk)
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v valgrind >/dev/null || need+=(valgrind)
/usr/bin/python3 -c 'import jsonschema' 2>/dev/null || need+=(python3-jsonschema)
if ((${#need[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi
if [ ! -x "$here/node_modules/.bin/ajv" ]; then
  npm install --prefix "$here" --no-save --no-audit --no-fund --loglevel=error ajv-cli@5 >/dev/null
fi
