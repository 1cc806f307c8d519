#!/usr/bin/python3
"""Shows that check_pe.py catches each kind of fault: a sound executable passes, and copies of it with
one field or byte changed fail with the message for that field. Also checks that make_ico.py refuses
images the icon cannot hold.

    check_pe_test.py PROBE.exe ICON_DIR

PROBE.exe is an executable built with the launcher's resources from the PNG files in ICON_DIR.
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree  # noqa: F401  (check_pe needs it; fail early when missing)
import zlib

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import check_pe  # noqa: E402

MANIFEST = os.path.join(ROOT, "res", "windows", "cindermark.manifest")
MAKE_ICO = os.path.join(ROOT, "res", "windows", "make_ico.py")
PROBE = ICONS = None


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run_check(path):
    r = subprocess.run(
        [sys.executable, os.path.join(HERE, "check_pe.py"), path, "--manifest", MANIFEST, "--icons", ICONS],
        capture_output=True,
        text=True,
    )
    return r.returncode, r.stdout + r.stderr


def resource_offset(pe, kind, ident, lang=None):
    """File offset of a resource's data, and (for language patches) of its language directory entry."""
    for k in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if k.id != kind:
            continue
        for item in k.directory.entries:
            if item.id != ident:
                continue
            for entry in item.directory.entries:
                if lang is None or entry.id == lang:
                    data = pe.get_offset_from_rva(entry.data.struct.OffsetToData)
                    return data, entry.struct.get_file_offset()
    raise LookupError((kind, ident, lang))


# Each mutation takes the parsed PE and the file's bytes (a bytearray) and changes the bytes.
def set_header(field, value, header="OPTIONAL_HEADER"):
    def mutate(pe, data):
        getattr(pe, header).__setattr__(field, value)
        data[:] = pe.write()

    return mutate


def clear_flag(flag, header="OPTIONAL_HEADER", field="DllCharacteristics"):
    def mutate(pe, data):
        h = getattr(pe, header)
        setattr(h, field, getattr(h, field) & ~flag)
        data[:] = pe.write()

    return mutate


def replace_bytes(old, new):
    assert len(old) == len(new)

    def mutate(pe, data):
        at = data.find(old)
        assert at >= 0, old
        data[at : at + len(old)] = new

    return mutate


def corrupt_icon(icon_id):
    def mutate(pe, data):
        offset, _ = resource_offset(pe, check_pe.RT_ICON, icon_id)
        data[offset + 40] ^= 0xFF  # inside the first chunk after IHDR

    return mutate


def group_entry_size(pe, data):
    offset, _ = resource_offset(pe, check_pe.RT_GROUP_ICON, 3)
    size_at = offset + 6 + 8
    (size,) = struct.unpack_from("<I", data, size_at)
    struct.pack_into("<I", data, size_at, size + 1)


def version_string_changed(pe, data):
    offset, _ = resource_offset(pe, check_pe.RT_VERSION, 1)
    at = data.find("Launcher".encode("utf-16-le"), offset)
    data[at : at + 16] = "Lounchor".encode("utf-16-le")


def file_version_tweak(pe, data):
    offset, _ = resource_offset(pe, check_pe.RT_VERSION, 1)
    at = data.find(struct.pack("<I", 0xFEEF04BD), offset)
    struct.pack_into("<I", data, at + 12, 1)  # dwFileVersionLS: 0.1.0.1


def manifest_language(pe, data):
    _, entry = resource_offset(pe, check_pe.RT_MANIFEST, 1, check_pe.LANG_EN_US)
    struct.pack_into("<I", data, entry, 1031)


def icon_language(pe, data):
    _, entry = resource_offset(pe, check_pe.RT_ICON, 2, check_pe.LANG_NEUTRAL)
    struct.pack_into("<I", data, entry, 1033)


