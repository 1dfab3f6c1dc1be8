#!/usr/bin/python3
"""A window with one button that can be dragged like a file manager's files: it offers the
files named on the command line as text/uri-list. Usage: drag_source.py X Y FILE..."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import GLib, Gdk, Gtk  # noqa: E402


def main():
    x, y = int(sys.argv[1]), int(sys.argv[2])
    uris = [GLib.filename_to_uri(path, None) for path in sys.argv[3:]]
    window = Gtk.Window(title="drag source")
    window.set_default_size(200, 120)
    window.move(x, y)
    button = Gtk.Button(label="files")
    button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    button.drag_source_add_uri_targets()

    def on_get(_widget, _context, data, _info, _time):
        data.set_uris(uris)

    button.connect("drag-data-get", on_get)
    window.add(button)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
