// Stand-in for the operating system's activation-information service: owns the service's
// name on the system bus (DBUS_SYSTEM_BUS_ADDRESS) at the place the settings give and
// serves the activation-code property.
//
//   sim-activation --code TEXT    serves TEXT as a string
//   sim-activation --int N        serves N as a 32-bit integer (a malformed service)
//
// Prints "ready" once the name is owned; runs until SIGTERM or SIGINT.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/glib_ptr.h"
#include "helper/zelid/active_code.h"

namespace {

// One instance lives in main and reaches GetProperty as user data. as_int selects which of the
// other two fields is served; the one left out keeps its default.
struct Served {
    bool as_int = false;
    std::string text;
    int number = 0;
};

// The registered interface has a single property, so the path and name arguments need no checking.
// The variant's type has to agree with the type letter main writes into the XML, which is why both
// depend on as_int. The new reference passes to GDBus.
GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                      gpointer data) {
    auto* s = static_cast<Served*>(data);
    return s->as_int ? g_variant_new_int32(s->number) : g_variant_new_string(s->text.c_str());
}

gboolean Quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    Served served;
    if (argc == 3 && std::string(argv[1]) == "--code") {
        served.text = argv[2];
    } else if (argc == 3 && std::string(argv[1]) == "--int") {
        served.as_int = true;
        served.number = std::atoi(argv[2]);
    } else {
        std::fprintf(stderr, "usage: %s --code TEXT | --int N\n", argv[0]);
        return 2;
    }
    auto where = tavrin::helper::zelid::LoadActivationService();

    tavrin::GErrorOut err;
    tavrin::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, err.out()));
    if (!bus) {
        std::fprintf(stderr, "system bus: %s\n", err.message().c_str());
        return 1;
    }
    // The type letter follows as_int: "i" for --int and "s" for --code.
    std::string xml = "<node><interface name='" + where.Interface + "'><property name='" + where.Property +
                      "' type='" + (served.as_int ? "i" : "s") + "' access='read'/></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), err.out());
    if (!node) {
        std::fprintf(stderr, "introspection: %s\n", err.message().c_str());
        return 1;
    }
    static const GDBusInterfaceVTable vtable = {nullptr, GetProperty, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name
    // already finds the property. GDBus keeps the bare pointer to served, which stays valid
    // because main does not return while the loop runs.
    guint id = g_dbus_connection_register_object(bus.get(), where.Path.c_str(), node->interfaces[0], &vtable, &served,
                                                 nullptr, err.out());
    // The registration holds its own reference to the interface description, so the parsed node
    // can go on success and failure alike.
    g_dbus_node_info_unref(node);
    if (id == 0) {
        std::fprintf(stderr, "register: %s\n", err.message().c_str());
        return 1;
    }
    // Flag 4 is D-Bus's "do not queue": if another process holds the name, the call returns at
    // once instead of waiting in line.
    tavrin::GVariantPtr owned(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", where.Service.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        err.out()));
    // Reply 1 means primary owner. A failed call leaves 0 here, so one test covers both an error
    // and a name that is already taken.
    guint32 result = 0;
    if (owned) g_variant_get(owned.get(), "(u)", &result);
    if (result != 1) {
        std::fprintf(stderr, "name %s not obtained: %s\n", where.Service.c_str(), err.message().c_str());
        return 1;
    }
    std::printf("ready\n");
    // Output to a pipe is buffered, so without the flush a waiting parent would not see the line
    // while the loop runs.
    std::fflush(stdout);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, Quit, loop);
    g_unix_signal_add(SIGINT, Quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
