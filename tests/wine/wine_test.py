#!/usr/bin/env python3
"""The Windows executable as a whole, under Wine.

    wine_test.py --wine-run SCRIPT --prefix DIR --template DIR --exe EXE
                 [--poke EXE] CASE

headless  -no-tray on a free port answers /health as a 32-bit Windows program
streams   the graphical-subsystem program's standard output and error reach
          files they were redirected to, with the right exit statuses (the
          wine_cli tests run tests/cli's cases through pipes)
arguments arguments outside the ANSI code page reach the parser's messages
          as typed
tray      the default mode under Xvfb: it serves, its entry shows in Wine's
          notification area with the program's icon, a taskbar that
          announces itself keeps the entry whole, "Quit" in its menu ends it
          with status 0 and takes the entry away, and so does the end of the
          session

Every program runs in a prepared Wine prefix (scripts/wine-run); the tray
case makes its own, bound to its own X server. Everything started here is
ended here, by process id. Timeouts scale with KORVEX_TEST_TIME_SCALE.
"""

import argparse
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

SCALE = float(os.environ.get("KORVEX_TEST_TIME_SCALE", "1"))
TRAY_WINDOW = "Wine System Tray"  # Wine's own notification area, when no desktop has one


class Failure(Exception):
    pass


def check(cond, what, *details):
    if not cond:
        raise Failure(what + "".join("\n--- " + str(d) for d in details))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body.decode("utf-8", "replace")


def wait_until(what, probe, timeout, alive=None):
    """Calls probe until it returns a true value; fails after timeout seconds
    or as soon as alive() says the program is gone."""
    deadline = time.monotonic() + timeout * SCALE
    last = None
    while time.monotonic() < deadline:
        if alive and not alive():
            raise Failure("the program ended before: " + what)
        try:
            got = probe()
            if got:
                return got
        except (OSError, ValueError, IndexError) as e:
            last = e
        time.sleep(0.25)
    raise Failure("timed out waiting for: %s (%s)" % (what, last))


