#!/usr/bin/env bash
# Builds the session importer's libFuzzer target with clang (it is not part of
# the default build). With "run SECONDS" it then fuzzes from the seed corpus
# for that long, new inputs going to build/fuzz/corpus, findings to build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${FUZZ_BUILD_DIR:-build/fuzz}
mkdir -p "$out/corpus" "$out/include"
# The target links the sources statically: the export macros have nothing to mark.
printf '#pragma once\n#define VRLB_EXPORT\n#define VRLB_NO_EXPORT\n' > "$out/include/vrlb_export.h"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc -I"$out/include" \
  src/platform/*.cpp src/catalogue/*.cpp src/image/*.cpp fuzz/import_fuzzer.cpp \
  -o "$out/import_fuzzer" -lpthread -lnettle
if [[ "${1:-}" == run ]]; then
  "$out/import_fuzzer" -max_total_time="${2:-60}" -max_len=262144 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/" "$out/corpus" fuzz/corpus
fi
