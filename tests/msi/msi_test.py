#!/usr/bin/env python3
"""The Windows Installer package, inspected and installed under Wine's msiexec.

    msi_test.py --msi PKG --exe EXE [--actions DLL] [--wine-run SCRIPT --template DIR --svcquery EXE]
                [--msi-script msi.cmake --sign-script sign.cmake --cmake CMAKE] CASE

tables   the package's tables (msiinfo): product, version, codes, the mode
         property and its default and launch condition, the tray component's
         condition, the service actions with their types, conditions and
         places in the sequence, the quoted Run value
tray     the default mode: the file, the quoted Run value, the Start-menu
         shortcut and no service; a misspelt mode installs nothing; after
         uninstall nothing is left
service  KORVEX_MODE=service: the service entry with every value, its
         event-log source, RUNNING and /health on 127.0.0.1:8765; after
         uninstall nothing is left
upgrade  a package built with a lower version, in service mode, replaced by
         this one: one product left, the service running again
reinstall
         0.1.0 in service mode, then this package with no mode given (the
         remembered one is kept), then a rebuild of the same version, again
         with no mode and with the remembered mode taken away (as a package
         from before it was remembered left it): each time one product, the
         service RUNNING; the very same package again changes nothing
foreign  a service registered by hand first for a program file in another
         folder: the install stops at the error action (its message:
         tables) and leaves that service running
adopt    a service registered by hand first for the executable in the
         install folder: the package adopts it, and uninstall removes it
fingerprint
         FINGERPRINT=1 and FINGERPRINT_DPI in service mode, with the
         stand-in winbio.dll (tests/fingerprint) in the prefix: a resolution
         out of range installs nothing and its error names the property; then
         the member is added to IT's file, its roles and members kept; the
         service, started by Wine's service manager, reports the reader
         ready in /health and /api/devices, and POST /api/fingerprint/capture
         answers 200 with the stand-in's sample as a PNG at that resolution
printers RECEIPT_PRINTER, LABEL_PRINTER and LABEL_LANGUAGE give the roles
         file in ProgramData, UTF-8 JSON whose queue names come back exactly
         (backslashes, non-ASCII letters, brackets); an upgrade without them
         keeps the file byte for byte; one property later changes its role
         and keeps the other; a misspelt language installs nothing;
         uninstall leaves the file to IT
signing  a throw-away certificate authority and code-signing certificate
         (openssl); the executable signed, the package built around the
         signed copy and signed too (the build's own scripts); both
         signatures, and the executable's inside the package, verify
         against that authority

Each Wine case installs into a prefix of its own, copied from the template
(scripts/wine-run --prepare) and removed afterwards with every process in it.
"""

import argparse
import glob
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine"))
from wine_test import SCALE, Failure, Wine, check, http_get, wait_until  # noqa: E402
# After tests/wine: the fingerprint tests have a wine_test of their own.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fingerprint"))
import fingerprint_test  # noqa: E402
from winbio_standin import Standin, check_sample  # noqa: E402

PRODUCT = "Korvex Clinic Bridge"
MANUFACTURER = "Korvex Health System"
VERSION = os.environ["KORVEX_VERSION"]
UPGRADE_CODE = "{C0BF5FA4-576D-4D96-8956-F2C16E2D5EB5}"
RUN_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run"
PRODUCT_KEY = r"HKLM\Software\Korvex Health System\Korvex Clinic Bridge"
EVENTLOG = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\KorvexBridge"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
SERVICE_CONFIG = """type=0x10
start=2
error=0
path="%s"
account=LocalSystem
display=Korvex Clinic Bridge Service
group=
dependencies=
description=Background hardware integration bridge for Korvex Health Suite (X-ray, sensors, biometrics)."""
PORT = 8765


def msi_table(msi, table):
    """The rows of a table as lists of columns (msiinfo export, without the
    three header lines)."""
    out = subprocess.run(["msiinfo", "export", msi, table], capture_output=True, text=True, check=True).stdout
    return [line.rstrip("\r").split("\t") for line in out.splitlines()[3:]]


def msi_properties(msi):
    return {row[0]: row[1] for row in msi_table(msi, "Property")}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def port_open():
    try:
        socket.create_connection(("127.0.0.1", PORT), timeout=2).close()
        return True
    except OSError:
        return False


# The prefixes in use, for the deadline.
MACHINES = []


def start_deadline():
    """ctest ends a test past its TIMEOUT with SIGKILL, which would leave the
    prefixes' wineservers and a service on port 8765 (which the next tests
    need) running. So the run ends itself first (KORVEX_TEST_SECONDS, set
    below the TIMEOUT), with every prefix it made."""
    seconds = os.environ.get("KORVEX_TEST_SECONDS")
    if not seconds:
        return

    def expire():
        print("FAIL: the run took longer than %s s" % seconds, flush=True)
        for m in list(MACHINES):
            m.close()
        os._exit(1)

    timer = threading.Timer(float(seconds), expire)
    timer.daemon = True
    timer.start()


