"""A private CUPS daemon for tests: nothing system-wide.

    cups = PrivateCups().start()
    capture = cups.add_queue("Küchen-Drucker")   # raw queue; returns its capture folder
    ... print through cups.env() (CUPS_SERVER set) ...
    cups.wait_drained()
    jobs = cups.captured_jobs("Küchen-Drucker")    # [Job(id, data)], by job id
    cups.stop()

cupsd runs in the foreground as the current user, from a fresh temporary
folder that holds its configuration, spool, cache, state and logs, and listens
on a UNIX socket there and on no TCP port. Every client finds it through
CUPS_SERVER (the socket's path), as libcups reads it; env() is the
environment to hand them.

Each queue is a raw queue (no PPD, no filters) whose device is the capture
backend below: it writes each job's bytes to <capture folder>/<job id>.job,
complete once the name appears (or fails every job, for a queue added with
failing=True). CUPS 2.4's own file: device writes nothing for
raw queues, and `lpadmin -m raw` is deprecated; a queue created with a device
and no model is raw all the same.

As root, cupsd wants its files owned by root and runs a backend as root only
when the backend is mode 0700 (otherwise as the unprivileged "lp", which could
not write to our folder); the folder made here is root's own, mode 0700.

Queue names: CUPS accepts UTF-8 names (bytes past 0x7F are allowed, up to 127
bytes, none of space, '/', '\\', '?', '\'', '"', '#' or control characters),
and they round-trip through libcups and lpstat as the same bytes. CUPS
compares them without regard to ASCII case.

Also a command: `private_cups.py [--queue NAME]... -- PROGRAM ARGS...` runs a
program against a private CUPS with those queues and prints each queue's
captured jobs as JSON afterwards (for looking at a program by hand).
"""

import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SCALE = float(os.environ.get("KORVEX_TEST_TIME_SCALE", "1"))

Job = collections.namedtuple("Job", "id data")

# Writes the job to a .part file and renames it, so that a reader sees only
# whole jobs. Without arguments a backend lists the devices it offers.
CAPTURE_BACKEND = r"""#!/bin/sh
if [ $# -eq 0 ]; then
    echo 'direct capture "Unknown" "Test capture of raw jobs"'
    exit 0
fi
dir=${DEVICE_URI#capture:}
if [ -e "$dir/fail" ]; then
    echo "ERROR: this test device fails every job" >&2
    exit 1
fi
if [ $# -ge 6 ]; then
    cat -- "$6" >"$dir/$1.part" || exit 1
else
    cat >"$dir/$1.part" || exit 1
fi
mv -- "$dir/$1.part" "$dir/$1.job"
"""

# The folders of the system's own installation that cupsd needs from its
# ServerBin: the helper that runs backends, and the notifiers.
SYSTEM_SERVER_BIN = "/usr/lib/cups"


class CupsError(Exception):
    pass


