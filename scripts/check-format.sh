#!/usr/bin/env bash
# Checks the C++ layout of the files a change touches (or of every file with --all).
# The change is HEAD against its first parent unless FORMAT_BASE names another commit.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--all" ]; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  base="${FORMAT_BASE:-HEAD^}"
  if ! git rev-parse --verify -q "$base" >/dev/null; then
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
  else
    mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.h')
  fi
fi

if [ "${#files[@]}" -eq 0 ]; then
  echo "check-format: no C++ files changed"
  exit 0
fi
if clang-format --dry-run -Werror "${files[@]}"; then
  echo "check-format: ${#files[@]} files laid out as .clang-format says"
else
  echo "check-format: run 'make format' and commit the result" >&2
  exit 1
fi
