#!/usr/bin/python3
"""Render page/index.html in WebKitGTK at a given window size and save a PNG.

A looking aid for style sheet work, not a test: it loads the page straight from
page/ (no build needed), so pictures taken before and after a change can be laid
side by side. Run it under a virtual display, e.g.

  xvfb-run -a -s "-screen 0 1920x1080x24" /usr/bin/python3 tools/visual/shoot.py \
      --width 1400 --route mail --night --sample --out /tmp/mail-night.png

--sample fills the rendered regions (tiles, lists, banners) with made-up rows
when the script has left them empty, so the styles can be judged on their own.
--probe JS evaluates an expression after layout and prints its JSON result.
"""
import argparse
import json
import os
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk, WebKit2  # noqa: E402,F401

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.normpath(os.path.join(HERE, "..", "..", "page", "index.html"))
SAMPLE_JS = open(os.path.join(HERE, "sample.js"), encoding="utf-8").read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--width", type=int, default=1400)
    ap.add_argument("--height", type=int, default=900)
    ap.add_argument("--route", default="dashboard")
    ap.add_argument("--night", action="store_true")
    ap.add_argument("--sample", action="store_true")
    ap.add_argument("--js", default="", help="extra script to run before the shot")
    ap.add_argument("--probe", default="", help="expression whose JSON value is printed")
    ap.add_argument("--out", default="")
    ap.add_argument("--wait", type=int, default=1500, help="ms to let the page's start-up settle")
    ap.add_argument("--page", default=PAGE, help="another file to load instead of the workspace page")
    args = ap.parse_args()

    win = Gtk.Window()
    win.set_default_size(args.width, args.height)
    view = WebKit2.WebView()
    # The page is ES modules, which the engine fetches with CORS; from file:// that needs leave.
    view.get_settings().set_allow_file_access_from_file_urls(True)
    view.get_settings().set_allow_universal_access_from_file_urls(True)
    win.add(view)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()

    setup = []
    if args.sample:
        setup.append(SAMPLE_JS)
    setup.append(
        "if (window.brightloom) window.brightloom.routeTo(%s); else "
        "document.querySelectorAll('[data-view]').forEach(v => v.classList.toggle('is-active', v.dataset.view === %s));"
        % (json.dumps(args.route), json.dumps(args.route))
    )
    # The page decides day or night from the clock on every render; pin the
    # look asked for, whatever the hour and however often the page renders.
    setup.append(
        "(() => { const shell = document.querySelector('[data-shell]'); if (!shell) return;"
        " const pin = () => { if (shell.classList.contains('is-night') !== %s) shell.classList.toggle('is-night', %s); };"
        " pin(); new MutationObserver(pin).observe(shell, { attributes: true, attributeFilter: ['class'] }); })();"
        % (json.dumps(args.night), json.dumps(args.night))
    )
    if args.js:
        setup.append(args.js)
    setup.append("void 0;")

    def finish(*_):
        Gtk.main_quit()

    def snapshot():
        if not args.out:
            finish()
            return False
        # The engine's own snapshot needs cairo bindings this machine lacks;
        # grabbing the X window is enough.
        try:
            xid = win.get_window().get_xid()
            subprocess.run(["import", "-window", str(xid), args.out], check=True)
            print(args.out)
        finally:
            finish()
        return False

    def probed(v, res):
        value = v.evaluate_javascript_finish(res)
        print(value.to_json(0))
        GLib.timeout_add(600, snapshot)

    def after_setup(v, res):
        v.evaluate_javascript_finish(res)
        if args.probe:
            GLib.timeout_add(600, lambda: v.evaluate_javascript(
                args.probe, -1, None, None, None, probed) and False)
        else:
            GLib.timeout_add(600, snapshot)

    def on_load(v, event):
        if event == WebKit2.LoadEvent.FINISHED:
            # Let the page's own deferred script settle first.
            GLib.timeout_add(args.wait, lambda: v.evaluate_javascript(
                "\n".join(setup), -1, None, None, None, after_setup) and False)

    view.connect("load-changed", on_load)
    view.load_uri("file://" + os.path.abspath(args.page) + "#" + args.route)
    def give_up():
        print("timed out", file=sys.stderr)
        os._exit(2)

    GLib.timeout_add_seconds(30, give_up)
    Gtk.main()


if __name__ == "__main__":
    main()
