#!/usr/bin/env python3
"""The Windows executable's fingerprint reader under Wine, headless, through
a stand-in winbio.dll (winbio_standin.cpp) copied into the prefix's system
folder, where the bridge's LoadLibraryExW(LOAD_LIBRARY_SEARCH_SYSTEM32)
finds it; the word in winbio-script.txt beside it scripts each case.

    wine_test.py --exe EXE --dll WINBIO --wine-run SCRIPT --template DIR

A sample in each record layout comes back as its pixels, with the record's
resolution and quality; a rejected capture says why in words; a capture
waits until WinBioCancel, which its time-out or its client's leaving sends;
E_ACCESSDENIED (a standard user) is the service-mode refusal, and a missing
unit is "no reader", each also in /health; every block the framework
handed out was freed. Everything started here is ended here, by process id.
The same stand-in under the service that the package installs: tests/msi's
fingerprint case.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from fingerprint_test import PAGE, SCALE, Bridge, Failure, check, free_port  # noqa: E402
from winbio_standin import Standin, check_sample  # noqa: E402

NEEDS_SERVICE = "the fingerprint reader needs the bridge installed as a service"


class WineBridge(Bridge):
    """The bridge under wine-run in a prefix of its own, with the stand-in
    DLL in the prefix's 32-bit system folder."""

    def __init__(self, opts):
        self.opts = opts
        self.tmp = tempfile.mkdtemp(prefix="korvex-fp-wine-")
        self.prefix = os.path.join(self.tmp, "prefix")
        env = dict(os.environ, WINEDEBUG="-all", LC_ALL="C.UTF-8")
        prepare = subprocess.run([opts.wine_run, "--prepare", self.prefix, "--template", opts.template], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=900 * SCALE)
        check(prepare.returncode == 0, "wine-run --prepare: status %d" % prepare.returncode)
        self.standin = Standin(self.prefix, opts.dll, "ansi")
        config = os.path.join(self.tmp, "printers.json")
        with open(config, "w") as f:
            f.write('{"fingerprint": {}}')
        env["KORVEX_PRINTERS_FILE"] = "Z:" + config.replace("/", "\\")
        self.port = free_port()
        self.log = open(os.path.join(self.tmp, "log"), "w+b")
        self.proc = subprocess.Popen([opts.wine_run, "--prefix", self.prefix, "--timeout", "900", opts.exe,
                                      "-no-tray", "-port", str(self.port)], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 300 * SCALE
        while True:
            check(self.proc.poll() is None, "the bridge ended with status %s" % self.proc.returncode, self.text())
            try:
                if self.request("GET", "/health", timeout=30)[0] == 200:
                    break
            except OSError:
                pass
            check(time.monotonic() < deadline, "the bridge did not answer", self.text())
            time.sleep(0.5)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=60 * SCALE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        subprocess.run([self.opts.wine_run, "--finish", self.prefix], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, timeout=300 * SCALE)
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def run(opts):
    bridge = WineBridge(opts)
    try:
        bridge.wait_for_reader_state("ready")
        for word, quality in [("ansi", 61), ("sdk", 254)]:
            bridge.standin.script(word)
            status, reply, fields = bridge.capture(5000)
            check_sample(status, reply, fields, 500, word)
            check(reply["quality"] == {"imageQuality": quality}, "%s: quality %r" % (word, reply["quality"]))

        bridge.standin.script("reject 5")
        status, reply, _ = bridge.capture(5000)
        check((status, reply.get("code")) == (422, "rejected") and "too fast" in reply["message"],
              "reject: %d %r" % (status, reply))

        # Waiting for a finger: the time-out cancels it.
        bridge.standin.script("wait")
        status, reply, _ = bridge.capture(2000)
        check((status, reply.get("code")) == (504, "no-finger"), "time-out: %d %r" % (status, reply), bridge.text())
        check("cancel" in bridge.standin.calls(), "no WinBioCancel for the time-out")

        # A client that goes away cancels it too, and the reader is free.
        conn = socket.create_connection(("127.0.0.1", bridge.port))
        body = b'{"timeoutMs": 60000}'
        conn.sendall(b"POST /api/fingerprint/capture HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n"
                     b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                     % (bridge.port, PAGE.encode(), len(body), body))
        bridge.wait_for_reader_state("busy")
        conn.close()
        bridge.wait_for_reader_state("ready")
        check(bridge.standin.calls().count("cancel") == 2, "no WinBioCancel for the client's leaving",
              " ".join(bridge.standin.calls()))
        bridge.standin.script("ansi")
        status, reply, _ = bridge.capture(5000)
        check(status == 200, "after the cancel: %d %r" % (status, reply), bridge.text())

        bridge.standin.script("denied")
        status, reply, _ = bridge.capture(5000)
        check((status, reply.get("code"), reply.get("message")) == (403, "needs-service", NEEDS_SERVICE),
              "denied: %d %r" % (status, reply))
        bridge.wait_for_reader_state("needs the service")

        bridge.standin.script("nounit")
        status, reply, _ = bridge.capture(5000)
        check((status, reply.get("code")) == (424, "no-reader"), "no unit: %d %r" % (status, reply))
        bridge.wait_for_reader_state("not attached")

        calls = bridge.standin.calls()
        check(calls.count("alloc") == calls.count("free") and calls.count("alloc") > 0,
              "blocks handed out %d, freed %d" % (calls.count("alloc"), calls.count("free")))
    finally:
        bridge.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--template", required=True)
    opts = parser.parse_args()
    try:
        run(opts)
    except Failure as e:
        print("FAIL:", e, file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
