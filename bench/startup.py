#!/usr/bin/env python3
"""Start-up as the player waits for it: from exec to the main window on the
screen (its first Expose), on Xvfb managed by openbox, the editor against a
minimal Qt 6 window with a menu, interleaved, ROUNDS rounds each.

    python3 bench/startup.py BUILD_DIR [ROUNDS]

Prints both medians and `startup/minimal: X.XX`, the median of the per-round ratios.
"""

import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import xsession  # noqa: E402


def time_start(session, watch, program):
    out = subprocess.run([watch, program], env=session.client_env(QT_QPA_PLATFORM="xcb"),
                         capture_output=True, text=True, timeout=60, check=True)
    return float(out.stdout.strip())


def main():
    build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    watch = os.path.join(build, "wallabrix-startwatch")
    editor = os.path.join(build, "wallabrix")
    minimal = os.path.join(build, "wallabrix-minimalwindow")
    with tempfile.TemporaryDirectory() as folder:
        session = xsession.XSession(folder)
        session.start()
        try:
            # One of each first, so neither pays for cold caches in the count.
            time_start(session, watch, editor)
            time_start(session, watch, minimal)
            ratios, editor_ms, minimal_ms = [], [], []
            for _ in range(rounds):
                e = time_start(session, watch, editor)
                m = time_start(session, watch, minimal)
                editor_ms.append(e)
                minimal_ms.append(m)
                ratios.append(e / m)
        finally:
            session.stop()
    print("editor:  median %.1f ms (min %.1f)" % (statistics.median(editor_ms), min(editor_ms)))
    print("minimal: median %.1f ms (min %.1f)" % (statistics.median(minimal_ms), min(minimal_ms)))
    print("startup/minimal: %.2f" % statistics.median(ratios))


if __name__ == "__main__":
    main()
