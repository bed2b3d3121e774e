#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16 and runs each in turn (one process,
# niced: the machine is shared) for FUZZ_SECONDS (default 60) or FUZZ_RUNS executions.
# The repository's corpus seeds each run;
# what the fuzzer finds new goes to <build>/corpus/<target>/, crashes to
# <build>/crashes/<target>/ (fix the fault, then keep the input in fuzz/corpus/<target>/).
# FUZZ_SANITIZERS=undefined drops AddressSanitizer for two to four times the throughput of a
# long campaign; replay its corpus through an address build afterwards (-runs=0).
# Usage: fuzz.sh [target...]   (default: every fuzz/*_fuzz.cpp)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
runs="${FUZZ_RUNS:-}"
cxx="${FUZZ_CXX:-clang++-16}"
sanitizers="${FUZZ_SANITIZERS:-address,undefined}"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cpp; do
    name="$(basename "$f" _fuzz.cpp)"
    targets+=("$name")
  done
fi

command -v "$cxx" >/dev/null || { echo "fuzz: $cxx is missing (bash scripts/install-deps.sh fuzz)" >&2; exit 2; }
CXX="$cxx" cmake -S "$root" -B "$build" -DKESTAL_FUZZ=ON -DKESTAL_FUZZ_SANITIZERS="$sanitizers" \
  -DKESTAL_TESTS=OFF -DKESTAL_BENCH=OFF -DKESTAL_WERROR=ON >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target "${targets[@]/%/_fuzz}"
# The stores and the .env are files: a memory-backed scratch directory keeps runs fast.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

if [ -n "$runs" ]; then limit=(-runs="$runs"); else limit=(-max_total_time="$seconds"); fi
failed=()
printf '%-18s %14s %8s %s\n' target executions "exec/s" result
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/crashes/$t"
  log="$build/fuzz-$t.log"
  dict=()
  [ -f "$root/fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  status=0
  nice -n 10 "$build/fuzz/${t}_fuzz" "${dict[@]}" "${limit[@]}" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/crashes/$t/" \
    "$build/corpus/$t" "$root/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    result="FAILED (see $log)"
    failed+=("$t")
  fi
  printf '%-18s %14s %8s %s\n' "$t" "${execs:-?}" "${rate:-?}" "$result"
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}; inputs under $build/crashes/" >&2
  exit 1
fi
