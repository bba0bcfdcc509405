#!/usr/bin/env python3
"""A bounded soak of the bridge: a minute of mixed, concurrent and hostile
traffic on loopback, then a check that it is still right and left nothing
behind.

    soak.py BRIDGE [--seconds 60] [--rss-tolerance-kib 1024 | --no-rss-check]

The bridge is started headless on a free port, with a default-handler
launcher first on PATH that opens nothing. Clients run side by side:
  - kept-alive clients sending requests to every route, some pipelined, each
    reply checked (status, content type, body);
  - clients that vanish mid-request (half a request line, half a body, a
    reset right after the request);
  - a client that sends its requests one byte at a time;
  - oversized request lines, headers and bodies;
  - preflights from many origins, allowed and refused;
  - rounds of many large bodies left pending short of their last byte, more
    than the bridge's budget for buffered requests holds: each is let in
    ("100 Continue", then 200 once complete) or refused at once (503 with
    Retry-After), while the other clients are served as before.
At the end: the process still runs, its resident memory after the run is
within the tolerance of what it was after the warm-up, and its sockets and
threads are back to what they were.
"""

import argparse
import json
import os
import random
import re
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

TIMEOUT = 10.0
DEVICES = {"thermal-receipt-printer", "barcode-label-printer", "digitalpersona-4500", "tra-efd-vfd", "fake-device"}
TESTS = {
    "/api/devices/test-print": ("Thermal receipt test print succeeded", True),
    "/api/devices/test-barcode": ("Barcode label test print succeeded", True),
    "/api/devices/test-fingerprint": ("Fingerprint sample scanned successfully", False),
    "/api/devices/test-efd": ("TRA EFD fiscal signing verified", False),
}
JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
HTML = "text/html; charset=utf-8"


