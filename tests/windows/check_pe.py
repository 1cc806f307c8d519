#!/usr/bin/python3
"""Checks the launcher's Windows executable: its PE header fields, its imports and every resource.

    check_pe.py EXE --manifest res/windows/cindermark.manifest [--icons res/icons]

Prints one line per failed check and exits with status 1 when any check failed, 0 otherwise. With
--icons, each icon resource must also be byte for byte the PNG file it was packed from.
"""

import argparse
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

import pefile

# What Windows itself provides; anything else (the GCC or C++ run time, winpthreads, zlib, OpenSSL,
# curl) would have to travel beside the executable and must be linked in instead.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "dwmapi.dll",
    "gdi32.dll", "imm32.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ncrypt.dll",
    "normaliz.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "secur32.dll",
    "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "userenv.dll",
    "uxtheme.dll", "version.dll", "winhttp.dll", "wintrust.dll", "wldap32.dll", "ws2_32.dll",
}

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
LANG_NEUTRAL, LANG_EN_US = 0, 1033

# Icon id -> side in pixels, largest first: the order of the group's entries too.
ICONS = {1: 256, 2: 64, 3: 48, 4: 32, 5: 16}

FIXED_VERSION = {
    "signature": 0xFEEF04BD,
    "structure version": 0x00010000,
    "file version": (0x00000001, 0x00000000),
    "product version": (0x00000001, 0x00000000),
    "flags mask": 0x3F,
    "flags": 0,
    "operating system": 0x40004,
    "file type": 1,
    "file subtype": 0,
    "file date": (0, 0),
}
VERSION_STRINGS = [
    ("CompanyName", "Cindermark"),
    ("FileDescription", "Cindermark Launcher"),
    ("OriginalFilename", "CindermarkLauncher.exe"),
    ("ProductName", "Cindermark"),
]

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT = "urn:schemas-microsoft-com:compatibility.v1"
WS2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
WS2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
SUPPORTED_OS = [
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
]
XML_DECLARATION = b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition

    def equal(self, what, actual, expected):
        return self.expect(actual == expected, f"{what}: expected {expected!r}, found {actual!r}")


def png_header(data):
    """The IHDR fields of a complete PNG file, or an error text."""
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return None, "no PNG signature"
    pos, header = 8, None
    while True:
        if pos + 12 > len(data):
            return None, "truncated before IEND"
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        end = pos + 12 + length
        if end > len(data):
            return None, f"truncated {kind!r} chunk"
        (crc,) = struct.unpack(">I", data[end - 4 : end])
        if zlib.crc32(data[pos + 4 : end - 4]) != crc:
            return None, f"bad CRC in {kind!r} chunk"
        if header is None:
            if kind != b"IHDR" or length != 13:
                return None, "first chunk is not IHDR"
            header = struct.unpack(">IIBBBBB", data[pos + 8 : pos + 21])
        pos = end
        if kind == b"IEND":
            break
    if pos != len(data):
        return None, f"{len(data) - pos} bytes after IEND"
    return header, None


def resources(pe):
    """{type: {id: {language id: bytes}}} of the resource tree, with named entries under their names."""
    tree = {}
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if root is None:
        return tree
    for kind in root.entries:
        kind_key = kind.id if kind.name is None else str(kind.name)
        for item in kind.directory.entries:
            item_key = item.id if item.name is None else str(item.name)
            for lang in item.directory.entries:
                entry = lang.data.struct
                data = pe.get_data(entry.OffsetToData, entry.Size)
                tree.setdefault(kind_key, {}).setdefault(item_key, {})[lang.id] = data
    return tree


def version_nodes(data, offset, end):
    """Parses the VS_VERSIONINFO-style nodes between offset and end into (key, value, children)."""
    nodes = []
    while offset + 6 <= end:
        length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
        if length == 0:
            break
        node_end = offset + length
        pos = offset + 6
        key_end = pos
        while data[key_end : key_end + 2] != b"\0\0":
            key_end += 2
        key = data[pos:key_end].decode("utf-16-le")
        pos = (key_end + 2 + 3) & ~3
        size = value_length * 2 if value_type == 1 else value_length
        value = data[pos : pos + size]
        pos = (pos + size + 3) & ~3
        children = version_nodes(data, pos, node_end) if pos < node_end else []
        nodes.append((key, value_type, value, children))
        offset = (node_end + 3) & ~3
    return nodes


