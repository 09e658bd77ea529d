#!/usr/bin/env bash
# Viewer stage: `tarvelin view` end to end in Debian's headless Chromium,
# driven by puppeteer-core from web/package-lock.json (no browser download).
# The tests start the server on a free loopback port, compare the painted
# canvas with `tarvelin render` PNGs byte for byte, drive the mouse and keys,
# and send the server bad, concurrent and abandoned requests;
# web/test/server_limits.test.mjs holds slow, idle and oversized clients
# against it over plain TCP; web/test/play_export.test.mjs plays views and
# exports stacks (read back with Debian's pydicom and nibabel). The screenshot
# for the README lands in build/viewer/viewer.png. The command comes from the
# release tree (build/release, TARVELIN_RELEASE_DIR); run alone, the stage
# configures it and builds only the command.
set -euo pipefail
cd "${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
JOBS=${JOBS:-$(nproc)}
BUILD=${TARVELIN_RELEASE_DIR:-build/release}

if [[ ! -f $BUILD/build.ninja ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON \
    -DTARVELIN_BUILD_TESTS=ON -DTARVELIN_BUILD_TOOLS=ON
fi
cmake --build "$BUILD" --target tarvelin_cmd -j "$JOBS"
mkdir -p build/viewer

command -v chromium >/dev/null || { echo "chromium is not installed (scripts/install-deps.sh)" >&2; exit 1; }
(cd web && npm ci --no-audit --no-fund --loglevel=error)

export TARVELIN=$PWD/$BUILD/cli/tarvelin
export TARVELIN_VIEWER_SCREENSHOT=$PWD/build/viewer/viewer.png
timeout 600 node --test --test-reporter=spec web/test/viewer.test.mjs web/test/server_limits.test.mjs web/test/reading.test.mjs \
  web/test/play_export.test.mjs web/test/volumes.test.mjs
