#!/bin/sh
# An image of a sparse 5 GiB file (a MiB of random bytes at the start, across
# the extent boundary and at the end, holes between) built by vrlb-cli, then
# read back by the peers: isoinfo lists the records of both trees, xorriso and
# bsdtar (Joliet names and ISO 9660 names) stream the file into cmp against
# its source. Too slow for the test suite; run by hand.
#
#   bench/large_file_readback.sh BUILD_DIR [--sync] [WORK_DIR]
#
# The image takes 5 GiB in WORK_DIR (default: a new folder under /tmp) and is
# removed at the end.
set -eu
build=$1
shift
mode=
if [ "${1:-}" = "--sync" ]; then mode=--sync; shift; fi
made=
if [ -n "${1:-}" ]; then work=$1; else work=$(mktemp -d /tmp/vrlb-large-XXXXXX); made=1; fi
cli=$build/src/cli/vrlb-cli
trap 'rm -rf "$work/src" "$work/five.iso"; if [ -n "$made" ]; then rmdir "$work"; fi' EXIT
mkdir -p "$work/src"
src=$work/src/five.bin
size=$((5 * 1024 * 1024 * 1024))
extent=$((0xFFFFF800))
truncate -s "$size" "$src"
for at in 0 $((extent - 524288)) $((size - 1048576)); do
  dd if=/dev/urandom of="$src" bs=1048576 count=1 seek="$at" oflag=seek_bytes conv=notrunc status=none
done
echo "source: $(stat -c '%s bytes, modified %y' "$src")"

start=$(date +%s.%N)
"$cli" image $mode -o "$work/five.iso" "$work/src"
end=$(date +%s.%N)
echo "vrlb-cli image $mode: $(echo "$end - $start" | bc) s, $(stat -c %s "$work/five.iso") bytes"

fail=0
check() {  # what, command whose standard output must equal the source
  what=$1
  shift
  if "$@" | cmp - "$src"; then echo "equal: $what"; else echo "DIFFERS: $what"; fail=1; fi
}

echo "--- isoinfo -l"
isoinfo -l -i "$work/five.iso" | grep -i five
echo "--- isoinfo -J -l"
isoinfo -J -l -i "$work/five.iso" | grep -i five
echo "--- xorriso -lsl"
xorriso -indev "$work/five.iso" -lsl / 2>/dev/null | grep -i five
echo "--- bsdtar -tvf (Joliet) and --options iso9660:!joliet"
bsdtar -tvf "$work/five.iso" | grep -i five
bsdtar --options 'iso9660:!joliet' -tvf "$work/five.iso" | grep -i five

check "xorriso -concat /five.bin" \
  sh -c "xorriso -osirrox on -indev '$work/five.iso' -concat append /dev/fd/3 /five.bin -- 3>&1 >/dev/null 2>&1"
check "bsdtar -xOf five.bin (Joliet)" bsdtar -xOf "$work/five.iso" five.bin
check "bsdtar --options iso9660:!joliet -xOf FIVE.BIN" \
  bsdtar --options 'iso9660:!joliet' -xOf "$work/five.iso" FIVE.BIN
exit $fail