class Machine:
    """One Wine prefix of our own, with its wineserver and services."""

    def __init__(self, opts):
        self.opts = opts
        self.prefix = tempfile.mkdtemp(prefix="korvex-msi.")
        os.rmdir(self.prefix)
        MACHINES.append(self)
        subprocess.run([opts.wine_run, "--prepare", self.prefix, "--template", opts.template],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=900 * SCALE, check=True)
        self.wine = Wine(opts.wine_run, self.prefix)
        self.drive = os.path.join(self.prefix, "drive_c")
        # The 32-bit Program Files folder: "Program Files (x86)" in a 64-bit
        # prefix, "Program Files" in a 32-bit one.
        programs = "Program Files (x86)"
        if not os.path.isdir(os.path.join(self.drive, programs)):
            programs = "Program Files"
        self.folder = programs + "/" + PRODUCT
        self.exe_win = "C:\\" + programs + "\\" + PRODUCT + "\\korvex-bridge.exe"

    def close(self):
        if self in MACHINES:
            MACHINES.remove(self)
        subprocess.run([self.opts.wine_run, "--finish", self.prefix], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, timeout=180)

    def msiexec(self, *args, want=0):
        status, out, err = self.wine.run("msiexec", list(args) + ["/qn"], timeout=600)
        # A Windows exit status reaches Linux cut to its low byte.
        check(status == want & 0xFF, "msiexec %s: status %d, want %d" % (" ".join(args), status, want), out, err)

    def install(self, msi, *props, want=0):
        self.msiexec("/i", windows_path(msi), *props, want=want)

    def install_logged(self, msi, *props, want=0):
        """Installs with a verbose log and returns the log's text."""
        log = os.path.join(self.prefix, "install.log")
        self.install(msi, *props, "/l*v", windows_path(log), want=want)
        with open(log, "rb") as f:
            data = f.read()
        # Windows Installer writes its log in UTF-16 when it starts with a BOM.
        return data.decode("utf-16") if data.startswith(b"\xff\xfe") else data.decode("utf-8", "replace")

    def uninstall(self, msi):
        self.msiexec("/x", windows_path(msi))

    def reg_values(self, key, view="32"):
        """A key's values as {name: (type, data)} in the given registry view,
        or None when the key does not exist."""
        status, out, _ = self.wine.run("reg", ["query", key, "/reg:" + view])
        if status != 0:
            return None
        values = {}
        for line in out.splitlines():
            m = re.match(r"^\s+(\S.*?)\s+(REG_\w+)\s*(.*?)\s*$", line)
            if m:
                values[m.group(1)] = (m.group(2), m.group(3))
        return values

    def svcquery(self, *args):
        return self.wine.run(self.opts.svcquery, list(args), timeout=240)

    def file(self, relative):
        return os.path.join(self.drive, relative)

    def shortcuts(self):
        return glob.glob(os.path.join(self.drive, "**", PRODUCT + ".lnk"), recursive=True)

    def products(self):
        """The product codes registered under Uninstall, in either view."""
        codes = set()
        for view in ("32", "64"):
            status, out, _ = self.wine.run("reg", ["query", UNINSTALL, "/reg:" + view])
            if status == 0:
                codes.update(re.findall(r"\\(\{[0-9A-F-]{36}\})\s*$", out, re.M))
        return codes


def check_nothing_left(m, product_code):
    check(not os.path.exists(m.file(m.folder)), "the program's folder is gone")
    check(not m.shortcuts(), "the Start-menu shortcut is gone", m.shortcuts())
    run = m.reg_values(RUN_KEY) or {}
    check("KorvexClinicBridge" not in run, "the Run value is gone", run)
    status, out, _ = m.svcquery("config", "KorvexBridge")
    check(status != 0, "the service entry is gone", out)
    check(m.reg_values(EVENTLOG, "64") is None, "the event-log source is gone")
    check(product_code not in m.products(), "the product is no longer registered", m.products())


def check_service_running(m):
    status, out, err = m.svcquery("config", "KorvexBridge")
    check(status == 0 and out.replace("\r", "").strip() == SERVICE_CONFIG % m.exe_win, "the service entry, path quoted",
          out, err)
    check(m.reg_values(EVENTLOG, "64") == {"CustomSource": ("REG_DWORD", "0x1"),
                                            "EventMessageFile": ("REG_EXPAND_SZ",
                                                                 r"%SystemRoot%\System32\EventCreate.exe"),
                                            "TypesSupported": ("REG_DWORD", "0x7")},
          "the event-log source's values", m.reg_values(EVENTLOG, "64"))
    status, out, err = m.svcquery("wait", "KorvexBridge", "RUNNING", "150")
    check(status == 0, "the service is running", out, err)
    status, body = wait_until("/health answers from the service", lambda: http_get(PORT, "/health"), 90)
    check(status == 200 and '"status":"ok"' in body, "/health", body)


def with_machine(opts, body):
    m = Machine(opts)
    try:
        body(m)
    finally:
        m.close()


# ---------------------------------------------------------------- the cases


