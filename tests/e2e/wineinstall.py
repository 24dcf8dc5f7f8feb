#!/usr/bin/env python3
"""The per-user installer under Wine, on Xvfb, in a Wine prefix of its own.

    python3 wineinstall.py MSI STAGE WXS PREFIX [OUT]

MSI is the installer, STAGE the zip's folder it must install (all of it but
the portable marker), WXS the source it was built from (a newer version is
built from it with wixl to check the upgrade). PREFIX is made anew; it is
removed again when every check passed. Each test records the registry keys
and profile folders an install touches, installs with msiexec /qn, checks
what it put there, and after the uninstall finds everything as it was, apart
from the player's backups.
"""

import gzip
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import winereg
import winesession
import xsession
from xsession import wait_until
from realwindow import LIVES, changed_positions, file_id, key, make_raw, type_text, xdotool

WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"  # Debian 12 keeps it off PATH
WINE_SECONDS = 180

PROG_ID = "Wallabrix.SaveState"
CLASSES = r"HKCU\Software\Classes"
UNINSTALL = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"
# What an install may touch, compared whole before and after. Wine keeps the
# uninstall entry of a per-user product under HKLM; the machine's classes get
# a mirror of ours while a file is started (see open_through_association).
RECORDED_KEYS = (CLASSES, r"HKCU\Software\Wallabrix", "HKCU\\" + UNINSTALL, "HKLM\\" + UNINSTALL,
                 r"HKLM\Software\Classes\.sgm", r"HKLM\Software\Classes\%s" % PROG_ID)
# msiexec's own record of installed products: its empty keys stay, no value may.
INSTALLER_KEY = r"HKCU\Software\Microsoft\Installer"


class Config:
    msi = ""
    stage = ""
    wxs = ""
    prefix = ""
    out = ""


def windows_path(path):
    """The Unix path as Wine shows it: drive Z: is the root."""
    return "Z:" + path.replace("/", "\\")


def parse_reg(text):
    """A .reg export as {key: {value name: data}}; "@" is the default value."""
    keys = {}
    current = None
    pending = ""
    for line in text.splitlines():
        line = pending + line.strip()
        if line.endswith("\\") and current is not None and "=" in line:
            pending = line[:-1]
            continue
        pending = ""
        if line.startswith("[") and line.endswith("]"):
            current = keys.setdefault(line[1:-1], {})
        elif current is not None and "=" in line:
            if line.startswith("@="):
                name, data = "@", line[2:]
            else:
                end = line.index('"=', 1)
                name, data = line[1:end].replace('\\"', '"').replace("\\\\", "\\"), line[end + 2:]
            current[name] = data
    return keys


def reg_string(data):
    """The text of a REG_SZ or REG_EXPAND_SZ as a .reg export writes it, else None."""
    if data is None:
        return None
    if data.startswith("hex(2):"):
        return bytes.fromhex(data[7:].replace(",", "")).decode("utf-16-le").rstrip("\0")
    if not data.startswith('"'):
        return None
    return data[1:-1].replace('\\"', '"').replace("\\\\", "\\")


def file_tree(root, skip=()):
    """Every folder (ending in /) and file under root, as relative paths."""
    tree = set()
    for folder, dirs, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(relative, d)) not in skip]
        for d in dirs:
            tree.add(os.path.normpath(os.path.join(relative, d)) + "/")
        tree.update(os.path.normpath(os.path.join(relative, f)) for f in files)
    return tree


def tail(path, lines=6):
    """The last lines of a log, or "" when it is missing or empty."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "\n  ".join(f.read().strip().splitlines()[-lines:])
    except OSError:
        return ""


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def packed_guid(guid):
    """A product code as Windows Installer's own keys name it."""
    g = guid.strip("{}").replace("-", "")
    parts = (g[0:8], g[8:12], g[12:16]) + tuple(g[i:i + 2] for i in range(16, 32, 2))
    return "".join(p[::-1] for p in parts)


