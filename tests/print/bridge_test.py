#!/usr/bin/env python3
"""The bridge printing through the system's spooler, over real sockets and a
private CUPS (private_cups.py): the bridge is started with a roles file of
the test's own (KORVEX_PRINTERS_FILE) and the private daemon's socket.

    bridge_test.py --exe PATH [--wine-run SCRIPT --template DIR] CASE

print        the jobs of the table reach their queues byte for byte (every
             byte value, a job of several 64 KiB pieces, 512 KiB, a queue
             named with non-ASCII letters); a repeated jobId prints once;
             an unknown or unconfigured printer, no Origin, a refused Origin
             and a body that is not JSON print nothing and say why; the
             devices show the queues.
bad-files    a table of bad roles files: each gives its one log line naming
             the file and the fault, and the bridge serves simulated devices.

Everything started here is ended here, by process id.
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from private_cups import PrivateCups  # noqa: E402
from print_test import ASCII_QUEUE, UTF8_QUEUE, Failure, check, diff, pattern  # noqa: E402

SCALE = float(os.environ.get("KORVEX_TEST_TIME_SCALE", "1"))
PAGE = "http://localhost:3000"  # an origin the gate allows
SIMULATED = [
    {"name": "thermal-receipt-printer", "type": "printer/thermal", "connected": True, "state": "ready"},
    {"name": "barcode-label-printer", "type": "printer/barcode", "connected": True, "state": "ready"},
]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Bridge:
    """The bridge, headless on a free port, with the given roles file; its
    log in a file. Under Wine in a prefix of its own, prepared once the
    private CUPS has its queues (Wine copies the CUPS queues when a prefix's
    first program loads winspool)."""

    def __init__(self, opts, env, roles_path):
        self.opts, self.env, self.port, self.proc, self.prefix = opts, dict(env), free_port(), None, None
        self.tmp = tempfile.mkdtemp(prefix="korvex-bridge-print-")
        runner = []
        self.env["KORVEX_PRINTERS_FILE"] = roles_path
        if opts.wine_run:
            self.env["LC_ALL"] = "C.UTF-8"
            self.env["KORVEX_PRINTERS_FILE"] = "Z:" + roles_path.replace("/", "\\")
            self.env["WINEDEBUG"] = "-all"
            self.prefix = os.path.join(self.tmp, "prefix")
            prepare = subprocess.run([opts.wine_run, "--prepare", self.prefix, "--template", opts.template],
                                     env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     timeout=900 * SCALE)
            check(prepare.returncode == 0, "wine-run --prepare: status %d" % prepare.returncode)
            runner = [opts.wine_run, "--prefix", self.prefix, "--timeout", "600"]
        self.log = open(os.path.join(self.tmp, "log"), "w+b")
        self.proc = subprocess.Popen(runner + [opts.exe, "-no-tray", "-port", str(self.port)], env=self.env,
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

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30 * SCALE)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read(), dict(r.getheaders())
        finally:
            conn.close()

    def json(self, method, path, body=None, headers=None):
        status, data, _ = self.request(method, path, body, headers)
        return status, json.loads(data)

    def print(self, printer, job_id, data, origin=PAGE, content_type="application/json"):
        headers = {}
        if origin:
            headers["Origin"] = origin
        if content_type:
            headers["Content-Type"] = content_type
        body = json.dumps({"printer": printer, "jobId": job_id, "data": base64.b64encode(data).decode(),
                           "name": "Korvex test"})
        return self.json("POST", "/api/print", body, headers)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30 * SCALE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.prefix:
            subprocess.run([self.opts.wine_run, "--finish", self.prefix], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, timeout=300 * SCALE)
            self.prefix = None
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def write_roles(folder, text):
    path = os.path.join(folder, "printers.json")
    with open(path, "wb") as f:
        f.write(text.encode("utf-8") if isinstance(text, str) else text)
    return path


def devices(bridge):
    status, health = bridge.json("GET", "/health")
    check(status == 200, "/health", health)
    return [d for d in health["devices"] if d["name"] in ("thermal-receipt-printer", "barcode-label-printer")]


# ---------------------------------------------------------------- the cases


def case_print(opts):
    cups = PrivateCups().start()
    folder = tempfile.mkdtemp(prefix="korvex-roles-")
    try:
        cups.add_queue(ASCII_QUEUE)
        cups.add_queue(UTF8_QUEUE, description="Küche")
        cups.add_queue("Korvex_Not_A_Role")
        roles = write_roles(folder, json.dumps({"roles": {
            "receipt": {"queue": ASCII_QUEUE, "language": "escpos"},
            "label": {"queue": UTF8_QUEUE, "language": "zpl"}}}, ensure_ascii=False))
        with Bridge(opts, cups.env(), roles) as bridge:
            # The printers and the roles, listed afresh.
            status, listed = bridge.json("GET", "/api/printers")
            check(status == 200, "/api/printers", listed)
            names = sorted(q["name"] for q in listed["queues"])
            check(names == sorted([ASCII_QUEUE, UTF8_QUEUE, "Korvex_Not_A_Role"]), "the queues", listed)
            check(listed["roles"]["label"] == {"queue": UTF8_QUEUE, "address": "", "language": "zpl",
                                               "exists": True}, "the label role", listed)

            # The jobs of the table, each once; every job's state readable.
            jobs = [
                ("receipt", "all-bytes", bytes(range(256)), ASCII_QUEUE),
                ("receipt", "pieces", pattern(3 * 65536 + 1234, 7), ASCII_QUEUE),
                ("receipt", "512-KiB", pattern(512 * 1024, 11), ASCII_QUEUE),
                (UTF8_QUEUE, "non-ASCII-queue", b"^XA^FDK\xc3\xbcche^FS^XZ" + bytes(range(255, -1, -1)), UTF8_QUEUE),
            ]
            for printer, job_id, data, queue in jobs:
                status, reply = bridge.print(printer, job_id, data)
                check(status == 202 and reply["job"]["queue"] == queue and reply["job"]["bytes"] == len(data),
                      "print " + job_id, status, reply)
            status, again = bridge.print("receipt", "all-bytes", b"printed twice?")
            check(status == 200 and again["repeated"] and again["job"]["bytes"] == 256, "a repeated jobId", again)

            # Refusals: nothing printed, and why.
            refusals = [
                (("receipt", "t1", b"x"), {"origin": None}, 403, "no-origin"),
                (("receipt", "t2", b"x"), {"origin": "https://elsewhere.example"}, 403, None),
                (("receipt", "t3", b"x"), {"content_type": "text/plain"}, 415, "not-json"),
                (("Korvex_Not_A_Role", "t4", b"x"), {}, 409, "not-configured"),
                (("Korvex_No_Such_Queue", "t5", b"x"), {}, 409, "not-configured"),
                (("receipt", "t6", pattern(512 * 1024 + 1, 5)), {}, 413, "too-large"),
            ]
            for args, kwargs, want, code in refusals:
                try:
                    status, reply = bridge.print(*args, **kwargs)
                except json.JSONDecodeError:
                    status, reply = 403, {}  # the gate's refusal is plain text
                check(status == want and reply.get("code") == code, "refused: %s %s" % (args[1], kwargs),
                      status, reply)
                status, _ = bridge.json("GET", "/api/print/jobs/" + args[1])
                check(status == 404, "a refused job is no job: " + args[1])

            # The devices show the queues; the states follow the spooler.
            check(devices(bridge) == [dict(d, connected=True, state="ready") for d in SIMULATED], "the devices",
                  devices(bridge))
            cups.wait_drained()
            done = ("printed", "unknown") if opts.wine_run else ("printed",)
            deadline = time.monotonic() + 30 * SCALE
            for _, job_id, data, _ in jobs:
                while True:
                    status, reply = bridge.json("GET", "/api/print/jobs/" + job_id)
                    check(status == 200 and reply["job"]["error"] is None, "the state of " + job_id, reply)
                    if reply["job"]["state"] in done:
                        break
                    check(time.monotonic() < deadline, "%s never printed" % job_id, reply)
                    time.sleep(0.2)
            log = bridge.text()
            for _, job_id, data, queue in jobs:
                line = 'print job "%s" to queue "%s": %d bytes' % (job_id, queue, len(data))
                check(line in log, "the log names the job, its queue and size", line, log)

        # Byte for byte, each job once.
        for queue in (ASCII_QUEUE, UTF8_QUEUE, "Korvex_Not_A_Role"):
            want = [data for _, _, data, q in jobs if q == queue]
            got = cups.captured_jobs(queue)
            check(len(got) == len(want), "%s: %d jobs captured, %d sent" % (queue, len(got), len(want)))
            for data, job in zip(want, got):
                if job.data != data:
                    raise Failure("%s: job %d differs: %s" % (queue, job.id, diff(data, job.data)))

        # A role whose queue is gone: the device says so, and the job prints nothing.
        roles = write_roles(folder, json.dumps({"roles": {"receipt": {"queue": "Korvex_Unplugged"}}}))
        with Bridge(opts, cups.env(), roles) as bridge:
            deadline = time.monotonic() + 30 * SCALE
            while devices(bridge)[0]["connected"]:
                check(time.monotonic() < deadline, "the missing queue's device", devices(bridge))
                time.sleep(0.2)
            check(devices(bridge) == [dict(SIMULATED[0], connected=False, state="offline"), SIMULATED[1]],
                  "a missing queue is an offline device; the label stays simulated", devices(bridge))
            # Before the bridge's first listing, a device is offline too, and
            # a job is tried on the spooler; a listing of its own settles it.
            status, listing = bridge.json("GET", "/api/printers")
            check(status == 200, "/api/printers", listing)
            status, reply = bridge.print("receipt", "gone", b"x")
            check(status == 424 and reply["code"] == "queue-missing", "a missing queue", status, reply)
            status, reply = bridge.print("label", "sim", b"x")
            check(status == 409 and reply["code"] == "not-configured", "a simulated role", status, reply)
        cups.wait_drained()
        check(len(cups.captured_jobs(ASCII_QUEUE)) == 3 and len(cups.captured_jobs(UTF8_QUEUE)) == 1,
              "nothing more was printed")
    finally:
        cups.stop()
        shutil.rmtree(folder, ignore_errors=True)


BAD_FILES = [
    # the file's text, a part of its log line
    ("{\"roles\": ", "not valid JSON"),
    ("\xff\xfe{}", "not valid JSON"),
    ("[\"receipt\"]", "not a JSON object"),
    ("{\"printers\": {}}", "\"roles\" is missing or not an object"),
    ("{\"roles\": {\"scanner\": {\"queue\": \"Q\"}}}", "unknown role \"scanner\""),
    ("{\"roles\": {\"label\": {\"queue\": \"Q\", \"language\": \"epl\"}}}", "label: unknown language \"epl\""),
    ("{\"roles\": {\"receipt\": {\"queue\": 42}}}", "receipt: the queue name is not text"),
    ("{\"roles\": {\"receipt\": {}}}", "receipt: neither \"queue\" nor \"address\" is given"),
    (None, "cannot be read"),  # a folder where the file should be
]


def case_bad_files(opts):
    folder = tempfile.mkdtemp(prefix="korvex-roles-")
    try:
        for text, fault in BAD_FILES:
            if text is None:
                path = os.path.join(folder, "folder.json")
                os.makedirs(path, exist_ok=True)
            else:
                path = write_roles(folder, text.encode("latin-1") if text.startswith("\xff") else text)
            with Bridge(opts, os.environ, path) as bridge:
                check(devices(bridge) == SIMULATED, "%s: simulated devices" % fault, devices(bridge))
                status, reply = bridge.print("receipt", "x", b"x")
                check(status == 409 and reply["code"] == "not-configured", "%s: nothing to print to" % fault,
                      status, reply)
                shown = bridge.env["KORVEX_PRINTERS_FILE"]
                lines = [l for l in bridge.text().splitlines() if "printers file" in l]
                want = "printers file %s: %s" % (shown, fault)
                check(len(lines) == 1 and want in lines[0] and lines[0].endswith("the printers stay simulated"),
                      "one log line naming the file and the fault", want, lines)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


CASES = {"print": case_print, "bad-files": case_bad_files}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, help="the bridge")
    parser.add_argument("--wine-run", help="scripts/wine-run: the bridge is the Windows executable")
    parser.add_argument("--template", help="the Wine prefix to copy")
    parser.add_argument("case", choices=sorted(CASES))
    opts = parser.parse_args()
    try:
        CASES[opts.case](opts)
    except Failure as e:
        print("FAIL %s: %s" % (opts.case, e), file=sys.stderr)
        return 1
    print("ok %s" % opts.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
