#!/usr/bin/env bash
# Release build of every part (library, toolkit, readers, command, tests) with
# warnings as errors, and the whole ctest suite. Later stages (fuzz, real
# data) reuse this tree, build/release (TARVELIN_RELEASE_DIR).
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}
BUILD=${TARVELIN_RELEASE_DIR:-build/release}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON \
  -DTARVELIN_BUILD_TESTS=ON -DTARVELIN_BUILD_TOOLS=ON
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300
