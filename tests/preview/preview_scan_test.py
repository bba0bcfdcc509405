#!/usr/bin/env python3
"""Previews scanned back: every QR code and barcode that a preview draws
must read back with zbarimg as exactly the payload the document gave, on
both paper widths, at every module size and level, and on labels at both
resolutions. The pictures stay in the artifacts folder for a person to
open.

    preview_scan_test.py --tool PATH --artifacts DIR
"""

import argparse
import json
import os
import subprocess
import sys

# name, tool arguments, document
CASES = [
    ("receipt-80mm", ["receipt", "576", "pc858"], {"lines": [
        {"text": "Clínica São João", "align": "center"},
        {"qr": "https://clinic.example/r/2026-000123", "size": 6},
        {"barcode": "R2026-000123"},
        {"qr": "Müller; Ölçüm € ^~{}", "size": 3, "ecc": "H", "align": "right"},
        {"barcode": "A{B}C", "align": "right"},
        {"qr": "x" * 600, "size": 4, "ecc": "L"},
        {"cut": "full"},
    ]}),
    ("receipt-58mm", ["receipt", "384", "pc850"], {"lines": [
        {"qr": "https://clinic.example/r/58", "size": 8, "ecc": "Q"},
        {"barcode": "58MM-0001"},
        {"qr": "1", "size": 16},
    ]}),
    ("label-203dpi", ["label", "50", "30", "8"], {"items": [
        {"text": "José Müller-Ñandú", "x": 2, "y": 2, "size": 3},
        {"barcode": "P-000123", "x": 2, "y": 8, "height": 10},
        {"qr": "https://clinic.example/p/000123", "x": 34, "y": 2},
    ]}),
    ("label-300dpi", ["label", "50", "30", "12"], {"items": [
        {"qr": "^XZ^XA~HS\\5E Ölçüm €", "x": 2, "y": 1},
        {"barcode": "A^B~C\\D{E", "x": 2, "y": 16, "height": 10},
    ]}),
]


def run(cmd, **kw):
    return subprocess.run(cmd, check=False, capture_output=True, timeout=120, **kw)


def scan(png):
    """The payloads of every code in the picture, sorted; the QR payload's
    bytes as they are, as zbar would otherwise guess a character set."""
    done = run(["zbarimg", "-q", "--raw", "-Sqrcode.binary", png])
    return sorted(done.stdout.decode("utf-8", "replace").splitlines())


def codes(doc):
    parts = doc.get("lines") or doc.get("items")
    return sorted(p.get("barcode") or p.get("qr") for p in parts if "barcode" in p or "qr" in p)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    failed = 0
    for name, tool_args, doc in CASES:
        drawn = run([args.tool] + tool_args, input=json.dumps(doc).encode())
        if drawn.returncode != 0:
            print(f"FAIL {name}: {drawn.stderr.decode()}")
            failed += 1
            continue
        png = os.path.join(args.artifacts, f"preview-{name}.png")
        with open(png, "wb") as f:
            f.write(drawn.stdout)
        got, want = scan(png), codes(doc)
        if got != want:
            print(f"FAIL {name}: scanned {got}, want {want} ({png})")
            failed += 1
        else:
            print(f"ok {name}: {len(want)} codes scan back ({png})")
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
