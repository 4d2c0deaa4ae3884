#!/usr/bin/env bash
# Builds the writer tests with ThreadSanitizer in a build folder of their own
# and runs them: the read-ahead cache, the writer thread and the component
# meet on three threads, and every shared value must be atomic or locked.
# Then the image tests that have threads of their own: a folder tree listed
# ahead of the walk that adds it, and checksums hashed beside the write.
#
#   tests/writer/pipeline_tsan.sh [build-dir] [gtest filter]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-${VRLB_TSAN_BUILD_DIR:-build/tsan}}
filter=${2:-*}
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DVRLB_BUILD_APP=OFF -DVRLB_BUILD_BENCH=OFF ${VRLB_CMAKE_LAUNCHER:-} >/dev/null
ninja -C "$build" -j"${VRLB_JOBS:-$(nproc)}" test_writer test_image
# halt_on_error: a race fails the run instead of scrolling past.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}
# A hang must fail the run with a stack, not hold it until the job's limit.
timeout --signal=ABRT --kill-after=30 "${VRLB_TSAN_TIMEOUT:-1200}" \
  "$build/tests/test_writer" --gtest_filter="$filter"
timeout --signal=ABRT --kill-after=30 "${VRLB_TSAN_TIMEOUT:-1200}" \
  "$build/tests/test_image" --gtest_filter="${VRLB_TSAN_IMAGE_FILTER:-TreeEdit*:RecordedImage.*:RecordedChecksums.*:Cases/HostileChecksums.*}"