def case_tables(opts):
    props = msi_properties(opts.msi)
    check(props.get("ProductName") == PRODUCT and props.get("Manufacturer") == MANUFACTURER,
          "product and manufacturer", props)
    check(props.get("ProductVersion") == VERSION, "version", props)
    check(props.get("UpgradeCode") == UPGRADE_CODE, "upgrade code", props)
    check(re.fullmatch(r"\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}", props.get("ProductCode", "")),
          "product code", props)
    check(props.get("ALLUSERS") == "1", "per-machine", props)
    # The mode has no value in the Property table: one given on the command
    # line, the remembered one, a registered service of ours, or the tray.
    check("KORVEX_MODE" not in props, "the mode property has no fixed value", props)
    check("KORVEX_MODE" in props.get("SecureCustomProperties", "").split(";"), "the mode property is secure", props)

    components = {row[0]: row[4] for row in msi_table(opts.msi, "Component")}
    check(components == {"Executable": "", "RememberedMode": "",
                         "TrayAtLogon": 'KORVEX_MODE <> "service" OR REMOVE = "ALL"'},
          "components and their conditions", components)
    # Type: the installed file (18), deferred (0x400), as LocalSystem (0x800),
    # rollback only (0x100), outcome ignored (0x40).
    actions = {row[0]: (int(row[1]), row[3]) for row in msi_table(opts.msi, "CustomAction")}
    # Type 51 sets a property; type 19 stops the install with its message.
    undo = 18 | 0x400 | 0x800 | 0x100 | 0x40
    want = {
        "ServiceInstall": (18 | 0x400 | 0x800, "-service install"),
        "ServiceStart": (18 | 0x400 | 0x800, "-service start"),
        "ServiceStop": (18 | 0x400 | 0x800 | 0x40, "-service stop"),
        "ServiceUninstall": (18 | 0x400 | 0x800, "-service uninstall"),
        "AdoptedServiceStop": (18 | 0x400 | 0x800 | 0x40, "-service stop"),
        "ServiceInstallUndo": (undo, "-service uninstall"),
        "ServiceStartUndo": (undo, "-service stop"),
        "ServiceStopUndo": (undo, "-service start"),
        "ServiceUninstallUndo": (undo, "-service install"),
        "AdoptedServiceStopUndo": (undo, "-service start"),
        "RememberedModeTaken": (51, "[KORVEX_MODE_REMEMBERED]"),
        "ServiceModeKept": (51, "service"),
        "DefaultMode": (51, "tray"),
        # The package's own DLL (1) from the script as LocalSystem.
        "WriteReceiptRole": (1 | 0x400 | 0x800, "WritePrinterRole"),
        "WriteLabelRole": (1 | 0x400 | 0x800, "WritePrinterRole"),
        # The folder is the bridge's own, found by the action as the bridge finds it.
        "WriteReceiptRoleData": (51, "receipt||[RECEIPT_PRINTER]"),
        "WriteLabelRoleData": (51, "label|[LABEL_LANGUAGE]|[LABEL_PRINTER]"),
        "WriteFingerprint": (1 | 0x400 | 0x800, "WriteFingerprintReader"),
        "WriteFingerprintData": (51, "[FINGERPRINT]|[FINGERPRINT_DPI]"),
    }
    error = actions.pop("ServiceOfAnotherProgram", (0, ""))
    check(actions == want, "custom actions", actions)
    check(error[0] == 19 and "[KORVEX_SERVICE_IMAGE]" in error[1] and "-service uninstall" in error[1],
          "a service of another program stops the install with a message", error)
    sources = {row[0]: row[2] for row in msi_table(opts.msi, "CustomAction") if int(row[1]) in (1 | 0x400 | 0x800, 51)}
    check(sources == {"RememberedModeTaken": "KORVEX_MODE", "ServiceModeKept": "KORVEX_MODE", "DefaultMode": "KORVEX_MODE",
                      "WriteReceiptRoleData": "WriteReceiptRole", "WriteLabelRoleData": "WriteLabelRole",
                      "WriteReceiptRole": "PackageActions", "WriteLabelRole": "PackageActions",
                      "WriteFingerprintData": "WriteFingerprint", "WriteFingerprint": "PackageActions"},
          "what the property actions set, the DLL actions' binary", sources)
    check("Binary.PackageActions" in subprocess.run(["msiinfo", "streams", opts.msi], capture_output=True,
                                                    text=True, check=True).stdout.split(), "the DLL is in the package")
    secure = props.get("SecureCustomProperties", "").split(";")
    settings = {"RECEIPT_PRINTER", "LABEL_PRINTER", "LABEL_LANGUAGE", "FINGERPRINT", "FINGERPRINT_DPI"}
    check(settings <= set(secure), "the printer and fingerprint properties are secure", secure)
    check(not settings & set(props), "no printer roles and no fingerprint reader by default", props)
    conditions = {row[1]: row[0] for row in msi_table(opts.msi, "LaunchCondition")}
    check(conditions.get("KORVEX_MODE must be tray or service.")
          == 'Installed OR KORVEX_MODE = "tray" OR KORVEX_MODE = "service"', "the mode's launch condition", conditions)
    check("NOT WIX_DOWNGRADE_DETECTED" in conditions.values(), "no downgrade", conditions)
    check(conditions.get("LABEL_LANGUAGE must be zpl or tspl.")
          == 'NOT LABEL_LANGUAGE OR LABEL_LANGUAGE = "zpl" OR LABEL_LANGUAGE = "tspl"', "the label language's launch condition",
          conditions)
    check(conditions.get("FINGERPRINT must be 1 (the fingerprint reader) or 0 (the simulated one).")
          == 'NOT FINGERPRINT OR FINGERPRINT = "1" OR FINGERPRINT = "0"', "the fingerprint switch's launch condition",
          conditions)
    sequence = {row[0]: (row[1], int(row[2])) for row in msi_table(opts.msi, "InstallExecuteSequence")}
    # The old product goes before anything of the new one is done.
    check(sequence["InstallValidate"][1] < sequence["RemoveExistingProducts"][1] < sequence["InstallInitialize"][1],
          "RemoveExistingProducts right after InstallValidate", sequence)
    removal = 'REMOVE="ALL" AND KORVEX_SERVICE_IMAGE~><INSTALLDIR'
    install = 'NOT Installed AND KORVEX_MODE="service"'
    ours = "KORVEX_SERVICE_IMAGE~><INSTALLDIR"
    # The service is registered, and a rollback removes it, only where this
    # install makes it: none was there, or the upgraded product's was, which
    # its removal took away. An entry of the program there already is kept
    # (the program's own install refuses an entry that exists).
    creates = install + " AND (NOT KORVEX_SERVICE_IMAGE OR (WIX_UPGRADE_DETECTED AND %s))" % ours
    adopts = install + " AND %s AND NOT WIX_UPGRADE_DETECTED" % ours
    for action, condition in (("ServiceStop", removal), ("ServiceUninstall", removal), ("ServiceStopUndo", removal),
                              ("ServiceUninstallUndo", removal), ("ServiceInstall", creates),
                              ("ServiceStart", install), ("ServiceInstallUndo", creates),
                              ("ServiceStartUndo", install), ("AdoptedServiceStop", adopts),
                              ("AdoptedServiceStopUndo", adopts),
                              ("ServiceOfAnotherProgram",
                               install + " AND KORVEX_SERVICE_IMAGE AND NOT (%s)" % ours)):
        check(sequence[action][0] == condition, action + " condition", sequence[action])
    locators = {row[0]: row[1:4] for row in msi_table(opts.msi, "RegLocator")}
    check(locators == {"ServiceImage": ["2", r"SYSTEM\CurrentControlSet\Services\KorvexBridge", "ImagePath"],
                       "RememberedMode": ["2", PRODUCT_KEY[5:], "Mode"]},
          "the service's image path and the remembered mode are looked up", locators)
    searches = {row[0]: row[1] for row in msi_table(opts.msi, "AppSearch")}
    check(searches == {"KORVEX_SERVICE_IMAGE": "ServiceImage", "KORVEX_MODE_REMEMBERED": "RememberedMode"},
          "the searches' properties", searches)
    # Each rollback action comes before the action it undoes.
    order = ["ServiceStopUndo", "ServiceStop", "ServiceUninstallUndo", "ServiceUninstall", "RemoveFiles",
             "AdoptedServiceStopUndo", "AdoptedServiceStop", "InstallFiles", "ServiceInstallUndo", "ServiceInstall",
             "ServiceStartUndo", "ServiceStart"]
    check([sequence[a][1] for a in order] == sorted(sequence[a][1] for a in order),
          "service actions while the program is in place, each undo before its action", sequence)
    # Each role's data, and the reader's, is set just before its action, and
    # the file is there before the service starts and reads it; nothing is
    # written at removal.
    receipt = 'RECEIPT_PRINTER AND NOT REMOVE="ALL"'
    label = '(LABEL_PRINTER OR LABEL_LANGUAGE) AND NOT REMOVE="ALL"'
    fingerprint = '(FINGERPRINT OR FINGERPRINT_DPI) AND NOT REMOVE="ALL"'
    roles = [("WriteReceiptRoleData", receipt), ("WriteReceiptRole", receipt), ("WriteLabelRoleData", label),
             ("WriteLabelRole", label), ("WriteFingerprintData", fingerprint), ("WriteFingerprint", fingerprint)]
    check([sequence[a][0] for a, _ in roles] == [c for _, c in roles], "the role actions' conditions", sequence)
    numbers = [sequence["InstallInitialize"][1]] + [sequence[a][1] for a, _ in roles] + [sequence["ServiceStart"][1]]
    check(numbers == sorted(numbers), "the role actions' places", sequence)
    check(sequence["CostFinalize"][1] < sequence["ServiceOfAnotherProgram"][1] < sequence["InstallInitialize"][1],
          "a service of another program stops the install before anything is done", sequence)
    # The mode is settled after the searches and before the launch condition
    # that checks it, in both sequences: given, remembered, kept, default.
    modes = [("RememberedModeTaken", "NOT KORVEX_MODE AND KORVEX_MODE_REMEMBERED"),
             ("ServiceModeKept", 'NOT KORVEX_MODE AND WIX_UPGRADE_DETECTED AND KORVEX_SERVICE_IMAGE~><"\\%s\\"'
              % PRODUCT),
             ("DefaultMode", "NOT KORVEX_MODE")]
    for table in ("InstallExecuteSequence", "InstallUISequence"):
        rows = {row[0]: (row[1], int(row[2])) for row in msi_table(opts.msi, table)}
        numbers = [rows["AppSearch"][1]] + [rows[a][1] for a, _ in modes] + [rows["LaunchConditions"][1]]
        check(numbers == sorted(numbers) and [rows[a][0] for a, _ in modes] == [c for _, c in modes],
              table + ": the mode's actions", rows)
    # The same version is an upgrade too (its upper end included, 0x200);
    # only a higher one is a downgrade (lower end excluded).
    upgrades = {row[6]: (row[1], row[2], int(row[4])) for row in msi_table(opts.msi, "Upgrade")}
    check(upgrades == {"WIX_UPGRADE_DETECTED": ("", VERSION, 0x201), "WIX_DOWNGRADE_DETECTED": (VERSION, "", 2)},
          "the upgrade range includes this version", upgrades)
    registry = {row[3]: (row[2], row[4]) for row in msi_table(opts.msi, "Registry")}
    check(registry.get("KorvexClinicBridge") == (r"Software\Microsoft\Windows\CurrentVersion\Run", '"[#BridgeExe]"'),
          "the Run value, quoted", registry)
    check(registry.get("Mode") == (PRODUCT_KEY[5:], "[KORVEX_MODE]"), "the mode is remembered", registry)


