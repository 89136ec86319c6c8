#!/bin/sh
# Builds the programs (Release) and the benchmark's floor program, runs every
# benchmark on a private Xvfb and writes docs/benchmarks.md with its charts
# (docs/benchmarks-*.png). Installs what it needs; safe to run again.
# Takes about a quarter of an hour. BENCH_QUICK=1 runs one small workload only
# (to try the suite out; its report goes to build/bench/quick/ instead).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh bench build gui

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target refmatch grabshot fakecam >/dev/null
cmake -S bench -B "$build/floor" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/floor" -j"$(nproc)" >/dev/null

out=docs
[ -n "${BENCH_QUICK:-}" ] && out=$build/quick
exec /usr/bin/python3 bench/run.py "$build" "$build/floor/match_floor" "$out"
