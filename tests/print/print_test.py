#!/usr/bin/env python3
"""Printing through the system's spooler, byte for byte, over a private CUPS
(private_cups.py): nothing reaches the machine's own printers.

    print_test.py harness
    print_test.py --probe EXE [--wine-run SCRIPT --template DIR] spooler

harness  CUPS's own clients (lp -o raw) through the private daemon: the
         capture queues keep every byte, the non-ASCII queue name included,
         and an unknown queue prints nothing; this proves the fixture that
         the other tests stand on.
spooler  the bridge's spooler seam (tests/print/spooler_probe.cpp over
         platform/spooler.h) against the same table: natively through
         libcups, and for the Windows build under Wine through winspool,
         which hands its jobs to CUPS.

Everything started here is ended here, by process id.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from private_cups import PrivateCups  # noqa: E402

SCALE = float(os.environ.get("KORVEX_TEST_TIME_SCALE", "1"))

ASCII_QUEUE = "Korvex_Receipt"
# Non-ASCII letters in the queue's own name (not only its description).
UTF8_QUEUE = "Küchen-Drucker_Étiquettes_Ωμέγα"
UNKNOWN_QUEUE = "Korvex_No_Such_Queue"
FAILING_QUEUE = "Korvex_Jammed"  # its device fails every job


def pattern(size, seed):
    """Bytes that show a lost, doubled or reordered piece of a job."""
    out = bytearray(size)
    x = seed
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


# name, queue, bytes. The spooler writes a job in pieces of 64 KiB, so the
# "pieces" job is three whole pieces and a short one; 512 KiB is the largest
# job the bridge accepts.
JOBS = [
    ("all-bytes", ASCII_QUEUE, bytes(range(256))),
    ("pieces", ASCII_QUEUE, pattern(3 * 65536 + 1234, 7)),
    ("512-KiB", ASCII_QUEUE, pattern(512 * 1024, 11)),
    ("non-ASCII-queue", UTF8_QUEUE, b"\x1b@Receipt\n" + bytes(range(255, -1, -1)) + b"\x1dV\x00"),
]


class Failure(Exception):
    pass


def check(cond, what, *details):
    if not cond:
        raise Failure(what + "".join("\n--- " + str(d) for d in details))


def diff(want, got):
    if len(want) != len(got):
        return "length %d, expected %d" % (len(got), len(want))
    at = next(i for i in range(len(want)) if want[i] != got[i])
    return "first difference at byte %d: %02x, expected %02x" % (at, got[at], want[at])


def check_captured(cups, submitted):
    """submitted: [(case name, queue, bytes)] in the order sent. Each queue
    holds exactly its jobs, in order, byte for byte."""
    cups.wait_drained()
    for queue in cups.queues:
        want = [(name, data) for name, q, data in submitted if q == queue]
        got = cups.captured_jobs(queue)
        check(len(got) == len(want), "%s: %d jobs captured, %d sent" % (queue, len(got), len(want)),
              [j.id for j in got])
        for (name, data), job in zip(want, got):
            if job.data != data:
                raise Failure("%s: job %d (%s) differs: %s" % (queue, job.id, name, diff(data, job.data)))


def new_cups():
    cups = PrivateCups().start()
    cups.add_queue(ASCII_QUEUE)
    cups.add_queue(UTF8_QUEUE, description="Küche")
    cups.add_queue(FAILING_QUEUE, failing=True)
    return cups


# ---------------------------------------------------------------- the cases


def case_harness(opts):
    with new_cups() as cups:
        listed = cups.run("lpstat", "-e").splitlines()
        check(sorted(listed) == sorted(cups.queues), "lpstat -e lists the queues by name", listed)
        sent = []
        with tempfile.TemporaryDirectory() as tmp:
            for name, queue, data in JOBS:
                path = os.path.join(tmp, name)
                with open(path, "wb") as f:
                    f.write(data)
                cups.run("lp", "-d", queue, "-o", "raw", path)
                sent.append((name, queue, data))
            with open(os.path.join(tmp, "unknown"), "wb") as f:
                f.write(b"nothing")
            lp = subprocess.run(["lp", "-d", UNKNOWN_QUEUE, "-o", "raw", os.path.join(tmp, "unknown")],
                                env=cups.env(), capture_output=True, timeout=60 * SCALE)
            check(lp.returncode != 0, "lp to an unknown queue fails", lp.stdout, lp.stderr)
        check_captured(cups, sent)


class Probe:
    """The spooler probe, run directly, or under Wine in a prefix of its own.

    Wine's winspool copies the CUPS queues into its registry when the first
    process of a prefix loads it, and not again while that process lives
    (a named mutex): another program of a shared prefix could hold an older
    list. So the Windows probe gets a fresh prefix, prepared once the
    private CUPS has its queues, with CUPS_SERVER set for Wine's own
    processes too."""

    def __init__(self, opts, cups):
        self.exe, self.runner, self.env = opts.probe, [], cups.env()
        self.wine_run, self.prefix = opts.wine_run, None
        if self.wine_run:
            # Wine converts queue names with the Unix locale's character set.
            self.env["LC_ALL"] = "C.UTF-8"
            self.tmp = tempfile.mkdtemp(prefix="korvex-print-wine-")
            self.prefix = os.path.join(self.tmp, "prefix")
            prepare = subprocess.run([self.wine_run, "--prepare", self.prefix, "--template", opts.template],
                                     env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     timeout=900 * SCALE)
            if prepare.returncode != 0:
                self.close()
                raise Failure("wine-run --prepare: status %d" % prepare.returncode)
            self.runner = [self.wine_run, "--prefix", self.prefix, "--timeout", "300"]

    def close(self):
        if self.prefix:
            subprocess.run([self.wine_run, "--finish", self.prefix], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, timeout=300 * SCALE)
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.prefix = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def path(self, path):
        # Wine's Z: drive is the Unix root.
        return "Z:" + path.replace("/", "\\") if self.runner else path

    def run(self, *args):
        """Returns (status, lines of standard output)."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            # Files, not pipes: Wine's own processes may outlive the probe.
            p = subprocess.run(self.runner + [self.exe] + list(args), env=self.env, stdin=subprocess.DEVNULL,
                               stdout=out, stderr=err, timeout=300 * SCALE)
            out.seek(0)
            err.seek(0)
            text = out.read().decode("utf-8", "replace")
            check(p.returncode in (0, 1), "%s: status %d" % (" ".join(args), p.returncode), text,
                  err.read().decode("utf-8", "replace"))
            return p.returncode, text.splitlines()

    def submit(self, queue, data, name, times=1):
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(data)
        try:
            return self.run("submit", queue, self.path(f.name), name, str(times))
        finally:
            os.unlink(f.name)

    def queues(self):
        status, lines = self.run("list")
        check(status == 0, "list fails", lines)
        fields = ("name", "default", "port", "driver", "offline", "paused", "error")
        return {q["name"]: q for q in (dict(zip(fields, line.split("\t"))) for line in lines)}


