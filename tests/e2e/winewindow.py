#!/usr/bin/env python3
"""The Windows zip's program in a real window: Wine on Xvfb, driven by xdotool.

    python3 winewindow.py ZIP WINEPREFIX [OUT]

Unzips ZIP into a folder of its own, so only what the zip holds is found
(no WINEPATH). Without gzip.exe the program must say "GZIP.EXE Not Found" and
end; with it, a save state named on the command line is loaded, edited with
the keyboard, saved (checked byte by byte), and Ctrl+Q closes the window.
"""

import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import xsession
from xsession import wait_until
from realwindow import LIVES, changed_positions, make_raw, file_id, key, type_text, xdotool

WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"  # Debian 12 keeps it off PATH


class Config:
    zip = ""
    prefix = ""
    out = ""


def windows_path(path):
    """The Unix path as Wine shows it: drive Z: is the root."""
    return "Z:" + path.replace("/", "\\")


class WineWindowTest(unittest.TestCase):
    session = None
    work = ""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="winewindow.")
        cls.session = xsession.XSession(cls.work)
        try:
            cls.session.start()
        except BaseException:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise
        os.environ.update(cls.session.env)  # xdotool and import talk to it too
        # A Wine session started by an offscreen test has no display: end it,
        # so the program's Wine session starts on ours.
        prefix_env = dict(os.environ, WINEPREFIX=Config.prefix)
        subprocess.run(["wineserver", "-k"], env=prefix_env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=prefix_env, stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        if cls.session is not None:
            cls.session.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.folder = os.path.join(self.work, self._testMethodName)
        with zipfile.ZipFile(Config.zip) as archive:
            archive.extractall(self.folder)
            top = archive.namelist()[0].split("/")[0]
        self.program_folder = os.path.join(self.folder, top)
        self.states = os.path.join(self.folder, "my saves")
        os.makedirs(self.states)
        self.app = None
        self.addCleanup(self.end_program)

    def end_program(self):
        if self.app is not None and self.app.poll() is None:
            self.app.kill()
            self.app.wait()

    def screenshot(self, label):
        path = os.path.join(Config.out, "%s-%s.png" % (self._testMethodName, label))
        subprocess.run(["import", "-window", "root", path], timeout=20,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def start_program(self, *args):
        env = self.session.client_env(WINEPREFIX=Config.prefix, WINEDEBUG="-all",
                                      WINEDLLOVERRIDES="mscoree,mshtml=")
        env.pop("WINEPATH", None)
        log = open(os.path.join(Config.out, "%s-program.log" % self._testMethodName), "wb")
        self.addCleanup(log.close)
        self.app = subprocess.Popen([WINE, os.path.join(self.program_folder, "wallabrix.exe"), *args],
                                    cwd=self.program_folder, env=env, stdout=log, stderr=subprocess.STDOUT)

    def wait_window(self, title):
        found = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^%s$" % title).split())
        if not found:
            self.screenshot("no-window")
        self.assertTrue(found, 'expected a window titled "%s"' % title)
        window = found[0]
        xdotool("windowactivate", "--sync", window)
        return window

    def wait_exit(self):
        try:
            return self.app.wait(timeout=xsession.WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.screenshot("still-running")
            self.fail("expected the program to end")

    def test_start_without_gzip(self):
        os.remove(os.path.join(self.program_folder, "gzip.exe"))
        self.start_program()
        self.wait_window("GZIP.EXE Not Found")
        self.screenshot("message")
        self.assertIsNone(wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^Wallabrix$"), 1),
                          "expected no main window beside the message")
        key("Return")
        self.assertEqual(self.wait_exit(), 1, "exit status without gzip.exe")

    def test_edit_and_save(self):
        raw = make_raw()
        state = os.path.join(self.states, "Quibble save 1.sgm")
        with open(state, "wb") as f:
            f.write(gzip.compress(raw, 9, mtime=0))
        before = file_id(state)

        self.start_program(windows_path(state))
        main = self.wait_window("Wallabrix")
        # The load rewrites the file; the counters are filled in the same step.
        self.assertTrue(wait_until(lambda: file_id(state) != before), "expected the open to rewrite the file")
        with open(state, "rb") as f:
            self.assertEqual(gzip.decompress(f.read()), raw, "the open changed the save state's bytes")
        xdotool("windowactivate", "--sync", main)
        key("ctrl+a")
        type_text("42")
        self.screenshot("main")
        key("ctrl+s")
        self.wait_window("State Saved")
        key("Return")
        xdotool("windowactivate", "--sync", main)
        key("ctrl+q")
        self.assertEqual(self.wait_exit(), 0, "exit status after Ctrl+Q")

        with open(state, "rb") as f:
            after = gzip.decompress(f.read())
        self.assertEqual(changed_positions(raw, after), {LIVES: (7, 42)}, "only lives may change")
        self.assertEqual(sorted(os.listdir(self.states)), ["Quibble save 1.sgm"])
        working = {"sgm.gz", "sgm", "sgm.sgd", "sgm.sgd.gz", "sgm.lock"} & set(os.listdir(self.program_folder))
        self.assertEqual(working, set(), "working files left beside the program")


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 64
    Config.zip = os.path.abspath(sys.argv[1])
    Config.prefix = os.path.abspath(sys.argv[2])
    Config.out = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="winewindow-output.")
    os.makedirs(Config.out, exist_ok=True)
    missing = xsession.missing_tools(xsession.TOOLS + ("import",))
    if missing:
        print("FAIL: the Wine real-window test needs %s" % " ".join(missing), file=sys.stderr)
        return 1
    xsession.interrupt_on_term()
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    print("screenshots and logs: %s" % Config.out, file=sys.stderr)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
