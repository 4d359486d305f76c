#!/usr/bin/env bash
# Builds Quillon and runs every test: a normal build, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the concurrency primitives under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== build (release)"
configure_and_build build -DCMAKE_BUILD_TYPE=Release
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build under AddressSanitizer + UndefinedBehaviorSanitizer"
# Line tables only: sanitizer reports keep file and line at a fraction of the full debug build.
configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DQUILLON_SANITIZE=ON \
  -DQUILLON_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== concurrency primitives under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQUILLON_TSAN=ON -DQUILLON_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target support_concurrency_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L '^support_concurrency$'
