#!/usr/bin/python3
# Builds: windows
"""Checks the resources of the built MirelHelper.exe: the icon group and its PNG images, the
version record, the application manifest, the GUI subsystem and the DLLs it imports; and those of
the setup program beside it, MirelHelperSetup.exe: a 64-bit GUI program with the same icon, a
version record of its own and a manifest that asks for no elevation.

Usage: test_resources.py --kind windows --binary PATH --build-dir DIR
Exit status: 0 when every check passes, 1 when one fails, 2 for the native build, which has no
Windows resources (the script is registered for the Windows build only).
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ICON_DIR = os.path.join(ROOT, "assets", "icon")

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
NEUTRAL, EN_US = 0, 1033
EXE_ICON_SIDES = (256, 64, 48, 32, 16)   # RT_ICON 1 to 5, in this order

# DLLs that every Windows 10/11 installation has; a MinGW runtime DLL (libstdc++, libgcc,
# libwinpthread) or anything else would have to be shipped beside the program.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "shell32.dll", "advapi32.dll", "ole32.dll",
    "oleaut32.dll", "comctl32.dll", "comdlg32.dll", "shlwapi.dll", "ws2_32.dll", "mswsock.dll",
    "iphlpapi.dll", "msvcrt.dll", "ucrtbase.dll", "ntdll.dll", "bcrypt.dll", "crypt32.dll",
    "secur32.dll", "rpcrt4.dll", "userenv.dll", "version.dll", "winmm.dll", "uxtheme.dll",
    "dwmapi.dll", "shcore.dll", "psapi.dll", "wtsapi32.dll",
}

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT = "urn:schemas-microsoft-com:compatibility.v1"
WS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
WS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
SUPPORTED_OS = {
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
}


class Failed(Exception):
    pass


def expect(cond, message):
    if not cond:
        raise Failed(message)


def expect_eq(got, want, what):
    if got != want:
        raise Failed(f"{what}: got {got!r}, want {want!r}")


# --- PNG and ICO ---------------------------------------------------------------------------------

def read_tiff_exif(data):
    """Returns the tags of a TIFF structure's IFD0 and of the Exif IFD it points to, as
    {tag: value} for single SHORT and LONG values."""
    expect(data[:4] in (b"MM\x00\x2a", b"II\x2a\x00"), f"eXIf does not start with a TIFF header: {data[:4]!r}")
    order = ">" if data[:2] == b"MM" else "<"

    def ifd(offset):
        expect(offset + 2 <= len(data), f"IFD offset {offset} outside the eXIf chunk")
        (count,) = struct.unpack_from(order + "H", data, offset)
        expect(offset + 2 + 12 * count + 4 <= len(data), "IFD runs past the eXIf chunk")
        tags = {}
        for k in range(count):
            tag, kind, n = struct.unpack_from(order + "HHI", data, offset + 2 + 12 * k)
            at = offset + 2 + 12 * k + 8
            if kind == 3 and n == 1:
                tags[tag] = struct.unpack_from(order + "H", data, at)[0]
            elif kind == 4 and n == 1:
                tags[tag] = struct.unpack_from(order + "I", data, at)[0]
            else:
                tags[tag] = None
        return tags

    tags = ifd(struct.unpack_from(order + "I", data, 4)[0])
    if 0x8769 in tags:
        expect(tags[0x8769] is not None, "Exif IFD pointer is not a single LONG")
        tags.update(ifd(tags[0x8769]))
    return tags


def check_png(data, side, what):
    """A complete, intact 8-bit RGBA PNG of side x side pixels with sRGB and eXIf before IDAT,
    whose EXIF gives sRGB and the pixel size, and whose image data inflates to the right size."""
    expect(data[:8] == b"\x89PNG\r\n\x1a\n", f"{what}: not a PNG")
    at, chunks, idat = 8, [], b""
    while at < len(data):
        expect(at + 12 <= len(data), f"{what}: truncated chunk at {at}")
        (length,) = struct.unpack_from(">I", data, at)
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        expect(len(body) == length and at + 12 + length <= len(data), f"{what}: chunk {kind!r} runs past the image")
        (crc,) = struct.unpack_from(">I", data, at + 8 + length)
        expect_eq(crc, zlib.crc32(kind + body), f"{what}: CRC of {kind!r}")
        chunks.append((kind.decode("latin-1"), body))
        if kind == b"IDAT":
            idat += body
        at += 12 + length
        if kind == b"IEND":
            break
    expect_eq(at, len(data), f"{what}: end of IEND against the image's size")
    kinds = [k for k, _ in chunks]
    expect(kinds[0] == "IHDR" and kinds[-1] == "IEND", f"{what}: chunk order {kinds}")
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    expect_eq((width, height, depth, colour, interlace), (side, side, 8, 6, 0),
              f"{what}: IHDR (width, height, bit depth, colour type, interlace)")
    first_idat = kinds.index("IDAT")
    for needed in ("sRGB", "eXIf"):
        expect(needed in kinds[:first_idat], f"{what}: no {needed} chunk before the image data: {kinds}")
    expect_eq(len(dict(chunks)["sRGB"]), 1, f"{what}: sRGB chunk length")
    tags = read_tiff_exif(dict(chunks)["eXIf"])
    expect_eq((tags.get(0xA001), tags.get(0xA002), tags.get(0xA003)), (1, side, side),
              f"{what}: EXIF ColorSpace, PixelXDimension, PixelYDimension")
    raw = zlib.decompress(idat)
    expect_eq(len(raw), side * (1 + 4 * side), f"{what}: inflated image data size")


def read_ico(path):
    """Returns {side: png bytes} of an ICO file, checking that each image is a PNG of its
    directory entry's size."""
    with open(path, "rb") as f:
        data = f.read()
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    expect_eq(kind, 1, f"{path}: ICO type")
    images = {}
    for i in range(count):
        w, h, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        side = w or 256
        png = data[offset:offset + size]
        check_png(png, side, f"{os.path.basename(path)} image {i}")
        images[side] = png
    return images


