#!/usr/bin/env python3
"""The fingerprint reader for real, natively, through libfprint's virtual
reader: the bridge is started with a configuration file that turns the
reader on (KORVEX_PRINTERS_FILE) and with libfprint limited to its
virtual_image driver (FP_DRIVERS_WHITELIST), whose socket (FP_VIRTUAL_IMAGE)
the test feeds as a finger would: int32 width, int32 height (the machine's
byte order), then the grey pixels; a negative width is a command
(-1 retry with its reason, -2 error, -5 unplug). libfprint needs neither
D-Bus nor udev for its virtual readers: nothing else is started.

    fingerprint_test.py --exe PATH CASE

capture      each print comes back as a PNG whose pixels are exactly those
             fed, with its size, the reader's default resolution, libfprint's
             minutiae and Cache-Control: no-store; the device test captures
             for real and names the sensor, size, resolution and quality,
             never the image; the refusals before a capture (no Origin, not
             JSON, a bad time-out); /health shows the reader ready, busy
             while a capture waits; a flat image and each retry command are
             rejections in words, the error command a reader error, no finger
             a time-out; a second caller during a capture is told "busy" at
             once; a client that closes its connection frees the reader for
             the next capture; the unplug command gives "no reader", and
             /health then says "not attached"; the log says each capture's
             outcome and holds nothing of any image.
simulated    without the member the capture endpoint says "not configured"
             and the device test answers as the simulated reader does.

Everything started here is ended here, by process id.
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PRINTS = os.path.join(HERE, "prints")
SCALE = float(os.environ.get("KORVEX_TEST_TIME_SCALE", "1"))
PAGE = "http://localhost:3000"  # an origin the gate allows
JSON_HEADERS = {"Origin": PAGE, "Content-Type": "application/json"}


class Failure(Exception):
    pass


def check(ok, what, context=""):
    if not ok:
        raise Failure(what + ("\n--- context ---\n" + context if context else ""))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_png(data):
    """(width, height, colour type, pixels) of an 8-bit, non-interlaced PNG,
    unfiltered here so that the test depends on no image library."""
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, ctype, _, _, interlace = header
    check(depth == 8 and interlace == 0, "PNG of depth %d, interlace %d" % (depth, interlace))
    bpp = {0: 1, 4: 2, 2: 3, 6: 4}[ctype]
    stride, raw = width * bpp, zlib.decompress(idat)
    out, prev, i = bytearray(), bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        prev = line
    return width, height, ctype, bytes(out)


def load_print(name):
    """A fixture's grey pixels: its alpha channel."""
    with open(os.path.join(PRINTS, name), "rb") as f:
        width, height, ctype, pixels = read_png(f.read())
    check(ctype == 4, "%s: colour type %d, not grey + alpha" % (name, ctype))
    return width, height, pixels[1::2]


class Client:
    """The fingerprint endpoints of a bridge on a port of 127.0.0.1."""

    def __init__(self, port):
        self.port = port

    def request(self, method, path, body=None, headers=None, timeout=90):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout * SCALE)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read(), dict(r.getheaders())
        finally:
            conn.close()

    def capture(self, timeout_ms=None, headers=JSON_HEADERS, body=None):
        if body is None:
            body = json.dumps({} if timeout_ms is None else {"timeoutMs": timeout_ms})
        status, data, fields = self.request("POST", "/api/fingerprint/capture", body, headers)
        return status, json.loads(data), fields

    def reader(self):
        """The reader's entry in /health."""
        _, data, _ = self.request("GET", "/health")
        devices = json.loads(data)["devices"]
        return next(d for d in devices if d["type"] == "biometric/fingerprint")

    def wait_for_reader_state(self, state):
        deadline = time.monotonic() + 30 * SCALE
        while self.reader()["state"] != state:
            check(time.monotonic() < deadline, "the reader's state stayed %r, not %r" % (self.reader(), state))
            time.sleep(0.1)


