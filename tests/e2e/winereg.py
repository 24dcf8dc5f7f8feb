"""Wine's reg.exe, asked so that a missing key is told apart from reg.exe
ending without an answer, which it does now and then on a busy machine."""

import sys

TRIES = 3


def ask(run, what, notes):
    """run() runs one reg command and returns its CompletedProcess (text).
    Returns that process when reg answered, None when the key is missing.
    A reg that ended without saying either is asked again, which changes
    nothing, and each such try is noted on stderr and in the file notes (a
    passing test's output is shown to nobody); after TRIES it fails."""
    for _ in range(TRIES):
        answer = run()
        said = ((answer.stdout or "") + (answer.stderr or "")).strip()
        if answer.returncode == 0:
            return answer
        if "Unable to find" in said:
            return None
        note = "NOTE: wine reg %s ended with status %d and said %r; asking again" % (what, answer.returncode, said)
        print(note, file=sys.stderr)
        with open(notes, "a") as f:
            f.write(note + "\n")
    raise AssertionError("wine reg %s gave no answer in %d tries" % (what, TRIES))
