#!/usr/bin/env python3
"""Checks the built Windows executable as a file: the kind of program, the
DLLs it needs, its version block, its manifest and its icon group.

    check_exe.py PATH/korvex-bridge.exe
"""

import os
import struct
import sys
import xml.etree.ElementTree as ET

import pefile

# DLLs that every Windows installation has. Anything else (libstdc++-6.dll,
# libgcc_s_dw2-1.dll, libwinpthread-1.dll, ...) would have to ship beside
# the executable.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "shell32.dll", "advapi32.dll", "ws2_32.dll", "mswsock.dll",
               "iphlpapi.dll", "winspool.drv",
               "msvcrt.dll", "ole32.dll", "bcrypt.dll", "gdi32.dll", "comctl32.dll", "wevtapi.dll",
               "userenv.dll", "wtsapi32.dll"}

VERSION_STRINGS = {
    "FileVersion": os.environ["KORVEX_VERSION"],
    "ProductVersion": os.environ["KORVEX_VERSION"],
    "FileDescription": "Korvex Health System Legacy Workstation Edition",
    "ProductName": "Korvex Health System",
}

ICON_SIZES = [256, 128, 64, 48, 32, 24, 16]

SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WS2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
WS2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def resources(pe, type_id):
    """(name id, language, data) of every resource of one type."""
    out = []
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return out
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id != type_id:
            continue
        for name in entry.directory.entries:
            for lang in name.directory.entries:
                rva, size = lang.data.struct.OffsetToData, lang.data.struct.Size
                out.append((name.id, lang.id, pe.get_data(rva, size)))
    return out


def check_kind(pe):
    check(pe.PE_TYPE == pefile.OPTIONAL_HEADER_MAGIC_PE, "not PE32 (optional header magic %#x)" % pe.PE_TYPE)
    check(pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
          "machine %#x is not Intel 386" % pe.FILE_HEADER.Machine)
    check(pe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"],
          "subsystem %d is not WINDOWS_GUI" % pe.OPTIONAL_HEADER.Subsystem)


def check_imports(pe):
    dlls = {e.dll.decode().lower() for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    check(dlls, "no imports read")
    extra = sorted(dlls - SYSTEM_DLLS)
    check(not extra, "DLLs that are not part of Windows: %s" % ", ".join(extra))


def check_version(pe):
    check(hasattr(pe, "VS_FIXEDFILEINFO"), "no version block")
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    for field in ("FileVersion", "ProductVersion"):
        ms, ls = getattr(fixed, field + "MS"), getattr(fixed, field + "LS")
        got = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        check(got == (0, 1, 1, 0), "fixed %s is %s" % (field, ".".join(map(str, got))))
    check(fixed.FileOS == 0x40004, "FileOS %#x is not VOS_NT_WINDOWS32" % fixed.FileOS)
    check(fixed.FileType == 0x1, "FileType %#x is not VFT_APP" % fixed.FileType)

    tables = {}
    translations = []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                tables[table.LangID.decode()] = {k.decode(): v.decode() for k, v in table.entries.items()}
        elif info.Key == b"VarFileInfo":
            for var in info.Var:
                translations.append(var.entry.get(b"Translation"))
    check(list(tables) == ["040904B0"] or list(tables) == ["040904b0"],
          "string tables %s, want one for 040904B0" % list(tables))
    strings = next(iter(tables.values()), {})
    for key, want in VERSION_STRINGS.items():
        check(strings.get(key) == want, "%s is %r, want %r" % (key, strings.get(key), want))
    check(translations and translations[0].lower() == "0x0409 0x04b0", "translation %s" % translations)


def check_manifest(pe):
    manifests = resources(pe, pefile.RESOURCE_TYPE["RT_MANIFEST"])
    check([m[0] for m in manifests] == [1], "manifest resources %s, want one with id 1" % [m[0] for m in manifests])
    if not manifests:
        return
    root = ET.fromstring(manifests[0][2])

    level = root.find("%strustInfo/%ssecurity/%srequestedPrivileges/%srequestedExecutionLevel" % ((ASM_V3,) * 4))
    check(level is not None and level.get("level") == "asInvoker" and level.get("uiAccess") == "false",
          "requestedExecutionLevel %s" % (level.attrib if level is not None else None))

    settings = root.find("%sapplication/%swindowsSettings" % (ASM_V3, ASM_V3))
    aware = settings.find(WS2005 + "dpiAware") if settings is not None else None
    awareness = settings.find(WS2016 + "dpiAwareness") if settings is not None else None
    check(aware is not None and aware.text.strip().lower() == "true", "dpiAware (2005 namespace) is not true")
    check(awareness is not None and awareness.text.replace(" ", "") == "PerMonitorV2,System",
          "dpiAwareness (2016 namespace) is %r" % (awareness.text if awareness is not None else None))

    controls = [a for a in root.iter(ASM_V1 + "assemblyIdentity")
                if a.get("name") == "Microsoft.Windows.Common-Controls"]
    check(len(controls) == 1 and controls[0].get("version") == "6.0.0.0"
          and controls[0].get("publicKeyToken") == "6595b64144ccf1df",
          "common controls dependency %s" % [c.attrib for c in controls])

    ids = {os.get("Id").lower() for os in root.iter(COMPAT + "supportedOS")}
    check(ids == SUPPORTED_OS, "supportedOS %s" % sorted(ids))


def check_icon(pe):
    groups = resources(pe, pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
    check(len(groups) == 1, "%d icon groups, want 1" % len(groups))
    if not groups:
        return
    icons = {name: data for name, _, data in resources(pe, pefile.RESOURCE_TYPE["RT_ICON"])}
    data = groups[0][2]
    _, kind, count = struct.unpack_from("<HHH", data)
    check(kind == 1, "icon group of type %d" % kind)
    sizes = []
    for i in range(count):
        w, h, _, _, _, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        w, h = w or 256, h or 256
        sizes.append(w)
        image = icons.get(icon_id, b"")
        check(bits == 32, "%dpx image has %d bits per pixel" % (w, bits))
        check(len(image) == size, "%dpx image: %d bytes, directory says %d" % (w, len(image), size))
        check(image.startswith(b"\x89PNG\r\n\x1a\n"), "%dpx image is not a PNG" % w)
        if image.startswith(b"\x89PNG"):
            pw, ph, depth, colour = struct.unpack_from(">IIBB", image, 16)
            check((pw, ph, depth, colour) == (w, h, 8, 6), "%dpx PNG is %dx%d depth %d colour type %d"
                  % (w, pw, ph, depth, colour))
    check(sizes == ICON_SIZES, "icon sizes %s, want %s" % (sizes, ICON_SIZES))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    pe = pefile.PE(sys.argv[1])
    for step in (check_kind, check_imports, check_version, check_manifest, check_icon):
        step(pe)
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("ok: PE32, Intel 386, WINDOWS_GUI, system DLLs only, version block, manifest, 7 icon sizes")


if __name__ == "__main__":
    main()
