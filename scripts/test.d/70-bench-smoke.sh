#!/usr/bin/env bash
# Smoke stage of the benchmark program: builds tarvelin_bench and runs every
# benchmark for a token time, so that each one runs and each export's output
# check against the scalar level passes. The peers (OpenCV, VTK) are built
# only when their packages are installed; the stage works without them.
# The figures of this stage are not measurements (see scripts/bench.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
JOBS=${JOBS:-$(nproc)}
BUILD=build/bench

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON \
  -DTARVELIN_BUILD_BENCH=ON -DTARVELIN_BUILD_TESTS=OFF -DTARVELIN_BUILD_TOOLS=OFF
cmake --build "$BUILD" --target tarvelin_bench -j "$JOBS"

json=$BUILD/smoke.json
"$BUILD/bench/tarvelin_bench" --benchmark_min_time=0.001 \
  --benchmark_out="$json" --benchmark_out_format=json >"$BUILD/smoke.log"
count=$(grep -c '"run_type": "iteration"' "$json" || true)
if (( count == 0 )); then echo "no benchmark ran" >&2; exit 1; fi
echo "ran $count benchmarks, every output check passed"

# The table script must read the program's output; its figures mean nothing here.
python3 bench/ratio_table.py "$json" >"$BUILD/smoke-table.txt"
tail -n 1 "$BUILD/smoke-table.txt"
