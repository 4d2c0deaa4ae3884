#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the sources of src/ as a
# build compiles them (its compile_commands.json; build it first: generated
# headers must exist), two files at a time. Fails on any finding.
#
#   scripts/tidy.sh [BUILD_DIR] [PATH_REGEX]
#     BUILD_DIR   default build/release
#     PATH_REGEX  which sources, default every .cpp of src/ (e.g. 'src/image/')
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
files=${2:-src/.*\.cpp$}
if [[ ! -f $build/compile_commands.json ]]; then
  echo "tidy: $build/compile_commands.json is missing; configure and build $build first" >&2
  exit 2
fi
# The build's flags are GCC's: clang-tidy's compiler ignores those it does not
# know, and compiler warnings are the build's business (-Wno-error), not tidy's.
# run-clang-tidy always asks for colours; the log is plain text.
set +o pipefail
run-clang-tidy -p "$build" -j "${VRLB_TIDY_JOBS:-2}" -quiet \
  -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-error "^$PWD/$files" 2>&1 |
  sed -u 's/\x1b\[[0-9;]*m//g' | grep -v -E '^[0-9]+ warnings? generated\.$'
exit "${PIPESTATUS[0]}"