# --- Resources -----------------------------------------------------------------------------------

def resources(pe):
    """All resources as {(type, id): {language: bytes}}; named (non-numeric) entries keyed by name."""
    found = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        tkey = rtype.id if rtype.name is None else str(rtype.name)
        for entry in rtype.directory.entries:
            ekey = entry.id if entry.name is None else str(entry.name)
            for lang in entry.directory.entries:
                d = lang.data.struct
                found.setdefault((tkey, ekey), {})[lang.id] = pe.get_data(d.OffsetToData, d.Size)
    return found


def check_resource_set(res):
    got = {key: sorted(langs) for key, langs in res.items()}
    want = {(RT_ICON, i): [NEUTRAL] for i in range(1, 6)}
    want.update({(RT_GROUP_ICON, 1): [NEUTRAL], (RT_VERSION, 1): [EN_US], (RT_MANIFEST, 1): [EN_US]})
    expect_eq(got, want, "resources {(type, id): languages}")


def check_icons(res):
    committed = read_ico(os.path.join(ICON_DIR, "mirel.ico"))
    group = res[(RT_GROUP_ICON, 1)][NEUTRAL]
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    expect_eq((reserved, kind, count), (0, 1, len(EXE_ICON_SIDES)), "icon group header (reserved, type, count)")
    expect_eq(len(group), 6 + 14 * count, "icon group size")
    for i, side in enumerate(EXE_ICON_SIDES):
        w, h, colours, _, planes, bits, size, rid = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        stored = 0 if side == 256 else side
        expect_eq((w, h, colours, planes, bits, rid), (stored, stored, 0, 1, 32, i + 1),
                  f"icon group entry {i} (width, height, colours, planes, bits, id)")
        png = res[(RT_ICON, i + 1)][NEUTRAL]
        expect_eq(size, len(png), f"icon group entry {i}: byte count against RT_ICON {i + 1}")
        check_png(png, side, f"RT_ICON {i + 1}")
        expect(png == committed[side], f"RT_ICON {i + 1} differs from the {side}-pixel image of assets/icon/mirel.ico")


