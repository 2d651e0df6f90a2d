#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer (plus ASan and UBSan) and runs each one for a
# bounded time, starting from its seed corpus. The seeds in the repository are never modified:
# new inputs go to a scratch corpus under the build folder. A long run stops each target at
# FUZZ_RUNS executions or FUZZ_SECONDS, whichever comes first; FUZZ_ONLY (a grep -E pattern) picks
# targets.
#   FUZZ_SECONDS=60 scripts/fuzz.sh
#   FUZZ_SECONDS=3600 FUZZ_RUNS=10000000 FUZZ_ONLY='packet|http' scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
runs=${FUZZ_RUNS:--1}
only=${FUZZ_ONLY:-.}
dir=build-fuzz

export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEERWAY_FUZZ=ON -DPEERWAY_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$dir" --target fuzz_all

status=0
while IFS='=' read -r target corpus; do
  [ -n "$target" ] || continue
  grep -qE "$only" <<<"$target" || continue
  bin=$(find "$dir" -type f -name "$target" -perm -u+x | head -n 1)
  scratch="$dir/fuzz-corpus/$target"
  mkdir -p "$scratch"
  echo "==> fuzz $target for ${seconds}s or $runs runs"
  if ! "$bin" -max_total_time="$seconds" -runs="$runs" -print_final_stats=1 -artifact_prefix="$dir/" \
      "$scratch" "$corpus" 2>"$dir/$target.log"; then
    echo "fuzz target $target failed; its output:"
    tail -n 60 "$dir/$target.log"
    status=1
  else
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)|^Done' "$dir/$target.log" || true
  fi
done <"$dir/fuzz-targets.txt"
exit $status
