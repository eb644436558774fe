#!/usr/bin/python3
"""Rasterises host/icons/icon.svg into the packaging icons.

Writes host/icons/icon.png (1024 x 1024 RGBA) and host/icons/icon.icns (an
'icns' container holding the same PNG as its 'ic10' entry). Run it by hand
after changing the SVG and commit the results; the build reads icon.png
(tools/embed_assets makes the window icon from it, packaging/hicolor_icons
the themed sizes) and installs icon.svg as the scalable icon. Needs the system Python with GObject introspection and the
gdk-pixbuf SVG loader (python3-gi, librsvg2-common).
"""

import pathlib
import struct
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

SIDE = 1024


def main() -> int:
    icons = pathlib.Path(__file__).resolve().parent.parent / "host" / "icons"
    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(str(icons / "icon.svg"), SIDE, SIDE)
    if pixbuf.get_width() != SIDE or pixbuf.get_height() != SIDE or not pixbuf.get_has_alpha():
        print("icon.svg did not rasterise to a 1024 x 1024 RGBA image", file=sys.stderr)
        return 1
    png_path = icons / "icon.png"
    pixbuf.savev(str(png_path), "png", [], [])

    # An icns file is its magic and total length, then typed entries of
    # (type, length including the 8-byte entry header, data).
    png = png_path.read_bytes()
    entry = b"ic10" + struct.pack(">I", 8 + len(png)) + png
    (icons / "icon.icns").write_bytes(b"icns" + struct.pack(">I", 8 + len(entry)) + entry)
    return 0


if __name__ == "__main__":
    sys.exit(main())
