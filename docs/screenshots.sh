#!/usr/bin/env bash
# Takes the screenshots of the program shown in the README (PNG files in this
# folder), on a private Xvfb with the emulated drive. Needs a configured build
# folder (default build/dbg).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dbg}
ninja -C "$build" vrlb_screenshots
"$build/tests/app/vrlb_screenshots" docs
# The main window (and the settings dialog) at 150% scale and with a 12-point font.
QT_SCALE_FACTOR=1.5 "$build/tests/app/vrlb_screenshots" docs -150
"$build/tests/app/vrlb_screenshots" docs -12pt 12
ls -l docs/*.png
