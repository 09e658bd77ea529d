#!/usr/bin/env bash
# PACS stage: the DICOMweb client against a real archive. Starts Debian's
# Orthanc with its DICOMweb plugin on a free loopback port (scripts/orthanc.sh:
# a temporary storage folder, authentication with a user and password made
# for this run), runs the PACS tests (STOW-RS store of the toolkit's series,
# QIDO-RS lists, WADO-RS retrieval compared voxel for voxel and note for note
# with reading the files, compressed and 4-D series included, wrong and
# missing credentials), the command's PACS tests (every
# subcommand on a series or study address against its files, byte for byte;
# info listings; export stored with STOW-RS and read back; one-line errors),
# the Python ones (python/pacs_tests: open and list_series of addresses, the
# viewer on a series address, the Dask batch over addresses and QIDO-RS
# searches on a LocalCluster, tarvelin.write to the archive), the viewer's
# study browser in Chromium (web/test/pacs_browser.test.mjs: search, open,
# switch series, pixels against `tarvelin render` of the address), and
# stops Orthanc by its PID,
# however the stage ends. A missing Orthanc fails the stage: there is no
# skip. The faults a real Orthanc will not produce (stalls, broken bodies)
# are tested against local servers in tarvelin_dicomweb_tests, in ctest.
# The benchmark program (tarvelin_pacs_bench: open from disk, retrieve and
# open, retrieve alone, with their peak memory) runs once on a small series
# so that it keeps working; its figures mean nothing here. TARVELIN_PACS_LARGE=1 also times a
# 512x512x300 series and its peak memory in the tests.
set -euo pipefail
cd "${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
JOBS=${JOBS:-$(nproc)}
BUILD=${TARVELIN_RELEASE_DIR:-build/release}

if [[ ! -f $BUILD/build.ninja ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON \
    -DTARVELIN_BUILD_TESTS=ON -DTARVELIN_BUILD_TOOLS=ON >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target tarvelin_pacs_tests tarvelin_dicomweb_tests tarvelin_pacs_bench \
  tarvelin_cli_pacs_tests tarvelin_cmd tarvelin_python
[[ -f $BUILD/python/tarvelin/__init__.py ]] || { echo "65-pacs: the Python module was not built (pybind11, numpy?)" >&2; exit 1; }

dir=$(scripts/orthanc.sh start)
trap 'scripts/orthanc.sh stop "$dir"' EXIT
# shellcheck disable=SC1091
source "$dir/env"
echo "Orthanc at $TARVELIN_TEST_ORTHANC_URL (folder $dir)"
timeout 600 "$BUILD/toolkit/io/tarvelin_pacs_tests" --gtest_brief=1
timeout 300 "$BUILD/toolkit/io/tarvelin_dicomweb_tests" --gtest_brief=1
timeout 300 "$BUILD/cli/tarvelin_cli_pacs_tests" --gtest_brief=1
TARVELIN_CLI=$PWD/$BUILD/cli/tarvelin PYTHONPATH=$PWD/$BUILD/python timeout 600 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider python/pacs_tests
# The viewer's study browser in Chromium (puppeteer-core from the lockfile),
# on the archive's root; web/test/pacs_browser.test.mjs.
command -v chromium >/dev/null || { echo "chromium is not installed (scripts/install-deps.sh)" >&2; exit 1; }
(cd web && npm ci --no-audit --no-fund --loglevel=error)
TARVELIN=$PWD/$BUILD/cli/tarvelin TARVELIN_PYTHONPATH=$PWD/$BUILD/python timeout 300 \
  node --test --test-reporter=spec web/test/pacs_browser.test.mjs
TARVELIN_PACS_BENCH_SIZE=64x64x16 timeout 300 "$BUILD/toolkit/io/tarvelin_pacs_bench" \
  --benchmark_min_time=0.01 --benchmark_format=console 2>&1 | grep -E '^(Pacs/|Benchmark)'
echo "65-pacs: passed"