def case_tray(opts):
    def body(m):
        m.install(opts.msi, "KORVEX_MODE=servcie", want=1603)
        check(not os.path.exists(m.file(m.folder)), "a misspelt mode installs nothing")

        m.install(opts.msi)
        exe = m.file(m.folder + "/korvex-bridge.exe")
        check(os.path.isfile(exe), "the executable is installed", exe)
        with open(exe, "rb") as a, open(opts.exe, "rb") as b:
            check(a.read() == b.read(), "the installed executable is the built one")
        run = m.reg_values(RUN_KEY) or {}
        check(run.get("KorvexClinicBridge") == ("REG_SZ", '"%s"' % m.exe_win), "the Run value, path quoted", run)
        check(len(m.shortcuts()) == 1 and "Programs" in m.shortcuts()[0], "the Start-menu shortcut", m.shortcuts())
        status, out, _ = m.svcquery("config", "KorvexBridge")
        check(status != 0, "no service in tray mode", out)
        code = msi_properties(opts.msi)["ProductCode"]
        check(code in m.products(), "the product is registered", m.products())

        m.uninstall(opts.msi)
        check_nothing_left(m, code)

    with_machine(opts, body)


def case_service(opts):
    check(not port_open(), "port %d is free for the service" % PORT)

    def body(m):
        m.install(opts.msi, "KORVEX_MODE=service")
        check(os.path.isfile(m.file(m.folder + "/korvex-bridge.exe")), "the executable is installed")
        check("KorvexClinicBridge" not in (m.reg_values(RUN_KEY) or {}), "no Run value in service mode")
        check(not m.shortcuts(), "no shortcut in service mode", m.shortcuts())
        check_service_running(m)

        m.uninstall(opts.msi)
        wait_until("the port is closed", lambda: not port_open(), 60)
        check_nothing_left(m, msi_properties(opts.msi)["ProductCode"])

    with_machine(opts, body)


