#!/usr/bin/env python3
"""The bridge printing through the system's spooler, over real sockets and a
private CUPS (private_cups.py): the bridge is started with a roles file of
the test's own (KORVEX_PRINTERS_FILE) and the private daemon's socket.

    bridge_test.py --exe PATH [--wine-run SCRIPT --template DIR] CASE
    bridge_test.py --exe PATH --tool COMPOSE_TOOL --artifacts DIR documents

print        the jobs of the table reach their queues byte for byte (every
             byte value, a job of several 64 KiB pieces, 512 KiB, a queue
             named with non-ASCII letters); a repeated jobId prints once;
             an unknown or unconfigured printer, no Origin, a refused Origin
             and a body that is not JSON print nothing and say why; the
             devices show the queues; a receipt and a label composed by the
             bridge arrive as the composer makes them (the case the Windows
             executable runs under Wine).
documents    receipts and labels composed by the bridge: for each code table
             a bridge whose roles use it, a receipt of accented names and a
             character outside the table, each captured job read back into
             its transcript (compose_tool) and compared; a long two-column
             line, styles, codes, the drawer pulse and the cut; labels in
             ZPL rendered to pictures (kept in the artifacts folder) whose
             codes scan back, and in TSPL through the transcript; a repeated
             jobId and a label item off the edge print nothing.
hung-spooler the private CUPS stopped (SIGSTOP) while 40 pages list the
             printers at once: /health stays answered throughout, each
             listing is answered from the last one (saying how old it is)
             or refused with 503, a job handed to the stopped scheduler
             fails with the real reason; once CUPS goes on, listings are
             fresh again. The time /health took is printed. Under Wine the
             same through winspool, whose calls take no time-out.
bad-files    a table of bad roles files: each gives its one log line naming
             the file and the fault, and the bridge serves simulated devices.
network      a receipt role with the address of a fake network printer on
             loopback (FakeNetworkPrinter): the printer's own status reaches
             /health and the job's state, the job's bytes arrive whole on
             the raw port, and a printer gone is "unreachable".

Everything started here is ended here, by process id.
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "compose"))
from private_cups import PrivateCups  # noqa: E402
from print_test import ASCII_QUEUE, UTF8_QUEUE, Failure, check, diff, pattern  # noqa: E402
from label_scan_test import codes, render, scan  # noqa: E402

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

    def document(self, kind, doc):
        """A receipt or a label document, posted as a page would."""
        return self.json("POST", "/api/print/" + kind, json.dumps(doc),
                         {"Origin": PAGE, "Content-Type": "application/json"})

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


def png_1bit(rows):
    """A 1-bit grey PNG of the given rows of bytes (a set bit is white)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", 8 * len(rows[0]), len(rows), 1, 0, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


# Documents the bridge composes, with the bytes they make for the roles of
# the print case: PC858 (ESC t 19, the euro sign at 0xD5, no omega) and a
# 50 x 30 mm ZPL label at 8 dots per mm. The logo receipt: the stored logo
# (FS p 1 0), then an 8 x 2 picture centred (ESC a 1) in one GS v 0 band,
# its dots the PNG's bits inverted.
COMPOSED = [
    ("receipt", {"jobId": "receipt-doc", "lines": [{"text": "Jürgen 25,00 € Ω", "bold": True}, {"drawer": 5},
                                                   {"cut": "full"}]},
     b"\x1b@\x1bt\x13\x1bE\x01J\x81rgen 25,00 \xd5 ?\n\x1bp\x01\x32\x64\x1dVA\x00", ASCII_QUEUE, 1),
    ("label", {"jobId": "label-doc", "items": [{"text": "Küche ^FS", "x": 2, "y": 2, "size": 3}]},
     "^XA\n^CI28\n^PW400\n^LL240\n^FO16,16^A0N,24,24^FH\\^FDKüche \\5EFS^FS\n^PQ1\n^XZ\n".encode(), UTF8_QUEUE, 0),
    ("receipt", {"jobId": "receipt-logo", "lines": [
        {"logo": 1}, {"image": base64.b64encode(png_1bit([b"\x0f", b"\xf0"])).decode()}, {"text": "Zahanati"}]},
     b"\x1b@\x1bt\x13\x1cp\x01\x00\x1ba\x01\x1dv0\x00\x01\x00\x02\x00\xf0\x0f\x1ba\x00Zahanati\n", ASCII_QUEUE, 0),
]


