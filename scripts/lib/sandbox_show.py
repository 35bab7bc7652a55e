#!/usr/bin/env python3
"""What the sandbox shows, in a form a person reads. Talks to the buses named by
DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS.

  sandbox_show.py names session|system   well-known names on a bus
  sandbox_show.py hardware               the helper's hardware record, as labelled lines
  sandbox_show.py devmode                whether the machine is in developer mode
  sandbox_show.py zelid                  the installation identity
  sandbox_show.py privacy USER           records USER's consent, then reads it back
  sandbox_show.py account                the account object's IsLogin, UserInfo, DeviceUnlocked
  sandbox_show.py logged-in              silent; exit status 0 when the account is logged in
  sandbox_show.py login                  logs in through the account object's Login
  sandbox_show.py unlock                 developer unlock through the account object
"""
import json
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


def more(value):
    print(f"{INDENT}{'':<{LABEL}} {readable(value)}")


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


def gib(nbytes):
    for unit, size in (("TiB", 1 << 40), ("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if nbytes >= size:
            return f"{nbytes / size:.1f} {unit}"
    return f"{nbytes} bytes"


def or_unknown(text):
    return text if text else "(unknown)"


def json_list(text):
    try:
        value = json.loads(text)
    except ValueError:
        return None
    return value if isinstance(value, list) else []


def names(kind):
    found = bus(kind).call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "ListNames", None, GLib.VariantType("(as)"), Gio.DBusCallFlags.NONE,
                                10000, None).unpack()[0]
    for name in sorted(n for n in found if not n.startswith(":")):
        print(f"{INDENT}{name}")


def hardware():
    reply = call_helper("GetHardware", None, "((sssssbxxss(ssssssssssss)))")
    if reply is None:
        return
    (mid, host, user, system, cpu, laptop, memory_kib, disks_kib, nets, disks, dmi), = reply
    line("machine ID", or_unknown(mid))
    line("host name", or_unknown(host))
    if user:
        line("user", user)
    line("system", or_unknown(system))
    line("kind", "laptop" if laptop else "desktop or server")
    line("CPU", or_unknown(cpu))
    line("memory", gib(memory_kib * 1024) if memory_kib else "(unknown)")

    disk_list = json_list(disks)
    line("disks", f"{gib(disks_kib * 1024)} in all" if disks_kib else "(none found)")
    if disk_list is None:
        more(disks)
    for d in disk_list or []:
        parts = [d.get("Name", "?"), (d.get("Model") or "").strip() or "(no model)", gib(int(d.get("Size") or 0))]
        if d.get("Serial"):
            parts.append(f"serial {d['Serial']}")
        if d.get("RootMounted"):
            parts.append("holds the root file system")
        more(", ".join(parts))

    net_list = json_list(nets)
    if net_list is None:
        line("network", nets)
    elif not net_list:
        line("network", "(no cards found)")
    for i, n in enumerate(net_list or []):
        text = f"{n.get('Name') or '(unnamed card)'}, {n.get('Address') or 'no address'} ({(n.get('Slot') or '?').upper()})"
        line("network", text) if i == 0 else more(text)

    (bios_vendor, bios_version, bios_date, board_name, board_serial, board_vendor, board_version,
     product_name, product_family, product_serial, product_uuid, product_version) = dmi
    def join(*parts):
        return " ".join(p for p in parts if p) or "(unknown)"
    line("product", join(product_name, product_version, f"({product_family})" if product_family else ""))
    if product_serial or product_uuid:
        more(join(f"serial {product_serial}" if product_serial else "", f"UUID {product_uuid}" if product_uuid else ""))
    line("board", join(board_vendor, board_name, board_version, f"serial {board_serial}" if board_serial else ""))
    line("firmware", join(bios_vendor, bios_version, f"of {bios_date}" if bios_date else ""))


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


def account():
    try:
        logged_in, info, unlocked = (account_prop(p) for p in ("IsLogin", "UserInfo", "DeviceUnlocked"))
    except GLib.Error as e:
        print(f"{INDENT}the account object does not answer: {e.message}")
        return
    line("IsLogin", "true" if logged_in else "false")
    line("UserInfo", f"{len(info)} keys" if info else "(empty)")
    for key in sorted(info):
        more(f"{key} = {info[key]!r}")
    line("DeviceUnlocked", "true" if unlocked else "false")


def logged_in():
    try:
        return 0 if account_prop("IsLogin") else 1
    except GLib.Error:
        return 1


def login():
    if not account_call("Login"):
        return
    def is_in():
        try:
            return bool(account_prop("IsLogin"))
        except GLib.Error:
            return False
    if wait_for(is_in, 30):
        line("login", "done, IsLogin turned true")
    else:
        line("login", "IsLogin still false after 30 s (see the daemon log and login_client.out)")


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
    commands = {"names": names, "hardware": hardware, "devmode": devmode, "zelid": zelid, "privacy": privacy,
                "account": account, "logged-in": logged_in, "login": login, "unlock": unlock}
    if len(argv) < 2 or argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    status = commands[argv[1]](*argv[2:])
    return status if isinstance(status, int) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