def case_upgrade(opts):
    check(not port_open(), "port %d is free for the service" % PORT)
    work = tempfile.mkdtemp(prefix="korvex-msi-old.")
    try:
        old = os.path.join(work, "korvex-bridge-0.1.0.msi")
        subprocess.run(opts.build_msi + ["-D", "VERSION=0.1.0", "-D", "OUT=" + old, "-P", opts.msi_script],
                       check=True, capture_output=True)
        old_code = msi_properties(old)["ProductCode"]
        new_code = msi_properties(opts.msi)["ProductCode"]
        check(old_code != new_code, "each build has a product code of its own")

        def body(m):
            m.install(old, "KORVEX_MODE=service")
            check(m.products() >= {old_code}, "0.1.0 installed", m.products())
            check_service_running(m)

            m.install(opts.msi, "KORVEX_MODE=service")
            products = m.products()
            check(new_code in products and old_code not in products, "this version replaced 0.1.0", products)
            check_service_running(m)

            m.uninstall(opts.msi)
            wait_until("the port is closed", lambda: not port_open(), 60)
            check_nothing_left(m, new_code)

        with_machine(opts, body)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def build_package(opts, work, version, name):
    """A package of this build's executable with another version, or a
    rebuild of the same version (a product code of its own)."""
    path = os.path.join(work, name)
    subprocess.run(opts.build_msi + ["-D", "VERSION=" + version, "-D", "OUT=" + path, "-P", opts.msi_script],
                   check=True, capture_output=True)
    return path, msi_properties(path)["ProductCode"]


