#!/usr/bin/env bash
# ThreadSanitizer build of every part, in build/tsan; runs the tests labelled
# "concurrency" (tarvelin_add_gtest(... LABELS concurrency)).
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}
BUILD=build/tsan

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVELIN_WERROR=ON \
  -DTARVELIN_BUILD_TESTS=ON -DTARVELIN_BUILD_TOOLS=ON -DTARVELIN_SANITIZE=thread
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -L concurrency --timeout 300
