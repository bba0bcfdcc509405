#!/usr/bin/env python3
"""The same preview from every build: the README's example documents drawn
by this build's preview tool (under Wine for the Windows build) must give,
byte for byte, the PNG files committed beside them, which scripts/previews
made with the bridge itself. So the native build and the .exe draw the same
dots and write the same file, and the README's pictures stay current.

    preview_same_test.py --tool PATH --previews DIR [--runner "wine-run ..."]
"""

import argparse
import os
import shlex
import subprocess
import sys

# document, picture, tool arguments: as scripts/previews asks the bridge
CASES = [
    ("receipt.json", "receipt-pc858.png", ["receipt", "576", "pc858"]),
    ("receipt.json", "receipt-pc437.png", ["receipt", "576", "pc437"]),
    ("label.json", "label.png", ["label", "50", "30", "8"]),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--previews", required=True)
    ap.add_argument("--runner", default="")
    args = ap.parse_args()
    runner = shlex.split(args.runner)

    failed = 0
    for doc, png, tool_args in CASES:
        with open(os.path.join(args.previews, doc), "rb") as f:
            document = f.read()
        with open(os.path.join(args.previews, png), "rb") as f:
            want = f.read()
        drawn = subprocess.run(runner + [args.tool] + tool_args, input=document, capture_output=True,
                               timeout=600, check=False)
        if drawn.returncode != 0:
            print(f"FAIL {png}: exit {drawn.returncode}: {drawn.stderr.decode(errors='replace')}")
            failed += 1
        elif drawn.stdout != want:
            print(f"FAIL {png}: {len(drawn.stdout)} bytes drawn, not the committed {len(want)}")
            failed += 1
        else:
            print(f"ok {png}: the same {len(want)} bytes")
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
