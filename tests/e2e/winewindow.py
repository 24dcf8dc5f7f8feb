#!/usr/bin/env python3
"""The Windows zip's program in a real window: Wine on Xvfb, driven by xdotool.

    python3 winewindow.py ZIP WINEPREFIX [OUT [unittest options]]

Unzips ZIP into a folder of its own, so only what the zip holds is found
(no WINEPATH). Without gzip.exe the program must say "GZIP.EXE Not Found" and
end. With it, save states whose names and folders hold spaces, Latin-1 and
Japanese text are opened three ways (named on the command line, typed into
File > Open's dialog, dropped on the window), edited with the keyboard and
saved, from the zip's own folder and from one with a Japanese name; each save
is checked byte by byte. A read-only program folder sends the working files
to %LOCALAPPDATA%\\wallabrix\\cache. The open dialog leaves the registry as
it was. OUT receives each test's program output and a screenshot of every
failed step.
"""

import contextlib
import functools
import gzip
import importlib.util
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import winereg
import winesession
import xsession
from xsession import wait_until
from realwindow import APPLES, BOXES, LIVES, changed_positions, make_raw, file_id, key, type_text, xdotool, xwininfo

WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"  # Debian 12 keeps it off PATH
HERE = os.path.dirname(os.path.abspath(__file__))

# Where Qt's dialogs keep their history on Windows.
QT_KEY = r"HKCU\Software\QtProject"
FILE_DIALOG_KEY = QT_KEY + r"\OrganizationDefaults\FileDialog"

# (label, saves folder, file): each opened every way from each program folder.
SAVES = (
    ("ascii", "my saves", "slot one.sgm"),
    ("latin1", "Jörg Spiele", "Jörg's slot ü.sgm"),
    ("japanese", "ゲーム フォルダ", "セーブ 日本語.sgm"),
)
# (label, the unzipped folder's new name; None keeps the zip's).
PROGRAM_FOLDERS = (("zip", None), ("japanese", "プログラム フォルダ"))
WAYS = ("command line", "open dialog", "drop")
# Appended to the one-digit lives the window shows: the saved value proves
# what the box held.
TYPED_DIGIT = 5


class Config:
    zip = ""
    prefix = ""
    out = ""


def windows_path(path):
    """The Unix path as Wine shows it: drive Z: is the root."""
    return "Z:" + path.replace("/", "\\")


# Quiet, and no offer to install Mono or Gecko.
WINE_SETTINGS = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


def wine_environment(session, **extra):
    # Wine turns Unix names and arguments into Windows ones through the
    # locale's character set: in the C locale a Japanese name arrives mangled
    # before the program sees it.
    return session.client_env(WINEPREFIX=Config.prefix, LC_ALL="C.UTF-8", **WINE_SETTINGS, **extra)


def run_wine(session, *args):
    return subprocess.run([WINE, *args], env=wine_environment(session), capture_output=True,
                          text=True, errors="replace", timeout=120)


@functools.cache
def xlib_python():
    """An interpreter that has python3-xlib: this one, else the first
    python3 on PATH that has it (Debian's own, where the package puts it)."""
    if importlib.util.find_spec("Xlib"):
        return sys.executable
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(folder, "python3")
        if os.access(candidate, os.X_OK) and subprocess.run(
                [candidate, "-c", "import Xlib"], capture_output=True).returncode == 0:
            return candidate
    return None


def state_bytes(lives, apples, boxes):
    raw = bytearray(make_raw())
    for position, value in ((LIVES, lives), (APPLES, apples), (BOXES, boxes)):
        raw[position - 1] = value
    return bytes(raw)


def profile_folder(kind):
    """%LOCALAPPDATA% ("Local") or %APPDATA% ("Roaming") inside the prefix."""
    return os.path.join(Config.prefix, "drive_c", "users", pwd.getpwuid(os.getuid()).pw_name,
                        "AppData", kind)


def bind_keys(text):
    """Puts each letter of text that no key types onto a spare key of our X
    server, two to a key (plain and Shift), so that xdotool types it as it
    types a. Left to itself xdotool binds a spare key for each letter for a
    moment, and Wine, reading the keyboard later, finds the key unbound and
    drops the letter. Wine also gives each key of no known meaning a
    virtual-key code from a small pool and ignores the keys left without one:
    hence few keys, and the lowest free ones."""
    typed = subprocess.run(["xmodmap", "-pke"], capture_output=True, text=True, check=True).stdout
    free = [int(line.split()[1]) for line in typed.splitlines() if line.rstrip().endswith("=")]
    letters = sorted({c for c in text if not " " <= c <= "~"})
    pairs = [letters[i:i + 2] for i in range(0, len(letters), 2)]
    if len(pairs) > len(free):
        raise RuntimeError("%d letters to type, room for %d on spare keys" % (len(letters), 2 * len(free)))
    rules = ["keycode %d = %s" % (code, " ".join("U%04X" % ord(c) for c in pair))
             for code, pair in zip(free, pairs)]
    subprocess.run(["xmodmap", *(arg for rule in rules for arg in ("-e", rule))], check=True)


