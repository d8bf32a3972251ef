#!/usr/bin/env bash
# Builds the core library's tests under AddressSanitizer with
# UndefinedBehaviorSanitizer and runs them all, then under ThreadSanitizer and
# runs the tests that use several threads. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${SANITIZE_BUILD_DIR:-build/sanitize}

cmake -S src/pairsieve_core -B "$out/asan" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" >/dev/null
cmake --build "$out/asan" -j"$(nproc)" >/dev/null
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/asan/core_tests" --gtest_brief=1

cmake -S src/pairsieve_core -B "$out/tsan" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=thread" >/dev/null
cmake --build "$out/tsan" -j"$(nproc)" >/dev/null
TSAN_OPTIONS=halt_on_error=1 "$out/tsan/core_tests" --gtest_brief=1 \
  --gtest_filter='WorkerPool.*:FindNeighbors.*:PannSweep.*:BuildDoublets.*:GeneStats.*:PrincipalComponents.*:Coexpression.*'
echo "sanitizers: no reports"
