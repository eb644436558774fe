#!/usr/bin/python3
"""Prints, as JSON, the accessible tree that one process hands to the desktop's accessibility bus.

    atspi-tree.py PID

Each node is {"role": ..., "name": ..., "text": ..., "position": ..., "children": [...]}, read through
AT-SPI as a screen reader reads it; "text" is what a node's Text interface holds ("" without one),
"position" where it stands in its set ("4 of 20000", or ""). Exits 3 when no application of that process is on the bus (yet).
"""
import json
import sys

import pyatspi
from gi.repository import GLib

# Deep enough for the page's forms inside the web view, with a bound in case of a cycle.
MAX_DEPTH = 60


def node(accessible, depth):
    children = []
    if depth < MAX_DEPTH:
        for index in range(accessible.childCount):
            try:
                child = accessible.getChildAtIndex(index)
                if child is not None:
                    children.append(node(child, depth + 1))
            except GLib.GError:
                # A child in a process that has just ended (a crashed page's web process).
                continue
    try:
        text = accessible.queryText().getText(0, -1)
    except NotImplementedError:
        text = ""
    return {"role": accessible.getRoleName(), "name": accessible.name or "", "text": text, "position": position(accessible), "children": children}


def position(accessible):
    """Where a node stands in its set, "4812 of 100000", as a screen reader says it; "" when it says not."""
    try:
        pairs = dict(attribute.split(":", 1) for attribute in accessible.getAttributes() if ":" in attribute)
    except (GLib.GError, NotImplementedError):
        return ""
    if "posinset" in pairs and "setsize" in pairs:
        return f"{pairs['posinset']} of {pairs['setsize']}"
    return ""


def main():
    pid = int(sys.argv[1])
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        if application is not None and application.get_process_id() == pid:
            json.dump(node(application, 0), sys.stdout)
            return 0
    return 3


if __name__ == "__main__":
    sys.exit(main())