def remembered_mode(m):
    return (m.reg_values(PRODUCT_KEY) or {}).get("Mode")


def check_service_mode_only(m, products, what):
    check(m.products() == products, what + ": one product", m.products())
    check("KorvexClinicBridge" not in (m.reg_values(RUN_KEY) or {}), what + ": no Run value")
    check(remembered_mode(m) == ("REG_SZ", "service"), what + ": the mode remembered", remembered_mode(m))
    check_service_running(m)


def case_reinstall(opts):
    check(not port_open(), "port %d is free for the service" % PORT)
    work = tempfile.mkdtemp(prefix="korvex-msi-old.")
    try:
        old, old_code = build_package(opts, work, "0.1.0", "korvex-bridge-0.1.0.msi")
        rebuilt, rebuilt_code = build_package(opts, work, VERSION, "korvex-bridge-%s.msi" % VERSION)
        code = msi_properties(opts.msi)["ProductCode"]
        check(rebuilt_code != code, "a rebuild has a product code of its own")

        def body(m):
            m.install(old, "KORVEX_MODE=service")
            check_service_mode_only(m, {old_code}, "0.1.0")

            # An upgrade with no mode given keeps the service.
            m.install(opts.msi)
            check_service_mode_only(m, {code}, "this version over 0.1.0 with no mode")

            # The same version rebuilt replaces the installed one as an
            # upgrade does, also over a package that did not remember its
            # mode: the registered service of ours tells.
            status, out, err = m.wine.run("reg", ["delete", PRODUCT_KEY, "/v", "Mode", "/f", "/reg:32"])
            check(status == 0 and remembered_mode(m) is None, "the remembered mode taken away", out, err)
            m.install(rebuilt)
            check_service_mode_only(m, {rebuilt_code}, "this version rebuilt over itself")

            # The very same package again: a maintenance run that leaves all
            # as it was.
            m.install(rebuilt)
            check_service_mode_only(m, {rebuilt_code}, "the same package again")

            m.uninstall(rebuilt)
            wait_until("the port is closed", lambda: not port_open(), 60)
            check_nothing_left(m, rebuilt_code)
            check(m.reg_values(PRODUCT_KEY) is None, "the remembered mode is gone")

        with_machine(opts, body)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def by_hand(m, exe, action):
    status, out, err = m.wine.run(exe, ["-service", action], timeout=240)
    check(status == 0, "by hand: -service " + action, out, err)


def case_foreign(opts):
    check(not port_open(), "port %d is free for the service" % PORT)

    def body(m):
        # Registered by hand for a copy in another folder: the package
        # neither takes it over nor removes it.
        tools = m.file("tools")
        os.makedirs(tools)
        other = os.path.join(tools, "korvex-bridge.exe")
        shutil.copyfile(opts.exe, other)
        by_hand(m, other, "install")
        by_hand(m, other, "start")
        log = m.install_logged(opts.msi, "KORVEX_MODE=service", want=1603)
        # Wine's installer logs the error action but not its text, which
        # Windows's writes into the log (the text: case_tables).
        steps = re.findall(r"^Action start [\d:]+: (\w+)\.", log, re.M)
        check(steps and steps[-1] == "ServiceOfAnotherProgram", "the install log names the step that stopped it",
              log[-3000:])
        check(not os.path.exists(m.file(m.folder)), "nothing installed")
        check(not m.products(), "no product registered", m.products())
        status, out, _ = m.svcquery("config", "KorvexBridge")
        check(status == 0 and re.search(r'^path="?C:\\tools\\korvex-bridge.exe"?\r?$', out, re.M),
              "the other service is left as it was", out)
        status, out, err = m.svcquery("wait", "KorvexBridge", "RUNNING", "60")
        check(status == 0, "the other service still runs", out, err)
        by_hand(m, other, "stop")
        by_hand(m, other, "uninstall")
        wait_until("the port is closed", lambda: not port_open(), 60)

    with_machine(opts, body)


def case_adopt(opts):
    check(not port_open(), "port %d is free for the service" % PORT)

    def body(m):
        # Registered by hand for the executable in the install folder (copied
        # there first): the package adopts it.
        os.makedirs(m.file(m.folder))
        mine = m.file(m.folder + "/korvex-bridge.exe")
        shutil.copyfile(opts.exe, mine)
        by_hand(m, mine, "install")
        by_hand(m, mine, "start")
        m.install(opts.msi, "KORVEX_MODE=service")
        code = msi_properties(opts.msi)["ProductCode"]
        check_service_mode_only(m, {code}, "over the adopted service")

        m.uninstall(opts.msi)
        wait_until("the port is closed", lambda: not port_open(), 60)
        check_nothing_left(m, code)

    with_machine(opts, body)


