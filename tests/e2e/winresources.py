#!/usr/bin/env python3
"""The built wallabrix.exe's resources and symbols, and the zip folder's licences.

    python3 winresources.py PROGRAM STAGE LICENSE VERSION OBJDUMP

PROGRAM is the built wallabrix.exe, STAGE the folder the windows_zip target
staged, LICENSE the project's licence file, VERSION the project's version
(major.minor.patch), OBJDUMP the mingw objdump. wrestool (icoutils) reads
the resources.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree
import zlib


class Config:
    program = ""
    stage = ""
    license = ""
    version = ""
    objdump = ""


ICON_SIZES = {16, 24, 32, 48, 64, 128, 256}
ICONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "gui", "shell", "icons")


def run(*command):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout


def resource(program, kind, raw=True):
    """The bytes of the program's resource of type `kind`."""
    data = run("wrestool", "-x", *(["--raw"] if raw else []), "--type=%d" % kind, program)
    if not data:
        raise AssertionError("%s holds no resource of type %d" % (program, kind))
    return data


def version_blocks(data, offset=0):
    """VS_VERSIONINFO's tree: (key, value bytes, is text, children) for the block at offset."""
    length, value_length, is_text = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_start = offset + 6
    key_end = key_start
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_start:key_end].decode("utf-16-le")
    value_start = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if is_text else value_length
    value = data[value_start:value_start + value_size]
    children = []
    child = (value_start + value_size + 3) & ~3
    while child < end:
        block = version_blocks(data, child)
        children.append(block)
        child = (child + block[4] + 3) & ~3
    return (key, value, is_text, children, length)


def text_value(value):
    return value.decode("utf-16-le").rstrip("\0")


def sections(objdump, path):
    """Section names objdump -h lists for the file."""
    out = run(objdump, "-h", path).decode()
    return re.findall(r"^\s*\d+\s+(\S+)\s", out, re.MULTILINE)


