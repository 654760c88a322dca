#!/usr/bin/python3
"""A stand-in for a desktop's global-shortcuts portal, for the tests of our client: it offers
org.freedesktop.portal.GlobalShortcuts (version 1) as the portal documentation describes it:
CreateSession and BindShortcuts answer through Response signals on request objects, and
Activated tells of a press. A press is asked of it through its own test interface
(org.glimmerbox.test.Presses.Press). What BindShortcuts was given is written to the file named
by the first argument, as JSON [[id, preferred_trigger], ...]. Debian 12's portal has no such
interface, hence the stand-in."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dbus  # noqa: E402
import dbus.service  # noqa: E402
from portal_stand_in import PATH, Session, bus, respond, serve  # noqa: E402

IFACE = "org.freedesktop.portal.GlobalShortcuts"
record = sys.argv[1]


class Portal(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, PATH)
        self.session = None

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface == IFACE and prop == "version":
            return dbus.UInt32(1)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        session = Session(sender, options["session_handle_token"])
        return respond(sender, options["handle_token"], {"session_handle": dbus.String(session.path)})

    @dbus.service.method(IFACE, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
        self.session = session
        with open(record, "w") as out:
            json.dump([[str(sid), str(props.get("preferred_trigger", ""))] for sid, props in shortcuts], out)
        bound = dbus.Array(
            [dbus.Struct((dbus.String(sid), dbus.Dictionary({"description": props["description"]}, signature="sv")))
             for sid, props in shortcuts],
            signature="(sa{sv})")
        return respond(sender, options["handle_token"], {"shortcuts": bound})

    @dbus.service.signal(IFACE, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.method("org.glimmerbox.test.Presses", in_signature="s")
    def Press(self, shortcut_id):
        self.Activated(self.session, shortcut_id, dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))


serve(Portal())
