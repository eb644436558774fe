#!/usr/bin/python3
"""Print the sizes of the pictures in an X window's icon property, one "WIDTHxHEIGHT" a line.

_NET_WM_ICON holds, for each picture, its width, its height and then width × height ARGB pixels:
icon-sizes.py WINDOW_ID (decimal or 0x hex).
"""
import sys

from Xlib import X, display

window_id = int(sys.argv[1], 0)
d = display.Display()
window = d.create_resource_object("window", window_id)
prop = window.get_full_property(d.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
values = list(prop.value) if prop else []
i = 0
while i + 2 <= len(values):
    width, height = values[i], values[i + 1]
    print(f"{width}x{height}")
    i += 2 + width * height
