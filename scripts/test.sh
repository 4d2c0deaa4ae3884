#!/usr/bin/env bash
# The test command: sets everything up, then runs the tiers below in order and
# stops at the first that fails.
#
#   fast     a Release build with warnings as errors, the unit tests (every
#            test but the labels vm and package), clang-tidy over src/
#   asan     the AddressSanitizer + UndefinedBehaviorSanitizer build and the
#            same tests in it
#   tsan     the writing pipeline's tests under ThreadSanitizer
#   vm       the virtual-machine test (real kernel SG_IO), in the Asan build
#   package  the Debian package in a fresh Debian root, in the Asan build
#
#   bash scripts/test.sh [fast|asan|tsan|vm|package]...   (no argument: all)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
tiers=("$@")
((${#tiers[@]})) || tiers=(fast asan tsan vm package)
fast_build=${VRLB_FAST_BUILD_DIR:-build/release}
asan_build=${VRLB_TEST_BUILD_DIR:-build/asan}
jobs=$(nproc)
# Tests that take minutes or need a machine of their own; every tier but
# theirs leaves them out.
slow_labels='vm|package'

# A compiler cache, where the machine has one, makes the next run of a clone
# anywhere on this machine rebuild only what changed.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
export VRLB_CMAKE_LAUNCHER="${launcher[*]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

tier() { echo "=== test.sh: $1 ($(date -u +%H:%M:%S))"; }
asan_built=
build_asan() {
  [[ -n $asan_built ]] && return
  # Warnings are errors in the fast tier's build. GCC 12's flow analysis
  # under the sanitizers' instrumentation warns inside the standard library
  # (std::regex's std::function "may be used uninitialized"), so here they
  # stay warnings.
  cmake -S . -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=Asan -DVRLB_WERROR=OFF "${launcher[@]}" >/dev/null
  ninja -C "$asan_build" -j"$jobs"
  asan_built=1
}

for t in "${tiers[@]}"; do
  case $t in
    fast)
      tier "fast: Release build, unit tests, clang-tidy"
      cmake -S . -B "$fast_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRLB_WERROR=ON "${launcher[@]}" >/dev/null
      ninja -C "$fast_build" -j"$jobs"
      ctest --test-dir "$fast_build" --output-on-failure -j"$jobs" -LE "$slow_labels"
      bash scripts/tidy.sh "$fast_build"
      ;;
    asan)
      tier "asan: sanitizer build, unit tests"
      build_asan
      ctest --test-dir "$asan_build" --output-on-failure -j"$jobs" -LE "$slow_labels"
      ;;
    tsan)
      tier "tsan: the writing pipeline under ThreadSanitizer"
      # The writing pipeline meets on three threads.
      bash tests/writer/pipeline_tsan.sh build/tsan
      ;;
    vm | package)
      tier "$t"
      build_asan
      ctest --test-dir "$asan_build" --output-on-failure -L "^$t\$"
      ;;
    *)
      echo "test.sh: unknown tier $t (fast, asan, tsan, vm, package)" >&2
      exit 2
      ;;
  esac
done
echo "=== test.sh: ${tiers[*]} passed"
