#!/usr/bin/env python3
"""The app cloud service (com.tavrin.ovcloud.Daemon) as the sandbox shows it. Talks to
the session bus named by DBUS_SESSION_BUS_ADDRESS.

  ovcloud_show.py login    calls Login (answered by the login-client stand-in) and waits
                           for the LoginStatus signal
  ovcloud_show.py state    UserData and SwitcherDump
  ovcloud_show.py pull     PullMessage, then the LoginStatus signals that follow in 3 s
"""
import json
import sys

from gi.repository import Gio, GLib

OV = ("com.tavrin.ovcloud.Daemon", "/com/tavrin/ovcloud/Daemon", "com.tavrin.ovcloud.Daemon")
INDENT = "   "
STATUS = {1: "logged in", 2: "login cancelled", 3: "logged out", 4: "switches refreshed"}


def line(label, value):
    print(f"{INDENT}{(label + ':').ljust(15)} {value}")


def session():
    return Gio.bus_get_sync(Gio.BusType.SESSION)


def call(method, args=None, timeout_ms=30000):
    try:
        return session().call_sync(*OV, method, args, None, Gio.DBusCallFlags.NONE, timeout_ms, None).unpack()
    except GLib.Error as e:
        line(method, f"failed: {e.message}")
        return None


def watch_status(seconds, until=None):
    """Runs `until` hooks while recording LoginStatus values for up to `seconds`."""
    seen = []
    loop = GLib.MainLoop()

    def on_signal(_conn, _sender, _path, _iface, _name, params):
        values = params.unpack()[0]
        status = values[0] if values else None
        seen.append(status)
        if until is not None and status == until:
            loop.quit()

    conn = session()
    sub = conn.signal_subscribe(None, OV[2], "LoginStatus", OV[1], None, Gio.DBusSignalFlags.NONE, on_signal)
    return seen, loop, conn, sub


def finish(seen, loop, conn, sub, seconds):
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    conn.signal_unsubscribe(sub)
    for s in seen:
        line("LoginStatus", f"{s} ({STATUS.get(s, 'unknown')})")
    return seen


def login():
    seen, loop, conn, sub = watch_status(30, until=1)
    if call("Login") is None:
        conn.signal_unsubscribe(sub)
        return 1
    line("Login", "handed to the login client; waiting for its callback")
    seen = finish(seen, loop, conn, sub, 30)
    if 1 not in seen:
        line("login", "no LoginStatus 1 within 30 s (see the daemon log and login_client.out)")
        return 1
    return 0


def state():
    try:
        user = session().call_sync(OV[0], OV[1], "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (OV[2], "UserData")), None,
                                   Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
        print(f"{INDENT}UserData:")
        for k in sorted(user):
            print(f"{INDENT}  {k:<16} {user[k]!r}")
    except GLib.Error as e:
        line("UserData", f"failed: {e.message}")
    dump = call("SwitcherDump")
    if dump is not None:
        print(f"{INDENT}SwitcherDump:")
        try:
            text = json.dumps(json.loads(dump[0]), indent=2, ensure_ascii=False)
        except ValueError:
            text = dump[0]
        for ln in text.splitlines():
            print(f"{INDENT}  {ln}")


def pull():
    seen, loop, conn, sub = watch_status(3)
    answer = call("PullMessage")
    if answer is not None:
        line("PullMessage", f"done, last sync time {answer[0]}")
    finish(seen, loop, conn, sub, 3)


def main(argv):
    commands = {"login": login, "state": state, "pull": pull}
    if len(argv) < 2 or argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    status = commands[argv[1]]()
    return status if isinstance(status, int) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
