#!/usr/bin/python3
"""A stand-in for a desktop's screen-cast portal, for the case the wlroots portal never makes: a
desktop that closes the sharing session itself (GNOME's "stop sharing", a backend that ends it).
It offers org.freedesktop.portal.ScreenCast (version 4) as the portal documentation describes it:
CreateSession, SelectSources and Start answer through Response signals on request objects, Start
shares one stream (PipeWire node 42) and hands out a new restore token each time ("token-1",
"token-2", ...), and OpenPipeWireRemote gives one end of a socket pair (nothing answers on it:
no frame comes, and no error either). Its own test interface (org.glimmerbox.test.ScreenCast)
closes every open session with Session.Closed, and tells which restore token each SelectSources
was given (JSON, "" for none).

With --fail-start it stands for the portal over a backend that cannot share the screen, with the
permission store beside it (org.freedesktop.impl.portal.PermissionStore, in memory, its entries
seeded by --stored TOKEN): SelectSources removes the entry of the restore token it restores from,
Start answers 2 (failed), and the portal removes that entry once more as it closes the session,
late, as a loaded machine's portal does (--late-removal SECONDS after its answer, 0.5 by
default), then says Session.Closed. The test interface's StoredTokens lists the store's
entries (JSON)."""
import argparse
import json
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dbus  # noqa: E402
import dbus.service  # noqa: E402
from gi.repository import GLib  # noqa: E402
from portal_stand_in import PATH, Session, bus, respond, serve  # noqa: E402

IFACE = "org.freedesktop.portal.ScreenCast"
NODE = 42
STORE_NAME = "org.freedesktop.impl.portal.PermissionStore"
STORE_PATH = "/org/freedesktop/impl/portal/PermissionStore"

parser = argparse.ArgumentParser()
parser.add_argument("--fail-start", action="store_true")
parser.add_argument("--stored", action="append", default=[])
parser.add_argument("--late-removal", type=float, default=0.5)
args = parser.parse_args()


class PermissionStore(dbus.service.Object):
    """The entries of the table "screencast", by restore token."""

    def __init__(self, tokens):
        super().__init__(bus, STORE_PATH)
        permissions = dbus.Dictionary({"": dbus.Array(["yes"], signature="s")}, signature="sas")
        self.entries = {token: (permissions, dbus.String("HEADLESS-1")) for token in tokens}

    def missing(self, token):
        return dbus.exceptions.DBusException("No entry for " + token, name="org.freedesktop.portal.Error.NotFound")

    @dbus.service.method(STORE_NAME, in_signature="ss", out_signature="a{sas}v")
    def Lookup(self, table, token):
        if token not in self.entries:
            raise self.missing(token)
        permissions, data = self.entries[token]
        return permissions, data

    @dbus.service.method(STORE_NAME, in_signature="sbsa{sas}v")
    def Set(self, table, create, token, permissions, data):
        self.entries[str(token)] = (permissions, data)

    @dbus.service.method(STORE_NAME, in_signature="ss")
    def Delete(self, table, token):
        if self.entries.pop(str(token), None) is None:
            raise self.missing(token)


class Portal(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, PATH)
        self.sessions = {}
        self.tokens_given = []
        self.started = 0
        self.sockets = []  # our ends of the PipeWire connections handed out, kept open
        self.restored = {}  # a session's path: the restore token it restored from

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
        token = str(options.get("restore_token", ""))
        self.tokens_given.append(token)
        if args.fail_start and token in store.entries:
            del store.entries[token]
            self.restored[str(session)] = token
        return respond(sender, options["handle_token"], {})

    @dbus.service.method(IFACE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        if args.fail_start:
            return self.fail_start(str(session), sender, options)
        self.started += 1
        where = dbus.Dictionary({"position": dbus.Struct((0, 0), signature="ii"),
                                 "size": dbus.Struct((640, 480), signature="ii")}, signature="sv")
        streams = dbus.Array([dbus.Struct((dbus.UInt32(NODE), where), signature="ua{sv}")], signature="(ua{sv})")
        return respond(sender, options["handle_token"],
                       {"streams": streams, "restore_token": dbus.String("token-%d" % self.started)})

    def fail_start(self, path, sender, options):
        def close():
            store.entries.pop(self.restored.pop(path, ""), None)
            session = self.sessions.pop(path, None)
            if session:
                session.Closed(dbus.Dictionary({}, signature="sv"))
                session.remove_from_connection()
            return False

        GLib.timeout_add(int(args.late_removal * 1000), close)
        return respond(sender, options["handle_token"], {}, code=2)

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

    @dbus.service.method("org.glimmerbox.test.ScreenCast", out_signature="s")
    def StoredTokens(self):
        return json.dumps(sorted(store.entries))


store = PermissionStore(args.stored)
# Kept for the life of the loop, as the portal's own name in serve().
store_name = dbus.service.BusName(STORE_NAME, bus)
serve(Portal())
