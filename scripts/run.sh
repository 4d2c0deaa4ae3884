#!/usr/bin/env bash
# Sets everything up, builds, and runs the main job: an ISO 9660 image of the
# sample folder made with vrlb-cli, then listed by an independent reader.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${VRLB_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRLB_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j"$(nproc)" vrlb-cli
mkdir -p out
"$build/src/cli/vrlb-cli" image -o out/sample.iso -V VRLB_SAMPLE --save-path grayed samples/disc
echo "--- out/sample.iso as isoinfo reads its Joliet tree:"
isoinfo -J -f -i out/sample.iso
