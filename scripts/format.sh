#!/usr/bin/env bash
# Formats the C++ sources in place with clang-format and .clang-format.
# Includes keep their order (SortIncludes: Never): some must come first.
#
#   scripts/format.sh            every tracked C++ file
#   scripts/format.sh FILE...    just these
set -euo pipefail
cd "$(dirname "$0")/.."
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
fi
clang-format -i --style=file "${files[@]}"
