#!/usr/bin/python3
"""A stand-in for a desktop's global-shortcuts portal, for the tests of our client: it owns
org.freedesktop.portal.Desktop on the bus it is started on and offers
org.freedesktop.portal.GlobalShortcuts (version 1) as the portal documentation describes it:
CreateSession and BindShortcuts answer through Response signals on request objects, and
Activated tells of a press. A press is asked of it through its own test interface
(org.glimmerbox.test.Presses.Press). What BindShortcuts was given is written to the file named
by the first argument, as JSON [[id, preferred_trigger], ...]. Prints "ready" once it owns the
name. Debian 12's portal has no such interface, hence the stand-in."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
IFACE = "org.freedesktop.portal.GlobalShortcuts"
PATH = "/org/freedesktop/portal/desktop"
record = sys.argv[1]


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Session")
    def Close(self):
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, PATH)
        self.session = None

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface == IFACE and prop == "version":
            return dbus.UInt32(1)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    def respond(self, sender, token, results):
        path = "%s/request/%s/%s" % (PATH, sender_part(sender), token)
        request = Request(bus, path)

        def answer():
            request.Response(dbus.UInt32(0), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        GLib.idle_add(answer)
        return dbus.ObjectPath(path)

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        session = "%s/session/%s/%s" % (PATH, sender_part(sender), options["session_handle_token"])
        Session(bus, session)
        return self.respond(sender, options["handle_token"], {"session_handle": dbus.String(session)})

    @dbus.service.method(IFACE, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
        self.session = session
        with open(record, "w") as out:
            json.dump([[str(sid), str(props.get("preferred_trigger", ""))] for sid, props in shortcuts], out)
        bound = dbus.Array(
            [dbus.Struct((dbus.String(sid), dbus.Dictionary({"description": props["description"]}, signature="sv")))
             for sid, props in shortcuts],
            signature="(sa{sv})")
        return self.respond(sender, options["handle_token"], {"shortcuts": bound})

    @dbus.service.signal(IFACE, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.method("org.glimmerbox.test.Presses", in_signature="s")
    def Press(self, shortcut_id):
        self.Activated(self.session, shortcut_id, dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))


portal = Portal()
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
print("ready", flush=True)
GLib.MainLoop().run()
