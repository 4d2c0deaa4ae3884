#!/bin/sh
# Builds the image-builder benchmarks in a release build and runs them:
# planning the largest compilation, then one generated tree built into an
# image by the library, by "genisoimage -J" and by "xorriso -as mkisofs -J",
# in one run, with the ratios printed at the end.
#
#   bench/compare_image_builders.sh [build-dir]
# Environment: VRLB_BENCH_FILES, VRLB_BENCH_DIRS (size of the generated tree),
# JOBS (parallel build jobs, default 2).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$src/build-bench"}
for tool in genisoimage xorriso; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing peer: $tool" >&2; exit 1; }
done
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRLB_BUILD_TESTS=OFF -DVRLB_BUILD_APP=OFF >/dev/null
ninja -C "$build" -j "${JOBS:-2}" bench_image_layout bench_image_build
"$build/bench/bench_image_layout"
"$build/bench/bench_image_build" --benchmark_repetitions="${REPETITIONS:-3}" --benchmark_report_aggregates_only=true
