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
single    the tray is single in its session: a second start ends at once with
          status 3, adds no entry and opens the first copy's status page in
          the browser (a recorder in Wine's browser list), while the first
          keeps serving; with the port taken, the first copy stays up without
          serving and a second start says so in a message box

Every program runs in a prepared Wine prefix (scripts/wine-run); the tray
cases make their own, bound to their own X server. Everything started here is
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


def http_request(port, method, path, body=""):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                   % (method, path, port, len(body.encode()), body)).encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body.decode("utf-8", "replace")


def http_get(port, path):
    return http_request(port, "GET", path)


def http_post(port, path, body):
    return http_request(port, "POST", path, body)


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


class TrayPrefix:
    """A prepared prefix of its own, bound to an X server of its own."""

    def __init__(self, opts):
        self.opts = opts
        self.x = Xvfb()
        self.prefix = tempfile.mkdtemp(prefix="korvex-wine-tray.")
        os.rmdir(self.prefix)

    def __enter__(self):
        try:
            env = dict(os.environ, KORVEX_WINE_DISPLAY=self.x.display)
            subprocess.run([self.opts.wine_run, "--prepare", self.prefix, "--template", self.opts.template], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=900 * SCALE, check=True)
            self.wine = Wine(self.opts.wine_run, self.prefix, self.x.display)
            return self
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def __exit__(self, *exc):
        subprocess.run([self.opts.wine_run, "--finish", self.prefix], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, timeout=180)
        self.x.close()


def case_tray(opts):
    with TrayPrefix(opts) as tp:
        x, wine = tp.x, tp.wine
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


def tray_width(x):
    """The width of Wine's notification area, which grows with each entry."""
    wid = x.viewable(TRAY_WINDOW)
    info = subprocess.run(["xwininfo", "-display", x.display, "-id", wid], capture_output=True, text=True,
                          timeout=30).stdout
    return int(re.search(r"Width: (\d+)", info).group(1))


def case_single(opts):
    with TrayPrefix(opts) as tp, tempfile.TemporaryDirectory() as scratch:
        x, wine = tp.x, tp.wine
        # Wine's browser list names a recorder of the addresses it is given.
        opened = os.path.join(scratch, "opened")
        browser = os.path.join(scratch, "browser")
        with open(browser, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" >> '%s'\n" % opened)
        os.chmod(browser, 0o755)
        status, _, err = wine.run("reg", ["add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d", browser,
                                         "/f"])
        check(status == 0, "reg add", err)

        port = free_port()
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            first = wine.start(opts.exe, ["-port", str(port)], out, err)
            try:
                alive = lambda: first.poll() is None
                wait_until("/health answers in tray mode", lambda: http_get(port, "/health"), 90, alive)
                wait_until("the entry shows", lambda: x.viewable(TRAY_WINDOW), 60, alive)
                width = tray_width(x)

                # Started again with another port: the first copy's page opens.
                began = time.monotonic()
                status, out2, err2 = wine.run(opts.exe, ["-port", str(free_port())], timeout=60)
                took = time.monotonic() - began
                check(status == 3, "second start: status %d" % status, out2, err2)
                print("second start ended after %.1f s" % took)
                want = "http://127.0.0.1:%d/status" % port
                wait_until("the browser gets the first copy's status page",
                           lambda: os.path.exists(opened) and want in open(opened).read().split(), 30)
                check(open(opened).read().split() == [want], "one address opened", open(opened).read())
                check(first.poll() is None, "the first copy ended")
                check(tray_width(x) == width, "the notification area's width changed", width, tray_width(x))
                status, count, poke_err = wine.run(opts.poke, ["count"])
                check(status == 0 and count.strip() == "1", "tray windows: %r" % count, poke_err)
                check_health(port)
                # A client that is no Windows program (Wine names no owner for
                # its connection) still has its address opened.
                status, body = http_post(port, "/api/system/open-url", '{"url":"http://127.0.0.1/opened"}')
                check(status == 200, "open-url: status %d" % status, body)
                wait_until("the browser gets the open-url address",
                           lambda: "http://127.0.0.1/opened" in open(opened).read().split(), 30)

                status, _, poke_err = wine.run(opts.poke, ["menu-quit"])
                check(status == 0, "menu-quit", poke_err)
                first.wait(timeout=30 * SCALE)
            finally:
                end(first)
            check(first.returncode == 0, "Quit: status %s" % first.returncode, read(err))
        wait_until("the entry is gone after Quit", lambda: not x.viewable(TRAY_WINDOW), 30)

        # The port is taken: the tray stays up without serving, and a second
        # start tells the user so.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder, \
                tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            taken = holder.getsockname()[1]
            first = wine.start(opts.exe, ["-port", str(taken)], out, err)
            try:
                alive = lambda: first.poll() is None
                wait_until("the entry shows with the port taken", lambda: x.viewable(TRAY_WINDOW), 90, alive)
                second = wine.start(opts.exe, ["-port", str(taken)], subprocess.DEVNULL, subprocess.DEVNULL)
                try:
                    status, text, poke_err = wine.run(opts.poke, ["message-ok"])
                    check(status == 0, "message-ok", poke_err)
                    check("already runs in this session, but it does not serve web pages" in text, "message", text)
                    second.wait(timeout=30 * SCALE)
                finally:
                    end(second)
                check(second.returncode == 3, "second start with the port taken: status %s" % second.returncode)
                check(first.poll() is None, "the first copy ended")
                status, _, poke_err = wine.run(opts.poke, ["menu-quit"])
                check(status == 0, "menu-quit", poke_err)
                first.wait(timeout=30 * SCALE)
            finally:
                end(first)
            check(first.returncode == 0, "Quit with the port taken: status %s" % first.returncode, read(err))
            check("notification" not in read(err), "the notification reached the entry", read(err))


CASES = {"headless": case_headless, "streams": case_streams, "tray": case_tray, "single": case_single,
         "arguments": case_arguments}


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
