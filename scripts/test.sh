#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: once in the normal build
# and once under AddressSanitizer + UndefinedBehaviorSanitizer; runs the tests of the threaded code
# under ThreadSanitizer (scripts/tsan.sh); then builds the whole tree in Release (the benchmarks'
# build) and runs each fuzz target for a bounded time. Exits non-zero on any
# failure. This is what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

# ccache keeps its cache across fresh clones; relative paths make hits independent of the folder.
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros}
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  echo "==> configure $dir $*"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  echo "==> build $dir"
  cmake --build "$dir" -j "$jobs"
  echo "==> test $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DPEERWAY_SANITIZE=ON
# ThreadSanitizer (clang) on the runtime, the terminator and the proxy: only their tests are built.
bash scripts/tsan.sh
# Packagers and the benchmarks build Release: the whole tree, benchmarks included, must build there.
echo "==> build build-bench (Release)"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPEERWAY_BENCH=ON >/dev/null
cmake --build build-bench -j "$jobs"
# Every parser of outside bytes gets a bounded libFuzzer run from its seed corpus.
FUZZ_SECONDS=${FUZZ_SECONDS:-30} bash scripts/fuzz.sh
ccache --show-stats 2>/dev/null | grep -E 'Hits|Misses' || true
