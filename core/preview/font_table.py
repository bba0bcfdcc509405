#!/usr/bin/env python3
"""Turns two PCF bitmap fonts (normal and bold, one cell size) into a C++
table of glyphs, so that the native and the Windows builds draw the same
pixels without reading a font file at run time.

    font_table.py NORMAL.pcf[.gz] BOLD.pcf[.gz] WIDTH HEIGHT OUT.cpp

Every glyph of the Basic Multilingual Plane that both fonts hold goes in,
each placed in its WIDTH x HEIGHT cell by the font's own metrics (baseline
at the font's ascent). A row is one 16-bit word, leftmost dot in the high
bit, so cells up to 16 dots wide fit.
"""

import gzip
import struct
import sys

PCF_PROPERTIES = 1 << 0
PCF_ACCELERATORS = 1 << 1
PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5
PCF_BDF_ACCELERATORS = 1 << 8

PCF_COMPRESSED_METRICS = 0x100


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    return gzip.decompress(data) if data[:2] == b"\x1f\x8b" else data


class Table:
    def __init__(self, data, offset):
        self.data = data
        (self.format,) = struct.unpack_from("<I", data, offset)
        self.big = bool(self.format & (1 << 2))
        self.pos = offset + 4

    def take(self, fmt):
        fmt = (">" if self.big else "<") + fmt
        values = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += struct.calcsize(fmt)
        return values if len(values) > 1 else values[0]


def tables(data):
    if data[:4] != b"\x01fcp":
        raise SystemExit("not a PCF font")
    (count,) = struct.unpack_from("<I", data, 4)
    out = {}
    for i in range(count):
        kind, _fmt, _size, offset = struct.unpack_from("<IIII", data, 8 + 16 * i)
        out[kind] = offset
    return out


def metrics(data, offset):
    t = Table(data, offset)
    out = []
    if t.format & PCF_COMPRESSED_METRICS:
        count = t.take("H")
        for _ in range(count):
            l, r, w, a, d = t.take("BBBBB")
            out.append((l - 0x80, r - 0x80, w - 0x80, a - 0x80, d - 0x80))
    else:
        count = t.take("I")
        for _ in range(count):
            l, r, w, a, d, _attr = t.take("hhhhhH")
            out.append((l, r, w, a, d))
    return out


def bitmaps(data, offset):
    t = Table(data, offset)
    count = t.take("I")
    offsets = [t.take("I") for _ in range(count)]
    sizes = [t.take("I") for _ in range(4)]
    pad = 1 << (t.format & 3)
    unit = 1 << ((t.format >> 4) & 3)
    msbit = bool(t.format & (1 << 3))
    blob = data[t.pos:t.pos + sizes[t.format & 3]]
    return offsets, blob, pad, unit, t.big, msbit


def encodings(data, offset):
    t = Table(data, offset)
    min2, max2, min1, max1, _default = t.take("HHHHH")
    out = {}
    for b1 in range(min1, max1 + 1):
        for b2 in range(min2, max2 + 1):
            glyph = t.take("H")
            if glyph != 0xFFFF:
                out[(b1 << 8) | b2] = glyph
    return out


def ascent(data, offset):
    t = Table(data, offset)
    t.take("BBBBBBBB")  # noOverlap .. paddingByte
    font_ascent, _descent = t.take("ii")
    return font_ascent


def glyphs(path, width, height):
    data = read(path)
    toc = tables(data)
    accel = toc.get(PCF_BDF_ACCELERATORS, toc.get(PCF_ACCELERATORS))
    base = ascent(data, accel)
    ms = metrics(data, toc[PCF_METRICS])
    offsets, blob, pad, unit, big, msbit = bitmaps(data, toc[PCF_BITMAPS])
    if unit != 1 and big != msbit:
        raise SystemExit("bitmaps stored in swapped units are not read here")
    out = {}
    for code, index in encodings(data, toc[PCF_BDF_ENCODINGS]).items():
        if code > 0xFFFF or code < 0x20:
            continue
        left, right, _w, asc, desc = ms[index]
        ink = right - left
        stride = (ink + 8 * pad - 1) // (8 * pad) * pad
        rows = [0] * height
        for y in range(asc + desc):
            cy = base - asc + y
            if not 0 <= cy < height:
                continue
            row = blob[offsets[index] + y * stride:offsets[index] + (y + 1) * stride]
            for x in range(ink):
                byte = row[x // 8]
                bit = (byte >> (7 - x % 8)) & 1 if msbit else (byte >> (x % 8)) & 1
                cx = left + x
                if bit and 0 <= cx < width:
                    rows[cy] |= 0x8000 >> cx
        out[code] = rows
    return out


def main():
    normal_path, bold_path, width, height, out_path = sys.argv[1:6]
    width, height = int(width), int(height)
    normal = glyphs(normal_path, width, height)
    bold = glyphs(bold_path, width, height)
    codes = sorted(set(normal) & set(bold))
    lines = [
        "// Generated at build time by core/preview/font_table.py from the",
        "// Terminus fonts (SIL Open Font License 1.1); not edited by hand.",
        "#include \"core/preview/font.h\"",
        "",
        "namespace korvex::preview::detail {",
        "",
        f"extern const int FontGlyphCount = {len(codes)};",
        "extern const char16_t FontCodes[] = {",
    ]
    for i in range(0, len(codes), 12):
        lines.append("    " + " ".join(f"0x{c:04X}," for c in codes[i:i + 12]))
    lines.append("};")
    for name, font in (("FontNormal", normal), ("FontBold", bold)):
        lines.append(f"extern const std::uint16_t {name}[][{height}] = {{")
        for c in codes:
            lines.append("    {" + ", ".join(f"0x{r:04X}" for r in font[c]) + "},")
        lines.append("};")
    lines += ["", "} // namespace korvex::preview::detail", ""]
    with open(out_path, "w", encoding="ascii") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
