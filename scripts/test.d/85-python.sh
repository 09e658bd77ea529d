#!/usr/bin/env bash
# The Python module: built by the project's CMake for Debian's interpreter
# (/usr/bin/python3, the one python3-numpy is installed for), then
#  1. pytest over python/tests against the build tree (views against the
#     command, raw calls against the C library, nibabel, threads, leaks, bad
#     input, the Dask batch on a LocalCluster of 2 workers);
#  2. `cmake --install` into a prefix and an import from there;
#  3. `pip install --no-build-isolation` of the source tree into a target
#     directory and an import from there;
#  4. the benchmark script on a small volume (its figures mean nothing here).
# Budget: 5 minutes on 2 cores.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}
PY=/usr/bin/python3
BUILD=${TARVELIN_RELEASE_DIR:-build/release}  # the release stage has built it already
WORK=$ROOT/build/python-stage
fail() { echo "85-python: FAIL: $*" >&2; exit 1; }
start=$(date +%s)

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON \
  -DPython3_EXECUTABLE=$PY >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tarvelin_python tarvelin_cmd
[[ -f $BUILD/python/tarvelin/__init__.py ]] || fail "the module was not built (pybind11, numpy?)"

# 1. the tests, on the build tree
TARVELIN_CLI=$ROOT/$BUILD/cli/tarvelin PYTHONPATH=$ROOT/$BUILD/python \
  $PY -m pytest -q -p no:cacheprovider python/tests

rm -rf "$WORK"
mkdir -p "$WORK"
probe='import sys, tarvelin; v = tarvelin.phantom((32, 32, 16)); img = tarvelin.render(v, "sagittal"); print(tarvelin.__version__, tarvelin.__file__, img.shape)'

# 2. cmake --install: the package lands in the interpreter's site-packages
# under the prefix.
cmake --install "$BUILD" --component python --prefix "$WORK/prefix" >/dev/null
site=$(find "$WORK/prefix" -name __init__.py -path '*/tarvelin/*' -printf '%h\n' | head -1)
[[ -n $site ]] || fail "cmake --install put no tarvelin package under the prefix"
(cd "$WORK" && PYTHONPATH=$(dirname "$site") $PY -c "$probe") | tee "$WORK/cmake-install.txt"
grep -q "$WORK/prefix" "$WORK/cmake-install.txt" || fail "imported a tarvelin other than the installed one"

# 3. pip from the source tree (setuptools backend driving the same CMake)
rm -rf build/temp.* build/lib.* build/bdist.*
TARVELIN_JOBS=$JOBS $PY -m pip install -q --no-build-isolation --no-deps --target "$WORK/pip" . \
  >"$WORK/pip.log" 2>&1 || { tail -20 "$WORK/pip.log"; fail "pip install"; }
(cd "$WORK" && PYTHONPATH=$WORK/pip $PY -c "$probe") | tee "$WORK/pip-install.txt"
grep -q "$WORK/pip" "$WORK/pip-install.txt" || fail "imported a tarvelin other than pip's"

# 4. the benchmark script runs (tiny sizes)
PYTHONPATH=$ROOT/$BUILD/python $PY python/bench/bench_views.py --smoke >"$WORK/bench.txt"
tail -n 3 "$WORK/bench.txt"

echo "85-python: passed in $(( $(date +%s) - start )) s"
