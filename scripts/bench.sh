#!/usr/bin/env bash
# The benchmark command: installs the peers' packages (OpenCV, VTK, perf),
# builds tarvelin_bench in build/bench, runs every benchmark once and prints
# the ratio table with the PASS/MISS list of speed targets.
#
#   scripts/bench.sh                    # full run (a few minutes)
#   scripts/bench.sh --benchmark_filter=MprMag/   # extra flags go to the program
#
# Environment: MIN_TIME (seconds per benchmark and repetition, default 0.1),
# REPS (repetitions, interleaved at random with those of the other
# benchmarks; the minimum of each benchmark is used; default 5),
# CPU (core to pin to with taskset; unpinned by default), BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --bench

BUILD=${BUILD_DIR:-build/bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON \
  -DTARVELIN_BUILD_BENCH=ON -DTARVELIN_BUILD_TESTS=OFF -DTARVELIN_BUILD_TOOLS=OFF >/dev/null
cmake --build "$BUILD" --target tarvelin_bench -j "$(nproc)"

json=$BUILD/bench.json
log=$BUILD/bench.log
pin=()
cpu=${CPU:-}
if [[ -n "$cpu" ]] && command -v taskset >/dev/null; then pin=(taskset -c "$cpu"); fi

echo "running tarvelin_bench (console output in $log) ..."
# Output mismatches against the scalar level are reported on stderr and fail
# the run (exit status 1) after the table is printed.
status=0
"${pin[@]}" "$BUILD/bench/tarvelin_bench" \
  --benchmark_min_time="${MIN_TIME:-0.1}" \
  --benchmark_repetitions="${REPS:-5}" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json "$@" >"$log" || status=$?

python3 bench/ratio_table.py "$json" || status=$(( status ? status : $? ))
exit "$status"
