#!/usr/bin/python3
"""A stand-in for a desktop's screen-cast portal, for the case the wlroots portal never makes: a
desktop that closes the sharing session itself (GNOME's "stop sharing", a backend that ends it).
It offers org.freedesktop.portal.ScreenCast (version 4) as the portal documentation describes it:
CreateSession, SelectSources and Start answer through Response signals on request objects, Start
shares one stream (PipeWire node 42) and hands out a new restore token each time ("token-1",
"token-2", ...), and OpenPipeWireRemote gives one end of a socket pair (nothing answers on it:
no frame comes, and no error either). Its own test interface (org.glimmerbox.test.ScreenCast)
closes every open session with Session.Closed, and tells which restore token each SelectSources
was given (JSON, "" for none)."""
import json
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dbus  # noqa: E402
import dbus.service  # noqa: E402
from portal_stand_in import PATH, Session, bus, respond, serve  # noqa: E402

IFACE = "org.freedesktop.portal.ScreenCast"
NODE = 42


class Portal(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, PATH)
        self.sessions = {}
        self.tokens_given = []
        self.started = 0
        self.sockets = []  # our ends of the PipeWire connections handed out, kept open

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        values = {"version": 4, "AvailableSourceTypes": 1, "AvailableCursorModes": 1}
        if interface != IFACE or prop not in values:
            raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")
        return dbus.UInt32(values[prop])

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        session = Session(sender, options["session_handle_token"], lambda s: self.sessions.pop(s.path, None))
        self.sessions[session.path] = session
        return respond(sender, options["handle_token"], {"session_handle": dbus.String(session.path)})

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session, options, sender=None):
        self.tokens_given.append(str(options.get("restore_token", "")))
        return respond(sender, options["handle_token"], {})

    @dbus.service.method(IFACE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        self.started += 1
        where = dbus.Dictionary({"position": dbus.Struct((0, 0), signature="ii"),
                                 "size": dbus.Struct((640, 480), signature="ii")}, signature="sv")
        streams = dbus.Array([dbus.Struct((dbus.UInt32(NODE), where), signature="ua{sv}")], signature="(ua{sv})")
        return respond(sender, options["handle_token"],
                       {"streams": streams, "restore_token": dbus.String("token-%d" % self.started)})

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="h")
    def OpenPipeWireRemote(self, session, options):
        ours, theirs = socket.socketpair()
        self.sockets.append(ours)
        fd = dbus.types.UnixFd(theirs)
        theirs.close()
        return fd

    @dbus.service.method("org.glimmerbox.test.ScreenCast")
    def CloseSessions(self):
        for session in list(self.sessions.values()):
            session.Closed(dbus.Dictionary({}, signature="sv"))
            session.remove_from_connection()
        self.sessions.clear()

    @dbus.service.method("org.glimmerbox.test.ScreenCast", out_signature="s")
    def TokensGiven(self):
        return json.dumps(self.tokens_given)


serve(Portal())
