#!/usr/bin/env bash
# Installs the built library into a scratch prefix and compiles every public
# header there on its own (included twice, as a consumer's file would), with
# nothing but the installed include folder on the path: a public header that
# leans on one that is not installed, or on an include it does not make itself,
# fails here.
#
#   run_headers.sh BUILD_DIR COMPILER HEADER...
set -euo pipefail
build=$1
cxx=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
include=$prefix/include/vrlb

failed=()
for h in "$@"; do
  if [[ ! -f $include/$h ]]; then
    echo "headers: $h is public but was not installed"
    failed+=("$h")
    continue
  fi
  if ! printf '#include "%s"\n#include "%s"\n' "$h" "$h" |
    "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I "$include" -x c++ -; then
    echo "headers: $h does not compile on its own against the installed headers"
    failed+=("$h")
  fi
done
if ((${#failed[@]})); then
  echo "headers: ${#failed[@]} of $# public headers failed: ${failed[*]}"
  exit 1
fi
echo "headers: all $# public headers compile alone against the installed tree"