ROLES_FILE = "ProgramData/Korvex Clinic Bridge/printers.json"
# A shared printer's name, non-ASCII letters, brackets (no property
# reference). A quote inside a queue name is doubled on Windows's msiexec
# command line (RECEIPT_PRINTER="A ""B"""), which Wine's msiexec does not
# take apart as Windows does: the file's escaping of quotes is tested by
# config_test.
RECEIPT_QUEUE = "\\\\print-server\\Caisse Büro"
LABEL_QUEUE = "Étiquettes ZPL [2]"


def read_roles(m):
    with open(m.file(ROLES_FILE), "rb") as f:
        data = f.read()
    # Strict: the bridge reads UTF-8 JSON.
    return data, json.loads(data.decode("utf-8"))


def case_printers(opts):
    work = tempfile.mkdtemp(prefix="korvex-msi-old.")
    try:
        old, old_code = build_package(opts, work, "0.1.0", "korvex-bridge-0.1.0.msi")
        code = msi_properties(opts.msi)["ProductCode"]

        def body(m):
            m.install(old, "LABEL_LANGUAGE=epl", "LABEL_PRINTER=X", want=1603)
            check(not os.path.exists(m.file(ROLES_FILE)) and not m.products(), "a misspelt language installs nothing")

            log = m.install_logged(old, "RECEIPT_PRINTER=" + RECEIPT_QUEUE,
                                   "LABEL_PRINTER=" + LABEL_QUEUE, "LABEL_LANGUAGE=tspl")
            data, roles = read_roles(m)
            check(roles == {"roles": {"receipt": {"queue": RECEIPT_QUEUE, "language": "escpos"},
                                      "label": {"queue": LABEL_QUEUE, "language": "tspl"}}},
                  "the roles file from the properties", data.decode("utf-8", "replace"), log[-3000:])

            # An upgrade without the properties keeps the file as it is.
            m.install(opts.msi)
            check(m.products() == {code}, "this version replaced 0.1.0", m.products())
            check(read_roles(m)[0] == data, "the upgrade kept the roles file")

            # One property on a later run (the same package again) changes its
            # role and keeps the other one whole.
            m.install(opts.msi, "LABEL_PRINTER=Zebra")
            roles = read_roles(m)[1]["roles"]
            check(roles == {"receipt": {"queue": RECEIPT_QUEUE, "language": "escpos"},
                            "label": {"queue": "Zebra", "language": "zpl"}}, "a new label printer", roles)

            # The roles are IT's configuration: an uninstall leaves them.
            m.uninstall(opts.msi)
            check(not m.products(), "uninstalled", m.products())
            check(read_roles(m)[1]["roles"] == roles, "the roles file is left")

            # A file the bridge would refuse once the role is set (a role it
            # does not know, written by hand) fails the install with an error
            # that names the file and the fault, and is left as it was.
            by_hand = json.dumps({"roles": {"receipt": {"queue": "R"}, "scanner": {"queue": "S"}}}).encode()
            with open(m.file(ROLES_FILE), "wb") as f:
                f.write(by_hand)
            log = m.install_logged(opts.msi, "LABEL_PRINTER=Other", want=1603)
            check('unknown role "scanner"' in log and "printers.json" in log and "Correct or remove" in log,
                  "the install's error names the file and the fault", log[-3000:])
            check(read_roles(m)[0] == by_hand and not m.products(), "a refused file is left as it was, nothing installed",
                  m.products())

        with_machine(opts, body)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def case_fingerprint(opts):
    check(not port_open(), "port %d is free for the service" % PORT)

    def body(m):
        standin = Standin(m.prefix, opts.winbio, "ansi")
        log = m.install_logged(opts.msi, "KORVEX_MODE=service", "FINGERPRINT=1", "FINGERPRINT_DPI=5000", want=1603)
        check("FINGERPRINT_DPI" in log and "from 100 to 2000" in log,
              "the install's error names the property and the range", log[-3000:])
        check(not m.products() and not os.path.exists(m.file(m.folder)), "a bad resolution installs nothing")

        # IT's own file: its role and its member for IT are kept.
        roles = {"receipt": {"queue": "Receipts", "language": "escpos"}}
        os.makedirs(os.path.dirname(m.file(ROLES_FILE)), exist_ok=True)
        with open(m.file(ROLES_FILE), "w") as f:
            json.dump({"roles": roles, "comment": "by IT"}, f)
        m.install(opts.msi, "KORVEX_MODE=service", "FINGERPRINT=1", "FINGERPRINT_DPI=508")
        data, written = read_roles(m)
        check(written == {"roles": roles, "comment": "by IT", "fingerprint": {"dpi": 508}},
              "the reader turned on in IT's file", data.decode("utf-8", "replace"))
        check_service_running(m)

        # The service, as LocalSystem, may capture raw samples.
        client = fingerprint_test.Client(PORT)
        client.wait_for_reader_state("ready")
        status, data, _ = client.request("GET", "/api/devices")
        devices = [d for d in json.loads(data)["devices"] if d["type"] == "biometric/fingerprint"]
        check(status == 200 and [(d["connected"], d["state"]) for d in devices] == [(True, "ready")],
              "the reader in /api/devices", data)
        status, reply, fields = client.capture(10000)
        check_sample(status, reply, fields, 508, "a capture from the service")
        calls = standin.calls()
        check(calls.count("alloc") == calls.count("free") > 0, "every block the framework handed out freed", calls)

        m.uninstall(opts.msi)
        wait_until("the port is closed", lambda: not port_open(), 60)
        check(read_roles(m)[1]["fingerprint"] == {"dpi": 508}, "uninstall leaves the file to IT")

    with_machine(opts, body)


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


