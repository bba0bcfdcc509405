"""The stand-in winbio.dll (winbio_standin.cpp) as the Wine tests use it:
copied into a prefix's 32-bit system folder, where the bridge's
LoadLibraryExW(LOAD_LIBRARY_SEARCH_SYSTEM32) finds it, and scripted by the
word in winbio-script.txt beside it; and the sample it gives, as a capture's
reply must carry it."""

import base64
import os
import shutil

from fingerprint_test import check, read_png

# The sample's 64 x 48 pixels, (7x + 13y) mod 256, at 500 pixels an inch.
PIXELS = bytes((7 * x + 13 * y) & 0xFF for y in range(48) for x in range(64))


class Standin:
    """The DLL in the prefix's system folder, scripted with word."""

    def __init__(self, prefix, dll, word):
        windows = os.path.join(prefix, "drive_c", "windows")
        wow = os.path.join(windows, "syswow64")
        self.system = wow if os.path.isdir(wow) else os.path.join(windows, "system32")
        shutil.copy(dll, os.path.join(self.system, "winbio.dll"))
        self.script(word)

    def script(self, word):
        with open(os.path.join(self.system, "winbio-script.txt"), "w") as f:
            f.write(word)

    def calls(self):
        """What the DLL wrote of its calls: "alloc", "free", "cancel"."""
        try:
            with open(os.path.join(self.system, "winbio-log.txt")) as f:
                return f.read().split()
        except OSError:
            return []


def check_sample(status, reply, fields, dpi, what):
    """A capture's 200 reply carries the sample: its pixels in the PNG, its
    size, the resolution dpi, no caching."""
    check(status == 200, "%s: %d %r" % (what, status, reply))
    width, height, ctype, pixels = read_png(base64.b64decode(reply["image"], validate=True))
    check((width, height, ctype, pixels) == (64, 48, 0, PIXELS), "%s: the PNG's pixels differ" % what)
    check((reply["width"], reply["height"], reply["dpi"]) == (64, 48, dpi), "%s: %r" % (what, reply))
    check(fields.get("Cache-Control") == "no-store", "%s: %r" % (what, fields))
