#!/usr/bin/python3
"""Ask an X window to close the way a window manager's close button does.

There is no window manager under Xvfb, so nobody would turn a click on a close button into the
WM_DELETE_WINDOW message a toolkit waits for. This sends that message itself:
close-window.py WINDOW_ID (decimal or 0x hex).
"""
import sys

from Xlib import X, display
from Xlib.protocol import event

window_id = int(sys.argv[1], 0)
d = display.Display()
window = d.create_resource_object("window", window_id)
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
message = event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
window.send_event(message, event_mask=X.NoEventMask)
d.sync()
