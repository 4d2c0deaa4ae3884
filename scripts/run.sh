#!/usr/bin/env bash
# Sets everything up, builds, and runs the main job on the emulated CD writer
# with a fresh disc: the sample folder burned as session 1, a second session
# importing the first, the sessions listed, and a file of the first session
# extracted from the second session's tree and compared with its source.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${VRLB_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRLB_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j"$(nproc)" vrlb-cli vdrive
cli="$build/src/cli/vrlb-cli"

# One emulated writer holding a blank CD-R; its state (and the disc) lives in
# out/vdrive/writer.state, next to the configuration it is named after.
vd=out/vdrive
rm -rf "$vd"
mkdir -p "$vd"
cat > "$vd/writer" <<CONF
state = $PWD/$vd/writer.state
[drive 1:0:0]
vendor = VRLB
product = VIRTUAL WRITER
letter = E
medium = cdr
write_speeds.cd = 706 1412 2824 4234 5646 7056
CONF
drive="vdrive:$vd/writer.state"

echo "--- session 1: samples/disc to the blank CD-R"
"$cli" burn --drive "$drive" --verify samples/disc
echo "--- session 2: a new note, importing session 1"
note=out/session2
rm -rf "$note"
mkdir -p "$note"
echo "Added in the second session on $(date -u +%Y-%m-%d)." > "$note/SECOND.TXT"
"$cli" burn --drive "$drive" --import-session last --verify "$note"
echo "--- the disc"
"$cli" info --drive "$drive"
echo "--- the last session's tree"
"$cli" ls --drive "$drive" -l
echo "--- README.TXT of session 1, extracted from session 2's tree"
extracted=out/extracted
rm -rf "$extracted"
mkdir -p "$extracted"
"$cli" extract --drive "$drive" -C "$extracted" /README.TXT
cmp "$extracted/README.TXT" samples/disc/README.TXT
echo "out/extracted/README.TXT is byte-equal to samples/disc/README.TXT"