class CheckPe(unittest.TestCase):
    def test_sound_executable_passes(self):
        status, out = run_check(PROBE)
        self.assertEqual(status, 0, out)

    def test_each_fault_is_reported(self):
        cases = [
            ("console subsystem", set_header("Subsystem", 3), "subsystem: expected 2"),
            ("Vista as the oldest system", set_header("MinorOperatingSystemVersion", 0), "operating-system version"),
            ("subsystem version 6.0", set_header("MinorSubsystemVersion", 0), "subsystem version"),
            ("no ASLR", clear_flag(0x0040), "DYNAMIC_BASE"),
            ("no high-entropy ASLR", clear_flag(0x0020), "HIGH_ENTROPY_VA"),
            ("no DEP", clear_flag(0x0100), "NX_COMPAT"),
            ("not terminal-server aware", clear_flag(0x8000), "TERMINAL_SERVER_AWARE"),
            ("not large-address aware", clear_flag(0x0020, "FILE_HEADER", "Characteristics"), "large-address"),
            ("a DLL that Windows lacks", replace_bytes(b"USER32.dll", b"zlib1x.dll"), "imports zlib1x.dll"),
            ("damaged icon image", corrupt_icon(5), "icon 5 is not a complete PNG"),
            ("icon in US English", icon_language, "icon 2 languages"),
            ("wrong size in the icon group", group_entry_size, "icon group entry 1"),
            ("changed description", version_string_changed, "version strings"),
            ("file version 0.1.0.1", file_version_tweak, "version file version"),
            ("manifest in German", manifest_language, "manifest languages"),
            ("manifest asks for other rights", replace_bytes(b'"asInvoker"', b'"AsInvoker"'), "execution level"),
            ("manifest with a CR", replace_bytes(b"</assembly>\n", b"</assembly>\r"), "carriage returns"),
        ]
        with tempfile.TemporaryDirectory() as temp:
            for label, mutate, message in cases:
                with self.subTest(label):
                    pe = pefile.PE(PROBE)
                    data = bytearray(read(PROBE))
                    mutate(pe, data)
                    pe.close()
                    path = os.path.join(temp, "mutated.exe")
                    with open(path, "wb") as f:
                        f.write(data)
                    status, out = run_check(path)
                    self.assertEqual(status, 1, out)
                    self.assertIn(message, out)

    def test_manifest_content_is_checked_element_by_element(self):
        text = read(MANIFEST)
        cases = [
            ("byte-order mark", b"\xef\xbb\xbf" + text, "byte-order mark"),
            ("Vista listed", text.replace(b"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", b"{e2011457-1546-43c5-a5fe-008deee3d3f0}"), "supported systems"),
            ("Windows 7 missing", text.replace(b'      <supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>\n', b""), "supported systems"),
            ("system DPI only", text.replace(b"permonitorv2,system", b"system"), "window settings"),
            ("dpiAware in the wrong namespace", text.replace(b"SMI/2005/WindowsSettings", b"SMI/2016/WindowsSettings"), "window settings"),
            ("elevation", text.replace(b"asInvoker", b"requireAdministrator"), "execution level"),
            ("common controls 5", text.replace(b'version="6.0.0.0"', b'version="5.8.0.0"'), "common controls"),
            ("no standalone", text.replace(b' standalone="yes"', b""), "XML declaration"),
            ("elements reordered", text.replace(b"  <description>Cindermark Launcher</description>\n", b"") + b"", "manifest elements"),
        ]
        for label, mutated, message in cases:
            with self.subTest(label):
                self.assertNotEqual(mutated, text)
                checks = check_pe.Checks()
                check_pe.check_manifest_text(mutated, checks)
                self.assertTrue(any(message in f for f in checks.failures), checks.failures)
        checks = check_pe.Checks()
        check_pe.check_manifest_text(text, checks)
        self.assertEqual(checks.failures, [])


def png(side, colour_type=6, depth=8, interlace=0):
    """A small valid PNG of one colour."""
    channels = {6: 4, 2: 3, 3: 1}[colour_type]
    raw = b"".join(b"\0" + b"\x80" * (side * channels) for _ in range(side))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, depth, colour_type, 0, 0, interlace))
    if colour_type == 3:
        out += chunk(b"PLTE", b"\x80\x80\x80")
    return out + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


class MakeIco(unittest.TestCase):
    def run_make_ico(self, temp, images):
        paths = []
        for name, data in images:
            path = os.path.join(temp, name)
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)
        out = os.path.join(temp, "out.ico")
        r = subprocess.run([sys.executable, MAKE_ICO, out] + paths, capture_output=True, text=True)
        return r.returncode, r.stderr, out

    def test_packs_pngs_unchanged_largest_first(self):
        with tempfile.TemporaryDirectory() as temp:
            images = [(f"icon-{s}.png", png(s)) for s in (256, 64, 16)]
            status, err, out = self.run_make_ico(temp, images)
            self.assertEqual(status, 0, err)
            ico = read(out)
            self.assertEqual(struct.unpack_from("<HHH", ico, 0), (0, 1, 3))
            offset = 6 + 16 * 3
            for index, (_, data) in enumerate(images):
                entry = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * index)
                side = 0 if index == 0 else [256, 64, 16][index]
                self.assertEqual(entry, (side, side, 0, 0, 1, 32, len(data), offset))
                self.assertEqual(ico[offset : offset + len(data)], data)
                offset += len(data)

    def test_refuses_what_an_icon_cannot_hold(self):
        cases = [
            ("palette image", [("icon-32.png", png(32, colour_type=3))], "8-bit RGBA"),
            ("RGB without alpha", [("icon-32.png", png(32, colour_type=2))], "8-bit RGBA"),
            ("interlaced", [("icon-32.png", png(32, interlace=1))], "8-bit RGBA"),
            ("size differs from the name", [("icon-48.png", png(32))], "is 32x32"),
            ("smallest first", [("icon-16.png", png(16)), ("icon-32.png", png(32))], "largest first"),
            ("truncated", [("icon-32.png", png(32)[:-12])], "truncated"),
            ("not a PNG", [("icon-32.png", b"BM" + bytes(100))], "not a PNG"),
        ]
        for label, images, message in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as temp:
                status, err, out = self.run_make_ico(temp, images)
                self.assertEqual(status, 1, err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    PROBE, ICONS = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=1)
