#!/usr/bin/env python3
"""Drives the built editor in a real X session (Xvfb + openbox) with real key
events only, the way a player would: open a save state through the dialog,
edit it, save; pick a file that is not gzip; cancel a compressor that hangs;
start without the compressor; end with SIGTERM while the open dialog is up.

usage: realwindow.py [--installed] path/to/wallabrix [output-folder] [unittest options]

--installed: run the program where it is installed, with the gzip beside it,
instead of a copy per test; its working files then belong in the player's
cache folder. The tests that replace or remove gzip are skipped then.
The output folder receives each test's program output and a screenshot per
failed window check; it is emptied at the start. Without one, a temporary
folder is used and kept only on failure.
"""

import argparse
import gzip
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import xsession
from xsession import WAIT_SECONDS, wait_until

STATE_SIZE = 442368  # 432 KiB, the size of a real uncompressed save state

# Field positions: 1-based byte numbers into the uncompressed state.
LIVES = 34424
APPLES = 34416
BOXES = 34420
TIKI_MAN = 34428
FIRST_LEVEL = 34644


def level(n):
    """Position of the flag of level n, 1 to 20."""
    return FIRST_LEVEL + 4 * (n - 1)


FIELDS = {"lives": LIVES, "apples": APPLES, "boxes": BOXES, "Tiki Man": TIKI_MAN}
FIELDS.update({"level %d" % n: level(n) for n in range(1, 21)})

# The fixture's field values before any edit.
FIXTURE = {name: 0 for name in FIELDS}
FIXTURE.update({"lives": 7, "apples": 12, "boxes": 250, "level 3": 255})

OLD_TIME = time.mktime((2001, 2, 3, 4, 5, 6, 0, 0, -1))

TOOLS = xsession.TOOLS + ("xwininfo",)

# Beside a built program, never beside an installed one.
PORTABLE_MARKER = "wallabrix.portable"


class Config:
    """Set from the command line before the tests run."""
    installed = False
    launch = ""        # what is started: the copy, or the installed path as given
    built_dir = ""     # the folder of the real program and its gzip
    out = ""