class Failures:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []
        self.counts = {}

    def add(self, what):
        with self.lock:
            if what not in self.items and len(self.items) < 20:
                self.items.append(what)
            self.counts["failures"] = self.counts.get("failures", 0) + 1

    def count(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


class Conn:
    """One kept-alive client connection with a reader for replies."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed by the bridge")
        self.buf += chunk

    def read(self, head=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        top, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = top.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ", 2)[1])
        headers = {}
        for line in lines[1:]:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
        if "transfer-encoding" in headers:
            raise ValueError("unexpected transfer-encoding %r" % headers["transfer-encoding"])
        length = 0 if head or status in (204, 304) else int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return Reply(status, headers, body)


def request(method, path, headers=(), body=b""):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1"]
    lines += ["%s: %s" % h for h in headers]
    if body or method in ("POST", "PUT"):
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


# Each case: (request bytes, is HEAD, check(reply) -> error text or None).
def expect(status, ctype=None, body=None, check=None, headers=()):
    def run(r):
        if r.status != status:
            return "status %d, want %d (%r)" % (r.status, status, r.body[:80])
        if ctype is not None and r.headers.get("content-type") != ctype:
            return "content-type %r, want %r" % (r.headers.get("content-type"), ctype)
        if body is not None and r.body != body:
            return "body %r, want %r" % (r.body[:120], body)
        for k, v in headers:
            if r.headers.get(k.lower()) != v:
                return "header %s %r, want %r" % (k, r.headers.get(k.lower()), v)
        if check is not None:
            return check(r)
        return None
    return run


def health_body(r):
    if not r.body.endswith(b"\n") or r.body.count(b"\n") != 1:
        return "health body is not one line"
    h = json.loads(r.body)
    if h["status"] != "ok" or h["version"] != os.environ["KORVEX_VERSION"] or h["edition"] != "legacy":
        return "health %r" % h
    if {d["name"] for d in h["devices"]} != DEVICES or not all(d["state"] == "ready" for d in h["devices"]):
        return "health devices %r" % h["devices"]
    return None


def test_body(path):
    message, has_data = TESTS[path]

    def run(r):
        b = json.loads(r.body)
        keys = ["data", "details", "message", "status"] if has_data else ["details", "message", "status"]
        if list(b) != keys or b["status"] != "ok" or b["message"] != message:
            return "%s reply %r" % (path, b)
        return None
    return run


def status_page(r):
    text = " ".join(re.sub(r"<[^>]*>", " ", r.body.decode()).split())
    if "Korvex Health System Service" not in text or f"Version: {os.environ['KORVEX_VERSION']} (legacy edition)" not in text:
        return "status page %r" % text[:200]
    missing = [d for d in DEVICES if d not in text]
    return "status page lacks %s" % missing if missing else None


def cases():
    cors = lambda o: (("Access-Control-Allow-Origin", o),
                      ("Access-Control-Allow-Methods", "GET, POST, OPTIONS"))
    c = []
    for m in ("GET", "POST", "PUT"):
        c.append((request(m, "/health"), False, expect(200, JSON, check=health_body)))
    c.append((request("GET", "/api/devices", [("Origin", "http://localhost:5173")]), False,
              expect(200, JSON, check=health_body, headers=cors("http://localhost:5173"))))
    c.append((request("HEAD", "/health"), True, expect(200, JSON, body=b"")))
    for path in TESTS:
        c.append((request("GET", path + "?x=1"), False, expect(200, JSON, check=test_body(path))))
        c.append((request("POST", path, body=b"{}"), False, expect(200, JSON, check=test_body(path))))
    c.append((request("GET", "/status"), False, expect(200, HTML, check=status_page)))
    c.append((request("GET", "/api/system/open-url"), False, expect(405, TEXT, b"Method not allowed\n")))
    c.append((request("POST", "/api/system/open-url", body=b'{"url":5}'), False,
              expect(400, TEXT, b"Invalid URL payload\n")))
    c.append((request("POST", "/api/system/open-url", body=b'{"url":"ftp://x"}'), False,
              expect(400, TEXT, b"Only HTTP/HTTPS URLs allowed\n")))
    c.append((request("GET", "/nope"), False, expect(404, TEXT, b"404 page not found\n")))
    c.append((request("GET", "/health/"), False, expect(404, TEXT, b"404 page not found\n")))
    c.append((request("GET", "//health?a=b"), False, expect(301, headers=(("Location", "/health?a=b"),))))
    c.append((request("GET", "/health", [("Origin", "http://evil.example")]), False,
              expect(403, TEXT, b"Forbidden: unauthorized origin\n")))
    return c


# A launch per valid open-URL request spawns a process: kept rare.
OPEN_URL = (request("POST", "/api/system/open-url", [("Content-Type", "application/json")],
                    b'{"url":"https://example.org/soak"}'), False, expect(200, JSON, b'{"status":"ok"}\n'))


class Soak:
    def __init__(self, port, seconds, failures):
        self.port, self.failures = port, failures
        self.end = time.monotonic() + seconds
        self.cases = cases()

    def running(self):
        return time.monotonic() < self.end

    def check(self, conn, case):
        req, head, check = case
        r = conn.read(head=head)
        err = check(r)
        if err:
            self.failures.add("%s: %s" % (req.split(b"\r\n", 1)[0].decode(), err))
        self.failures.count("checked")

    def mixed(self, seed):
        rnd = random.Random(seed)
        while self.running():
            try:
                conn = Conn(self.port)
                for _ in range(rnd.randint(1, 40)):
                    if not self.running():
                        break
                    if rnd.random() < 0.2:
                        batch = [rnd.choice(self.cases) for _ in range(rnd.randint(2, 6))]
                        conn.send(b"".join(c[0] for c in batch))  # pipelined
                        for c in batch:
                            self.check(conn, c)
                        self.failures.count("pipelined", len(batch))
                    else:
                        case = OPEN_URL if rnd.random() < 0.01 else rnd.choice(self.cases)
                        conn.send(case[0])
                        self.check(conn, case)
                conn.close()
            except Exception as e:  # a well-formed exchange must not fail
                self.failures.add("mixed client: %r" % e)

    def vanishing(self, seed):
        rnd = random.Random(seed)
        full = request("POST", "/api/devices/test-print", body=b"x" * 100)
        while self.running():
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
                kind = rnd.randrange(4)
                if kind == 0:
                    s.sendall(full[: rnd.randrange(1, len(full))])
                elif kind == 1:
                    s.sendall(request("POST", "/health", body=b"y" * 5000)[:200])
                elif kind == 2:
                    s.sendall(full)
                    # A reset instead of an orderly close.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                else:
                    pass  # connects and says nothing
                s.close()
                self.failures.count("vanished")
            except Exception as e:
                self.failures.add("vanishing client: %r" % e)
            time.sleep(0.002)

    def trickle(self):
        case = (request("GET", "/health", [("Origin", "http://127.0.0.1:3000")]), False,
                expect(200, JSON, check=health_body))
        while self.running():
            try:
                conn = Conn(self.port)
                for byte in case[0]:
                    conn.send(bytes([byte]))
                    time.sleep(0.005)
                self.check(conn, case)
                conn.close()
                self.failures.count("trickled")
            except Exception as e:
                self.failures.add("one-byte client: %r" % e)

    def pending(self):
        size = 1024 * 1024
        head = (b"POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                b"Content-Length: %d\r\n\r\n" % size)
        body = b"p" * (size - 1)
        while self.running():
            held = []
            try:
                for _ in range(80):
                    conn = Conn(self.port)
                    conn.send(head)
                    r = conn.read()
                    if r.status == 100:
                        held.append(conn)
                        conn.send(body)
                        continue
                    if r.status != 503 or "retry-after" not in r.headers:
                        self.failures.add("pending body: status %d, want 100 or 503 with Retry-After" % r.status)
                    self.failures.count("budget-refused")
                    conn.close()
                time.sleep(0.5)
                for conn in held:
                    conn.send(b"p")
                    r = conn.read()
                    if r.status != 200:
                        self.failures.add("pending body, completed: status %d, want 200" % r.status)
                self.failures.count("pending", len(held))
            except Exception as e:
                self.failures.add("pending-body client: %r" % e)
            finally:
                for conn in held:
                    conn.close()

    def oversized(self, seed):
        rnd = random.Random(seed)
        big = [
            ("a 64 KiB request line", b"GET /" + b"a" * 64 * 1024 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            ("a 16 KiB header", b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Pad: " + b"b" * 16 * 1024 + b"\r\n\r\n"),
            ("24 KiB of small header fields", b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-A: 1\r\n" * 3000 + b"\r\n"),
            ("a declared 4 MiB body", b"POST /api/system/open-url HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4194304\r\n\r\n"
             + b"{" * 256 * 1024),
        ]
        while self.running():
            what, data = rnd.choice(big)
            try:
                conn = Conn(self.port)
                try:
                    conn.send(data)
                    r = conn.read()
                    # Its room may meet a budget that the pending bodies filled.
                    budget_refused = r.status == 503 and "retry-after" in r.headers
                    if not 400 <= r.status < 500 and not budget_refused:
                        self.failures.add("oversized, %s: status %d, want a 4xx or 503" % (what, r.status))
                except (ConnectionError, BrokenPipeError):
                    pass  # refused by closing: fine
                conn.close()
                self.failures.count("oversized")
            except Exception as e:
                self.failures.add("oversized, %s: %r" % (what, e))
            time.sleep(0.02)

    def preflights(self, seed):
        rnd = random.Random(seed)
        while self.running():
            try:
                conn = Conn(self.port)
                for _ in range(20):
                    if rnd.random() < 0.5:
                        origin = rnd.choice(["http://localhost:%d", "http://127.0.0.1:%d"]) % rnd.randint(1, 65535)
                        want = expect(204, body=b"", headers=(("Access-Control-Allow-Origin", origin),))
                    else:
                        origin = rnd.choice(["https://clinic%d.example", "http://localhost%d", "null%d",
                                             "HTTP://LOCALHOST:%d", "http://[::1]:%d"]) % rnd.randint(1, 99999)
                        want = expect(403, TEXT, b"Forbidden: unauthorized origin\n")
                    req = request("OPTIONS", rnd.choice(["/api/system/open-url", "/health", "/x"]),
                                  [("Origin", origin), ("Access-Control-Request-Method", "POST"),
                                   ("Access-Control-Request-Headers", "content-type")])
                    conn.send(req)
                    self.check(conn, (req, False, want))
                    self.failures.count("preflights")
                conn.close()
            except Exception as e:
                self.failures.add("preflight client: %r" % e)


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def sockets(pid):
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ready(port, proc, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise SystemExit("the bridge ended at start-up with status %d" % proc.returncode)
        try:
            conn = Conn(port)
            conn.send(request("GET", "/health"))
            if conn.read().status == 200:
                conn.close()
                return
        except OSError:
            time.sleep(0.02)
    raise SystemExit("the bridge did not answer within %.0f s" % limit)


def run_load(port, seconds, failures, seed):
    soak = Soak(port, seconds, failures)
    workers = [threading.Thread(target=soak.mixed, args=(seed + i,)) for i in range(6)]
    workers += [threading.Thread(target=soak.vanishing, args=(seed + 10 + i,)) for i in range(2)]
    workers += [threading.Thread(target=soak.trickle),
                threading.Thread(target=soak.oversized, args=(seed + 20,)),
                threading.Thread(target=soak.pending),
                threading.Thread(target=soak.preflights, args=(seed + 30,))]
    for w in workers:
        w.start()
    for w in workers:
        w.join(seconds + 4 * TIMEOUT)
        if w.is_alive():
            failures.add("a client did not finish")


def settle(pid, want_sockets, want_threads, limit=10.0):
    """Waits until the sockets and threads are back to the baseline."""
    end = time.monotonic() + limit
    while True:
        s, t = sockets(pid), threads(pid)
        if (s <= want_sockets and t <= want_threads) or time.monotonic() > end:
            return s, t
        time.sleep(0.1)


def settled_rss(pid, window=5.0):
    """The resident memory once the load has ended: the least seen over a
    few seconds, as the bridge gives back what the last large bodies took
    (the pool's extra threads leave, and their memory with them)."""
    end = time.monotonic() + window
    least = proc_status(pid, "VmRSS")
    while time.monotonic() < end:
        time.sleep(0.2)
        least = min(least, proc_status(pid, "VmRSS"))
    return least


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bridge")
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("KORVEX_SOAK_SECONDS", 60)))
    ap.add_argument("--warmup", type=float, default=8)
    ap.add_argument("--rss-tolerance-kib", type=int, default=1024)
    ap.add_argument("--given-back-kib", type=int, default=8 * 1024)
    ap.add_argument("--no-rss-check", action="store_true", help="under a sanitizer, whose memory grows by design")
    ap.add_argument("--seed", type=int, default=int(os.environ.get("KORVEX_SOAK_SEED", 1)))
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="korvex-soak-")
    launcher = os.path.join(work, "xdg-open")
    with open(launcher, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(launcher, stat.S_IRWXU)
    env = dict(os.environ, PATH=work + os.pathsep + os.environ.get("PATH", ""))

    port = free_port()
    proc = subprocess.Popen([args.bridge, "-no-tray", "-port", str(port)], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    failures = Failures()
    try:
        wait_ready(port, proc)
        pid = proc.pid
        idle_rss = proc_status(pid, "VmRSS")

        # Warm-up: the same load, so that the allocator and the launcher's
        # helper thread reach their working size before the baseline.
        run_load(port, args.warmup, failures, args.seed + 1000)
        base_sockets, base_threads = settle(pid, 1, 1, limit=3)
        base_rss = settled_rss(pid)

        t0 = time.monotonic()
        run_load(port, args.seconds, failures, args.seed)
        took = time.monotonic() - t0

        if proc.poll() is not None:
            failures.add("the bridge ended during the soak with status %d" % proc.returncode)
            end_sockets = end_threads = end_rss = peak = -1
        else:
            end_sockets, end_threads = settle(pid, base_sockets, base_threads)
            end_rss = settled_rss(pid)
            peak = proc_status(pid, "VmHWM")
            # Still right after all that.
            conn = Conn(port)
            conn.send(request("GET", "/health"))
            err = expect(200, JSON, check=health_body)(conn.read())
            conn.close()
            if err:
                failures.add("after the soak: " + err)

        c = failures.counts
        print("soak: %.0f s, %d replies checked (%d pipelined), %d vanished, %d one-byte, %d oversized, %d preflights, "
              "%d large bodies held pending (%d refused past the budget)"
              % (took, c.get("checked", 0), c.get("pipelined", 0), c.get("vanished", 0), c.get("trickled", 0),
                 c.get("oversized", 0), c.get("preflights", 0), c.get("pending", 0), c.get("budget-refused", 0)))
        print("memory: VmRSS idle %d KiB, after warm-up %d KiB, at the end %d KiB (growth %+d KiB, tolerance %d KiB), "
              "peak VmHWM %d KiB" % (idle_rss, base_rss, end_rss, end_rss - base_rss, args.rss_tolerance_kib, peak))
        print("sockets: %d after warm-up, %d at the end; threads: %d after warm-up, %d at the end"
              % (base_sockets, end_sockets, base_threads, end_threads))
        if not args.no_rss_check and end_rss - base_rss > args.rss_tolerance_kib:
            failures.add("resident memory grew by %d KiB" % (end_rss - base_rss))
        # The large bodies' memory goes back once they are gone: an idle
        # bridge is near its idle figure again, far below the 64 MiB budget.
        if not args.no_rss_check and end_rss - idle_rss > args.given_back_kib:
            failures.add("resident memory %d KiB above the idle figure after the load" % (end_rss - idle_rss))
        if end_sockets > base_sockets:
            failures.add("%d socket(s) left open" % (end_sockets - base_sockets))
        if end_threads > base_threads:
            failures.add("%d thread(s) left running" % (end_threads - base_threads))
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        stderr = proc.stderr.read().decode(errors="replace")
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)

    if c.get("checked", 0) == 0:
        failures.add("no reply was checked")
    if failures.items:
        print("FAILED: %d failure(s); the first distinct ones:" % c.get("failures", 0))
        for f in failures.items:
            print("  " + f)
        if stderr.strip():
            print("bridge stderr:\n" + stderr[-4000:])
        sys.exit(1)
    print("soak passed")


if __name__ == "__main__":
    main()