class ProgramResourcesTest(unittest.TestCase):
    def test_listing(self):
        listing = run("wrestool", "-l", Config.program).decode()
        self.assertIn("type=group_icon", listing)
        self.assertIn("type=version", listing)
        # One manifest only, resource 1: a second one (mingw's default) would conflict.
        manifests = re.findall(r"^--type=24 --name=(\S+) ", listing, re.MULTILINE)
        self.assertEqual(manifests, ["1"], listing)

    def test_icon_sizes(self):
        ico = resource(Config.program, 14, raw=False)
        reserved, kind, count = struct.unpack_from("<HHH", ico, 0)
        self.assertEqual((reserved, kind), (0, 1))
        sizes = set()
        for index in range(count):
            width, height, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * index)
            width, height = width or 256, height or 256
            self.assertEqual(width, height)
            self.assertEqual(bits, 32, "%d px" % width)
            image = ico[offset:offset + size]
            if width == 256:
                # PNG-compressed: exactly the committed rendering.
                with open(os.path.join(ICONS, "wallabrix-256.png"), "rb") as png:
                    self.assertEqual(image, png.read())
            else:
                header_size, bitmap_width, bitmap_height = struct.unpack_from("<Iii", image, 0)
                self.assertEqual((header_size, bitmap_width, bitmap_height), (40, width, 2 * width))
            sizes.add(width)
        self.assertEqual(sizes, ICON_SIZES)

    def test_version_record(self):
        key, fixed, _, children, _ = version_blocks(resource(Config.program, 16))
        self.assertEqual(key, "VS_VERSION_INFO")
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIIIII", fixed, 0)
        self.assertEqual(signature, 0xFEEF04BD)
        parts = ([int(part) for part in Config.version.split(".")] + [0, 0, 0])[:4]
        expected = ((parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3])
        self.assertEqual((file_ms, file_ls), expected)
        self.assertEqual((product_ms, product_ls), expected)
        # The version text: major, then the minor in two digits ("1.00" for 1.0.0).
        text = "%d.%02d" % (parts[0], parts[1])
        blocks = {block[0]: block for block in children}
        tables = blocks["StringFileInfo"][3]
        self.assertEqual(len(tables), 1)
        language = tables[0][0]
        strings = {entry[0]: text_value(entry[1]) for entry in tables[0][3]}
        with open(Config.license, encoding="utf-8") as license_file:
            copyright_line = next(line.strip() for line in license_file if line.startswith("Copyright "))
        self.assertEqual(strings, {
            "CompanyName": "Wallabrix",
            "FileDescription": "Wallabrix save state editor",
            "FileVersion": text,
            "InternalName": "wallabrix",
            "LegalCopyright": copyright_line,
            "OriginalFilename": "wallabrix.exe",
            "ProductName": "Wallabrix",
            "ProductVersion": text,
        })
        # Windows finds the strings through the translation: it must name their block.
        translation = blocks["VarFileInfo"][3][0]
        self.assertEqual(translation[0], "Translation")
        language_id, code_page = struct.unpack("<HH", translation[1])
        self.assertEqual(language.upper(), "%04X%04X" % (language_id, code_page))

    def test_manifest(self):
        manifest = ElementTree.fromstring(resource(Config.program, 24))
        v1, v3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
        levels = [element.get("level") for element in manifest.iter(v3 + "requestedExecutionLevel")]
        self.assertEqual(levels, ["asInvoker"])
        awareness = [element.text for element in manifest.iter() if element.tag.endswith("}dpiAwareness")]
        self.assertEqual(len(awareness), 1)
        self.assertEqual(awareness[0].split(",")[0].strip(), "PerMonitorV2")
        aware = [element.text for element in manifest.iter() if element.tag.endswith("}dpiAware")]
        self.assertEqual(aware, ["true/pm"])
        controls = [element.attrib for element in manifest.iter(v1 + "assemblyIdentity")
                    if element.get("name") == "Microsoft.Windows.Common-Controls"]
        self.assertEqual(len(controls), 1)
        self.assertEqual(controls[0].get("version"), "6.0.0.0")
        self.assertEqual(controls[0].get("publicKeyToken"), "6595b64144ccf1df")
        systems = {element.get("Id") for element in manifest.iter() if element.tag.endswith("}supportedOS")}
        # Windows 10 and 11 alone: Qt 6 runs on no older system.
        self.assertEqual(systems, {"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
        # Unwanted: a UTF-8 code page would change how gzip's names are passed.
        self.assertFalse([element for element in manifest.iter() if element.tag.endswith("}activeCodePage")])


class StrippedProgramTest(unittest.TestCase):
    def test_debug_sections_kept_aside(self):
        names = sections(Config.objdump, Config.program)
        self.assertFalse([name for name in names if name.startswith(".debug_")], names)
        self.assertIn(".gnu_debuglink", names)
        debug_file = Config.program + ".debug"
        self.assertIn(".debug_info", sections(Config.objdump, debug_file))
        # The link names the file beside the program and carries its CRC-32.
        dump = run(Config.objdump, "-s", "-j", ".gnu_debuglink", Config.program).decode()
        # Each line: address, then 35 columns of hex, then the same bytes as text.
        rows = [line.split(None, 1)[1][:35] for line in dump.splitlines()
                if re.match(r"^ [0-9a-f]+ ", line)]
        link = bytes.fromhex("".join("".join(rows).split()))
        name, _, rest = link.partition(b"\0")
        self.assertEqual(name.decode(), os.path.basename(debug_file))
        crc = struct.unpack("<I", rest[(4 - (len(name) + 1) % 4) % 4:][:4])[0]
        with open(debug_file, "rb") as debug:
            self.assertEqual(crc, zlib.crc32(debug.read()))


class StagedFolderTest(unittest.TestCase):
    def setUp(self):
        if not os.path.isdir(Config.stage):
            self.fail("no staged zip folder %s: build the windows_zip target first" % Config.stage)
        with open(os.path.join(Config.stage, "THIRD-PARTY.txt"), encoding="utf-8") as notes:
            self.notes = notes.read()

    def staged_files(self):
        found = []
        for folder, _, files in os.walk(Config.stage):
            for name in files:
                found.append(os.path.relpath(os.path.join(folder, name), Config.stage).replace(os.sep, "\\"))
        return found

    def test_named_licence_files_are_shipped(self):
        named = set(re.findall(r"(?<![\w\\])((?:licences\\)?[\w.+-]+\.txt)", self.notes))
        self.assertIn("COPYING-GPL-3.txt", named)
        self.assertIn("COPYING-LGPL-3.txt", named)
        staged = set(self.staged_files())
        self.assertFalse(named - staged, "named in THIRD-PARTY.txt but not shipped")
        # Every licence text shipped is one the notes point to.
        texts = {name for name in staged if name.startswith("licences\\") or name.startswith("COPYING")}
        self.assertFalse(texts - named, "shipped but not named in THIRD-PARTY.txt")

    def test_every_binary_is_listed(self):
        binaries = [name for name in self.staged_files() if name.lower().endswith((".dll", ".exe"))]
        self.assertIn("gzip.exe", binaries)
        for name in binaries:
            if name != "wallabrix.exe":
                self.assertTrue(name in self.notes, "%s is shipped but not in THIRD-PARTY.txt" % name)

    def test_ships_stripped_program_only(self):
        self.assertFalse([name for name in self.staged_files() if name.endswith(".debug")])
        staged = os.path.join(Config.stage, "wallabrix.exe")
        self.assertFalse([name for name in sections(Config.objdump, staged) if name.startswith(".debug_")])


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 64
    Config.program, Config.stage, Config.license, Config.version, Config.objdump = sys.argv[1:]
    if not shutil.which("wrestool"):
        print("FAIL: wrestool (Debian's icoutils) is missing", file=sys.stderr)
        return 1
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
