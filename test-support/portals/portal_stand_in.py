"""What the tests' stand-ins for a desktop's portals share: they own org.freedesktop.portal.Desktop
on the session bus they are started on, and answer a request as the portal documentation
describes it, through a Response signal on a request object whose path the caller knows
beforehand (its bus name and the request's handle_token). serve() prints "ready" once the name is
owned, which test::start_portal_stand_in waits for."""
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
PATH = "/org/freedesktop/portal/desktop"


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    """A portal session at its documented path; Close removes it, closed() tells its owner."""

    def __init__(self, sender, token, on_close=None):
        self.path = "%s/session/%s/%s" % (PATH, sender_part(sender), token)
        self.on_close = on_close
        super().__init__(bus, self.path)

    @dbus.service.method("org.freedesktop.portal.Session")
    def Close(self):
        if self.on_close:
            self.on_close(self)
        self.remove_from_connection()

    @dbus.service.signal("org.freedesktop.portal.Session", signature="a{sv}")
    def Closed(self, details):
        pass


def respond(sender, token, results, code=0):
    """The request object of `token` for `sender`; its Response (`code`, 0 for success, and
    `results`) follows once the call has returned."""
    path = "%s/request/%s/%s" % (PATH, sender_part(sender), token)
    request = Request(bus, path)

    def answer():
        request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
        request.remove_from_connection()
        return False

    GLib.idle_add(answer)
    return dbus.ObjectPath(path)


def serve(portal):
    # Kept for the life of the loop: dropping the name object releases the name.
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name
