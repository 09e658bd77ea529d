#!/usr/bin/env bash
# The whole test run: installs what is missing, then builds and tests every
# form of the library. Stages in scripts/test.d run in name order; any failure
# fails the run (a missing toolchain is a failure, never a skip).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
export ROOT
JOBS=${JOBS:-$(nproc)}
export JOBS

stage() { echo; echo "=== $* ($(date +%T))"; }
export -f stage

stage "dependencies"
scripts/install-deps.sh

stage "release build and tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON
cmake --build build/release -j "$JOBS"
ctest --test-dir build/release --output-on-failure -j "$JOBS" --timeout 300

stage "address and undefined-behaviour sanitizer build and tests"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVELIN_WERROR=ON \
  -DTARVELIN_SANITIZE=address,undefined
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j "$JOBS" --timeout 300

stage "thread sanitizer build and tests"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVELIN_WERROR=ON \
  -DTARVELIN_SANITIZE=thread
cmake --build build/tsan -j "$JOBS"
ctest --test-dir build/tsan --output-on-failure -j "$JOBS" -L concurrency --timeout 300

for s in scripts/test.d/*.sh; do
  [[ -e "$s" ]] || continue
  stage "$(basename "$s" .sh)"
  bash "$s"
done

echo; echo "all tests passed ($(date +%T))"
