#!/usr/bin/env bash
# Writes the checksum seeds of the importer's corpus: an image of three files
# with recorded checksums made by vrlb-cli (given as the first argument), and
# copies broken by hand in their session tag and checksum array (re-signed
# where a tool editing them would re-sign them): a damaged tag, a range
# outside the disc, more entries than the array holds, entries that loop back
# or reach past the range, an entry whose size disagrees with the tree, a
# sector digest edited, sector digests of an unknown size, and files whose
# VC entry names another file's entry, one beyond the array, an array that
# is not there, or is malformed. The seed of a
# session recorded with whole-file digests (vrlb-checksums-v1, version 1)
# stays as it was written.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${1:?usage: fuzz/checksum_seeds.sh PATH-TO-vrlb-cli}
out=fuzz/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/sub"
printf 'one\n' > "$tmp/tree/one.txt"
head -c 5000 /dev/zero | tr '\0' 'x' > "$tmp/tree/five.bin"
printf 'deep\n' > "$tmp/tree/sub/deep.txt"
"$cli" image -q --no-postgap -o "$out/vrlb-checksums" "$tmp/tree"
python3 - "$out" <<'PY'
import hashlib, struct, sys
out = sys.argv[1]
good = bytearray(open(out + "/vrlb-checksums", "rb").read())
volume = struct.unpack("<I", good[16 * 2048 + 80:16 * 2048 + 84])[0]
tag = (volume - 1) * 2048
array = struct.unpack("<Q", good[tag + 24:tag + 32])[0] * 2048
sectors = struct.unpack("<Q", good[tag + 32:tag + 40])[0]
count = struct.unpack("<Q", good[tag + 40:tag + 48])[0]
def entry(i): return array + 64 + 64 * i
def sector_digest(s): return array + 64 + 64 * count + 4 * s
def resign(d):
    d[tag + 56:tag + 88] = hashlib.sha256(d[array:array + sectors * 2048]).digest()
    d[tag + 120:tag + 152] = hashlib.sha256(d[tag:tag + 120]).digest()
def put(d, at, v): d[at:at + 8] = struct.pack("<Q", v)
def get(d, at): return struct.unpack("<Q", d[at:at + 8])[0]
cases = {}
d = bytearray(good); d[tag + 20] ^= 1; cases["damaged-tag"] = d
d = bytearray(good); put(d, tag + 24, 1 << 40); resign(d); cases["range-outside-disc"] = d
d = bytearray(good); put(d, tag + 40, 1 << 50); resign(d); cases["entry-count-huge"] = d
d = bytearray(good); put(d, entry(2), get(d, entry(1))); resign(d); cases["entries-loop"] = d
d = bytearray(good); put(d, entry(2) + 16, (1 << 64) - 1); resign(d); cases["entry-past-range"] = d
d = bytearray(good); put(d, entry(1) + 8, get(d, entry(1) + 8) - 1); resign(d); cases["size-disagrees"] = d
d = bytearray(good); d[entry(1) + 40] ^= 1; cases["array-edited"] = d
d = bytearray(good); d[sector_digest(get(d, entry(1)))] ^= 1; resign(d); cases["sector-digest-edited"] = d
d = bytearray(good); d[array + 40] = 8; resign(d); cases["sector-digest-size"] = d
vcs = []
at = good.find(b"VC\x14\x01")
while at >= 0 and at < get(good, entry(1)) * 2048:
    vcs.append(at)
    at = good.find(b"VC\x14\x01", at + 1)
assert len(vcs) == 3, vcs
def both32(d, at, v): d[at:at + 8] = struct.pack("<I", v) + struct.pack(">I", v)
d = bytearray(good); d[vcs[0] + 12:vcs[0] + 20] = good[vcs[1] + 12:vcs[1] + 20]; cases["vc-another-file"] = d
d = bytearray(good); both32(d, vcs[1] + 12, 1000000); cases["vc-beyond-array"] = d
d = bytearray(good); both32(d, vcs[0] + 4, 5); cases["vc-no-array"] = d
d = bytearray(good); d[vcs[1] + 19] ^= 1; cases["vc-malformed"] = d
for name, data in cases.items():
    open(out + "/broken-sums-" + name, "wb").write(data)
PY