def case_spooler(opts):
    """The seam through the system's spooler, for either build. Under Wine,
    winspool lists the CUPS queues that it copied into its registry when the
    program loaded it, and hands each job to CUPS when the job ends."""
    check(opts.probe, "--probe is needed")
    with new_cups() as cups, Probe(opts, cups) as probe:

        # ListQueues: every private queue by its exact name, its device as
        # the port; the default and a paused queue as CUPS says.
        cups.set_default(UTF8_QUEUE)
        cups.set_paused(ASCII_QUEUE, True)
        listed = probe.queues()
        check(sorted(listed) == sorted(cups.queues), "the queues listed", listed)
        if not opts.wine_run:
            for queue, capture in cups.queues.items():
                check(listed[queue]["port"] == "capture:" + capture, "the port of " + queue, listed[queue])
            check(listed[UTF8_QUEUE]["default"] == "1" and listed[ASCII_QUEUE]["default"] == "0", "the default",
                  listed)
            check(listed[ASCII_QUEUE]["paused"] == "1" and listed[UTF8_QUEUE]["paused"] == "0", "paused", listed)
        cups.set_paused(ASCII_QUEUE, False)

        # Submit: the table, then several threads at once, then an unknown
        # queue, which prints nothing and says why.
        sent, jobs = [], []
        for name, queue, data in JOBS:
            status, out = probe.submit(queue, data, "Korvex " + name)
            check(status == 0 and len(out) == 1, "submit " + name, out)
            sent.append((name, queue, data))
            jobs.append((name, queue, int(out[0])))
        together = pattern(70000, 3)
        status, out = probe.submit(UTF8_QUEUE, together, "Korvex Ü threads", 4)
        check(status == 0 and len(out) == 4 and len(set(out)) == 4, "four jobs from four threads", out)
        sent += [("threads", UTF8_QUEUE, together)] * 4
        status, out = probe.submit(UNKNOWN_QUEUE, b"nothing", "Korvex unknown")
        check(status == 1 and out and out[0].startswith("error no-such-device:"), "an unknown queue", out)
        # The spooler takes the job; the device then fails it.
        status, out = probe.submit(FAILING_QUEUE, b"jammed", "Korvex jammed")
        check(status == 0 and len(out) == 1, "submit to the failing queue", out)
        jobs.append(("jammed", FAILING_QUEUE, int(out[0])))

        check_captured(cups, sent)

        # JobState once the queues drained. Wine's GetJob is a stub that
        # knows no job that has left the program's spooler.
        for queue in cups.queues:
            done = "unknown" if opts.wine_run else "error" if queue == FAILING_QUEUE else "printed"
            ids = [str(job) for _, q, job in jobs if q == queue]
            status, out = probe.run("state", queue, *ids, "999999")
            check(status == 0 and out == [done] * len(ids) + ["unknown"],
                  "%s: the states of jobs %s, and of a job that never was" % (queue, ids), out)


CASES = {"harness": case_harness, "spooler": case_spooler}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", help="the spooler probe program")
    parser.add_argument("--wine-run", help="scripts/wine-run: the probe is a Windows program")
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
