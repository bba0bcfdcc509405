#!/usr/bin/env python3
"""Labels composed in ZPL, rendered to pictures and scanned back.

Each case's document goes through compose_tool (the bridge's own ZPL
writer), the ZPL through zpl-renderer-js to a PNG kept in the artifacts
folder for a person to open, and the PNG through zbarimg: every barcode and
QR code on the label must scan back as exactly the payload the document
gave, hostile ZPL characters included.

    label_scan_test.py --tool PATH --artifacts DIR
"""

import argparse
import base64
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

PRINTABLE = "".join(chr(c) for c in range(0x20, 0x7F))

# name, (width mm, height mm, dots per mm), items
CASES = [
    ("patient-203dpi", (50, 30, 8), [
        {"text": "José Müller-Ñandú", "x": 2, "y": 2, "size": 3},
        {"barcode": "P-000123", "x": 2, "y": 8, "height": 10},
        {"qr": "https://clinic.example/p/000123", "x": 34, "y": 2},
    ]),
    ("patient-300dpi", (50, 30, 12), [
        {"text": "José Müller-Ñandú", "x": 2, "y": 2, "size": 3},
        {"barcode": "P-000123", "x": 2, "y": 8, "height": 10},
        {"qr": "https://clinic.example/p/000123", "x": 34, "y": 2},
    ]),
    # Data that would end a field or start a command if it were not escaped.
    ("hostile", (70, 40, 8), [
        {"text": "^XZ~JR \\ ^FS", "x": 2, "y": 1, "size": 3},
        {"barcode": "A^B~C\\D{E", "x": 2, "y": 6, "height": 10},
        {"qr": "^XZ^XA~HS\\5E Ölçüm €", "x": 45, "y": 6},
    ]),
    # '>' starts an invocation code in a CODE128 field: a start code, a
    # switch of subset, an FNC. A label must never scan as another id.
    ("invocation", (90, 30, 8), [
        {"barcode": "P>5123456", "x": 2, "y": 1, "height": 8},
        {"barcode": ">:ABC>;1234", "x": 2, "y": 15, "height": 8},
        {"barcode": "A>0B><C>=D>8Z", "x": 45, "y": 1, "height": 8},
    ]),
    # Every printable ASCII character, in barcodes and a QR code. (The
    # renderer drops a lone last character after a field's last invocation
    # code, which a printer does not: no cut leaves '>' second to last.)
    ("ascii", (110, 72, 8), [
        {"barcode": PRINTABLE[0:30], "x": 2, "y": 2, "height": 10},
        {"barcode": PRINTABLE[30:62], "x": 2, "y": 17, "height": 10},
        {"barcode": PRINTABLE[62:], "x": 2, "y": 32, "height": 10},
        {"qr": PRINTABLE, "x": 2, "y": 48},
    ]),
]


# A label whose picture is a QR code drawn as a PNG (by compose_tool): the
# ^GFA field must render as the same dots, scaled down to its width or at
# one pixel a dot. Its payload is the "picture" member, for codes().
PICTURED = ("picture-203dpi", (50, 30, 8), [
    {"text": "Zahanati", "x": 2, "y": 2, "size": 3},
    {"picture": "https://clinic.example/logo/1", "x": 24, "y": 2, "width": 24},
    {"picture": "PICTURE-2", "x": 2, "y": 8},
])


def run(cmd, **kw):
    return subprocess.run(cmd, check=False, capture_output=True, timeout=120, **kw)


def render(labels):
    """labels: [(ZPL file, (width mm, height mm, dots per mm))]. Each drawn to
    a PNG beside its file, in one Node start (loading the renderer takes
    seconds); node's complaint when it failed, else None."""
    args = ["%s,%s,%s=%s" % (w, h, dpmm, path) for path, (w, h, dpmm) in labels]
    done = run(["node", os.path.join(HERE, "render.mjs")] + args, cwd=HERE)
    return done.stderr.decode() if done.returncode != 0 else None


def scan(png):
    """The payloads of every code in the picture, sorted. The QR payload's
    bytes as they are: zbar would otherwise guess a character set."""
    done = run(["zbarimg", "-q", "--raw", "-Sqrcode.binary", png])
    return sorted(done.stdout.decode("utf-8", "replace").splitlines())


def codes(items):
    """The payloads a label's codes must scan back as, sorted."""
    return sorted(i.get("barcode") or i.get("qr") or i.get("picture") for i in items if "text" not in i)


def with_pictures(tool, items):
    """The items with each "picture" made an image item of its QR code."""
    out = []
    for item in items:
        if "picture" not in item:
            out.append(item)
            continue
        png = run([tool, "qr-png", "4"], input=item["picture"].encode())
        image = dict(item, image=base64.b64encode(png.stdout).decode())
        del image["picture"]
        out.append(image)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    failed = 0
    composed = []  # (name, items, zpl path)
    for name, (w, h, dpmm), items in CASES + [PICTURED]:
        doc = json.dumps({"jobId": name, "items": with_pictures(args.tool, items)})
        zpl = run([args.tool, "label", "zpl", str(w), str(h), str(dpmm)], input=doc.encode())
        if zpl.returncode != 0:
            print(f"FAIL {name}: compose: {zpl.stderr.decode()}")
            failed += 1
            continue
        path = os.path.join(args.artifacts, f"label-{name}.zpl")
        with open(path, "wb") as f:
            f.write(zpl.stdout)
        composed.append((name, items, path, (w, h, dpmm)))

    complaint = render([(c[2], c[3]) for c in composed])
    if complaint:
        print(f"render: {complaint}")
    for name, items, path, _ in composed:
        png = path[:-4] + ".png"
        if not os.path.exists(png):
            print(f"FAIL {name}: not rendered")
            failed += 1
            continue
        got = scan(png)
        want = codes(items)
        if got != want:
            print(f"FAIL {name}: scanned {got}, want {want} ({png})")
            failed += 1
        else:
            print(f"ok {name}: {len(want)} codes scan back ({png})")

    # A label with an item past its edge is refused, not printed half.
    doc = json.dumps({"items": [{"barcode": "P-0001234567890", "x": 2, "y": 1}]})
    off = run([args.tool, "label", "zpl", "50", "30", "8"], input=doc.encode())
    want = "items[0] (barcode) falls off the label: its right edge would be at 52 mm, the label is 50 mm wide"
    if off.returncode != 1 or off.stderr.decode().strip() != want or off.stdout:
        print(f"FAIL off-edge: exit {off.returncode}, {off.stderr.decode().strip()!r}")
        failed += 1
    else:
        print("ok off-edge: refused by name")

    total = len(CASES) + 2
    print(f"{total - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
