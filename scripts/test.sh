#!/usr/bin/env bash
# Sets everything up, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${VRLB_TEST_BUILD_DIR:-build/asan}
# A compiler cache, where the machine has one, makes the next run of a clone
# anywhere on this machine rebuild only what changed.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
export VRLB_CMAKE_LAUNCHER="${launcher[*]}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Asan "${launcher[@]}" >/dev/null
ninja -C "$build" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# The writing pipeline meets on three threads: its tests also run under ThreadSanitizer.
bash tests/writer/pipeline_tsan.sh build/tsan
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