# Folders made immutable, undone whatever way the run ends.
IMMUTABLE = set()


def set_immutable(path, on):
    subprocess.run(["chattr", "+i" if on else "-i", path], check=True, capture_output=True, text=True)
    (IMMUTABLE.add if on else IMMUTABLE.discard)(path)


def release_immutable():
    for path in list(IMMUTABLE):
        set_immutable(path, False)


class WineWindowTest(unittest.TestCase):
    session = None
    work = ""
    running = None  # the program of the test under way
    outer_env = None  # the environment before the X session's

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="winewindow.")
        cls.session = xsession.XSession(cls.work)
        try:
            cls.session.start()
        except BaseException:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise
        cls.outer_env = dict(os.environ)
        os.environ.update(cls.session.env)  # xdotool and import talk to it too
        try:
            # A Wine session started by an offscreen test has no display: a
            # new one, so the program's Wine session starts on ours.
            winesession.start(wine_environment(cls.session), WINE)
            # Before Wine reads the keyboard: every letter the dialog is given.
            bind_keys("".join(saves + name for _, saves, name in SAVES) + cls.work)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        # Also reached after an interrupt, which skips the tests' clean-ups.
        if cls.running is not None and cls.running.poll() is None:
            cls.running.kill()
            cls.running.wait()
        release_immutable()
        if cls.session is not None:
            cls.session.stop()
        if cls.outer_env is not None:
            # Ours was bound to that display: the next tests get an offscreen one.
            winesession.start(dict(cls.outer_env, WINEPREFIX=Config.prefix, **WINE_SETTINGS), WINE)
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.folder = os.path.join(self.work, self._testMethodName)
        with zipfile.ZipFile(Config.zip) as archive:
            archive.extractall(self.folder)
            top = archive.namelist()[0].split("/")[0]
        self.program_folder = os.path.join(self.folder, top)
        self.states = self.saves_folder("my saves")
        # The per-user folders start empty, so what the program makes there shows.
        for kind in ("Local", "Roaming"):
            self.assertTrue(os.path.isdir(profile_folder(kind)), "no %s in the prefix" % profile_folder(kind))
            shutil.rmtree(os.path.join(profile_folder(kind), "wallabrix"), ignore_errors=True)
        self.app = None
        self.addCleanup(self.end_program)

    def end_program(self):
        if self.app is not None and self.app.poll() is None:
            self.app.kill()
            self.app.wait()

    def saves_folder(self, name):
        path = os.path.join(self.folder, name)
        os.makedirs(path, exist_ok=True)
        return path

    def screenshot(self, label):
        path = os.path.join(Config.out, "%s-%s.png" % (self._testMethodName, label.replace(" ", "-")))
        subprocess.run(["import", "-window", "root", path], timeout=20,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    @contextlib.contextmanager
    def screenshot_on_failure(self, label):
        try:
            yield
        except BaseException:
            self.screenshot("failed-" + label)
            raise

    def start_program(self, *args):
        env = wine_environment(self.session)
        env.pop("WINEPATH", None)
        log = open(os.path.join(Config.out, "%s-program.log" % self._testMethodName), "ab")
        self.addCleanup(log.close)
        self.app = subprocess.Popen([WINE, os.path.join(self.program_folder, "wallabrix.exe"), *args],
                                    cwd=self.program_folder, env=env, stdout=log, stderr=subprocess.STDOUT)
        WineWindowTest.running = self.app

    def windows(self):
        ids = xdotool("search", "--onlyvisible", "--name", ".").split()
        return [(window, xdotool("getwindowname", window)) for window in ids]

    def wait_window(self, title):
        found = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^%s$" % title).split())
        if not found:
            self.screenshot("no-window")
        self.assertTrue(found, 'expected a window titled "%s"; found: %s' % (title, self.windows()))
        window = found[0]
        xdotool("windowactivate", "--sync", window)
        return window

    def wait_window_gone(self, title, after):
        gone = wait_until(lambda: not xdotool("search", "--onlyvisible", "--name", "^%s$" % title))
        self.assertTrue(gone, 'the window "%s" stayed open after %s' % (title, after))

    def wait_exit(self):
        try:
            return self.app.wait(timeout=xsession.WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.screenshot("still-running")
            self.fail("expected the program to end")

    def registry(self, key_name=QT_KEY):
        """What reg query shows under the key, or None when it is not there."""
        found = winereg.ask(lambda: run_wine(self.session, "reg", "query", key_name, "/s"), "query " + key_name,
                            os.path.join(Config.out, "notes.txt"))
        return found.stdout if found else None

    def quit(self, main):
        xdotool("windowactivate", "--sync", main)
        key("ctrl+q")
        self.assertEqual(self.wait_exit(), 0, "exit status after Ctrl+Q")

    # --- Opening, editing and saving ----------------------------------------

    def main_window(self):
        """The main window of the program, started without a file when it
        is not running (an earlier step failed)."""
        if self.app is None or self.app.poll() is not None:
            self.start_program()
        return self.wait_window("Wallabrix")

    def open_dialog(self):
        """Ctrl+O until File > Open's dialog is up. A key sent as Wine takes
        the focus the window manager has just given a new window is dropped
        (about one start in four on a loaded machine: the window then shows
        nothing but its focused lives box); a second Ctrl+O that reaches the
        dialog does nothing there."""
        for attempt in range(3):
            if attempt:
                print("NOTE: Ctrl+O was dropped; sent again", file=sys.stderr)
            key("ctrl+o")
            if wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^Open Wallabrix$").split(), 10):
                break
        return self.wait_window("Open Wallabrix")

    def open_state(self, how, path):
        """Opens path the given way; returns the main window."""
        if how == "command line":
            self.start_program(windows_path(path))
            return self.wait_window("Wallabrix")
        main = self.main_window()
        if how == "open dialog":
            self.open_dialog()
            # Qt keeps its key while the dialog lives: what the check after
            # the program's end would see if the key were left behind.
            self.assertIsNotNone(self.registry(), "expected Qt's %s while the dialog is up" % QT_KEY)
            # The dialog offers the last file's name: replace it with the path.
            key("End", "shift+Home", "Delete")
            type_text(windows_path(path), delay=25)
            self.screenshot("typed in the dialog")
            key("Return")
            self.wait_window_gone("Open Wallabrix", "Enter on the typed path")
        else:
            info = xwininfo("-id", main)
            x, y = (int(info["Absolute upper-left " + axis]) + int(info[size]) // 2
                    for axis, size in (("X", "Width"), ("Y", "Height")))
            dropped = subprocess.run([xlib_python(), os.path.join(HERE, "xdnddrop.py"), main, str(x), str(y), path],
                                     capture_output=True, text=True, timeout=60)
            self.assertEqual(dropped.returncode, 0, "the drop failed: %s" % dropped.stderr.strip())
        return main

    def open_edit_save(self, how, path, lives, apples, boxes):
        """Writes a state with these values to path, opens it, appends a
        digit to the lives the window shows, saves: only lives may change."""
        raw = state_bytes(lives, apples, boxes)
        with open(path, "wb") as f:
            f.write(gzip.compress(raw, 9, mtime=0))
        before = file_id(path)
        main = self.open_state(how, path)
        # The load rewrites the file; the counters are filled in the same step.
        self.assertTrue(wait_until(lambda: file_id(path) != before),
                        "expected the open to rewrite the file; windows: %s" % self.windows())
        with open(path, "rb") as f:
            self.assertEqual(gzip.decompress(f.read()), raw, "the open changed the save state's bytes")
        xdotool("windowactivate", "--sync", main)
        key("End")
        type_text(str(TYPED_DIGIT))
        key("ctrl+s")
        self.wait_window("State Saved")
        key("Return")
        self.wait_window_gone("State Saved", "Enter")
        with open(path, "rb") as f:
            after = gzip.decompress(f.read())
        self.assertEqual(changed_positions(raw, after), {LIVES: (lives, 10 * lives + TYPED_DIGIT)},
                         "only lives may change: {position: (old, new)}")
        return main

    def check_open_and_save(self, program_name, saves, name):
        if program_name:
            renamed = os.path.join(self.folder, program_name)
            os.rename(self.program_folder, renamed)
            self.program_folder = renamed
        shipped = sorted(os.listdir(self.program_folder))
        state = os.path.join(self.saves_folder(saves), name)
        # Nothing of Qt's in the registry, as on a machine without Qt programs.
        run_wine(self.session, "reg", "delete", QT_KEY, "/f")
        main = None
        for number, how in enumerate(WAYS):
            # Other values each time: a save after a failed open shows.
            with self.subTest(how=how), self.screenshot_on_failure(how):
                main = self.open_edit_save(how, state, lives=2 + number, apples=30 + number, boxes=140 + number)
        self.screenshot("main")
        # Fixed in size, and the window manager told so: it offers no resize,
        # and draws no resize handle along the bottom.
        actions = subprocess.run(["xprop", "-id", main or self.main_window(), "_NET_WM_ALLOWED_ACTIONS"],
                                 capture_output=True, text=True, timeout=30).stdout
        self.assertIn("_NET_WM_ACTION_CLOSE", actions)
        self.assertNotIn("_NET_WM_ACTION_RESIZE", actions)
        self.quit(main or self.main_window())

        self.assertIsNone(self.registry(), "expected nothing of the open dialog left in the registry")
        self.assertEqual(os.listdir(os.path.dirname(state)), [name], "files in the saves folder")
        self.assertEqual(sorted(os.listdir(self.program_folder)), shipped,
                         "the program folder must hold only what the zip brought")
        # The marker and a folder the program can write: the working files beside it.
        self.assertFalse(os.path.exists(os.path.join(profile_folder("Local"), "wallabrix")),
                         "a portable copy in a writable folder must not use the per-user cache")

    # --- Tests ------------------------------------------------------------------

    def test_start_without_gzip(self):
        os.remove(os.path.join(self.program_folder, "gzip.exe"))
        self.start_program()
        self.wait_window("GZIP.EXE Not Found")
        self.screenshot("message")
        self.assertIsNone(wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^Wallabrix$"), 1),
                          "expected no main window beside the message")
        key("Return")
        self.assertEqual(self.wait_exit(), 1, "exit status without gzip.exe")

    def test_read_only_program_folder(self):
        try:
            set_immutable(self.program_folder, True)
        except (OSError, subprocess.CalledProcessError) as error:
            self.skipTest("chattr +i on %s failed (needs root and a file system with the immutable "
                          "flag, such as ext4): %s" % (self.program_folder, getattr(error, "stderr", error)))
        self.addCleanup(set_immutable, self.program_folder, False)
        with self.assertRaises(PermissionError, msg="the program folder must refuse new files, root's too"):
            open(os.path.join(self.program_folder, "probe"), "x").close()

        state = os.path.join(self.states, "slot one.sgm")
        with self.screenshot_on_failure("save"):
            main = self.open_edit_save("command line", state, lives=3, apples=40, boxes=150)
            self.quit(main)
        cache = os.path.join(profile_folder("Local"), "wallabrix", "cache")
        self.assertTrue(os.path.isdir(cache), "expected the working folder %s to have been made" % cache)
        self.assertEqual(os.listdir(cache), [], "working files left in %s" % cache)

    def test_open_dialog_keeps_another_programs_history(self):
        """Another Qt program's dialog history is there before and after."""
        run_wine(self.session, "reg", "delete", QT_KEY, "/f")
        self.addCleanup(run_wine, self.session, "reg", "delete", QT_KEY, "/f")
        for name, kind, data in (("lastVisited", "REG_SZ", "file:///C:/Games"),
                                 ("history", "REG_MULTI_SZ", r"file:///C:/Games\0file:///D:/Saves")):
            run_wine(self.session, "reg", "add", FILE_DIALOG_KEY, "/v", name, "/t", kind, "/d", data, "/f")
        planted = self.registry()
        self.assertIn("file:///D:/Saves", planted or "", "the planted history")

        state = os.path.join(self.states, "slot one.sgm")
        self.start_program()
        with self.screenshot_on_failure("dialog"):
            main = self.open_edit_save("open dialog", state, lives=4, apples=50, boxes=160)
            self.quit(main)
        self.assertEqual(self.registry(), planted, "the registry under %s after the program" % QT_KEY)


def add_name_tests():
    for folder_label, program_name in PROGRAM_FOLDERS:
        for label, saves, name in SAVES:
            def test(self, program_name=program_name, saves=saves, name=name):
                self.check_open_and_save(program_name, saves, name)
            test.__doc__ = '"%s" in "%s", the program in %s' % (name, saves, program_name or "the zip's folder")
            setattr(WineWindowTest, "test_%s_name_from_%s_folder" % (label, folder_label), test)


add_name_tests()


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 64
    Config.zip = os.path.abspath(sys.argv[1])
    Config.prefix = os.path.abspath(sys.argv[2])
    Config.out = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="winewindow-output.")
    # Emptied: a screenshot left from an earlier run would mislead.
    shutil.rmtree(Config.out, ignore_errors=True)
    os.makedirs(Config.out)
    missing = xsession.missing_tools(xsession.TOOLS + ("import", "xwininfo", "xmodmap"))
    if xlib_python() is None:
        missing.append("python3-xlib")
    if missing:
        print("FAIL: the Wine real-window test needs %s" % " ".join(missing), file=sys.stderr)
        return 1
    xsession.interrupt_on_term()
    try:
        result = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:], exit=False).result
    except KeyboardInterrupt:
        WineWindowTest.tearDownClass()
        return 130
    print("screenshots and logs: %s" % Config.out, file=sys.stderr)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