def case_signing(opts):
    work = tempfile.mkdtemp(prefix="korvex-sign.")
    try:
        # A certificate authority and a code-signing certificate issued by it,
        # made here and gone with the folder.
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=Korvex Test Root", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=work)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "sign.key", "-out", "sign.csr",
                "-subj", "/CN=Korvex Health System Test Signing", cwd=work)
        with open(os.path.join(work, "ext.cnf"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
        openssl("x509", "-req", "-in", "sign.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "sign.pem", "-days", "2", "-extfile", "ext.cnf", cwd=work)
        with open(os.path.join(work, "password"), "w") as f:
            f.write("throw-away-%d\n" % os.getpid())
        openssl("pkcs12", "-export", "-inkey", "sign.key", "-in", "sign.pem", "-certfile", "ca.pem",
                "-passout", "file:password", "-out", "sign.p12", cwd=work)
        sign = ["-D", "PKCS12=" + os.path.join(work, "sign.p12"), "-D", "PASSWORD_FILE=" + os.path.join(work, "password")]

        def verify(path, want_ok=True):
            r = subprocess.run(["osslsigncode", "verify", "-CAfile", os.path.join(work, "ca.pem"), "-in", path],
                               capture_output=True, text=True)
            ok = r.returncode == 0 and "Signature verification: ok" in r.stdout
            check(ok == want_ok, "%s: signature verification %s" % (os.path.basename(path), ok), r.stdout, r.stderr)

        exe = os.path.join(work, "korvex-bridge.exe")
        shutil.copyfile(opts.exe, exe)
        subprocess.run([opts.cmake] + opts.sign + sign + ["-D", "FILE=" + exe, "-P", opts.sign_script], check=True,
                       capture_output=True)
        verify(exe)
        # The signature covers the program: one byte changed and it fails.
        tampered = os.path.join(work, "tampered.exe")
        with open(exe, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 0xFF
        with open(tampered, "wb") as f:
            f.write(data)
        verify(tampered, False)

        msi = os.path.join(work, "korvex-bridge-%s.msi" % VERSION)
        build = [a.replace(opts.exe, exe) for a in opts.build_msi]
        subprocess.run(build + opts.sign + sign + ["-D", "VERSION=" + VERSION, "-D", "OUT=" + msi, "-P", opts.msi_script],
                       check=True, capture_output=True)
        verify(msi)
        # The executable inside the package is the signed one.
        inside = os.path.join(work, "extracted")
        subprocess.run(["msiextract", "-C", inside, msi], check=True, capture_output=True)
        found = glob.glob(os.path.join(inside, "**", "korvex-bridge.exe"), recursive=True)
        check(len(found) == 1, "the executable in the package", found)
        verify(found[0])
    finally:
        shutil.rmtree(work, ignore_errors=True)


CASES = {"tables": case_tables, "tray": case_tray, "service": case_service, "upgrade": case_upgrade,
         "reinstall": case_reinstall, "foreign": case_foreign, "adopt": case_adopt,
         "printers": case_printers, "fingerprint": case_fingerprint, "signing": case_signing}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--msi", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--actions", help="the package's custom action DLL")
    parser.add_argument("--wine-run")
    parser.add_argument("--template")
    parser.add_argument("--svcquery")
    parser.add_argument("--winbio", help="the stand-in winbio.dll (tests/fingerprint)")
    parser.add_argument("--msi-script", help="packaging/msi.cmake")
    parser.add_argument("--sign-script", help="packaging/sign.cmake")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("case", choices=sorted(CASES))
    opts = parser.parse_args()
    # msi.cmake's settings but the version, the output and the certificate.
    packaging = os.path.dirname(opts.msi_script or ".")
    opts.build_msi = [opts.cmake, "-D", "WIXL=wixl", "-D", "MSIBUILD=msibuild",
                      "-D", "WXS=" + os.path.join(packaging, "korvex-bridge.wxs"), "-D", "EXE=" + opts.exe,
                      "-D", "ACTIONS=" + (opts.actions or "")]
    opts.sign = ["-D", "OSSLSIGNCODE=osslsigncode"]
    start_deadline()
    try:
        CASES[opts.case](opts)
    except (Failure, fingerprint_test.Failure, subprocess.CalledProcessError) as e:
        print("FAIL:", e, getattr(e, "stderr", "") or "")
        sys.exit(1)
    print("ok:", opts.case)


if __name__ == "__main__":
    main()