def check_header(pe, c):
    c.equal("machine", pe.FILE_HEADER.Machine, 0x8664)
    c.equal("optional header magic (PE32+)", pe.OPTIONAL_HEADER.Magic, 0x20B)
    c.equal("subsystem", pe.OPTIONAL_HEADER.Subsystem, 2)
    oh = pe.OPTIONAL_HEADER
    c.equal("operating-system version", (oh.MajorOperatingSystemVersion, oh.MinorOperatingSystemVersion), (6, 1))
    c.equal("subsystem version", (oh.MajorSubsystemVersion, oh.MinorSubsystemVersion), (6, 1))
    characteristics = pe.FILE_HEADER.Characteristics
    c.expect(characteristics & 0x0020, "image is not large-address aware")
    c.expect(not characteristics & 0x0001, "relocations are stripped, so the image cannot move")
    relocs = oh.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    c.expect(relocs.Size > 0, "no base relocations, so address-space randomisation cannot apply")
    for flag, name in [
        (0x0020, "HIGH_ENTROPY_VA"),
        (0x0040, "DYNAMIC_BASE"),
        (0x0100, "NX_COMPAT"),
        (0x8000, "TERMINAL_SERVER_AWARE"),
    ]:
        c.expect(oh.DllCharacteristics & flag, f"DLL characteristics lack {name}")


def check_imports(pe, c):
    names = [entry.dll.decode("ascii").lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    names += [entry.dll.decode("ascii").lower() for entry in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]
    c.expect("kernel32.dll" in names, f"imports do not look like a Windows program's: {names}")
    for name in names:
        c.expect(name in SYSTEM_DLLS, f"imports {name}, which is not a system DLL")


def check_icons(tree, c, icon_dir):
    icons = tree.get(RT_ICON, {})
    c.equal("icon ids", sorted(icons), sorted(ICONS))
    for icon_id, side in ICONS.items():
        langs = icons.get(icon_id, {})
        if not c.equal(f"icon {icon_id} languages", sorted(langs), [LANG_NEUTRAL]):
            continue
        data = langs[LANG_NEUTRAL]
        header, error = png_header(data)
        if not c.expect(header is not None, f"icon {icon_id} is not a complete PNG: {error}"):
            continue
        width, height, depth, colour, _compression, _filter, interlace = header
        c.equal(f"icon {icon_id} size", (width, height), (side, side))
        c.equal(f"icon {icon_id} bit depth, colour type, interlace", (depth, colour, interlace), (8, 6, 0))
        if icon_dir:
            with open(f"{icon_dir}/icon-{side}.png", "rb") as f:
                c.expect(f.read() == data, f"icon {icon_id} differs from icon-{side}.png")

    groups = tree.get(RT_GROUP_ICON, {})
    c.equal("icon group ids", sorted(groups), [3])
    langs = groups.get(3, {})
    if not c.equal("icon group languages", sorted(langs), [LANG_NEUTRAL]):
        return
    data = langs[LANG_NEUTRAL]
    if not c.equal("icon group size", len(data), 6 + 14 * len(ICONS)):
        return
    c.equal("icon group header (reserved, type, count)", struct.unpack_from("<HHH", data, 0), (0, 1, len(ICONS)))
    for index, (icon_id, side) in enumerate(ICONS.items()):
        entry = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * index)
        stored = len(icons.get(icon_id, {}).get(LANG_NEUTRAL, b""))
        byte_side = 0 if side == 256 else side
        c.equal(f"icon group entry {index + 1}", entry, (byte_side, byte_side, 0, 0, 1, 32, stored, icon_id))


def check_version(tree, c):
    versions = tree.get(RT_VERSION, {})
    c.equal("version block ids", sorted(versions), [1])
    langs = versions.get(1, {})
    if not c.equal("version block languages", sorted(langs), [LANG_EN_US]):
        return
    data = langs[LANG_EN_US]
    nodes = version_nodes(data, 0, len(data))
    if not c.equal("version block root", [n[0] for n in nodes], ["VS_VERSION_INFO"]):
        return
    _key, _type, fixed, children = nodes[0]
    if c.equal("fixed part size", len(fixed), 52):
        f = struct.unpack("<13I", fixed)
        actual = {
            "signature": f[0],
            "structure version": f[1],
            "file version": (f[2], f[3]),
            "product version": (f[4], f[5]),
            "flags mask": f[6],
            "flags": f[7],
            "operating system": f[8],
            "file type": f[9],
            "file subtype": f[10],
            "file date": (f[11], f[12]),
        }
        for field, expected in FIXED_VERSION.items():
            c.equal(f"version {field}", actual[field], expected)

    by_key = {n[0]: n for n in children}
    c.equal("version block children", sorted(by_key), ["StringFileInfo", "VarFileInfo"])
    tables = by_key.get("StringFileInfo", (None, None, None, []))[3]
    if c.equal("string tables", [t[0] for t in tables], ["040904b0"]):
        strings = []
        for key, value_type, value, _ in tables[0][3]:
            text = value.decode("utf-16-le") if value_type == 1 else repr(value)
            strings.append((key, text.rstrip("\0")))
        c.equal("version strings", strings, VERSION_STRINGS)
    variables = by_key.get("VarFileInfo", (None, None, None, []))[3]
    if c.equal("version variables", [v[0] for v in variables], ["Translation"]):
        c.equal("translation", variables[0][2], struct.pack("<HH", 0x0409, 0x04B0))