def cache_value(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(re.escape(name) + r":\w+=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    raise Failed(f"{name} not found in CMakeCache.txt")


def site_host(build_dir):
    return cache_value(build_dir, "MIREL_SITE_HOST")


def check_version(pe, build_dir):
    fixed = pe.VS_FIXEDFILEINFO[0]
    expect_eq((fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS, fixed.ProductVersionLS),
              (0x00000008, 0, 0x00000008, 0), "file and product versions (0.8.0.0)")
    expect_eq((fixed.FileFlagsMask, fixed.FileFlags, fixed.FileOS, fixed.FileType, fixed.FileSubtype,
               fixed.FileDateMS, fixed.FileDateLS),
              (0x3F, 0, 0x40004, 1, 0, 0, 0), "flags mask, flags, OS, type, subtype, date")
    tables, translations = [], []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            tables += [(t.LangID, list(t.entries.items())) for t in info.StringTable]
        elif info.Key == b"VarFileInfo":
            translations += [v.entry for v in info.Var]
    want = [
        (b"FileDescription", ("Mirel Helper: Import from game for " + site_host(build_dir)).encode()),
        (b"FileVersion", b"0.8.0"),
        (b"OriginalFilename", b"MirelHelper.exe"),
        (b"ProductName", b"Mirel Helper"),
        (b"ProductVersion", b"0.8.0"),
    ]
    expect_eq(tables, [(b"040904b0", want)], "string tables")
    expect_eq(translations, [{b"Translation": "0x0409 0x04b0"}], "translations")


def check_manifest(res):
    raw = res[(RT_MANIFEST, 1)][EN_US]
    text = raw.decode("utf-8")   # raises on anything but UTF-8
    decl = re.match(r'<\?xml\s+version="1\.0"\s+encoding="UTF-8"\s+standalone="yes"\s*\?>', text)
    expect(decl is not None, f"XML declaration: {text[:80]!r}")
    root = ET.fromstring(raw)
    expect_eq(root.tag, f"{{{ASM_V1}}}assembly", "root element")
    expect_eq(root.get("manifestVersion"), "1.0", "manifestVersion")

    ids = [e.get("Id") for e in root.findall(f"{{{COMPAT}}}compatibility/{{{COMPAT}}}application/{{{COMPAT}}}supportedOS")]
    expect_eq(sorted(ids), sorted(SUPPORTED_OS), "supportedOS Ids")

    settings = root.findall(f"{{{ASM_V3}}}application/{{{ASM_V3}}}windowsSettings")
    expect_eq(len(settings), 1, "windowsSettings elements")
    expect_eq([e.text for e in settings[0].findall(f"{{{WS_2005}}}dpiAware")], ["true"], "dpiAware")
    expect_eq([e.text for e in settings[0].findall(f"{{{WS_2016}}}dpiAwareness")], ["permonitorv2,system"], "dpiAwareness")

    levels = root.findall(f"{{{ASM_V3}}}trustInfo/{{{ASM_V3}}}security/{{{ASM_V3}}}requestedPrivileges/"
                          f"{{{ASM_V3}}}requestedExecutionLevel")
    expect_eq([(e.get("level"), e.get("uiAccess")) for e in levels], [("asInvoker", "false")], "requestedExecutionLevel")

    deps = root.findall(f"{{{ASM_V1}}}dependency/{{{ASM_V1}}}dependentAssembly/{{{ASM_V1}}}assemblyIdentity")
    expect_eq([dict(e.attrib) for e in deps], [{
        "type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
        "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"}],
        "dependent assemblies")


def check_subsystem(pe):
    expect_eq(pe.OPTIONAL_HEADER.Subsystem, 2, "subsystem (2 = Windows GUI)")


def check_imports(pe):
    dlls = sorted(e.dll.decode("ascii").lower() for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []))
    delayed = sorted(e.dll.decode("ascii").lower() for e in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", []))
    foreign = [d for d in dlls + delayed if d not in SYSTEM_DLLS and not d.startswith(("api-ms-win-", "ext-ms-win-"))]
    expect(not foreign, f"imports DLLs outside the Windows system set: {foreign} (all: {dlls + delayed})")


# --- The setup program ---------------------------------------------------------------------------

def check_setup_program(pe):
    expect_eq((pe.FILE_HEADER.Machine, pe.OPTIONAL_HEADER.Subsystem), (0x8664, 2),
              "machine and subsystem (x86-64, Windows GUI)")


def check_setup_icons(res):
    """One icon group, whose images are the helper's: the same PNG bytes in the same order."""
    committed = read_ico(os.path.join(ICON_DIR, "mirel.ico"))
    groups = [k for k in res if k[0] == RT_GROUP_ICON]
    expect_eq(len(groups), 1, f"icon groups {groups}")
    (group,) = res[groups[0]].values()
    _, kind, count = struct.unpack_from("<HHH", group, 0)
    expect_eq((kind, count), (1, len(EXE_ICON_SIDES)), "icon group type and count")
    for i, side in enumerate(EXE_ICON_SIDES):
        w, h, _, _, _, bits, size, rid = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        expect_eq((w or 256, h or 256, bits), (side, side, 32), f"icon group entry {i} (width, height, bits)")
        (png,) = res[(RT_ICON, rid)].values()
        expect_eq(size, len(png), f"icon group entry {i}: byte count against RT_ICON {rid}")
        expect(png == committed[side], f"setup RT_ICON {rid} differs from the {side}-pixel image of the helper's icon")


def check_setup_version(pe, build_dir):
    fixed = pe.VS_FIXEDFILEINFO[0]
    expect_eq((fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS, fixed.ProductVersionLS,
               fixed.FileType), (0x00000008, 0, 0x00000008, 0, 1), "file and product versions (0.8.0.0), type")
    tables = [(t.LangID, dict(t.entries)) for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
              for t in info.StringTable]
    publisher = cache_value(build_dir, "MIREL_PUBLISHER").encode()
    expect_eq(tables, [(b"040904b0", {
        b"CompanyName": publisher,
        b"FileDescription": b"Mirel Helper Setup",
        b"FileVersion": b"0.8.0",
        b"LegalCopyright": "© ".encode() + publisher,
        b"OriginalFilename": b"MirelHelperSetup.exe",
        b"ProductName": b"Mirel Helper",
        b"ProductVersion": b"0.8.0",
    })], "string tables")


def check_setup_manifest(res):
    manifests = [langs for (kind, _), langs in res.items() if kind == RT_MANIFEST]
    expect_eq(len(manifests), 1, "manifests")
    (raw,) = manifests[0].values()
    root = ET.fromstring(raw)
    levels = root.findall(f"{{{ASM_V3}}}trustInfo/{{{ASM_V3}}}security/{{{ASM_V3}}}requestedPrivileges/"
                          f"{{{ASM_V3}}}requestedExecutionLevel")
    expect_eq([(e.get("level"), e.get("uiAccess")) for e in levels], [("asInvoker", "false")], "requestedExecutionLevel")
    ids = {e.get("Id") for e in root.findall(f"{{{COMPAT}}}compatibility/{{{COMPAT}}}application/{{{COMPAT}}}supportedOS")}
    expect(SUPPORTED_OS <= ids, f"supportedOS Ids {sorted(ids)} lack some of {sorted(SUPPORTED_OS)}")


def check_committed_icon_is_drawn():
    """The committed images are what assets/make_icon.py draws, so the artwork can be changed
    through the script and regenerated to the same bytes."""
    run = subprocess.run([sys.executable, os.path.join(ROOT, "assets", "make_icon.py"), "--check"],
                         capture_output=True, text=True)
    expect(run.returncode == 0, "make_icon.py --check: " + (run.stderr.strip() or f"exit {run.returncode}"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kind", choices=("native", "windows"), required=True)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    if args.kind != "windows":
        print("only the Windows build carries resources", file=sys.stderr)
        return 2

    import pefile
    pe = pefile.PE(args.binary)
    res = resources(pe)
    checks = [
        ("resource types, ids and languages", lambda: check_resource_set(res)),
        ("icon group and icon images", lambda: check_icons(res)),
        ("version record", lambda: check_version(pe, args.build_dir)),
        ("application manifest", lambda: check_manifest(res)),
        ("GUI subsystem", lambda: check_subsystem(pe)),
        ("imported DLLs", lambda: check_imports(pe)),
        ("committed icon matches its generator", check_committed_icon_is_drawn),
    ]
    setup_path = os.path.join(args.build_dir, "MirelHelperSetup.exe")
    if cache_value(args.build_dir, "MIREL_INSTALLER") in ("ON", "1", "TRUE", "YES"):
        setup = pefile.PE(setup_path)
        setup_res = resources(setup)
        checks += [
            ("setup: x86-64 GUI program", lambda: check_setup_program(setup)),
            ("setup: icon group and icon images", lambda: check_setup_icons(setup_res)),
            ("setup: version record", lambda: check_setup_version(setup, args.build_dir)),
            ("setup: manifest without elevation", lambda: check_setup_manifest(setup_res)),
        ]
    failed = 0
    for name, check in checks:
        try:
            check()
            print(f"ok    {name}")
        except (Failed, AttributeError, IndexError, KeyError, struct.error, zlib.error, ET.ParseError,
                UnicodeDecodeError) as e:
            failed += 1
            label = "" if isinstance(e, Failed) else f"{type(e).__name__}: "
            print(f"FAIL  {name}: {label}{e}")
    print(f"{len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