class Wine:
    """Runs Windows programs in one prepared prefix."""

    def __init__(self, script, prefix, display=None):
        self.script, self.prefix = script, prefix
        self.env = dict(os.environ)
        if display:
            self.env["KORVEX_WINE_DISPLAY"] = display

    def command(self, exe, args):
        return [self.script, "--prefix", self.prefix, "--timeout", "300", exe] + list(args)

    def start(self, exe, args, out, err):
        # Files, not pipes: programs that Wine starts on the way (its desktop
        # process) outlive ours and would hold a pipe open.
        return subprocess.Popen(self.command(exe, args), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                env=self.env)

    def run(self, exe, args, timeout=60):
        """Runs to the end with standard output and error redirected to files;
        returns (status, stdout, stderr)."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = self.start(exe, args, out, err)
            try:
                proc.wait(timeout=timeout * SCALE)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise Failure("%s %s did not end within %ss" % (exe, args, timeout * SCALE))
            out.seek(0)
            err.seek(0)
            return proc.returncode, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")


def end(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=30)


def read(f):
    f.seek(0)
    return f.read().decode("utf-8", "replace")


def check_health(port):
    status, body = http_get(port, "/health")
    check(status == 200, "health status %d" % status, body)
    reply = json.loads(body)
    check(reply["os"] == "windows" and reply["arch"] == "386", "os and arch", body)
    check(reply["status"] == "ok" and reply["version"] == os.environ["KORVEX_VERSION"], "health reply", body)


# ---------------------------------------------------------------- the cases


def case_headless(opts):
    wine = Wine(opts.wine_run, opts.prefix)
    port = free_port()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = wine.start(opts.exe, ["-no-tray", "-port", str(port)], out, err)
        try:
            wait_until("/health answers", lambda: http_get(port, "/health"), 60, lambda: proc.poll() is None)
            check_health(port)
        finally:
            end(proc)
        check(read(out) == "", "standard output", read(out))


def case_streams(opts):
    wine = Wine(opts.wine_run, opts.prefix)
    usage = "Usage of .+korvex-bridge.exe:\n  -no-tray\n"

    status, out, err = wine.run(opts.exe, ["-h"])
    check(status == 0, "-h: status %d" % status, err)
    check(out == "" and re.match(usage, err), "-h: usage on standard error only", out, err)
    check("\r" not in err, "-h: bytes as written, no CR added", repr(err))

    status, out, err = wine.run(opts.exe, ["-port", "abc"])
    check(status == 2, "-port abc: status %d" % status, err)
    check(out == "" and re.match('invalid value "abc" for flag -port: parse error\n' + usage, err),
          "-port abc: message and usage", out, err)



def case_arguments(opts):
    wine = Wine(opts.wine_run, opts.prefix)
    # A UTF-8 locale, so that Wine hands the program the characters typed.
    wine.env.update(LC_ALL="C.UTF-8")
    # "ü" is in the ANSI code page (1252), the Greek and CJK letters are not:
    # through it they would come out as question marks.
    for value in ["\u00fc", "\u03a9\u00fc", "\u7aef\u53e3", "a b\u00fc"]:
        status, out, err = wine.run(opts.exe, ["-port", value])
        check(status == 2, "-port %r: status %d" % (value, status), err)
        first = err.split("\n", 1)[0]
        check(first == 'invalid value "%s" for flag -port: parse error' % value, "-port %r: message" % value, err)


class Xvfb:
    """An X server of our own on a display number that is free."""

    def __init__(self):
        self.proc = None
        for n in range(90 + os.getpid() % 50, 400):
            if os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
                continue
            proc = subprocess.Popen(["Xvfb", ":%d" % n, "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10 * SCALE
            while time.monotonic() < deadline and proc.poll() is None:
                if os.path.exists("/tmp/.X11-unix/X%d" % n):
                    self.proc, self.display = proc, ":%d" % n
                    return
                time.sleep(0.1)
            end(proc)  # taken meanwhile, or it failed: the next number
        raise Failure("no X server could be started")

    def viewable(self, name):
        """The id of a top-level window of that name that is mapped and
        viewable, or None."""
        tree = subprocess.run(["xwininfo", "-display", self.display, "-root", "-children"], capture_output=True,
                              text=True, timeout=30).stdout
        for wid in re.findall(r'^\s+(0x[0-9a-f]+) "%s"' % re.escape(name), tree, re.M):
            info = subprocess.run(["xwininfo", "-display", self.display, "-id", wid], capture_output=True,
                                  text=True, timeout=30).stdout
            if "Map State: IsViewable" in info:
                return wid
        return None

    def colours(self, wid):
        """The number of distinct pixel values in a window (xwd's dump): one
        or two for an empty slot, many for an icon."""
        dump = subprocess.run(["xwd", "-display", self.display, "-id", wid, "-silent"], capture_output=True,
                              timeout=30, check=True).stdout
        head = struct.unpack(">25I", dump[:100])
        size, width, height, bpp, line, ncolours = head[0], head[4], head[5], head[11], head[12], head[19]
        pixels = dump[size + 12 * ncolours:]
        step = bpp // 8
        return len({pixels[y * line + x * step:y * line + (x + 1) * step] for y in range(height)
                    for x in range(width)})

    def close(self):
        end(self.proc)


def case_tray(opts):
    x = Xvfb()
    prefix = tempfile.mkdtemp(prefix="korvex-wine-tray.")
    os.rmdir(prefix)
    env = dict(os.environ, KORVEX_WINE_DISPLAY=x.display)
    try:
        subprocess.run([opts.wine_run, "--prepare", prefix, "--template", opts.template], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=900 * SCALE, check=True)
        wine = Wine(opts.wine_run, prefix, x.display)
        check(not x.viewable(TRAY_WINDOW), "a notification area shows before the program runs")

        # Quit through the menu.
        port = free_port()
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = wine.start(opts.exe, ["-port", str(port)], out, err)
            try:
                alive = lambda: proc.poll() is None
                wait_until("/health answers in tray mode", lambda: http_get(port, "/health"), 90, alive)
                check_health(port)
                area = wait_until("the entry shows in Wine's notification area", lambda: x.viewable(TRAY_WINDOW), 60,
                                  alive)
                # The slot holds the program's icon, not an empty square.
                wait_until("the entry's slot holds an image", lambda: x.colours(area) > 8, 30, alive)
                # A taskbar that announces itself while the entry is there
                # (Windows does so also when the scale changes) leaves one
                # whole entry: the menu below still has "Quit", and the entry
                # recorded as shown is the one taken away at the end.
                status, _, poke_err = wine.run(opts.poke, ["taskbar-created"])
                check(status == 0, "taskbar-created", poke_err)
                check(x.viewable(TRAY_WINDOW), "the entry shows after TaskbarCreated")
                status, _, poke_err = wine.run(opts.poke, ["menu-quit"])
                check(status == 0, "menu-quit", poke_err)
                proc.wait(timeout=30 * SCALE)
            finally:
                end(proc)
            check(proc.returncode == 0, "Quit: status %s" % proc.returncode, read(err))
            check(read(out) == "" and read(err) == "", "Quit: output", read(out), read(err))
        wait_until("the entry is gone after Quit", lambda: not x.viewable(TRAY_WINDOW), 30)

        # The end of the session.
        port = free_port()
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = wine.start(opts.exe, ["-port", str(port)], out, err)
            try:
                alive = lambda: proc.poll() is None
                wait_until("the entry shows again", lambda: x.viewable(TRAY_WINDOW), 90, alive)
                status, _, poke_err = wine.run(opts.poke, ["end-session"])
                check(status == 0, "end-session", poke_err)
                proc.wait(timeout=30 * SCALE)
            finally:
                end(proc)
            check(proc.returncode == 0, "end of session: status %s" % proc.returncode, read(err))
        wait_until("the entry is gone after the end of the session", lambda: not x.viewable(TRAY_WINDOW), 30)
    finally:
        subprocess.run([opts.wine_run, "--finish", prefix], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       timeout=180)
        x.close()


CASES = {"headless": case_headless, "streams": case_streams, "tray": case_tray, "arguments": case_arguments}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--template", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--poke")
    parser.add_argument("case", choices=sorted(CASES))
    opts = parser.parse_args()
    try:
        CASES[opts.case](opts)
    except Failure as e:
        print("FAIL:", e)
        sys.exit(1)
    print("ok:", opts.case)


if __name__ == "__main__":
    main()