def case_print(opts):
    cups = PrivateCups().start()
    folder = tempfile.mkdtemp(prefix="korvex-roles-")
    try:
        cups.add_queue(ASCII_QUEUE)
        cups.add_queue(UTF8_QUEUE, description="Küche")
        cups.add_queue("Korvex_Not_A_Role")
        roles = write_roles(folder, json.dumps({"roles": {
            "receipt": {"queue": ASCII_QUEUE, "language": "escpos", "codeTable": "pc858"},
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

            # A receipt and a label composed by the bridge, byte for byte as
            # the composer's own tests read them back.
            for kind, doc, data, queue, replaced in COMPOSED:
                status, reply = bridge.document(kind, doc)
                check(status == 202 and reply["job"]["queue"] == queue and reply["job"]["bytes"] == len(data) and
                      reply["replaced"] == replaced, "print " + doc["jobId"], status, reply)
                jobs.append((kind, doc["jobId"], data, queue))
            status, reply = bridge.document("receipt", COMPOSED[0][1])
            check(status == 200 and reply["repeated"], "a repeated receipt", status, reply)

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
        sent = {queue: sum(1 for job in jobs if job[3] == queue) for queue in (ASCII_QUEUE, UTF8_QUEUE)}
        check(len(cups.captured_jobs(ASCII_QUEUE)) == sent[ASCII_QUEUE] and
              len(cups.captured_jobs(UTF8_QUEUE)) == sent[UTF8_QUEUE], "nothing more was printed", sent)
    finally:
        cups.stop()
        shutil.rmtree(folder, ignore_errors=True)


LABEL_QUEUE = "Korvex_Label"

# Each code table in a bridge of its own: the roles file's members for it
# (a printer's own ESC t number in one), the label printer's language and
# dots per mm, a name of letters the table holds, and a character it does
# not (UTF-8 holds every one).
TABLES = [
    ({"codeTable": "pc437", "paperWidthDots": 384}, ("zpl", 8), "Zoë Müller-Ångström", "€"),
    ({"codeTable": "pc850"}, ("tspl", 8), "Øystein Þór Núñez", "Ω"),
    ({"codeTable": "pc858"}, ("zpl", 12), "Jürgen Weiß 25,00 €", "Ω"),
    ({"codeTable": "wpc1252", "codeTableNumber": 47}, ("zpl", 8), "Šárka Žižková – Œuvre €", "Ω"),
    ({"codeTable": "utf8"}, ("zpl", 8), "Ngozi Ωμέγα 漢字", None),
]
TABLE_NUMBERS = {"pc437": 0, "pc850": 2, "pc858": 19}

# The documents printed once, on the first table's bridge: document, transcript.
RECEIPTS = [
    ({"jobId": "columns", "lines": [
        {"columns": ["Consultation générale et vaccination contre la fièvre jaune", "25,000.00"]},
        {"columns": ["Total", "125,000.00"]},
        {"rule": True}]},
     ["Consultation générale  25,000.00",
      "et vaccination contre",
      "la fièvre jaune",
      "Total                 125,000.00",
      "-" * 32]),
    ({"jobId": "codes", "lines": [
        {"text": "Zahanati", "align": "center", "bold": True, "width": 2, "height": 2},
        {"qr": "https://clinic.example/r/42?n=Zoë&x={1}", "size": 8, "ecc": "H"},
        {"barcode": "INV-{26}-42"},
        {"text": "Asante", "align": "right", "height": 2},
        {"drawer": 2}, {"drawer": 5}, {"feed": 3}, {"cut": "partial"}]},
     ["[center bold 2x2] Zahanati",
      "[center qr size 8 ecc H] https://clinic.example/r/42?n=Zoë&x={1}",
      "[center barcode CODE128 module 2] INV-{26}-42",
      "[right 1x2] Asante",
      "[drawer pin 2 on 100ms off 200ms]", "[drawer pin 5 on 100ms off 200ms]", "[feed 3]", "[cut partial]"]),
]

# A label on 50 x 30 mm stock, whose data would end a ZPL field or a TSPL
# string if it were not escaped.
LABEL_ITEMS = [
    {"text": "José \"Ñandú\" ^FS~JR\\", "x": 2, "y": 2, "size": 3},
    {"barcode": "P-000123", "x": 2, "y": 8, "height": 10},
    {"qr": "https://clinic.example/p/000123?n=Jürgen^XZ", "x": 32, "y": 2},
]
TSPL_TRANSCRIPT = ["SIZE 50 mm,30 mm", "GAP 2 mm,0 mm", "CODEPAGE UTF-8", "CLS",
                   "[text 16,16 9pt] " + LABEL_ITEMS[0]["text"],
                   "[barcode 128 16,64 height 80] P-000123",
                   "[qr 256,16 cell 4] " + LABEL_ITEMS[2]["qr"],
                   "[print 1,2]"]


def transcript(opts, data, language, table=None):
    args = [opts.tool, "read", language] + ([table] if table else [])
    done = subprocess.run(args, input=data, capture_output=True, timeout=60 * SCALE)
    check(done.returncode == 0, "compose_tool read", done.stderr)
    return done.stdout.decode("utf-8").splitlines()


def case_documents(opts):
    cups = PrivateCups().start()
    folder = tempfile.mkdtemp(prefix="korvex-roles-")
    os.makedirs(opts.artifacts, exist_ok=True)
    receipts, labels = [], []  # what each queue must hold, in the order sent
    try:
        cups.add_queue(ASCII_QUEUE)
        cups.add_queue(LABEL_QUEUE)
        for n, (members, (language, dpmm), name, outside) in enumerate(TABLES):
            table = members["codeTable"]
            roles = write_roles(folder, json.dumps({"roles": {
                "receipt": dict(members, queue=ASCII_QUEUE),
                "label": {"queue": LABEL_QUEUE, "language": language, "widthMm": 50, "heightMm": 30,
                          "dpmm": dpmm}}}))
            with Bridge(opts, cups.env(), roles) as bridge:
                width = members.get("paperWidthDots", 576) // 12
                number = members.get("codeTableNumber", TABLE_NUMBERS.get(table))
                head = [] if number is None else ["[table %d]" % number]
                lines = [{"text": name, "bold": True}, {"columns": ["Consultation", "25,000.00"]}]
                want = head + ["[bold] " + name, "Consultation" + " " * (width - 21) + "25,000.00"]
                if outside:
                    lines.append({"text": "Total " + outside})
                    want.append("Total ?")
                docs = [({"jobId": "names-" + table, "lines": lines}, want)]
                if n == 0:
                    docs += [(doc, head + lines) for doc, lines in RECEIPTS]
                for doc, want in docs:
                    status, reply = bridge.document("receipt", doc)
                    replaced = 1 if outside and doc["jobId"].startswith("names") else 0
                    check(status == 202 and reply["job"]["queue"] == ASCII_QUEUE and
                          reply["replaced"] == replaced, "receipt " + doc["jobId"], status, reply)
                    receipts.append((doc["jobId"], table, want))

                label = {"jobId": "label-" + table, "copies": 2, "items": LABEL_ITEMS}
                status, reply = bridge.document("label", label)
                check(status == 202 and reply["job"]["queue"] == LABEL_QUEUE and reply["replaced"] == 0,
                      "label " + table, status, reply)
                labels.append((label["jobId"], language, dpmm))

                if n == 0:
                    # A repeated jobId prints nothing; neither does a label
                    # with an item past its edge.
                    status, reply = bridge.document("receipt", docs[0][0])
                    check(status == 200 and reply["repeated"], "a repeated jobId", status, reply)
                    off = {"jobId": "off", "items": [{"barcode": "P-0001234567890", "x": 2, "y": 1}]}
                    status, reply = bridge.document("label", off)
                    check(status == 400 and reply["code"] == "bad-document" and reply["message"] ==
                          "items[0] (barcode) falls off the label: its right edge would be at 52 mm, "
                          "the label is 50 mm wide", "a label item off the edge", status, reply)
                    status, reply = bridge.json("GET", "/api/print/jobs/off")
                    check(status == 404, "a refused label is no job", reply)
                cups.wait_drained()
                for job_id in [d["jobId"] for d, _ in docs] + [label["jobId"]]:
                    status, reply = bridge.json("GET", "/api/print/jobs/" + job_id)
                    check(status == 200 and reply["job"]["error"] is None, "the state of " + job_id, reply)

        got = cups.captured_jobs(ASCII_QUEUE)
        check(len(got) == len(receipts), "%d receipts captured, %d sent" % (len(got), len(receipts)))
        for job, (job_id, table, want) in zip(got, receipts):
            check(transcript(opts, job.data, "escpos", table) == want, "the transcript of " + job_id,
                  transcript(opts, job.data, "escpos", table), want)

        got = cups.captured_jobs(LABEL_QUEUE)
        check(len(got) == len(labels), "%d labels captured, %d sent" % (len(got), len(labels)))
        drawn = []
        for job, (job_id, language, dpmm) in zip(got, labels):
            if language == "tspl":
                check(transcript(opts, job.data, "tspl") == TSPL_TRANSCRIPT, "the transcript of " + job_id,
                      transcript(opts, job.data, "tspl"))
                continue
            path = os.path.join(opts.artifacts, "bridge-%s.zpl" % job_id)
            with open(path, "wb") as f:
                f.write(job.data)
            drawn.append((path, (50, 30, dpmm)))
        complaint = render(drawn)
        check(complaint is None, "rendering the labels", complaint)
        for path, _ in drawn:
            png = path[:-4] + ".png"
            check(scan(png) == codes(LABEL_ITEMS), "the codes of " + png, scan(png), codes(LABEL_ITEMS))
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


DLE_EOT = b"\x10\x04\x01\x10\x04\x02\x10\x04\x04"  # what the bridge asks a receipt printer
READY, PAPER_OUT = b"\x12\x12\x12", b"\x1a\x32\x72"


class FakeNetworkPrinter:
    """A receipt printer's raw port on 127.0.0.1: a connection that starts
    with DLE EOT 1, 2, 4 gets the status bytes set now; any other one is a
    job, kept whole once the bridge closes it."""

    def __init__(self):
        self.status, self.jobs, self.lock = PAPER_OUT, [], threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return  # closed
            with conn:
                conn.settimeout(10 * SCALE)
                data = b""
                try:
                    while True:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                        if data == DLE_EOT:
                            with self.lock:
                                conn.sendall(self.status)
                except OSError:
                    pass
                if data and not data.startswith(DLE_EOT):
                    with self.lock:
                        self.jobs.append(data)

    def set_status(self, status):
        with self.lock:
            self.status = status

    def received(self):
        with self.lock:
            return list(self.jobs)

    def close(self):
        self.sock.close()  # the accept ends; the thread with it
        self.thread.join(timeout=30 * SCALE)


def eventually(what, condition, *shown):
    deadline = time.monotonic() + 30 * SCALE
    while not condition():
        check(time.monotonic() < deadline, what, *[f() if callable(f) else f for f in shown])
        time.sleep(0.1)


def case_network(opts):
    printer = FakeNetworkPrinter()
    folder = tempfile.mkdtemp(prefix="korvex-roles-")
    try:
        roles = write_roles(folder, json.dumps({"roles": {
            "receipt": {"address": printer.address, "language": "escpos", "codeTable": "pc858"}}}))
        with Bridge(opts, os.environ, roles) as bridge:
            receipt = lambda: devices(bridge)[0]  # noqa: E731
            eventually("the printer's paper-out reaches /health",
                       lambda: receipt() == dict(SIMULATED[0], state="paper-out"), receipt)

            kind, doc, data, _, _ = COMPOSED[0]
            status, reply = bridge.document(kind, doc)
            check(status == 202, "the receipt is accepted", status, reply)
            check(reply["job"]["queue"] == printer.address and reply["job"]["spoolerJobId"] is None,
                  "the job names the printer's address", reply)
            job = lambda: bridge.json("GET", "/api/print/jobs/" + doc["jobId"])[1]["job"]  # noqa: E731
            eventually("the job waits for paper", lambda: job()["state"] == "paper-out", job)
            check(printer.received() == [data], "the receipt's bytes on the raw port, whole", printer.received())

            printer.set_status(READY)
            eventually("the job prints once the paper is back", lambda: job()["state"] == "printed", job)
            check(receipt() == SIMULATED[0], "the printer is ready", receipt())

            printer.close()
            eventually("a printer gone is unreachable",
                       lambda: receipt() == dict(SIMULATED[0], connected=False, state="unreachable"), receipt)
            check('printer "%s": unreachable' % printer.address in bridge.text(), "the log says why",
                  bridge.text())
    finally:
        printer.close()
        shutil.rmtree(folder, ignore_errors=True)


def case_hung_spooler(opts):
    cups = PrivateCups().start()
    folder = tempfile.mkdtemp(prefix="korvex-roles-")
    stopped = False
    try:
        cups.add_queue(ASCII_QUEUE)
        roles = write_roles(folder, json.dumps({"roles": {"receipt": {"queue": ASCII_QUEUE, "language": "escpos"}}}))
        with Bridge(opts, cups.env(), roles) as bridge:
            status, listed = bridge.json("GET", "/api/printers")
            check(status == 200 and listed["fresh"] and [q["name"] for q in listed["queues"]] == [ASCII_QUEUE],
                  "a fresh listing while CUPS runs", listed)

            os.kill(cups.proc.pid, signal.SIGSTOP)
            stopped = True
            listings = []

            def list_printers():
                try:
                    status, reply = bridge.json("GET", "/api/printers")
                    listings.append((status, reply))
                except OSError as e:
                    listings.append((None, repr(e)))

            threads = [threading.Thread(target=list_printers) for _ in range(40)]
            for t in threads:
                t.start()
            health = []
            for _ in range(20):
                began = time.monotonic()
                status, _, _ = bridge.request("GET", "/health")
                health.append(time.monotonic() - began)
                check(status == 200, "/health answered while the spooler hangs", status)
                time.sleep(0.02)
            for t in threads:
                t.join(timeout=60 * SCALE)
            check(not any(t.is_alive() for t in threads), "every listing answered while the spooler hangs")
            # Wine's winspool lists the queues from the copy it keeps in its
            # registry, without asking CUPS: there a listing may be fresh.
            for status, reply in listings:
                check((status == 200 and (not reply["fresh"] or opts.wine_run) and reply["ageMs"] >= 0
                       and reply["queues"]) or (status == 503 and reply["code"] == "no-spooler"),
                      "the last listing, or 503", status, reply)
            print("/health while 40 listings wait on a stopped CUPS: %d probes, slowest %.1f ms, median %.1f ms"
                  % (len(health), max(health) * 1000, sorted(health)[len(health) // 2] * 1000))

            # A job handed to the stopped scheduler fails within the call's
            # limit, saying why.
            status, reply = bridge.print("receipt", "hung-1", b"x")
            check(status == 202, "the job is accepted", status, reply)
            job = lambda: bridge.json("GET", "/api/print/jobs/hung-1")[1]["job"]  # noqa: E731
            eventually("the job fails", lambda: job()["state"] == "error", job)
            check("did not answer" in job()["error"] and "Success" not in job()["error"], "the real reason",
                  job())

            os.kill(cups.proc.pid, signal.SIGCONT)
            stopped = False
            eventually("a fresh listing once CUPS goes on",
                       lambda: bridge.json("GET", "/api/printers")[1].get("fresh") is True)
    finally:
        if stopped:
            os.kill(cups.proc.pid, signal.SIGCONT)
        cups.stop()
        shutil.rmtree(folder, ignore_errors=True)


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


CASES = {"print": case_print, "documents": case_documents, "bad-files": case_bad_files, "network": case_network,
         "hung-spooler": case_hung_spooler}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, help="the bridge")
    parser.add_argument("--wine-run", help="scripts/wine-run: the bridge is the Windows executable")
    parser.add_argument("--template", help="the Wine prefix to copy")
    parser.add_argument("--tool", help="compose_tool, which reads printed bytes back into transcripts")
    parser.add_argument("--artifacts", help="where the rendered labels are kept")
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