class WineInstallTest(unittest.TestCase):
    session = None
    work = ""
    env = {}

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="wineinstall.")
        cls.session = xsession.XSession(cls.work)
        try:
            cls.session.start()
            os.environ.update(cls.session.env)  # xdotool talks to it too
            cls.env = cls.session.client_env(WINEPREFIX=Config.prefix, WINEDEBUG="-all",
                                             # No Linux menu entries or file types from Wine's side.
                                             WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
            cls.env.pop("WINEPATH", None)
            if os.path.isdir(Config.prefix):  # an earlier run's, maybe with its Wine still running
                winesession.stop(cls.env)
                shutil.rmtree(Config.prefix, ignore_errors=True)
            winesession.start(cls.env, WINE, log=os.path.join(Config.out, "wineboot.log"))
        except BaseException:
            cls.tearDownClass()
            raise
        users = os.path.join(Config.prefix, "drive_c", "users")
        cls.user = [u for u in os.listdir(users) if u != "Public"][0]
        cls.profile = os.path.join(users, cls.user)
        cls.local_app_data = os.path.join(cls.profile, "AppData", "Local")
        cls.app_data = os.path.join(cls.profile, "AppData", "Roaming")
        cls.install_dir = os.path.join(cls.local_app_data, "Programs", "Wallabrix")
        cls.install_dir_windows = "C:\\users\\%s\\AppData\\Local\\Programs\\Wallabrix\\" % cls.user
        cls.shortcut = os.path.join(cls.app_data, "Microsoft", "Windows", "Start Menu", "Programs", "Wallabrix.lnk")

    @classmethod
    def tearDownClass(cls):
        if cls.env:
            winesession.stop(cls.env)
        if cls.session is not None:
            cls.session.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        # Each test starts from a prefix without Wallabrix, whatever an earlier one left.
        self.addCleanup(self.remove_leftovers)
        self.remove_leftovers()

    def remove_leftovers(self):
        for pid in self.program_pids():
            os.kill(pid, signal.SIGKILL)
        for key in self.uninstall_entries():
            self.wine("msiexec", "/x", key.rsplit("\\", 1)[1], "/qn")
        for root in ("HKCU", "HKLM"):
            for name in (".sgm", PROG_ID):
                self.wine("reg", "delete", r"%s\Software\Classes\%s" % (root, name), "/f")
        shutil.rmtree(os.path.join(self.app_data, "wallabrix"), ignore_errors=True)

    # Wine and the registry

    def wine(self, *args, log_name=None):
        """Runs a Windows program to its end; its exit status."""
        log_name = log_name or "%s-wine.log" % self._testMethodName
        with open(os.path.join(Config.out, log_name), "ab") as log:
            return subprocess.run([WINE, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT, timeout=WINE_SECONDS).returncode

    def msiexec(self, *args):
        """msiexec's exit status; its log is kept in the output folder."""
        self.msi_runs = getattr(self, "msi_runs", 0) + 1
        name = "%s-msiexec-%d" % (self._testMethodName, self.msi_runs)
        log = os.path.join(Config.out, name + ".log")
        status = self.wine("msiexec", *args, "/qn", "/l*v", windows_path(log), log_name=name + "-wine.log")
        return status, log

    def assert_msiexec(self, *args):
        status, log = self.msiexec(*args)
        if status != 0:
            # What Wine said, and where the installer got to, are the cause.
            said = tail(log[:-len(".log")] + "-wine.log")
            self.fail("msiexec %s ended with status %d\nWine said: %s\nthe installer's log ends: %s\n(log: %s)"
                      % (" ".join(args), status, said or "nothing", tail(log) or "(no log)", log))

    def reg_export(self, key):
        """{key: {name: data}} for key and every key under it; {} when missing."""
        path = os.path.join(self.work, "export.reg")

        def export():
            if os.path.exists(path):
                os.remove(path)
            run = subprocess.run([WINE, "reg", "export", key, windows_path(path), "/y"], env=self.env,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                                 timeout=WINE_SECONDS)
            if run.returncode == 0 and not os.path.exists(path):
                run.returncode = -1  # said it was done, wrote nothing: no answer either
            return run

        found = winereg.ask(export, "export " + key, os.path.join(Config.out, "notes.txt"))
        if found is None:
            return {}
        with open(path, "rb") as f:
            return parse_reg(f.read().decode("utf-16"))

    def reg_value(self, key, name="@"):
        """A REG_SZ's text; None when the value or its key is missing."""
        full = key.replace("HKCU\\", "HKEY_CURRENT_USER\\", 1).replace("HKLM\\", "HKEY_LOCAL_MACHINE\\", 1)
        # Key names keep the case they were made with; Windows ignores it.
        found = {k.lower(): v for k, v in self.reg_export(key).items()}
        return reg_string(found.get(full.lower(), {}).get(name))

    def reg_add(self, key, data):
        self.assertEqual(self.wine("reg", "add", key, "/ve", "/d", data, "/f"), 0, "reg add %s" % key)

    def uninstall_entries(self):
        """Every Wallabrix entry of Apps & features: {key: values}."""
        entries = {}
        for root in ("HKCU\\", "HKLM\\"):
            for key, values in self.reg_export(root + UNINSTALL).items():
                if reg_string(values.get("DisplayName")) == "Wallabrix":
                    entries[key] = values
        return entries

    def the_entry(self):
        entries = self.uninstall_entries()
        self.assertEqual(len(entries), 1, "expected one Wallabrix entry in Apps & features, found %s"
                         % sorted(entries))
        (key, values), = entries.items()
        return key.rsplit("\\", 1)[1], values

    # The state of the machine

    def record(self):
        """What an install may change: registry keys and values, profile folders."""
        registry = {}
        for key in RECORDED_KEYS:
            registry.update(self.reg_export(key))
        installer = {(k, n): v for k, values in self.reg_export(INSTALLER_KEY).items() for n, v in values.items()}
        # The player's backups stay by design; Wine's cache of installer icons
        # is a folder Windows has anyway (what goes in it is compared).
        app_data = file_tree(self.app_data, skip={"wallabrix"}) - {"Microsoft/Installer/"}
        # Windows always has the user's classes key; Wine's msiexec drops it once empty.
        return {"registry keys": set(registry) - {"HKEY_CURRENT_USER\\Software\\Classes"},
                "registry values": {(k, n): v for k, values in registry.items() for n, v in values.items()},
                "msiexec's product records": installer,
                "%LOCALAPPDATA%": file_tree(self.local_app_data),
                "%APPDATA%": app_data}

    def assert_as_before(self, before, when):
        after = self.record()
        problems = []
        for aspect in before:
            if isinstance(before[aspect], dict):
                added = {k: after[aspect][k] for k in after[aspect].keys() - before[aspect].keys()}
                removed = {k: before[aspect][k] for k in before[aspect].keys() - after[aspect].keys()}
                changed = {k: (before[aspect][k], after[aspect][k])
                           for k in before[aspect].keys() & after[aspect].keys() if before[aspect][k] != after[aspect][k]}
            else:
                added, removed, changed = after[aspect] - before[aspect], before[aspect] - after[aspect], {}
            for label, items in (("left behind", added), ("gone", removed), ("changed", changed)):
                if items:
                    problems.append("%s %s:\n  %s" % (aspect, label, "\n  ".join(map(str, sorted(items)))))
        if problems:
            self.fail("%s the machine is not as before the install:\n%s" % (when, "\n".join(problems)))

    def assert_installed(self):
        """The stage's files, byte for byte, and nothing else; the shortcut."""
        expected = file_tree(Config.stage) - {"wallabrix.portable"}
        self.assertTrue(os.path.isdir(self.install_dir), "no folder %s" % self.install_dir)
        found = file_tree(self.install_dir)
        for name in ("wallabrix.exe", "gzip.exe", "platforms/qwindows.dll", "styles/qwindowsvistastyle.dll",
                     "LICENSE.txt"):
            self.assertIn(name, found, "not installed")
        self.assertNotIn("wallabrix.portable", found, "the installed copy must not be a portable one")
        self.assertEqual(sorted(found ^ expected), [],
                         "the installed folder differs from the zip's (portable marker left out)")
        for name in sorted(expected):
            if not name.endswith("/"):
                self.assertEqual(digest(os.path.join(self.install_dir, name)),
                                 digest(os.path.join(Config.stage, name)), "%s installed changed" % name)
        self.assertTrue(os.path.isfile(self.shortcut), "no Start-menu shortcut %s" % self.shortcut)
        with open(self.shortcut, "rb") as f:
            link = f.read()
        target = self.install_dir_windows + "wallabrix.exe"
        self.assertTrue(target.encode("utf-16-le") in link or target.encode() in link,
                        "the shortcut does not name %s" % target)

    def assert_file_type(self, default_expected):
        command = '"%swallabrix.exe" "%%1"' % self.install_dir_windows
        self.assertEqual(self.reg_value(CLASSES + "\\%s\\shell\\open\\command" % PROG_ID), command)
        self.assertEqual(self.reg_value(CLASSES + "\\%s\\DefaultIcon" % PROG_ID),
                         self.install_dir_windows + "wallabrix.exe,0")
        self.assertTrue(self.reg_value(CLASSES + "\\" + PROG_ID), "the file type has no description")
        self.assertEqual(self.reg_value(CLASSES + r"\.sgm\OpenWithProgids", PROG_ID), "",
                         ".sgm does not offer Wallabrix under Open with")
        self.assertEqual(self.reg_value(CLASSES + r"\Applications\wallabrix.exe\SupportedTypes", ".sgm"), "")
        self.assertEqual(self.reg_value(CLASSES + r"\Applications\wallabrix.exe\shell\open\command"), command)
        self.assertEqual(self.reg_value(CLASSES + r"\.sgm"), default_expected, "the default program of .sgm")

    def assert_entry(self, version):
        product_code, values = self.the_entry()
        self.assertEqual(reg_string(values.get("DisplayVersion")), version)
        self.assertEqual(reg_string(values.get("Publisher")), "The Wallabrix developers")
        self.assertEqual(values.get("NoModify"), "dword:00000001", "Apps & features must offer no Modify")
        self.assertEqual(reg_string(values.get("InstallLocation")), self.install_dir_windows)
        self.assertIn("/X" + product_code, reg_string(values.get("UninstallString")) or "")
        # Apps & features shows ARPPRODUCTICON, which Windows Installer keeps for the product.
        icon = reg_string(values.get("DisplayIcon")) or self.reg_value(
            INSTALLER_KEY + r"\Products\%s" % packed_guid(product_code), "ProductIcon")
        self.assertTrue(icon, "the entry has no icon")
        icon_path = os.path.join(Config.prefix, "drive_c", *icon[3:].split("\\"))
        self.assertTrue(icon.startswith("C:\\") and os.path.isfile(icon_path), "no icon file %s" % icon)
        return product_code

    # The program, started the way Explorer starts it

    def program_pids(self):
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    command = f.read().lower()
                with open("/proc/%s/environ" % pid, "rb") as f:
                    environment = f.read().split(b"\0")
            except OSError:
                continue
            if b"wallabrix.exe" in command and ("WINEPREFIX=" + Config.prefix).encode() in environment:
                pids.append(int(pid))
        return pids

    def screenshot(self, label):
        path = os.path.join(Config.out, "%s-%s.png" % (self._testMethodName, label))
        subprocess.run(["import", "-window", "root", path], timeout=20,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_window(self, title):
        found = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^%s$" % title).split())
        if not found:
            self.screenshot("no-window")
        self.assertTrue(found, 'expected a window titled "%s"' % title)
        xdotool("windowactivate", "--sync", found[0])
        return found[0]

    def open_through_association(self, state):
        """Starts state as Explorer would: ShellExecute of its file type.
        Wine 8 looks file types up in the machine's classes only, where Windows
        lays the user's over them: ours are mirrored there for the start."""
        for name in (".sgm", PROG_ID):
            self.assertEqual(self.wine("reg", "copy", CLASSES + "\\" + name, r"HKLM\Software\Classes\%s" % name,
                                       "/s", "/f"), 0, "mirroring %s" % name)
        try:
            self.assertEqual(self.wine("cmd", "/c", "start", "", windows_path(state)), 0,
                             "start could not open %s through its file type" % state)
            return self.wait_window("Wallabrix")
        finally:
            for name in (".sgm", PROG_ID):
                self.wine("reg", "delete", r"HKLM\Software\Classes\%s" % name, "/f")

    def test_install_open_reinstall_uninstall(self):
        before = self.record()
        self.assert_msiexec("/i", windows_path(Config.msi))
        self.assert_installed()
        product_code = self.assert_entry("1.0.0")
        self.assert_file_type(PROG_ID)

        states = os.path.join(self.work, "my saves")
        os.makedirs(states)
        state = os.path.join(states, "Quibble save 1.sgm")
        raw = make_raw()
        with open(state, "wb") as f:
            f.write(gzip.compress(raw, 9, mtime=0))
        loaded = file_id(state)
        main = self.open_through_association(state)
        self.assertTrue(wait_until(lambda: file_id(state) != loaded), "expected the open to rewrite the file")
        pids = self.program_pids()
        self.assertTrue(pids, "no wallabrix.exe process in the test's prefix")
        # A digit typed after the lives box's text makes 75 only from the file's 7.
        key("End")
        type_text("5")
        self.screenshot("main")
        key("ctrl+s")
        self.wait_window("State Saved")
        key("Return")
        xdotool("windowactivate", "--sync", main)
        key("ctrl+q")
        if not wait_until(lambda: not self.program_pids()):
            self.screenshot("still-running")
            self.fail("expected Ctrl+Q to end the program")
        with open(state, "rb") as f:
            after = gzip.decompress(f.read())
        self.assertEqual(changed_positions(raw, after), {LIVES: (7, 75)},
                         "only lives may change, from the file's 7 to 75")
        backups = file_tree(os.path.join(self.app_data, "wallabrix"))
        self.assertTrue([b for b in backups if not b.endswith("/")], "no backup under %APPDATA%\\wallabrix")
        self.assert_installed()  # no working file, no marker beside the installed program
        # The working folder the uninstall must take away again.
        self.assertTrue(os.path.isdir(os.path.join(self.local_app_data, "wallabrix", "cache")),
                        "the installed program worked outside %LOCALAPPDATA%\\wallabrix\\cache")
        if self.reg_export(r"HKCU\Software\QtProject"):
            print("NOTE: the program wrote HKCU\\Software\\QtProject", file=sys.stderr)

        # The same package again: still one entry (Wine reinstalls it in place).
        self.assert_msiexec("/i", windows_path(Config.msi))
        self.assertEqual(self.assert_entry("1.0.0"), product_code)
        self.assert_installed()

        self.assert_msiexec("/x", windows_path(Config.msi))
        self.assertFalse(os.path.exists(self.install_dir), "the program's folder is left")
        self.assert_as_before(before, "After msiexec /x")
        self.assertTrue(os.listdir(os.path.join(self.app_data, "wallabrix")), "the uninstall took the backups")
        shutil.rmtree(os.path.join(self.app_data, "wallabrix"))

    def test_lowest_windows_then_repair(self):
        # Neither Windows 10 or later nor Wine, as an older Windows looks to the installer: refused, and why.
        bus = r"HKLM\System\CurrentControlSet\Services\winebus"
        version = r"HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion"
        bus_name = self.reg_value(bus, "DisplayName")
        self.assertTrue(bus_name, "no Wine bus driver in the prefix")
        self.assertEqual(self.wine("reg", "delete", bus, "/v", "DisplayName", "/f"), 0)
        try:
            status, log = self.msiexec("/i", windows_path(Config.msi))
            # ERROR_INSTALL_FAILURE (Linux keeps its low byte), at the launch conditions:
            # Wine's quiet msiexec logs no message, so the words are read from the package itself.
            self.assertEqual(status, 1603 & 0xFF, "expected the install to be refused (log: %s)" % log)
            with open(log, encoding="utf-8", errors="replace") as f:
                actions = re.findall(r"Action start [\d:]+: (\w+)\.", f.read())
            self.assertEqual(actions[-1:], ["LaunchConditions"], "refused elsewhere (log: %s)" % log)
            self.assertFalse(os.path.exists(self.install_dir), "a refused install left %s" % self.install_dir)
            conditions = subprocess.run(["msiinfo", "export", Config.msi, "LaunchCondition"], check=True,
                                        capture_output=True, text=True).stdout
            self.assertIn("Installed OR WINDOWS_MAJOR OR WINE\tWallabrix needs Windows 10 or later.", conditions)
            # Windows 10 and later keep their major version number: let in.
            self.assertEqual(self.wine("reg", "add", version, "/v", "CurrentMajorVersionNumber", "/t", "REG_DWORD",
                                       "/d", "10", "/f"), 0)
            self.assert_msiexec("/i", windows_path(Config.msi))
        finally:
            self.wine("reg", "add", bus, "/v", "DisplayName", "/d", bus_name, "/f")
            self.wine("reg", "delete", version, "/v", "CurrentMajorVersionNumber", "/f")
        self.assert_installed()

        # Each file is the key path of a component of its own, by which Windows
        # Installer tells it is missing (Wine's repair puts files back either way).
        def table(name):
            rows = subprocess.run(["msiinfo", "export", Config.msi, name], check=True, capture_output=True,
                                  text=True).stdout.splitlines()[3:]
            return [row.split("\t") for row in rows]
        key_paths = {row[0]: row[5] for row in table("Component")}
        files = table("File")
        self.assertEqual(len(files), len([f for f in file_tree(Config.stage) if not f.endswith("/")]) - 1)
        for row in files:
            self.assertEqual(key_paths.get(row[1]), row[0], "%s is not its component's key path" % row[2])
        self.assertEqual(len({row[1] for row in files}), len(files), "two files share a component")

        # Files the player lost are put back by a repair, byte for byte.
        for name in ("wallabrix.exe", "Qt6Core.dll", os.path.join("platforms", "qwindows.dll")):
            os.remove(os.path.join(self.install_dir, name))
        self.assert_msiexec("/i", windows_path(Config.msi), "REINSTALL=ALL", "REINSTALLMODE=omus")
        self.assert_installed()
        self.assert_msiexec("/x", windows_path(Config.msi))
        self.assertFalse(os.path.exists(self.install_dir), "the program's folder is left")

    def test_upgrade_then_uninstall_from_apps(self):
        before = self.record()
        self.assert_msiexec("/i", windows_path(Config.msi))
        old_code = self.assert_entry("1.0.0")
        # The next version, from the same source: wixl with another version and
        # product code (without the .sgm default's condition, not checked here).
        newer = os.path.join(self.work, "wallabrix-1.0.1-win64-setup.msi")
        build = subprocess.run(["wixl", "--arch", "x64", "-D", "Version=1.0.1", "-D", "ProductCode=%s" % uuid.uuid4(),
                                "-o", newer, Config.wxs], cwd=os.path.dirname(Config.wxs),
                               capture_output=True, text=True, timeout=WINE_SECONDS)
        self.assertEqual(build.returncode, 0, "wixl: %s" % build.stderr)
        self.assert_msiexec("/i", windows_path(newer))
        new_code = self.assert_entry("1.0.1")
        self.assertNotEqual(new_code, old_code)
        self.assert_installed()
        # An older package is refused while the newer is installed.
        status, log = self.msiexec("/i", windows_path(Config.msi))
        self.assertNotEqual(status, 0, "1.0.0 installed over 1.0.1 (log: %s)" % log)
        self.assertEqual(self.assert_entry("1.0.1"), new_code)

        # What Apps & features runs to uninstall, quietly.
        command = reg_string(self.the_entry()[1]["UninstallString"]).split()
        self.assertEqual(command[0].lower(), "msiexec.exe")
        self.assert_msiexec(*command[1:])
        self.assert_as_before(before, "After the uninstall from Apps & features")

    def test_other_programs_default_kept(self):
        for root in ("HKCU", "HKLM"):
            with self.subTest(claimed_in=root):
                claim = root + r"\Software\Classes\.sgm"
                self.reg_add(claim, "Other.Editor")
                try:
                    before = self.record()
                    self.assert_msiexec("/i", windows_path(Config.msi))
                    self.assert_file_type("Other.Editor" if root == "HKCU" else None)
                    self.assert_msiexec("/x", windows_path(Config.msi))
                    self.assertEqual(self.reg_value(claim), "Other.Editor", "the uninstall took the other default")
                    self.assert_as_before(before, "After msiexec /x")
                finally:
                    self.remove_leftovers()  # the claim too


def main():
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 64
    Config.msi, Config.stage, Config.wxs, Config.prefix = (os.path.abspath(a) for a in sys.argv[1:5])
    Config.out = os.path.abspath(sys.argv[5]) if len(sys.argv) > 5 else tempfile.mkdtemp(prefix="wineinstall-output.")
    shutil.rmtree(Config.out, ignore_errors=True)  # only this run's logs
    os.makedirs(Config.out)
    for path in (Config.msi, Config.stage, Config.wxs):
        if not os.path.exists(path):
            print("FAIL: no %s (build the windows_msi target)" % path, file=sys.stderr)
            return 1
    missing = xsession.missing_tools(xsession.TOOLS + ("import", "wixl", "wineserver"))
    if missing:
        print("FAIL: the Wine install test needs %s" % " ".join(missing), file=sys.stderr)
        return 1
    xsession.interrupt_on_term()
    started = time.monotonic()
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    print("%.0f s; logs and screenshots: %s" % (time.monotonic() - started, Config.out), file=sys.stderr)
    if result.wasSuccessful():
        shutil.rmtree(Config.prefix, ignore_errors=True)
        return 0
    print("the Wine prefix is kept for a look: %s" % Config.prefix, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
