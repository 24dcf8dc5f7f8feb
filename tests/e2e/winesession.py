"""One Wine server per prefix for a whole test run.

Debian's wineserver ends as soon as a prefix's last program has ended (it
runs with -p0), and its Wine services with it. A program started in that
moment can be cut off by the ending server: it ends with status 1 or 0 having
done nothing, as reg.exe and msiexec now and then did between two steps of a
test. A server kept running for the run gives every program the same
session. It still ends by itself KEEP_SECONDS after the last program, so a
run that is killed leaves nothing behind for long.

The services live as long as the server: start() boots them with output of
their own, for a service that inherited a caller's pipe would keep that
caller waiting for the server's end. A new prefix is made first the way Wine
makes one on its own, with a server of its own that has ended before ours
starts, as these tests always made theirs: made in an empty folder under a
server started beforehand, the first wineboot once failed with "could not
load kernel32.dll".
"""

import os
import subprocess
import sys

KEEP_SECONDS = 60
BOOT_SECONDS = 180


def wait(env):
    """Waits for the prefix's server to end."""
    subprocess.run(["wineserver", "-w"], env=env, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(env):
    """Ends the prefix's server and every program in it, and waits for that."""
    subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait(env)


def start(env, wine, log=None):
    """A server of its own for env's WINEPREFIX, with Wine's services booted
    in it by the program wine (which first makes the prefix when missing);
    whatever ran in that prefix is ended. wineboot's output goes to the
    file log, else nowhere."""
    stop(env)
    with open(log or os.devnull, "ab") as out:
        def boot():
            subprocess.run([wine, "wineboot", "--init"], env=env, stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.STDOUT, timeout=BOOT_SECONDS, check=True)

        if not os.path.exists(os.path.join(env["WINEPREFIX"], "system.reg")):
            boot()
            wait(env)
        subprocess.run(["wineserver", "-p%d" % KEEP_SECONDS], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        boot()


if __name__ == "__main__":
    # winesession.py start WINE | stop, for the WINEPREFIX of the environment
    args = sys.argv[1:]
    if "WINEPREFIX" in os.environ and len(args) == 2 and args[0] == "start":
        start(dict(os.environ), args[1])
    elif "WINEPREFIX" in os.environ and args == ["stop"]:
        stop(dict(os.environ))
    else:
        sys.exit("usage: WINEPREFIX=... python3 winesession.py start WINE | stop")