class PrivateCups:
    def __init__(self):
        self.root = None
        self.socket = None
        self.proc = None
        self.queues = {}  # name -> capture folder

    # ------------------------------------------------------------ lifetime

    def start(self, timeout=30):
        # A UNIX socket's path holds at most 107 bytes: stay short.
        base = tempfile.gettempdir()
        if len(base) > 60:
            base = "/tmp"
        self.root = tempfile.mkdtemp(prefix="korvex-cups-", dir=base)
        os.chmod(self.root, 0o700)
        for sub in ("conf", "spool", "spool/tmp", "cache", "state", "log", "bin/backend", "capture"):
            os.makedirs(os.path.join(self.root, sub), mode=0o755, exist_ok=True)
        for sub in ("daemon", "notifier"):
            src = os.path.join(SYSTEM_SERVER_BIN, sub)
            if os.path.isdir(src):
                os.symlink(src, os.path.join(self.root, "bin", sub))
        backend = os.path.join(self.root, "bin/backend/capture")
        with open(backend, "w") as f:
            f.write(CAPTURE_BACKEND)
        os.chmod(backend, 0o700)

        self.socket = os.path.join(self.root, "cups.sock")
        files_conf = os.path.join(self.root, "conf/cups-files.conf")
        cupsd_conf = os.path.join(self.root, "conf/cupsd.conf")
        r = self.root
        with open(files_conf, "w") as f:
            f.write("ServerRoot %s/conf\nRequestRoot %s/spool\nTempDir %s/spool/tmp\nCacheDir %s/cache\n"
                    "StateDir %s/state\nServerBin %s/bin\nErrorLog %s/log/error_log\n"
                    "AccessLog %s/log/access_log\nPageLog %s/log/page_log\nPrintcap %s/state/printcap\n"
                    "FileDevice No\n" % (r, r, r, r, r, r, r, r, r, r))
        # Anyone on the socket may do anything: it lives in our own folder.
        # A job whose backend fails is aborted rather than stopping its
        # queue, so that one bad job does not hold up the next test.
        with open(cupsd_conf, "w") as f:
            f.write("Listen %s\nBrowsing No\nWebInterface No\nLogLevel info\nDefaultAuthType None\n"
                    "ErrorPolicy abort-job\nPreserveJobHistory Yes\nPreserveJobFiles No\n"
                    "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                    "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n"
                    % self.socket)

        cupsd = shutil.which("cupsd") or "/usr/sbin/cupsd"
        self.log = open(os.path.join(self.root, "log/cupsd.out"), "wb")
        self.proc = subprocess.Popen([cupsd, "-f", "-c", cupsd_conf, "-s", files_conf],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        deadline = time.monotonic() + timeout * SCALE
        while True:
            if self.proc.poll() is not None:
                raise CupsError("cupsd ended with status %d\n%s" % (self.proc.returncode, self.logs()))
            if os.path.exists(self.socket):
                try:
                    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                        s.connect(self.socket)
                    break
                except OSError:
                    pass
            if time.monotonic() > deadline:
                self.stop()
                raise CupsError("cupsd did not listen within %ss" % (timeout * SCALE))
            time.sleep(0.1)
        return self

    def stop(self, remove=True):
        """Ends cupsd by its process id and removes its folder (with the
        captured jobs) unless remove is False."""
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        if getattr(self, "log", None):
            self.log.close()
            self.log = None
        if remove and self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def __enter__(self):
        return self if self.proc else self.start()

    def __exit__(self, *exc):
        self.stop()

    # ------------------------------------------------------------ clients

    def env(self, base=None):
        """An environment (os.environ's unless given) in which every CUPS
        client talks to this daemon."""
        env = dict(os.environ if base is None else base)
        env["CUPS_SERVER"] = self.socket
        return env

    def run(self, *args, check=True):
        """Runs a CUPS command-line client against this daemon; returns its
        standard output."""
        p = subprocess.run(list(args), env=self.env(), stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60 * SCALE)
        if check and p.returncode != 0:
            raise CupsError("%s: status %d\n%s%s" % (" ".join(args), p.returncode, p.stdout.decode(errors="replace"),
                                                     p.stderr.decode(errors="replace")))
        return p.stdout.decode("utf-8", "replace")

    # ------------------------------------------------------------ queues

    def add_queue(self, name, description=None, failing=False):
        """A raw queue, enabled and accepting jobs, whose jobs land in the
        folder returned; with failing, a queue whose device fails every job
        (which the scheduler then aborts)."""
        capture = os.path.join(self.root, "capture", str(len(self.queues)))
        os.makedirs(capture, mode=0o755)
        if failing:
            open(os.path.join(capture, "fail"), "w").close()
        args = ["lpadmin", "-p", name, "-E", "-v", "capture:" + capture]
        if description is not None:
            args += ["-D", description]
        self.run(*args)
        self.queues[name] = capture
        return capture

    def set_paused(self, name, paused):
        """Stops (cupsdisable) or starts (cupsenable) a queue."""
        self.run("cupsdisable" if paused else "cupsenable", name)

    def set_default(self, name):
        self.run("lpadmin", "-d", name)

    def pending_jobs(self):
        """lpstat -o: the jobs not yet completed, one line each."""
        return [line for line in self.run("lpstat", "-o").splitlines() if line.strip()]

    def wait_drained(self, timeout=60):
        """Waits until no job is left in any queue (each has been handed to
        the capture backend, which has finished)."""
        deadline = time.monotonic() + timeout * SCALE
        while True:
            pending = self.pending_jobs()
            if not pending:
                return
            if time.monotonic() > deadline:
                raise CupsError("jobs still pending after %ss:\n%s\n%s"
                                % (timeout * SCALE, "\n".join(pending), self.logs()))
            time.sleep(0.1)

    def captured_jobs(self, name):
        """The whole jobs that the queue's device received, by job id."""
        capture = self.queues[name]
        jobs = []
        for entry in os.listdir(capture):
            stem, dot, ext = entry.partition(".")
            if ext == "job" and stem.isdigit():
                with open(os.path.join(capture, entry), "rb") as f:
                    jobs.append(Job(int(stem), f.read()))
        return sorted(jobs)

    def all_captured_jobs(self):
        return {name: self.captured_jobs(name) for name in self.queues}

    def logs(self, lines=40):
        """The end of cupsd's error log and output, for failure messages."""
        out = []
        for name in ("log/error_log", "log/cupsd.out"):
            path = os.path.join(self.root or "", name)
            if self.root and os.path.exists(path):
                with open(path, "rb") as f:
                    text = f.read().decode("utf-8", "replace").splitlines()
                out.append("--- %s\n%s" % (name, "\n".join(text[-lines:])))
        return "\n".join(out)


def main(argv):
    queues = []
    while argv and argv[0] != "--":
        if argv[0] == "--queue" and len(argv) > 1:
            queues.append(argv[1])
            argv = argv[2:]
        else:
            sys.exit("usage: private_cups.py [--queue NAME]... -- PROGRAM ARGS...")
    if len(argv) < 2:
        sys.exit("usage: private_cups.py [--queue NAME]... -- PROGRAM ARGS...")
    with PrivateCups() as cups:
        for q in queues:
            cups.add_queue(q)
        status = subprocess.run(argv[1:], env=cups.env()).returncode
        cups.wait_drained()
        print(json.dumps({q: [{"id": j.id, "size": len(j.data), "data": j.data.hex()} for j in cups.captured_jobs(q)]
                          for q in queues}, ensure_ascii=False, indent=1))
    return status


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main(sys.argv[1:]))
