#!/usr/bin/env python3
"""An X session of our own: Xvfb on a free display, managed by openbox.

Used by the real-window test, and from the command line to run one command
inside such a session:

    python3 xsession.py COMMAND [ARG...]

The command gets DISPLAY and XAUTHORITY; the session ends with it, and its
exit status is the command's.
"""

import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Every wait polls with a bound; no step relies on a sleep alone.
WAIT_SECONDS = 30
POLL_SECONDS = 0.1

TOOLS = ("Xvfb", "openbox", "xdotool", "xauth", "xprop")

# The X server keeps its sockets and lock files here whatever TMPDIR says.
X_TMP = "/tmp"


def wait_until(predicate, seconds=WAIT_SECONDS):
    """The first true value of predicate() within the bound, else None."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(POLL_SECONDS)


def missing_tools(tools=TOOLS):
    return [tool for tool in tools if shutil.which(tool) is None]


def succeeds(command, env=None):
    return subprocess.run(command, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class SessionError(Exception):
    pass


class XSession:
    """Start with start(), end with stop(); env holds what a client needs."""

    def __init__(self, folder):
        self.folder = folder
        self.env = {}
        self.xvfb = None
        self.openbox = None

    @property
    def display(self):
        return self.env.get("DISPLAY", "")

    def start(self):
        try:
            self._start_xvfb()
            self._start_openbox()
        except BaseException:
            self.stop()
            raise

    def stop(self):
        for process in (self.openbox, self.xvfb):
            if process is not None and process.poll() is None:
                process.terminate()
        for process in (self.openbox, self.xvfb):
            if process is not None:
                try:
                    process.wait(timeout=WAIT_SECONDS)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.openbox = self.xvfb = None

    def client_env(self, **extra):
        env = dict(os.environ)
        env.update(self.env)
        env.update(extra)
        return env

    # A display of our own: no socket or lock file for it yet, and never :55.
    def _start_xvfb(self):
        authority = os.path.join(self.folder, "Xauthority")
        cookie = secrets.token_hex(16)
        log_path = os.path.join(self.folder, "xvfb.log")
        first = 120 + os.getpid() % 300
        for number in range(first, first + 100):
            if number == 55:
                continue
            lock = os.path.join(X_TMP, ".X%d-lock" % number)
            if os.path.exists(os.path.join(X_TMP, ".X11-unix", "X%d" % number)) or os.path.exists(lock):
                continue
            display = ":%d" % number
            open(authority, "w").close()
            subprocess.run(["xauth", "-q", "-f", authority, "add", display, ".", cookie], check=True)
            with open(log_path, "ab") as log:
                # -r: no auto-repeat. On a busy machine a key's release can
                # come late enough for the server to repeat it: one Ctrl+S
                # typed became two saves and left a second message open.
                xvfb = subprocess.Popen(
                    ["Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                     "-noreset", "-r", "-auth", authority],
                    stdout=log, stderr=subprocess.STDOUT)
            env = dict(os.environ, DISPLAY=display, XAUTHORITY=authority)

            # Answering, and the lock names our server: not one started for
            # the same number a moment before ours. A server that dies lost a
            # race for this number.
            def answered():
                if xvfb.poll() is not None:
                    return "gone"
                if succeeds(["xdotool", "getdisplaygeometry"], env):
                    return "answered"
                return None

            if wait_until(answered) == "answered" and read_lock(lock) == str(xvfb.pid):
                self.xvfb = xvfb
                self.env = {"DISPLAY": display, "XAUTHORITY": authority}
                return
            xvfb.terminate()
            xvfb.wait()
        raise SessionError("no free X display could be started (see %s):\n%s"
                           % (log_path, read_text(log_path)))

    # Without a window manager a newly opened dialog may not get the key events.
    def _start_openbox(self):
        home = os.path.join(self.folder, "wm-home")
        os.makedirs(home, exist_ok=True)
        log_path = os.path.join(self.folder, "openbox.log")
        with open(log_path, "wb") as log:
            self.openbox = subprocess.Popen(
                ["openbox", "--sm-disable"], stdout=log, stderr=subprocess.STDOUT,
                env=self.client_env(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                                    XDG_CACHE_HOME=os.path.join(home, ".cache")))

        def managing():
            if self.openbox.poll() is not None:
                return "gone"
            found = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                   env=self.client_env(), capture_output=True, text=True)
            return "managing" if "window id" in found.stdout else None

        if wait_until(managing) != "managing":
            raise SessionError("openbox did not start managing %s:\n%s"
                               % (self.display, read_text(log_path)))


def interrupt_on_term():
    """SIGTERM (a test timeout, say) unwinds like Ctrl+C, so clean-ups run."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupt)


def read_lock(path):
    try:
        with open(path) as lock:
            return lock.read().strip()
    except OSError:
        return ""


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def main(argv):
    if not argv:
        print("usage: xsession.py COMMAND [ARG...]", file=sys.stderr)
        return 2
    missing = missing_tools()
    if missing:
        print("FAIL: an X session needs %s; install xvfb, openbox, xdotool, xauth, x11-utils"
              % " ".join(missing), file=sys.stderr)
        return 1
    interrupt_on_term()
    with tempfile.TemporaryDirectory(prefix="xsession.") as folder:
        session = XSession(folder)
        try:
            session.start()
        except SessionError as error:
            print("FAIL: %s" % error, file=sys.stderr)
            return 1
        try:
            return subprocess.run(argv, env=session.client_env()).returncode
        except KeyboardInterrupt:
            return 130
        finally:
            session.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