def make_raw():
    """Deterministic content: text, then zeros, with the known fields set."""
    line = b"Quibble real-window fixture 0123456789\n"
    text = (line * (200000 // len(line) + 1))[:200000]
    raw = bytearray(text + bytes(STATE_SIZE - len(text)))
    for name, value in FIXTURE.items():
        raw[FIELDS[name] - 1] = value
    return bytes(raw)


def file_id(path):
    """What a rewrite changes: inode, modification time, size."""
    st = os.stat(path)
    return (st.st_ino, st.st_mtime_ns, st.st_size)


def changed_positions(before, after):
    """{position: (old byte, new byte)} wherever the two differ."""
    return {i + 1: (a, b) for i, (a, b) in enumerate(zip(before, after)) if a != b}


def xdotool(*args):
    """xdotool's output, or "" when it finds nothing or fails."""
    found = subprocess.run(["xdotool", *args], capture_output=True, text=True,
                           timeout=WAIT_SECONDS)
    return found.stdout.strip() if found.returncode == 0 else ""


def key(*keys):
    subprocess.run(["xdotool", "key", "--delay", "40", *keys], check=True)


def type_text(text, delay=40):
    subprocess.run(["xdotool", "type", "--delay", str(delay), "--", text], check=True)


def xwininfo(*args):
    """xwininfo's lines as {label: value}; empty when the window is gone."""
    found = subprocess.run(["xwininfo", *args], capture_output=True, text=True,
                           timeout=WAIT_SECONDS)
    fields = {}
    for line in found.stdout.splitlines():
        # The first line reads "xwininfo: Window id: 0x... ...".
        label, colon, value = line.strip().removeprefix("xwininfo:").strip().partition(":")
        if colon:
            fields.setdefault(label, value.strip())
    return fields


def window_id(value):
    """The id as a number from an xwininfo value such as '0x400006 "title"'."""
    return int(value.split()[0], 16) if value else 0


def frame_geometry(window):
    """(x, y, width, height) of the window manager's frame around the
    window: its outermost ancestor below the root window."""
    root = window_id(xwininfo("-root").get("Window id"))
    current = int(window)
    while True:
        parent = window_id(xwininfo("-id", str(current), "-tree").get("Parent window id"))
        # 0 (none): the window has gone; xwininfo -id 0 would wait for a click.
        if parent in (0, root):
            break
        current = parent
    info = xwininfo("-id", str(current))
    return tuple(int(info.get(label, "0")) for label in
                 ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def screen_size():
    info = xwininfo("-root")
    return int(info["Width"]), int(info["Height"])


class RealWindowTest(unittest.TestCase):
    """One program folder, home and states folder per test."""

    session = None
    work = ""
    running = None  # the program of the test under way

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="realwindow.")
        cls.session = xsession.XSession(cls.work)
        try:
            cls.session.start()
        except BaseException:
            # unittest skips tearDownClass when this fails.
            shutil.rmtree(cls.work, ignore_errors=True)
            raise
        os.environ.update(cls.session.env)
        print("X session on %s (Xvfb %d, openbox %d); output in %s"
              % (cls.session.display, cls.session.xvfb.pid, cls.session.openbox.pid, Config.out),
              file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        # Also reached after an interrupt, which skips unittest's own clean-ups.
        if cls.running is not None and cls.running.poll() is None:
            cls.running.kill()
            cls.running.wait()
        if cls.session is not None:
            cls.session.stop()
        if cls.work:
            shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.name = self._testMethodName[len("test_"):]
        self.folder = os.path.join(self.work, self.name)
        self.states = os.path.join(self.folder, "states")
        self.home = os.path.join(self.folder, "home")
        for sub in ("program", "states", "home/data", "home/config", "home/cache", "runtime", "tmp"):
            os.makedirs(os.path.join(self.folder, sub))
        os.chmod(os.path.join(self.folder, "runtime"), 0o700)
        self.shots = 0
        self.app = None
        if Config.installed:
            self.program_folder = Config.built_dir
            self.launch = Config.launch
        else:
            self.program_folder = os.path.join(self.folder, "program")
            self.launch = os.path.join(self.program_folder, "wallabrix")
            shutil.copy2(os.path.join(Config.built_dir, "wallabrix"), self.launch)
            shutil.copy2(os.path.join(Config.built_dir, "gzip"), self.program_folder)
            # As in the build folder: the program's folder is the player's own.
            shutil.copy2(os.path.join(Config.built_dir, PORTABLE_MARKER), self.program_folder)
        self.addCleanup(self.end_program)

    def end_program(self):
        if self.app is not None and self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        log = os.path.join(self.folder, "program.log")
        if os.path.exists(log):
            shutil.copy(log, os.path.join(Config.out, "%s-program.log" % self.name))

    # --- Checks ----------------------------------------------------------

    def screenshot(self, label=None):
        """The whole screen into the output folder, when import is there."""
        if label is None:
            self.shots += 1
            label = str(self.shots)
        path = os.path.join(Config.out, "%s-%s.png" % (self.name, label))
        if shutil.which("import") is None:
            return
        try:
            subprocess.run(["import", "-window", "root", path], timeout=20,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return
        if os.path.exists(path):
            print("    screenshot: %s" % path, file=sys.stderr)

    def expect(self, ok, message):
        """A window check: on failure, a screenshot; the test goes on."""
        if not ok:
            self.screenshot()
            with self.subTest(message):
                self.fail(message)
        return ok

    def need(self, value, message):
        """A window check the later steps depend on: on failure, a
        screenshot and the test ends."""
        if not value:
            self.screenshot()
            self.fail(message)
        return value

    def found(self):
        return "; ".join("%s %s" % window for window in self.program_windows()) or "none"

    # --- The program and its windows ---------------------------------------

    def start_program(self):
        env = {name: value for name, value in os.environ.items() if name not in (
            "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "QT_QPA_PLATFORMTHEME", "WAYLAND_DISPLAY",
            "SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS", "QT_SCALE_FACTOR")}
        env.update(QT_QPA_PLATFORM="xcb", HOME=self.home, LANG="C.UTF-8",
                   XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(self.folder, "runtime"),
                   TMPDIR=os.path.join(self.folder, "tmp"))
        with open(os.path.join(self.folder, "program.log"), "wb") as log:
            self.app = subprocess.Popen([self.launch], cwd=self.states, env=env,
                                        stdout=log, stderr=subprocess.STDOUT)
        RealWindowTest.running = self.app

    def program_windows(self):
        """Mapped windows of the program as (id, title)."""
        ids = xdotool("search", "--onlyvisible", "--pid", str(self.app.pid)).split()
        return [(window, xdotool("getwindowname", window)) for window in ids]

    def find_window(self, title, skip=None):
        """The id of a mapped window of the program titled exactly so."""
        for window, name in self.program_windows():
            if name == title and window != skip:
                return window
        return None

    def wait_window(self, title, skip=None):
        def shown():
            if self.app.poll() is not None:
                return "ended"
            return self.find_window(title, skip)
        window = wait_until(shown)
        return None if window == "ended" else window

    def wait_window_gone(self, window):
        return wait_until(lambda: window not in [w for w, _ in self.program_windows()])

    def focus(self, window):
        """Keys go to the focused window: make sure it is the one meant."""
        tries = [0]

        def focused():
            if xdotool("getwindowfocus") == window:
                return True
            tries[0] += 1
            # Give openbox a moment of its own before asking it to activate.
            if tries[0] % 10 == 0:
                xdotool("windowactivate", window)
            return False
        return wait_until(focused)

    def wait_exit(self):
        """The program's exit status, or None if it is still running."""
        try:
            return self.app.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            return None

    def wait_main_window(self):
        return self.need(self.wait_window("Wallabrix"),
                         'expected the main window "Wallabrix"; found: %s' % self.found())

    def quit(self, main, after):
        self.need(self.focus(main), "the main window did not get the focus back after %s" % after)
        key("ctrl+q")
        status = self.wait_exit()
        self.need(status is not None, "expected the program to end after Ctrl+Q; it is still running")
        self.expect(status == 0, "expected exit status 0 after Ctrl+Q; found %s" % status)

    def close_with_return(self, window, name):
        self.need(self.focus(window), "%s did not get the keyboard focus" % name)
        key("Return")
        self.need(self.wait_window_gone(window), "%s stayed open after Return" % name)

    def open_through_dialog(self, main, path, how="shortcut"):
        """Picks a file in the open dialog the way a player does: Ctrl+O (or
        Alt+F and O), its full path typed into the file name field, Enter."""
        self.need(self.focus(main), "the main window did not get the keyboard focus")
        if how == "menu":
            key("alt+f")
            # The menu is a window of its own, whatever its name.
            self.need(wait_until(lambda: [w for w, _ in self.program_windows() if w != main]),
                      "expected the File menu after Alt+F; found windows: %s" % self.found())
            key("o")
        else:
            key("ctrl+o")
        dialog = self.need(self.wait_window("Open Wallabrix"),
                           'expected the dialog "Open Wallabrix" after %s; found windows: %s'
                           % (how, self.found()))
        self.need(self.focus(dialog), 'the dialog "Open Wallabrix" did not get the keyboard focus')
        type_text(path, delay=25)
        # A player reads the name completion offered below the field before
        # pressing Enter: give it a bounded moment to appear.
        wait_until(lambda: [w for w, _ in self.program_windows() if w not in (main, dialog)],
                   seconds=2)
        key("Return")
        self.need(self.wait_window_gone(dialog),
                  'the dialog "Open Wallabrix" stayed open after Enter on "%s"' % path)

    def check_no_leftover_popup(self, main, allowed=None):
        """After the dialog has closed, only the main window (or a message
        about the file) may be mapped; a leftover popup would swallow the
        player's next key."""
        def leftovers():
            return [(w, t) for w, t in self.program_windows() if w != main and t != allowed]
        found = leftovers()
        if self.expect(not found, "expected no window but the main one after the open dialog "
                       "closed; found still mapped: %s (a leftover popup of the dialog takes "
                       "the next key the player types)" % found):
            return
        key("Escape")  # dismiss it so the remaining steps can be checked
        self.need(wait_until(lambda: not leftovers()),
                  "the leftover window did not go away after Escape")

    def check_centred(self, window, name):
        """The window stands with its frame in the middle of the screen,
        within a pixel; it may take a moment after mapping to get there."""
        width, height = screen_size()
        frame = [None]

        def centred():
            frame[0] = x, y, w, h = frame_geometry(window)
            # Twice the offset from the centre.
            return abs(2 * x + w - width) <= 2 and abs(2 * y + h - height) <= 2
        if not wait_until(centred):
            x, y, w, h = frame[0]
            self.expect(False, "expected %s centred on the %dx%d screen by its frame; its "
                        "frame is %dx%d at %d,%d (off by %d,%d px)" % (
                            name, width, height, w, h, x, y,
                            (2 * x + w - width) // 2, (2 * y + h - height) // 2))

    # --- Files ----------------------------------------------------------------

    def write_state(self, name, content):
        """A file in the states folder, dated long ago so a rewrite shows."""
        path = os.path.join(self.states, name)
        with open(path, "wb") as f:
            f.write(content)
        os.utime(path, (OLD_TIME, OLD_TIME))
        return path

    def assert_untouched(self, path, content, before):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), content, 'expected "%s" byte for byte unchanged' % path)
        self.assertEqual(file_id(path), before, 'expected "%s" not to be rewritten '
                         "(inode, modification time, size)" % path)

    def check_no_working_files(self):
        left = sorted(set(os.listdir(self.program_folder)) - {"wallabrix", "gzip", PORTABLE_MARKER})
        with self.subTest("program folder"):
            self.assertEqual(left, [], "expected only wallabrix and gzip in the program folder")
        with self.subTest("portable marker"):
            self.assertEqual(os.path.exists(os.path.join(self.program_folder, PORTABLE_MARKER)),
                             not Config.installed, "the marker lies beside a built program only")
        if not Config.installed:
            return
        # The player cannot write the installed program's folder: a private one of theirs.
        cache = os.path.join(self.home, "cache", "wallabrix")
        with self.subTest("cache folder"):
            self.assertTrue(os.path.isdir(cache), "expected the working folder %s to have been made" % cache)
            self.assertEqual(oct(os.stat(cache).st_mode & 0o777), oct(0o700), "mode of %s" % cache)
            self.assertEqual(os.listdir(cache), [], "expected no working files left in %s" % cache)

    def check_states_folder(self, *names):
        self.assertEqual(sorted(os.listdir(self.states)), sorted(names),
                         "expected exactly these files in the save-state folder")

    # --- Tests ------------------------------------------------------------------

    def test_edit_and_save(self):
        """Open, edit with the keyboard, save, quit."""
        raw = make_raw()
        original = gzip.compress(raw, 9, mtime=0)
        state = self.write_state("Quibble save 1.sgm", original)
        before = file_id(state)

        self.start_program()
        main = self.wait_main_window()
        self.check_centred(main, "the main window")
        self.open_through_dialog(main, state)

        # Open rewrites the file when its load has finished; the counters are
        # filled in the same step, so keys sent afterwards edit loaded values.
        self.need(wait_until(lambda: os.path.exists(state) and file_id(state) != before),
                  'expected Open to load and rewrite "%s"; it is unchanged' % state)
        self.need(self.find_window("Wallabrix", main) is None,
                  'expected no message after opening a valid save state; found one titled "Wallabrix"')
        self.check_no_leftover_popup(main)
        self.need(self.focus(main), "the main window did not get the focus back after the dialog")

        # The focus is in Lives: replace it by 42.
        key("ctrl+a")
        type_text("42")
        # Back from Lives round to the tab strip past World 1's five boxes
        # (however many counters come after Lives); Ctrl+Tab shows World 2,
        # whose boxes take the focus from the bottom up: Level 10 first.
        key(*["shift+Tab"] * 6, "ctrl+Tab", "Tab", "space")
        key("ctrl+s")
        saved = self.need(self.wait_window("State Saved"),
                          'expected the message "State Saved" after Ctrl+S; found: %s' % self.found())
        self.close_with_return(saved, 'the message "State Saved"')
        self.quit(main, "the message")

        # The file: a gzip of the original with exactly lives and level 10 changed.
        with open(state, "rb") as f:
            try:
                after = gzip.decompress(f.read())
            except (OSError, EOFError) as error:
                self.fail('expected "%s" to be a valid gzip file after the save: %s' % (state, error))
        self.assertEqual(len(after), STATE_SIZE, "uncompressed size after the save")
        expected = dict(FIXTURE, **{"lives": 42, "level 10": 255})
        for name, value in expected.items():
            with self.subTest(field=name):
                self.assertEqual(after[FIELDS[name] - 1], value)
        self.assertEqual(changed_positions(raw, after), {LIVES: (7, 42), level(10): (0, 255)},
                         "only lives and level 10 may change: {position: (old, new)}")

        # The versions the open and the save replaced went to the per-user
        # data folder: the file as it came, then as the open rewrote it.
        backups = sorted(os.path.join(top, name) for top, _, names in os.walk(os.path.join(self.home, "data"))
                         for name in names if name.endswith(".sgm"))
        self.assertEqual(len(backups), 2, "expected two backup copies under the temporary XDG_DATA_HOME")
        with open(backups[0], "rb") as first:
            self.assertEqual(first.read(), original, "expected the first backup to be the file as it came")
        for copy in backups:
            with gzip.open(copy) as backup:
                self.assertEqual(backup.read(), raw, "expected each backup to hold the state as it was before the save")
        self.check_no_working_files()
        self.check_states_folder("Quibble save 1.sgm")
        # The open dialog's history stays out of the player's settings.
        settings = os.path.join(self.home, "config", "QtProject.conf")
        self.assertFalse(os.path.exists(settings), "expected no QtProject.conf under the temporary "
                         "XDG_CONFIG_HOME; found one: %s" % xsession.read_text(settings))

    def test_not_gzip(self):
        """A file that is not gzip, picked through the File menu; then About."""
        note = b"This is a note, not a save state.\nIt must come through untouched.\n"
        bad = self.write_state("bad.sgm", note)
        before = file_id(bad)

        self.start_program()
        main = self.wait_main_window()
        self.open_through_dialog(main, bad, how="menu")
        message = self.need(self.wait_window("Wallabrix", main),
                            'expected a message titled "Wallabrix" about the file that is not gzip; '
                            "found: %s" % self.found())
        self.check_no_leftover_popup(main, allowed="Wallabrix")
        self.close_with_return(message, "the message about the bad file")

        self.assert_untouched(bad, note, before)
        self.check_no_working_files()
        self.check_states_folder("bad.sgm")

        self.need(self.focus(main), "the main window did not get the focus back after the message")
        # Alt+A shows About; Escape leaves it open, Enter on OK closes it.
        key("alt+a")
        about = self.need(self.wait_window("About..."),
                          'expected the window "About..." after Alt+A; found: %s' % self.found())
        self.check_centred(about, "the About window")
        self.need(self.focus(about), "the About window did not get the keyboard focus")
        key("Escape")
        time.sleep(0.5)
        self.expect(self.find_window("About...") is not None,
                    "expected Escape to leave the About window open")
        key("Return")
        self.expect(self.wait_window_gone(about), "expected Enter on OK to close the About window")
        self.quit(main, "About")

    def test_slow_compressor_cancelled(self):
        """A compressor that hangs, stopped with a key."""
        if Config.installed:
            self.skipTest("the installed program's gzip cannot be replaced")
        # The stand-in hangs on the unpacking run; the real gzip sits elsewhere.
        real_gzip = os.path.join(self.folder, "real-gzip")
        stand_in = os.path.join(self.program_folder, "gzip")
        hung_pid = os.path.join(self.folder, "hung.pid")
        os.rename(stand_in, real_gzip)
        with open(stand_in, "w") as f:
            f.write('#!/bin/sh\n'
                    'if [ "$1" = -d ]; then echo $$ > "%s"; exec sleep 1000; fi\n'
                    'exec "%s" "$@"\n' % (hung_pid, real_gzip))
        os.chmod(stand_in, 0o755)
        packed = gzip.compress(make_raw(), 9, mtime=0)
        state = self.write_state("slow.sgm", packed)
        before = file_id(state)

        self.start_program()
        main = self.wait_main_window()
        self.open_through_dialog(main, state)
        progress = self.need(self.wait_window("Wallabrix", main),
                             "expected the progress window over the main window while gzip hangs; "
                             "found: %s" % self.found())
        self.need(os.path.exists(hung_pid) and os.path.getsize(hung_pid) > 0,
                  "expected the hanging compressor to be running under the progress window")
        with open(hung_pid) as f:
            pid = int(f.read())
        self.screenshot("progress")
        # The focus is on Cancel: Enter presses it.
        self.close_with_return(progress, "the progress window")
        message = self.need(self.wait_window("Wallabrix", main),
                            "expected a message that the open was cancelled; found: %s" % self.found())
        self.expect(not process_exists(pid),
                    "expected the hanging compressor (pid %d) to be stopped; it is still running" % pid)
        self.close_with_return(message, "the message about the cancelled open")

        self.assert_untouched(state, packed, before)
        os.replace(real_gzip, stand_in)
        self.check_no_working_files()
        self.check_states_folder("slow.sgm")
        self.quit(main, "the message")

    def test_compressor_cannot_start(self):
        """gzip beside the program without its run bit: two messages, one after
        the other, and the window usable and closable afterwards."""
        if Config.installed:
            self.skipTest("the installed program's gzip cannot be changed")
        os.chmod(os.path.join(self.program_folder, "gzip"), 0o644)
        packed = gzip.compress(make_raw(), 9, mtime=0)
        state = self.write_state("stuck.sgm", packed)
        before = file_id(state)

        self.start_program()
        main = self.wait_main_window()
        self.open_through_dialog(main, state)
        first = self.need(self.wait_window("Wallabrix", main),
                          "expected a message that gzip could not be started; found: %s" % self.found())
        # Longer than a progress window waits before it shows: none may come up now.
        time.sleep(1.5)
        others = [(w, t) for w, t in self.program_windows() if w != main]
        self.expect(len(others) == 1, "expected only the message over the main window; found: %s" % self.found())
        self.screenshot("cannot-start")
        self.close_with_return(first, "the message that gzip could not be started")
        second = self.need(self.wait_window("Wallabrix", main),
                           "expected the message that the file was not changed; found: %s" % self.found())
        self.screenshot("cannot-start-then")
        self.close_with_return(second, "the message that the file was not changed")

        self.assert_untouched(state, packed, before)
        self.check_no_working_files()
        self.check_states_folder("stuck.sgm")
        self.quit(main, "the messages")

    def test_start_without_gzip(self):
        """Start-up without gzip beside the program."""
        if Config.installed:
            self.skipTest("the installed program's gzip cannot be removed")
        os.remove(os.path.join(self.program_folder, "gzip"))
        self.start_program()
        message = self.need(self.wait_window("GZIP.EXE Not Found"),
                            'expected a window titled "GZIP.EXE Not Found"; found: %s' % self.found())
        self.expect(self.find_window("Wallabrix") is None,
                    'expected the main window "Wallabrix" never to be shown; it is mapped beside the message')
        self.check_centred(message, 'the message "GZIP.EXE Not Found"')
        self.need(self.focus(message), 'the message "GZIP.EXE Not Found" did not get the keyboard focus')
        self.screenshot("message")
        key("Return")
        status = self.wait_exit()
        self.need(status is not None, "expected the program to end after the message was closed; "
                  "it is still running with: %s" % self.found())
        self.expect(status == 1, "expected exit status 1 without gzip; found %s" % status)

    def test_sigterm_with_dialog_open(self):
        """SIGTERM, as at logout, while the open dialog is up: the program
        ends at once with 143, and leaves neither its temporary settings
        folder nor a working file behind."""
        raw = make_raw()
        state = self.write_state("loaded.sgm", gzip.compress(raw, 9, mtime=0))
        before = file_id(state)
        self.start_program()
        main = self.wait_main_window()
        self.open_through_dialog(main, state)
        self.need(wait_until(lambda: file_id(state) != before),
                  'expected Open to load and rewrite "%s"; it is unchanged' % state)
        loaded = file_id(state)
        self.need(self.focus(main), "the main window did not get the focus back after the dialog")
        key("ctrl+o")
        self.need(self.wait_window("Open Wallabrix"),
                  'expected the dialog "Open Wallabrix" after Ctrl+O; found: %s' % self.found())
        tmp = os.path.join(self.folder, "tmp")
        self.need(os.listdir(tmp), "expected the dialog's settings folder in TMPDIR while it is up")
        self.app.send_signal(signal.SIGTERM)
        status = self.wait_exit()
        self.need(status is not None, "expected the program to end on SIGTERM; still running with: %s"
                  % self.found())
        self.expect(status == 128 + signal.SIGTERM, "expected exit status 143 after SIGTERM; found %s" % status)
        self.assertEqual(os.listdir(tmp), [], "expected TMPDIR empty after the program ended")
        # The dialog was dismissed, not answered: the file was not opened again.
        self.assertEqual(file_id(state), loaded, 'expected "%s" not to be opened again' % state)
        self.check_no_working_files()
        self.check_states_folder("loaded.sgm")


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--installed", action="store_true")
    parser.add_argument("program")
    parser.add_argument("out", nargs="?")
    args, unittest_args = parser.parse_known_args()

    Config.installed = args.installed
    Config.launch = args.program
    program = os.path.realpath(args.program) if args.installed else os.path.abspath(args.program)
    Config.built_dir = os.path.dirname(program)
    missing = xsession.missing_tools(TOOLS)
    if missing:
        print("FAIL: the real-window test needs %s; install xvfb, openbox, xdotool, xauth, "
              "x11-utils (scripts/run-tests does)" % " ".join(missing), file=sys.stderr)
        return 1
    for name in ("wallabrix", "gzip"):
        path = os.path.join(Config.built_dir, name)
        if not os.access(path, os.X_OK):
            print("FAIL: %s is missing or not executable; build the wallabrix target first" % path,
                  file=sys.stderr)
            return 1
    keep_out = args.out is None
    if keep_out:
        Config.out = tempfile.mkdtemp(prefix="realwindow-output.")
    else:
        shutil.rmtree(args.out, ignore_errors=True)
        os.makedirs(args.out)
        Config.out = os.path.abspath(args.out)

    xsession.interrupt_on_term()
    try:
        result = unittest.main(argv=[sys.argv[0], "-v"] + unittest_args, exit=False).result
    except KeyboardInterrupt:
        RealWindowTest.tearDownClass()
        return 130
    if not result.wasSuccessful():
        print("screenshots and logs: %s" % Config.out, file=sys.stderr)
        return 1
    if keep_out:
        shutil.rmtree(Config.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