class Bridge(Client):
    """The bridge, headless on a free port, with the given configuration
    file and libfprint's virtual reader on a socket of its own."""

    def __init__(self, exe, config):
        super().__init__(free_port())
        self.tmp = tempfile.mkdtemp(prefix="korvex-fp-")
        self.socket_path = os.path.join(self.tmp, "reader")
        env = dict(os.environ)
        if config is not None:
            path = os.path.join(self.tmp, "printers.json")
            with open(path, "w") as f:
                f.write(config)
            env["KORVEX_PRINTERS_FILE"] = path
        else:
            env["KORVEX_PRINTERS_FILE"] = os.path.join(self.tmp, "none.json")
        env["FP_DRIVERS_WHITELIST"] = "virtual_image"
        env["FP_VIRTUAL_IMAGE"] = self.socket_path
        self.log = open(os.path.join(self.tmp, "log"), "w+b")
        self.proc = subprocess.Popen([exe, "-no-tray", "-port", str(self.port)], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 60 * SCALE
        while True:
            check(self.proc.poll() is None, "the bridge ended with status %s" % self.proc.returncode, self.text())
            try:
                if self.request("GET", "/health")[0] == 200:
                    break
            except OSError:
                pass
            check(time.monotonic() < deadline, "the bridge did not answer", self.text())
            time.sleep(0.1)

    def text(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def finger(self, payload):
        """Connects to the virtual reader once a capture has opened it and
        sends payload; the connection is returned open (closing it at once
        could drop the bytes before libfprint reads them)."""
        deadline = time.monotonic() + 30 * SCALE
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.socket_path)
                break
            except OSError:
                s.close()
                check(time.monotonic() < deadline, "the virtual reader was never opened", self.text())
                time.sleep(0.05)
        if payload:
            s.sendall(payload)
        return s

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30 * SCALE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def image(width, height, pixels):
    return struct.pack("=ii", width, height) + pixels


def command(code, arg=0):
    return struct.pack("=ii", code, arg)


class Background:
    """A request on a thread of its own, its outcome kept."""

    def __init__(self, call):
        self.result, self.error = None, None

        def run():
            try:
                self.result = call()
            except Exception as e:  # noqa: BLE001 - reported by the caller
                self.error = e

        self.thread = threading.Thread(target=run)
        self.thread.start()

    def join(self):
        self.thread.join(timeout=120 * SCALE)
        check(not self.thread.is_alive(), "a request did not end")
        if self.error:
            raise self.error
        return self.result


def capture_with(bridge, payload, timeout_ms=20000):
    """A capture with the finger fed once the reader is open."""
    pending = Background(lambda: bridge.capture(timeout_ms))
    finger = bridge.finger(payload)
    try:
        return pending.join()
    finally:
        finger.close()


def case_capture(exe):
    bridge = Bridge(exe, '{"fingerprint": {}}')
    fed_images = []
    try:
        bridge.wait_for_reader_state("ready")
        reader = bridge.reader()
        check(reader["connected"] and reader["name"] == "digitalpersona-4500", "health: %r" % reader)

        # Each print, pixel for pixel.
        for name in sorted(os.listdir(PRINTS)):
            if not name.endswith(".png"):
                continue
            width, height, pixels = load_print(name)
            fed_images.append(pixels)
            status, reply, fields = capture_with(bridge, image(width, height, pixels))
            check(status == 200 and reply["status"] == "ok", "%s: %d %r" % (name, status, reply), bridge.text())
            check(fields.get("Cache-Control") == "no-store", "%s: fields %r" % (name, fields))
            png = base64.b64decode(reply["image"], validate=True)
            got_w, got_h, ctype, got = read_png(png)
            check((got_w, got_h, ctype) == (width, height, 0), "%s: PNG %dx%d type %d" % (name, got_w, got_h, ctype))
            check(got == pixels, "%s: the PNG's pixels differ from those fed" % name)
            check((reply["width"], reply["height"], reply["dpi"]) == (width, height, 512), "%s: %r" % (name, reply))
            check(isinstance(reply["quality"].get("minutiae"), int) and reply["quality"]["minutiae"] > 0,
                  "%s: quality %r" % (name, reply["quality"]))
            check(reply.get("sensor"), "%s: no sensor named" % name)

        # The device test captures for real and shows no image.
        width, height, pixels = load_print("whorl.png")
        pending = Background(lambda: bridge.request("GET", "/api/devices/test-fingerprint"))
        finger = bridge.finger(image(width, height, pixels))
        status, data, _ = pending.join()
        finger.close()
        test = json.loads(data)
        check(status == 200 and test["status"] == "ok", "device test: %r" % test, bridge.text())
        check(test["message"] == "Fingerprint sample scanned successfully", "device test: %r" % test)
        details = test["details"]
        check("data" not in test and details["width"] == str(width) and details["height"] == str(height)
              and details["dpi"] == "512" and details.get("sensor") and int(details["quality.minutiae"]) > 0,
              "device test details: %r" % details)

        # Refused before any capture.
        for headers, body, want in [
            ({"Content-Type": "application/json"}, "{}", (403, "no-origin")),
            ({"Origin": PAGE, "Content-Type": "text/plain"}, "{}", (415, "not-json")),
            (JSON_HEADERS, '{"timeoutMs": 0}', (400, "bad-request")),
            (JSON_HEADERS, '{"timeoutMs": 60001}', (400, "bad-request")),
            (JSON_HEADERS, '{"timeoutMs": "1000"}', (400, "bad-request")),
            (JSON_HEADERS, "[]", (400, "bad-request")),
        ]:
            status, reply, _ = bridge.capture(headers=headers, body=body)
            check((status, reply.get("code")) == want, "%r %r: %d %r" % (headers, body, status, reply))
        status, data, _ = bridge.request("GET", "/api/fingerprint/capture")
        check(status == 405, "GET: %d" % status)

        # What the reader refuses, in words; its error; no finger at all.
        flat = image(200, 200, bytes([200]) * 40000)
        for payload, want, words in [
            (flat, (422, "rejected"), "not clear"),
            (command(-1, 0), (422, "rejected"), "not clear"),
            (command(-1, 1), (422, "rejected"), "lifted too soon"),
            (command(-1, 2), (422, "rejected"), "middle"),
            (command(-1, 3), (422, "rejected"), "lift the finger"),
            (command(-2, 0), (502, "reader-error"), "failed"),
        ]:
            status, reply, _ = capture_with(bridge, payload)
            check((status, reply.get("code")) == want and words in reply["message"],
                  "%r: %d %r" % (payload[:8], status, reply), bridge.text())
        status, reply, _ = bridge.capture(1000)
        check((status, reply.get("code")) == (504, "no-finger"), "no finger: %d %r" % (status, reply))

        # Two callers: the second is told at once; the first still captures.
        first = Background(lambda: bridge.capture(60000))
        finger = bridge.finger(b"")  # the reader is open: the first capture waits
        bridge.wait_for_reader_state("busy")
        status, reply, fields = bridge.capture(60000)
        check((status, reply.get("code")) == (409, "busy") and fields.get("Retry-After"),
              "second caller: %d %r" % (status, reply))
        finger.sendall(image(width, height, pixels))
        status, reply, _ = first.join()
        finger.close()
        check(status == 200, "first caller: %d %r" % (status, reply), bridge.text())

        # A client that goes away frees the reader: the next capture runs,
        # where it would otherwise be "busy" until the first one's minute ran out.
        conn = socket.create_connection(("127.0.0.1", bridge.port))
        body = b'{"timeoutMs": 60000}'
        conn.sendall(b"POST /api/fingerprint/capture HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n"
                     b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                     % (bridge.port, PAGE.encode(), len(body), body))
        bridge.finger(b"").close()  # open: the capture waits for a finger
        conn.close()
        bridge.wait_for_reader_state("ready")
        deadline = time.monotonic() + 10 * SCALE
        while True:
            pending = Background(lambda: bridge.capture(20000))
            finger = bridge.finger(image(width, height, pixels))
            status, reply, _ = pending.join()
            finger.close()
            if status == 200:
                break
            check((status, reply.get("code")) == (409, "busy"), "after the close: %d %r" % (status, reply), bridge.text())
            check(time.monotonic() < deadline, "the reader stayed busy after its client went", bridge.text())
            time.sleep(0.1)
        check("fingerprint capture: cancelled by its caller" in bridge.text(), "no cancellation logged",
              bridge.text())

        # Unplugged: no reader, and the background check says so.
        status, reply, _ = capture_with(bridge, command(-5, 0))
        check((status, reply.get("code")) == (424, "no-reader"), "unplug: %d %r" % (status, reply), bridge.text())
        bridge.wait_for_reader_state("not attached")
        check(not bridge.reader()["connected"], "unplugged yet connected")
        status, reply, _ = bridge.capture(1000)
        check((status, reply.get("code")) == (424, "no-reader"), "after the unplug: %d %r" % (status, reply))

        # The log: each capture's end and length, nothing of an image.
        log = bridge.text()
        for outcome in ["captured", "rejected by the reader", "failed", "no finger in time", "no reader"]:
            check("fingerprint capture: %s after " % outcome in log, "log lacks %r" % outcome, log)
        raw = log.encode("utf-8", "replace")
        for pixels in fed_images:
            for start in range(0, len(pixels) - 32, len(pixels) // 8):
                piece = pixels[start:start + 32]
                check(piece not in raw and base64.b64encode(piece)[:24] not in raw, "the log holds image data")
        check(max((len(line) for line in log.splitlines()), default=0) < 400, "a long log line", log)
    finally:
        bridge.close()


def case_simulated(exe):
    bridge = Bridge(exe, None)
    try:
        status, reply, fields = bridge.capture(1000)
        check((status, reply.get("code")) == (409, "not-configured") and fields.get("Cache-Control") == "no-store",
              "capture: %d %r" % (status, reply))
        status, data, _ = bridge.request("GET", "/api/devices/test-fingerprint")
        test = json.loads(data)
        check(test["message"] == "Fingerprint sample scanned successfully" and
              test["details"]["format"] == "ISO-19794-2", "device test: %r" % test)
        check(bridge.reader()["state"] == "ready", "health: %r" % bridge.reader())
    finally:
        bridge.close()


CASES = {"capture": case_capture, "simulated": case_simulated}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    opts = parser.parse_args()
    try:
        CASES[opts.case](opts.exe)
    except Failure as e:
        print("FAIL:", e, file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
