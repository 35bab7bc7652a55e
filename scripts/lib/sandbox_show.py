#!/usr/bin/env python3
"""What the sandbox shows, in a form a person reads. Talks to the buses named by
DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS.

  sandbox_show.py names session|system   well-known names on a bus
  sandbox_show.py devmode                whether the machine is in developer mode
  sandbox_show.py zelid                  the installation identity
  sandbox_show.py privacy USER           records USER's consent, then reads it back
  sandbox_show.py logged-in              silent; exit status 0 when the account is logged in
  sandbox_show.py unlock                 developer unlock through the account object
"""
import sys

from gi.repository import Gio, GLib

HELPER = ("com.tavrin.sync.Helper", "/com/tavrin/sync/Helper", "com.tavrin.sync.Helper")
ACCOUNT = ("com.tavrin.tavrinid", "/com/tavrin/tavrinid", "com.tavrin.tavrinid")
INDENT = "   "
LABEL = 15


def readable(text):
    """Control characters (firmware strings may hold any) shown as escapes."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in str(text))


def line(label, value):
    print(f"{INDENT}{(label + ':').ljust(LABEL)} {readable(value)}")


def bus(kind):
    return Gio.bus_get_sync(Gio.BusType.SESSION if kind == "session" else Gio.BusType.SYSTEM)


def call_helper(method, args=None, reply_type=None):
    """The reply's values, or None after printing why there is none."""
    try:
        reply = bus("system").call_sync(*HELPER, method, args,
                                        GLib.VariantType(reply_type) if reply_type else None,
                                        Gio.DBusCallFlags.NONE, 30000, None)
    except GLib.Error as e:
        remote = Gio.DBusError.get_remote_error(e)
        Gio.DBusError.strip_remote_error(e)
        print(f"{INDENT}the helper answered with an error: {remote or 'no reply'}: {e.message}")
        return None
    return reply.unpack()


def names(kind):
    found = bus(kind).call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "ListNames", None, GLib.VariantType("(as)"), Gio.DBusCallFlags.NONE,
                                10000, None).unpack()[0]
    for name in sorted(n for n in found if not n.startswith(":")):
        print(f"{INDENT}{name}")


def devmode():
    reply = call_helper("IsDeveloperMode", None, "(b)")
    if reply is not None:
        line("developer mode", "on" if reply[0] else "off")


def zelid():
    reply = call_helper("ZELID", None, "(s)")
    if reply is not None:
        line("identity", reply[0])


def privacy(user):
    if call_helper("ConfirmPrivacy", GLib.Variant("(s)", (user,))) is None:
        return
    reply = call_helper("HasConfirmPrivacy", GLib.Variant("(s)", (user,)), "(b)")
    if reply is not None:
        line(f"consent of {user}", "recorded" if reply[0] else "not recorded")


def account_prop(name):
    """The account object's property, unpacked; raises GLib.Error."""
    reply = bus("session").call_sync(ACCOUNT[0], ACCOUNT[1], "org.freedesktop.DBus.Properties", "Get",
                                     GLib.Variant("(ss)", (ACCOUNT[2], name)), GLib.VariantType("(v)"),
                                     Gio.DBusCallFlags.NONE, 10000, None)
    return reply.unpack()[0]


def account_call(method):
    """True when the account object answered the call; otherwise prints why not."""
    try:
        bus("session").call_sync(*ACCOUNT, method, None, None, Gio.DBusCallFlags.NONE, 30000, None)
    except GLib.Error as e:
        remote = Gio.DBusError.get_remote_error(e)
        Gio.DBusError.strip_remote_error(e)
        print(f"{INDENT}{method} answered with an error: {remote or 'no reply'}: {e.message}")
        return False
    return True


def wait_for(condition, seconds):
    """Runs the default main context until condition() holds or the time is up."""
    ctx = GLib.MainContext.default()
    end = GLib.get_monotonic_time() + seconds * 1000000
    while GLib.get_monotonic_time() < end:
        while ctx.pending():
            ctx.iteration(False)
        if condition():
            return True
        GLib.usleep(100000)
    return condition()


def logged_in():
    try:
        return 0 if account_prop("IsLogin") else 1
    except GLib.Error:
        return 1


def unlock():
    errors = []
    conn = bus("session")
    conn.signal_subscribe(ACCOUNT[0], ACCOUNT[2], "Error", ACCOUNT[1], None, Gio.DBusSignalFlags.NONE,
                          lambda *args: errors.append(args[5].unpack()))
    try:
        if account_prop("DeviceUnlocked"):
            line("unlock", "DeviceUnlocked is already true; nothing to do")
            return
    except GLib.Error as e:
        print(f"{INDENT}the account object does not answer: {e.message}")
        return
    if not account_call("UnlockDevice"):
        return
    line("UnlockDevice", "accepted; waiting for DeviceUnlocked or an Error signal")
    def done():
        if errors:
            return True
        try:
            return bool(account_prop("DeviceUnlocked"))
        except GLib.Error:
            return False
    # The object may wait for a token up to ten seconds before it sends the request.
    finished = wait_for(done, 45)
    for err_type, text in errors:
        line("Error signal", f"type {err_type}: {text}")
    if errors:
        return
    if finished:
        line("DeviceUnlocked", "true: the helper verified the authorisation and switched developer mode on")
    else:
        line("DeviceUnlocked", "still false after 45 s, and no Error signal (see the daemon and helper output)")


def main(argv):
    commands = {"names": names, "devmode": devmode, "zelid": zelid, "privacy": privacy,
                "logged-in": logged_in, "unlock": unlock}
    if len(argv) < 2 or argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    status = commands[argv[1]](*argv[2:])
    return status if isinstance(status, int) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
