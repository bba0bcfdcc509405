#!/usr/bin/env python3
"""Draws the executable's icon and writes it as a Windows .ico.

The build uses the committed korvex-bridge.ico; run this only to change the
artwork:

    python3 cmd/legacy/resources/draw_icon.py cmd/legacy/resources/korvex-bridge.ico

The design: a teal square with rounded corners and a white clinical cross.
Every size is drawn from the same geometry with 4x4 supersampling, so the
small sizes stay clean. Each image is a 32-bit RGBA PNG (Vista and later read
PNG entries of any size). Only the standard library is used.
"""

import struct
import sys
import zlib

SIZES = (256, 128, 64, 48, 32, 24, 16)
SAMPLES = 4

TEAL = (0x0F, 0x8B, 0x8D)
TEAL_DARK = (0x0A, 0x6E, 0x70)
WHITE = (0xFF, 0xFF, 0xFF)


def inside_rounded_square(x, y, margin, radius):
    """(x, y) in unit coordinates; the square spans [margin, 1-margin]."""
    lo, hi = margin, 1.0 - margin
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_cross(x, y):
    arm, half = 0.13, 0.31
    dx, dy = abs(x - 0.5), abs(y - 0.5)
    return (dx <= arm and dy <= half) or (dy <= arm and dx <= half)


def shade(x, y):
    """The colour and coverage of one sample point, or None outside."""
    if not inside_rounded_square(x, y, 0.04, 0.20):
        return None
    if inside_cross(x, y):
        return WHITE
    # A gentle top-to-bottom gradient keeps the large sizes from looking flat.
    t = y
    return tuple(round(a + (b - a) * t) for a, b in zip(TEAL, TEAL_DARK))


def render(size):
    rows = []
    step = 1.0 / (size * SAMPLES)
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = n = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px * SAMPLES + sx + 0.5) * step
                    y = (py * SAMPLES + sy + 0.5) * step
                    c = shade(x, y)
                    if c is not None:
                        r, g, b, n = r + c[0], g + c[1], b + c[2], n + 1
            if n == 0:
                row += b"\0\0\0\0"
            else:
                alpha = round(255 * n / (SAMPLES * SAMPLES))
                row += bytes((r // n, g // n, b // n, alpha))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    count = len(images)
    out = struct.pack("<HHH", 0, 1, count)
    offset = 6 + 16 * count
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256 in the directory
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: draw_icon.py OUTPUT.ico")
    images = [(size, png(size, render(size))) for size in SIZES]
    with open(sys.argv[1], "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
