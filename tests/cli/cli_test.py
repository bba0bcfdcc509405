#!/usr/bin/env python3
"""Whole-program tests of the bridge's command line and run modes.

Each case starts the executable itself, on loopback and on a port found free
at run time, and ends every process it started by its id. The executable and
an optional runner prefix (for example "wine" for the Windows build) come
from the command line, so the same cases serve both builds:

    cli_test.py --exe PATH [--runner "wine"] CASE

Timeouts scale with KORVEX_TEST_TIME_SCALE (default 1), for slow runners.
"""

import argparse
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import time

SCALE = float(os.environ.get("KORVEX_TEST_TIME_SCALE", "1"))
PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
USAGE_BODY = (
    "  -no-tray\n"
    "    \tRun without system tray icon\n"
    "  -port int\n"
    "    \tHTTP listen port (default 8765)\n"
    "  -service string\n"
    "    \tService control action: install, uninstall, start, stop\n"
)
DRIVERS = ["thermal-receipt-printer", "barcode-label-printer", "digitalpersona-4500", "tra-efd-vfd", "fake-device"]


class Failure(Exception):
    pass


def check(cond, what, *details):
    if not cond:
        raise Failure(what + "".join("\n--- " + str(d) for d in details))


class Program:
    def __init__(self, exe, runner):
        self.exe = exe
        self.runner = runner

    def command(self, args):
        return self.runner + [self.exe] + list(args)

    def run(self, args, timeout=20):
        """Runs to its end; returns (status, stdout, stderr)."""
        proc = self.start(args)
        try:
            out, err = proc.communicate(timeout=timeout * SCALE)
        except subprocess.TimeoutExpired:
            stop(proc)
            raise Failure("%s did not end within %ss" % (args, timeout * SCALE))
        return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

    def start(self, args):
        # A process group of its own, so that ending it also ends what a
        # runner (a shell script, Wine's loader) started on its behalf.
        return subprocess.Popen(self.command(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=(os.name == "posix"))


def stop(proc):
    """Ends a process this test started, by its id, and returns its output."""
    if proc.poll() is None:
        if os.name == "posix":
            try:
                os.killpg(proc.pid, signal.SIGKILL)  # the group whose id is the process's own
            except ProcessLookupError:
                pass
        else:
            proc.kill()
    try:
        out, err = proc.communicate(timeout=10 * SCALE)
    except subprocess.TimeoutExpired:
        return "", "(output not collected)"
    return out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(port, path, timeout=2.0):
    """A minimal HTTP/1.1 GET on 127.0.0.1; returns (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    if re.search(rb"(?im)^transfer-encoding:\s*chunked", head):
        body = dechunk(body)
    return status, body.decode("utf-8", "replace")


def dechunk(body):
    out = b""
    while body:
        size_line, _, rest = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        out += rest[:size]
        body = rest[size + 2:]
    return out


def wait_for_health(proc, port, timeout=15):
    """Polls /health until it answers, the process ends, or time runs out."""
    deadline = time.monotonic() + timeout * SCALE
    last = None
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            out, err = stop(proc)
            raise Failure("the program ended with status %s before serving" % proc.returncode, out, err)
        try:
            return http_get(port, "/health")
        except (OSError, ValueError, IndexError) as e:
            last = e
        time.sleep(0.1)
    raise Failure("no answer on /health within %ss: %s" % (timeout * SCALE, last))


def check_health(status, body):
    check(status == 200, "health status %s" % status, body)
    reply = json.loads(body)
    check(reply["status"] == "ok" and reply["version"] == os.environ["KORVEX_VERSION"] and reply["edition"] == "legacy",
          "health reply", body)
    check(sorted(d["name"] for d in reply["devices"]) == sorted(DRIVERS), "health devices", body)


def usage_re(program):
    return "Usage of " + re.escape(program) + ":\n" + re.escape(USAGE_BODY)


# ---------------------------------------------------------------- the cases


def case_help(prog, opts):
    for args in (["-h"], ["--help"], ["-help"], ["-port=1", "--h", "-x"]):
        status, out, err = prog.run(args)
        check(status == 0, "%s: status %s" % (args, status), err)
        check(out == "", "%s: standard output" % args, out)
        # Under a runner the program's name is the runner's rendering of it.
        name = prog.exe if not prog.runner else None
        pattern = usage_re(name) if name else "Usage of .+:\n" + re.escape(USAGE_BODY)
        check(re.fullmatch(pattern, err), "%s: usage text" % args, err)


PARSE_ERRORS = [
    (["-x"], "flag provided but not defined: -x"),
    (["--no-tray", "-Port=80"], "flag provided but not defined: -Port"),
    (["---port"], "bad flag syntax: ---port"),
    (["-port"], "flag needs an argument: -port"),
    (["-port", "abc"], 'invalid value "abc" for flag -port: parse error'),
    (["-port", "08"], 'invalid value "08" for flag -port: parse error'),
    (["-port", "99999999999"], 'invalid value "99999999999" for flag -port: value out of range'),
    (["-no-tray=maybe"], 'invalid boolean value "maybe" for -no-tray: parse error'),
]


def case_parse_errors(prog, opts):
    for args, message in PARSE_ERRORS:
        status, out, err = prog.run(args)
        check(status == 2, "%s: status %s" % (args, status), err)
        check(out == "", "%s: standard output" % args, out)
        check(re.fullmatch(re.escape(message) + "\nUsage of .+:\n" + re.escape(USAGE_BODY), err),
              "%s: message and usage" % args, err)


def case_headless_serves(prog, opts):
    port = free_port()
    # The port in hex shows that the parsed value is the one listened on; an
    # empty -service is no service action.
    proc = prog.start(["-service=", "-no-tray", "-port", hex(port)])
    try:
        check_health(*wait_for_health(proc, port))
        time.sleep(0.3 * SCALE)
        check(proc.poll() is None, "the headless program ended while serving")
    finally:
        out, err = stop(proc)
    check(out == "", "standard output", out)


def case_headless_listen_fails(prog, opts):
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        taken = holder.getsockname()[1]
        for args in (["-no-tray", "-port", str(taken)], ["-no-tray", "-port", "70000"]):
            status, out, err = prog.run(args)
            check(status == 1, "%s: status %s" % (args, status), err)
            check(out == "", "%s: standard output" % args, out)
            check(re.fullmatch(PREFIX + "server error: [^\n]+\n", err), "%s: server error line" % args, err)
    finally:
        holder.close()


def case_tray_mode_serves(prog, opts):
    port = free_port()
    # A first argument that is not an option ends the options: -no-tray is
    # ignored and the default tray mode runs.
    proc = prog.start(["-port=%d" % port, "run", "-no-tray"])
    try:
        check_health(*wait_for_health(proc, port))
        time.sleep(0.3 * SCALE)
        check(proc.poll() is None, "the program ended in tray mode")
    finally:
        out, err = stop(proc)
    if opts.expect_no_tray:
        check(re.search("(?m)^" + PREFIX + "system tray not available on this platform; serving without a tray menu$",
                        err), "no-tray line", err)


def case_service_bogus(prog, opts):
    want = "service action bogus failed: Failed to bogus Korvex Clinic Bridge Service: Unknown action bogus\n"
    for args in (["-service", "bogus"], ["-no-tray", "-service=bogus"]):
        status, out, err = prog.run(args)
        check(status == 1, "%s: status %s" % (args, status), err)
        check(out == "", "%s: standard output" % args, out)
        check(re.fullmatch(PREFIX + re.escape(want), err), "%s: fatal line" % args, err)


def case_channel_mismatch(prog, opts):
    status, out, err = prog.run([])
    want = "build channel error: " + opts.mismatch_message + "\n"
    check(status == 1, "status %s" % status, err)
    check(out == "", "standard output", out)
    check(re.fullmatch(PREFIX + re.escape(want), err), "fatal line", err)
    # Parsing comes before the check: help still works.
    status, out, err = prog.run(["--help"])
    check(status == 0 and re.fullmatch("Usage of .+:\n" + re.escape(USAGE_BODY), err), "help", status, err)


CASES = {
    "help": case_help,
    "parse-errors": case_parse_errors,
    "headless-serves": case_headless_serves,
    "headless-listen-fails": case_headless_listen_fails,
    "tray-mode-serves": case_tray_mode_serves,
    "service-bogus": case_service_bogus,
    "channel-mismatch": case_channel_mismatch,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--runner", default=os.environ.get("KORVEX_TEST_RUNNER", ""),
                        help="command put before the executable, split like a shell would")
    parser.add_argument("--expect-no-tray", action="store_true",
                        help="the system has no tray: tray mode logs that it serves without one")
    parser.add_argument("--mismatch-message", default="")
    parser.add_argument("case", choices=sorted(CASES))
    opts = parser.parse_args()
    prog = Program(opts.exe, shlex.split(opts.runner))
    try:
        CASES[opts.case](prog, opts)
    except Failure as e:
        print("FAIL %s: %s" % (opts.case, e), file=sys.stderr)
        return 1
    print("ok %s" % opts.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
