#!/usr/bin/python3
"""Stands in for the desktop's file manager on the session bus: answers
org.freedesktop.FileManager1.ShowItems and appends each URI it was asked to show to the
file named on the command line. Creates that file, empty, once it owns the name."""
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""


def main():
    log = sys.argv[1]
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def on_call(_conn, _sender, _path, _iface, method, params, invocation):
        if method == "ShowItems":
            with open(log, "a") as f:
                for uri in params.unpack()[0]:
                    f.write(uri + "\n")
        invocation.return_value(None)

    def on_bus(conn, _name):
        conn.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call)

    def on_name(_conn, _name):
        open(log, "a").close()

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1",
                     Gio.BusNameOwnerFlags.NONE, on_bus, on_name, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