def check_manifest_text(data, c):
    """The manifest's own content, element by element, whatever file it came from."""
    c.expect(not data.startswith(b"\xef\xbb\xbf"), "manifest starts with a byte-order mark")
    c.expect(b"\r" not in data, "manifest has carriage returns")
    c.expect(data.startswith(XML_DECLARATION), "manifest does not start with the expected XML declaration")
    try:
        root = ET.fromstring(data)
    except ET.ParseError as err:
        c.expect(False, f"manifest is not well-formed XML: {err}")
        return
    c.equal("manifest root", (root.tag, root.attrib), (f"{{{ASM_V1}}}assembly", {"manifestVersion": "1.0"}))
    c.equal(
        "manifest elements",
        [child.tag for child in root],
        [
            f"{{{ASM_V1}}}description",
            f"{{{COMPAT}}}compatibility",
            f"{{{ASM_V3}}}application",
            f"{{{ASM_V3}}}trustInfo",
            f"{{{ASM_V1}}}dependency",
        ],
    )
    c.equal("description", root.findtext(f"{{{ASM_V1}}}description"), "Cindermark Launcher")
    supported = root.findall(f"{{{COMPAT}}}compatibility/{{{COMPAT}}}application/{{{COMPAT}}}supportedOS")
    c.equal("supported systems", [e.attrib for e in supported], [{"Id": i} for i in SUPPORTED_OS])
    settings = root.find(f"{{{ASM_V3}}}application/{{{ASM_V3}}}windowsSettings")
    c.equal(
        "window settings",
        [(e.tag, e.text) for e in (settings if settings is not None else [])],
        [(f"{{{WS2005}}}dpiAware", "true"), (f"{{{WS2016}}}dpiAwareness", "permonitorv2,system")],
    )
    level = root.find(
        f"{{{ASM_V3}}}trustInfo/{{{ASM_V3}}}security/{{{ASM_V3}}}requestedPrivileges/{{{ASM_V3}}}requestedExecutionLevel"
    )
    c.equal("execution level", None if level is None else level.attrib, {"level": "asInvoker", "uiAccess": "false"})
    identity = root.findall(f"{{{ASM_V1}}}dependency/{{{ASM_V1}}}dependentAssembly/{{{ASM_V1}}}assemblyIdentity")
    c.equal(
        "common controls",
        [e.attrib for e in identity],
        [
            {
                "type": "win32",
                "name": "Microsoft.Windows.Common-Controls",
                "version": "6.0.0.0",
                "processorArchitecture": "*",
                "publicKeyToken": "6595b64144ccf1df",
                "language": "*",
            }
        ],
    )


def check_manifest(tree, c, manifest_path):
    manifests = tree.get(RT_MANIFEST, {})
    c.equal("manifest ids", sorted(manifests), [1])
    langs = manifests.get(1, {})
    if not c.equal("manifest languages", sorted(langs), [LANG_EN_US]):
        return
    data = langs[LANG_EN_US]
    with open(manifest_path, "rb") as f:
        c.expect(f.read() == data, f"manifest resource differs from {manifest_path}")
    check_manifest_text(data, c)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("exe")
    parser.add_argument("--manifest", required=True, help="the manifest file the resource must equal")
    parser.add_argument("--icons", help="folder with icon-<size>.png that the icons must equal")
    args = parser.parse_args()

    c = Checks()
    try:
        pe = pefile.PE(args.exe)
    except (OSError, pefile.PEFormatError) as err:
        print(f"{args.exe}: {err}")
        return 1
    check_header(pe, c)
    check_imports(pe, c)
    tree = resources(pe)
    c.equal("resource types", sorted(tree, key=str), sorted([RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST], key=str))
    check_icons(tree, c, args.icons)
    check_version(tree, c)
    check_manifest(tree, c, args.manifest)

    for failure in c.failures:
        print(f"{args.exe}: {failure}")
    if c.failures:
        return 1
    print(f"{args.exe}: header, imports and resources as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
