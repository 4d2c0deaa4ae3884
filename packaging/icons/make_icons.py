#!/usr/bin/env python3
"""Draws the program's icon: a disc with a blue label, two light reflections
and an orange band where the laser has written. One description of the shapes
gives both the scalable SVG and the PNG sizes (rendered here, 4x4 samples per
pixel, standard library only), so they always match.

    python3 make_icons.py OUTPUT_FOLDER
"""
import math
import os
import struct
import sys
import zlib

C = 128.0  # centre of the 256-unit canvas
RIM = ("#5b6f86", 113.0, 119.0)       # outer edge ring
BODY = ("#c9d6e3", 20.0, 113.0)       # the disc's surface
REFLECTIONS = [(200.0, 240.0), (20.0, 60.0)]  # degrees, clockwise from +x
REFLECTION = ("#ffffff", 0.6, 46.0, 110.0)
BURNT = ("#f28c28", 80.0, 92.0, -60.0, 30.0)  # colour, radii, angles
LABEL = ("#3d7cc9", 20.0, 44.0)
HUB = ("#5b6f86", 16.0, 20.0)         # ring around the centre hole


def rgb(h):
    return tuple(int(h[i:i + 2], 16) / 255.0 for i in (1, 3, 5))


def in_arc(a, a0, a1):
    return (a - a0) % 360.0 <= (a1 - a0) % 360.0


def layers():
    """(colour, opacity, test(r, angle)) from bottom to top."""
    out = [(RIM[0], 1.0, lambda r, a: RIM[1] <= r <= RIM[2]),
           (BODY[0], 1.0, lambda r, a: BODY[1] <= r < BODY[2])]
    for a0, a1 in REFLECTIONS:
        out.append((REFLECTION[0], REFLECTION[1],
                    lambda r, a, a0=a0, a1=a1: REFLECTION[2] <= r <= REFLECTION[3] and in_arc(a, a0, a1)))
    out.append((BURNT[0], 1.0, lambda r, a: BURNT[1] <= r <= BURNT[2] and in_arc(a, BURNT[3], BURNT[4])))
    out.append((LABEL[0], 1.0, lambda r, a: LABEL[1] <= r <= LABEL[2]))
    out.append((HUB[0], 1.0, lambda r, a: HUB[1] <= r <= HUB[2]))
    return [(rgb(c), o, t) for c, o, t in out]


def sample(x, y, stack):
    dx, dy = x - C, y - C
    r = math.hypot(dx, dy)
    a = math.degrees(math.atan2(dy, dx)) % 360.0
    cr = cg = cb = ca = 0.0  # premultiplied
    for (lr, lg, lb), o, test in stack:
        if test(r, a):
            cr, cg, cb, ca = lr * o + cr * (1 - o), lg * o + cg * (1 - o), lb * o + cb * (1 - o), o + ca * (1 - o)
    return cr, cg, cb, ca


def png(size, path, stack):
    n = 4
    scale = 256.0 / size
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    s = sample((px + (sx + 0.5) / n) * scale, (py + (sy + 0.5) / n) * scale, stack)
                    for i in range(4):
                        acc[i] += s[i]
            a = acc[3] / (n * n)
            if a > 0:
                row += bytes(round(255 * acc[i] / acc[3]) for i in range(3)) + bytes([round(255 * a)])
            else:
                row += bytes(4)
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(b"".join(rows), 9)))
        f.write(chunk(b"IEND", b""))


def point(r, deg):
    t = math.radians(deg)
    return "%.3f,%.3f" % (C + r * math.cos(t), C + r * math.sin(t))


def ring(r0, r1):
    def circle(r):
        return "M%.3f,%.3f a%g,%g 0 1,0 %g,0 a%g,%g 0 1,0 %g,0 Z" % (C - r, C, r, r, 2 * r, r, r, -2 * r)
    return circle(r1) + " " + circle(r0)


def sector(r0, r1, a0, a1):
    large = 1 if (a1 - a0) % 360.0 > 180.0 else 0
    return "M%s A%g,%g 0 %d,1 %s L%s A%g,%g 0 %d,0 %s Z" % (
        point(r1, a0), r1, r1, large, point(r1, a1), point(r0, a1), r0, r0, large, point(r0, a0))


def svg(path):
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">',
             '  <path fill-rule="evenodd" fill="%s" d="%s"/>' % (RIM[0], ring(RIM[1], RIM[2])),
             '  <path fill-rule="evenodd" fill="%s" d="%s"/>' % (BODY[0], ring(BODY[1], BODY[2]))]
    for a0, a1 in REFLECTIONS:
        parts.append('  <path fill="%s" fill-opacity="%g" d="%s"/>' % (
            REFLECTION[0], REFLECTION[1], sector(REFLECTION[2], REFLECTION[3], a0, a1)))
    parts.append('  <path fill="%s" d="%s"/>' % (BURNT[0], sector(BURNT[1], BURNT[2], BURNT[3], BURNT[4])))
    parts.append('  <path fill-rule="evenodd" fill="%s" d="%s"/>' % (LABEL[0], ring(LABEL[1], LABEL[2])))
    parts.append('  <path fill-rule="evenodd" fill="%s" d="%s"/>' % (HUB[0], ring(HUB[1], HUB[2])))
    parts.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(parts) + "\n")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    stack = layers()
    svg(os.path.join(out, "vrlb.svg"))
    for size in (16, 24, 32, 48, 64, 128, 256):
        png(size, os.path.join(out, "vrlb-%d.png" % size), stack)


if __name__ == "__main__":
    main()
