#!/usr/bin/env bash
# Installs the built library into a scratch prefix and builds a small program
# against the installed files alone, once through find_package and once through
# pkg-config, then runs both.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)/project
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
echo "data for the consumer" >"$work/hello.txt"
# Sanitizer builds leave sanitizer references in the library; the consumer links
# with the same runtime flags as the library was built with.
flags=${CONSUMER_FLAGS:-}

cmake -S "$src" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
ninja -C "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH=$prefix/lib "$work/cmake-build/consumer" "$work/hello.txt" "$work/a.iso"

libdir=$(find "$prefix" -name vrlb.pc -printf '%h\n' | head -1)
export PKG_CONFIG_PATH=$libdir
# shellcheck disable=SC2046
c++ -std=c++20 $flags "$src/main.cpp" -o "$work/consumer-pc" $(pkg-config --cflags --libs vrlb)
LD_LIBRARY_PATH=$(pkg-config --variable=libdir vrlb) "$work/consumer-pc" "$work/hello.txt" "$work/b.iso"
echo "consumer: find_package and pkg-config builds ran"
