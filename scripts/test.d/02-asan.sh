#!/usr/bin/env bash
# AddressSanitizer and UndefinedBehaviorSanitizer build of every part (the
# flags reach every target of the project, the GDCM reader included) and the
# whole ctest suite, leaks included, in build/asan.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}
BUILD=build/asan

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVELIN_WERROR=ON \
  -DTARVELIN_BUILD_TESTS=ON -DTARVELIN_BUILD_TOOLS=ON -DTARVELIN_SANITIZE=address,undefined
cmake --build "$BUILD" -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300
