#!/usr/bin/env bash
# Writes the Rock Ridge seeds of the importer's corpus: discs of genisoimage
# (-R and -r) and xorriso (-as mkisofs -R) holding three files, symbolic links
# and a folder twelve levels deep, and discs broken by hand from a genisoimage
# -R disc: one record's system use field replaced by hostile entries, the
# continuation areas they point to placed in the unused system area. Without
# padding, so that every seed stays within the fuzzing run's input length.
set -euo pipefail
cd "$(dirname "$0")/.."
out=fuzz/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

src="$tmp/tree"
mkdir -p "$src/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12"
printf 'twelve levels down\n' > "$src/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12/bottom.txt"
printf '#!/bin/sh\n' > "$src/Run.sh"
chmod 755 "$src/Run.sh"
long=$(python3 -c 'print("\u20ac" * 85)')  # 255 bytes in 85 characters
printf 'long\n' > "$src/$long"
ln -s /etc/passwd "$src/absolute"
ln -s ../outside "$src/relative"
ln -s nowhere "$src/dangling"
ln -s l1 "$src/tofolder"
genisoimage -quiet -no-pad -input-charset utf-8 -R -o "$out/genisoimage-rr-tree" "$src"
genisoimage -quiet -no-pad -input-charset utf-8 -r -o "$out/genisoimage-rational-tree" "$src"
xorriso -as mkisofs -quiet -no-pad -R -o "$out/xorriso-rr-tree" "$src" 2>/dev/null

# This project's own writer on the same tree plus a FIFO and a device: the
# deep folder moved out of the eighth level (CL, PL, RE), PN, and the recorded
# checksums (VC entries, the session tag).
cli=${VRLB_CLI:-build/release/src/cli/vrlb-cli}
[[ -x $cli ]] || { echo "$0: build vrlb-cli first, or name it in VRLB_CLI" >&2; exit 1; }
mkfifo "$src/fifo"
"$cli" image -q --no-postgap -o "$out/vrlb-rr-moved-devices" "$src" /dev/null

base="$tmp/base"
mkdir -p "$base/sub"
printf 'a\n' > "$base/a.txt"
printf 'b\n' > "$base/b.txt"
printf 'd\n' > "$base/sub/d.txt"
genisoimage -quiet -no-pad -input-charset utf-8 -R -o "$tmp/base.iso" "$base"

python3 - "$tmp/base.iso" "$out" <<'EOF'
import struct, sys

base = open(sys.argv[1], "rb").read()
out = sys.argv[2]
S = 2048

def both32(v):
    return struct.pack("<I", v) + struct.pack(">I", v)

def entry(sig, body):
    return sig + bytes([4 + len(body), 1]) + body

def nm(name, flags=0):
    return entry(b"NM", bytes([flags]) + name)

def ce(block, offset, length):
    return entry(b"CE", both32(block) + both32(offset) + both32(length))

def comp(text, flags=0):
    return bytes([flags, len(text)]) + text

def sl(components, flags=0):
    return entry(b"SL", bytes([flags]) + components)

def cl(sector):
    return entry(b"CL", both32(sector))

def records(img, sector):
    """(offset in image, record bytes) of the directory extent's first sector."""
    at = sector * S
    pos = 0
    while pos < S and img[at + pos] != 0:
        n = img[at + pos]
        yield at + pos, img[at + pos:at + pos + n]
        pos += n

def system_use(rec):
    idlen = rec[32]
    start = 33 + idlen + (1 - idlen % 2)
    return start, len(rec) - start

def nm_of(rec):
    start, n = system_use(rec)
    su = rec[start:]
    i = 0
    while i + 4 <= len(su) and su[i + 2] >= 4:
        if su[i:i + 2] == b"NM":
            return su[i + 5:i + su[i + 2]]
        i += su[i + 2]
    return None

root = struct.unpack("<I", base[16 * S + 158:16 * S + 162])[0]
recs = list(records(base, root))
by_name = {nm_of(r): (at, r) for at, r in recs}
data_a = struct.unpack("<I", by_name[b"a.txt"][1][2:6])[0]

def patched(name, su, areas=()):
    img = bytearray(base)
    at, rec = by_name[name]
    start, n = system_use(rec)
    assert len(su) <= n, (name, len(su), n)
    img[at + start:at + start + n] = su + bytes(n - len(su))
    for sector, offset, data in areas:
        assert 1 <= sector < 16
        img[sector * S + offset:sector * S + offset + len(data)] = data
    return bytes(img)

cases = {
    "ce-loop": patched(b"b.txt", nm(b"bad") + ce(1, 0, 28), [(1, 0, ce(2, 0, 28)), (2, 0, ce(1, 0, 28))]),
    "ce-outside-disc": patched(b"b.txt", nm(b"bad") + ce(900000, 0, 28)),
    "ce-beyond-sector": patched(b"b.txt", nm(b"bad") + ce(1, 2040, 100)),
    "ce-chain-too-long": patched(b"b.txt", nm(b"bad") + ce(1, 0, 28),
                                 [(s, 0, ce(s + 1, 0, 28)) for s in range(1, 15)]),
    "nm-chain-over-1023": patched(b"b.txt", nm(b"n", 1) + ce(1, 0, 5 * 255),
                                  [(1, 0, nm(b"n" * 250, 1) * 5)]),
    "nm-over-255": patched(b"b.txt", nm(b"n" * 40, 1) + ce(1, 0, 255), [(1, 0, nm(b"n" * 250))]),
    "nm-current": patched(b"b.txt", nm(b"", 2)),
    "sl-component-over-255": patched(b"b.txt", nm(b"bad") + ce(1, 0, 315),
                                     [(1, 0, sl(comp(b"s" * 200, 1), 1) + sl(comp(b"s" * 100)))]),
    "sl-chain-over-1023": patched(b"b.txt", nm(b"bad") + ce(1, 0, 6 * 209),
                                  [(1, 0, sl(comp(b"s" * 100) + comp(b"t" * 100), 1) * 6)]),
    "sl-beyond-entry": patched(b"b.txt", nm(b"bad") + sl(b"\x00\x32short")),
    "tf-short": patched(b"b.txt", nm(b"bad") + entry(b"TF", b"\x06" + b"\x46" * 7)),
    "cl-loop-to-root": patched(b"b.txt", nm(b"loop") + cl(root)),
    "cl-to-file": patched(b"b.txt", nm(b"tofile") + cl(data_a)),
    "cl-outside-disc": patched(b"b.txt", nm(b"far") + cl(900000)),
    "re-without-cl": patched(b"sub", nm(b"sub") + entry(b"RE", b"")),
}
# The root's "." record: SP with a skip no system use field can hold.
img = bytearray(base)
at, rec = recs[0]
start, n = system_use(rec)
assert rec[start:start + 2] == b"SP"
img[at + start + 6] = 250
cases["sp-bad-skip"] = bytes(img)

for name, img in cases.items():
    open(f"{out}/broken-rr-{name}", "wb").write(img)

# Odd but harmless: a PN entry too short to hold a device number is passed
# over, and one of all ones is only a number; both discs read whole.
odd = {
    "pn-short": patched(b"b.txt", nm(b"dev") + entry(b"PN", both32(1))),
    "pn-all-ones": patched(b"b.txt", nm(b"dev") + entry(b"PN", both32(0xFFFFFFFF) * 2)),
}
for name, img in odd.items():
    open(f"{out}/odd-rr-{name}", "wb").write(img)
EOF
