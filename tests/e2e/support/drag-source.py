#!/usr/bin/python3
"""A small window that offers one drag, as a file manager or a text editor does.

drag-source.py file PATH   offers PATH as a URI list (text/uri-list), the way files are dragged
drag-source.py text WORDS  offers WORDS as plain text

It runs on whichever display GTK is given (X11 or Wayland), asks to be placed at (40, 40) (only a
display without a window manager honours that), prints "ready" once it is shown, and how the drag
ended: "drag-end", after "drag-failed REASON" when the drop was refused or went nowhere.
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

kind, value = sys.argv[1], sys.argv[2]

window = Gtk.Window(title="Drag source")
window.set_default_size(160, 120)
window.move(40, 40)
handle = Gtk.EventBox()
handle.add(Gtk.Label(label="Drag me"))
window.add(handle)

targets = Gtk.TargetList.new([])
if kind == "file":
    targets.add_uri_targets(0)
else:
    targets.add_text_targets(0)
handle.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
handle.drag_source_set_target_list(targets)


def on_data_get(_widget, _context, data, _info, _time):
    if kind == "file":
        data.set_uris([GLib.filename_to_uri(value)])
    else:
        data.set_text(value, -1)


def say(*words):
    print(*words, flush=True)


handle.connect("drag-data-get", on_data_get)
handle.connect("drag-failed", lambda _w, _c, result: say("drag-failed", result.value_nick) or False)
handle.connect("drag-end", lambda _w, _c: say("drag-end"))
window.connect("map-event", lambda *_: say("ready"))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
