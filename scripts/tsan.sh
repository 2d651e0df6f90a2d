#!/usr/bin/env bash
# Builds the tests of the code that shares state between threads (the runtime in gear/sync, the
# terminator, the proxy's pool, control channel and sessions against the test cloud) with clang's
# ThreadSanitizer and runs them; any report fails the run. Clang's thread-safety analysis checks
# the lock annotations in the same build (-Werror).
#   scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=build-tsan

tests=(gear_sync_test peerway_terminator_test peerway_terminator_kernel_test peerway_proxy_test
       peerway_proxy_control_test peerway_proxy_client_test peerway_proxy_soak_test
       peerway_proxy_md5_test)

export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros}
echo "==> configure $dir (ThreadSanitizer)"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEERWAY_TSAN=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
echo "==> build $dir"
cmake --build "$dir" -j "$(nproc)" --target "${tests[@]}"
echo "==> test $dir"
# The system's gRPC, protobuf and abseil are not instrumented, nor is the generated code, which
# runs as part of them (cmake/PeerwayProto.cmake): scripts/tsan.supp lists the reports that come
# from inside them alone, each with its reason. Where our code takes over what gRPC handed between
# its threads (a session's stream, the test cloud's handlers), the hand-over goes through an atomic
# or a lock of ours that TSan sees.
pattern="^($(IFS='|'; echo "${tests[*]}")|gear_sync_mutex_analysis_.*)\$"
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp${symbolizer:+:external_symbolizer_path=$symbolizer}" \
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600 -R "$pattern"
