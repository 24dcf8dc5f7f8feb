#!/usr/bin/env python3
"""Drops one file on an X window as a file manager does: an XDND drag.

    xdnddrop.py WINDOW X Y PATH

WINDOW is the id of an XdndAware top-level window, X and Y a point inside it
in root coordinates. Exits 0 once the window has accepted the file and
finished the drop; else prints why and exits 1. Needs python3-xlib.
"""

import sys
import time
import urllib.parse

from Xlib import X, Xatom, display
from Xlib.protocol import event

WAIT_SECONDS = 20
VERSION = 5


class Drag:
    def __init__(self, window_id, path):
        self.display = display.Display()
        self.target = self.display.create_resource_object("window", window_id)
        self.source = self.display.screen().root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent)
        self.uri_list = self.atom("text/uri-list")
        self.selection = self.atom("XdndSelection")
        # RFC 8089: the path's UTF-8 bytes, percent-encoded.
        self.data = ("file://%s\r\n" % urllib.parse.quote(path)).encode("ascii")

    def atom(self, name):
        return self.display.intern_atom(name)

    def send(self, name, *longs):
        longs = (self.source.id,) + longs + (0,) * (4 - len(longs))
        self.target.send_event(event.ClientMessage(window=self.target, client_type=self.atom(name),
                                                   data=(32, longs)), event_mask=0)
        self.display.flush()

    def answer(self, request):
        """Hands the uri list to whoever asks for it; refuses anything else."""
        prop = request.property or request.target
        if request.selection == self.selection and request.target == self.uri_list:
            request.requestor.change_property(prop, self.uri_list, 8, self.data)
        else:
            prop = X.NONE
        request.requestor.send_event(event.SelectionNotify(
            time=request.time, requestor=request.requestor, selection=request.selection,
            target=request.target, property=prop), event_mask=0)
        self.display.flush()

    def wait_for(self, name):
        """The longs of the target's next message called name; the data is
        asked for meanwhile (Wine reads it as soon as the drag enters)."""
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if not self.display.pending_events():
                time.sleep(0.02)
                continue
            e = self.display.next_event()
            if e.type == X.SelectionRequest:
                self.answer(e)
            elif e.type == X.ClientMessage and e.client_type == self.atom(name):
                return e.data[1]
        return None

    def drop(self, x, y):
        aware = self.target.get_full_property(self.atom("XdndAware"), Xatom.ATOM)
        if aware is None:
            return "the window takes no drops (no XdndAware)"
        version = min(VERSION, aware.value[0])
        self.source.set_selection_owner(self.selection, X.CurrentTime)
        self.send("XdndEnter", version << 24, self.uri_list)
        self.send("XdndPosition", 0, (x << 16) | y, X.CurrentTime, self.atom("XdndActionCopy"))
        status = self.wait_for("XdndStatus")
        if status is None:
            return "no XdndStatus within %d s" % WAIT_SECONDS
        if not status[1] & 1:
            self.send("XdndLeave")
            return "the window refused %r" % self.data
        self.send("XdndDrop", 0, X.CurrentTime)
        finished = self.wait_for("XdndFinished")
        if finished is None:
            return "no XdndFinished within %d s" % WAIT_SECONDS
        if version >= 5 and not finished[1] & 1:
            return "the window finished without taking the file"
        return None


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 64
    problem = Drag(int(argv[1], 0), argv[4]).drop(int(argv[2]), int(argv[3]))
    if problem:
        print("drop on window %s: %s" % (argv[1], problem), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
