#!/usr/bin/env python3
"""What the sandbox shows, in a form a person reads. Talks to the buses named by
DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS.

  sandbox_show.py names session|system   well-known names on a bus
  sandbox_show.py hardware               the helper's hardware record, as labelled lines
  sandbox_show.py devmode                whether the machine is in developer mode
  sandbox_show.py zelid                  the installation identity
  sandbox_show.py privacy USER           records USER's consent, then reads it back
"""
import json
import sys

from gi.repository import Gio, GLib

HELPER = ("com.tavrin.sync.Helper", "/com/tavrin/sync/Helper", "com.tavrin.sync.Helper")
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


def main(argv):
    commands = {"names": names, "hardware": hardware, "devmode": devmode, "zelid": zelid, "privacy": privacy}
    if len(argv) < 2 or argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    commands[argv[1]](*argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
