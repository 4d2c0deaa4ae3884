#!/usr/bin/env bash
# Takes the screenshots of the program shown in the README (PNG files in this
# folder), on a private Xvfb with the emulated drive. Needs a configured build
# folder (default build/dbg).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dbg}
ninja -C "$build" vrlb_screenshots
"$build/tests/app/vrlb_screenshots" docs
ls -l docs/*.png
