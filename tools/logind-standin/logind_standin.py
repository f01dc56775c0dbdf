#!/usr/bin/python3
"""A stand-in for logind's sleep and shutdown announcements, for tests.

It owns org.freedesktop.login1 on the bus given by --address, answers
Manager.Inhibit with the write end of a pipe (as logind does with its FIFO)
and sees the inhibitor released when that end is closed. Lines on stdin
drive it: "sleep", "wake" and "shutdown" emit PrepareForSleep(true),
PrepareForSleep(false) and PrepareForShutdown(true); "inactive" and "active" change the Active property
of the one session (which GetSession and GetSessionByPID name for any
caller) and announce it with PropertiesChanged. It reports on stdout:
"ready", "inhibit WHAT WHO MODE", "released SECONDS" (since the last
announcement, -1 before any), and "timeout" when a delay inhibitor is still
held --delay seconds after an announcement, as logind then goes ahead.
"""

import argparse
import os
import sys
import time

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
    <signal name="PrepareForShutdown"><arg type="b"/></signal>
  </interface>
</node>
"""
SESSION_XML = """
<node>
  <interface name="org.freedesktop.login1.Session">
    <property name="Active" type="b" access="read"/>
  </interface>
</node>
"""
PATH = "/org/freedesktop/login1"
IFACE = "org.freedesktop.login1.Manager"
SESSION_PATH = "/org/freedesktop/login1/session/c1"
SESSION_IFACE = "org.freedesktop.login1.Session"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Logind:
    def __init__(self, bus, delay):
        self.bus = bus
        self.delay = delay
        self.announced = None
        self.held = {}  # read end -> watch id
        self.active = True

    def call(self, conn, sender, path, iface, method, params, invocation):
        if method in ("GetSession", "GetSessionByPID"):
            invocation.return_value(GLib.Variant("(o)", (SESSION_PATH,)))
            return
        if method != "Inhibit":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
            return
        what, who, why, mode = params.unpack()
        if mode not in ("delay", "block"):
            invocation.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs", "bad mode")
            return
        r, w = os.pipe()
        self.held[r] = GLib.io_add_watch(r, GLib.IO_HUP | GLib.IO_ERR, self.released)
        fds = Gio.UnixFDList.new_from_array([w])
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
        say("inhibit %s %s %s" % (what, who.replace(" ", "_"), mode))

    def released(self, fd, cond):
        self.held.pop(fd, None)
        os.close(fd)
        since = -1 if self.announced is None else time.monotonic() - self.announced
        say("released %.3f" % since)
        return False

    def emit(self, member, value):
        self.announced = time.monotonic()
        self.bus.emit_signal(None, PATH, IFACE, member, GLib.Variant("(b)", (value,)))
        if value:
            GLib.timeout_add(int(self.delay * 1000), self.check_delay, self.announced)

    def session_property(self, conn, sender, path, iface, name):
        return GLib.Variant("b", self.active)

    def set_active(self, active):
        self.active = active
        self.bus.emit_signal(None, SESSION_PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                             GLib.Variant("(sa{sv}as)", (SESSION_IFACE, {"Active": GLib.Variant("b", active)}, [])))

    def check_delay(self, announced):
        if self.announced == announced and self.held:
            say("timeout")
        return False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--delay", type=float, default=5.0)
    a = p.parse_args()
    bus = Gio.DBusConnection.new_for_address_sync(
        a.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    logind = Logind(bus, a.delay)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object(PATH, info, logind.call, None, None)
    session = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]
    bus.register_object(SESSION_PATH, session, None, logind.session_property, None)
    loop = GLib.MainLoop()

    def owned(*_):
        say("ready")

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.login1", Gio.BusNameOwnerFlags.NONE, owned,
                                   lambda *_: loop.quit())

    def command(fd, cond):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        word = line.strip()
        if word == "sleep":
            logind.emit("PrepareForSleep", True)
        elif word == "wake":
            logind.emit("PrepareForSleep", False)
        elif word == "shutdown":
            logind.emit("PrepareForShutdown", True)
        elif word in ("active", "inactive"):
            logind.set_active(word == "active")
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    loop.run()


if __name__ == "__main__":
    main()
