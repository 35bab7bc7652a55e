/*
 * Carries out the export of a daemon object and its withdrawal. SetupDBus first records the names,
 * then builds the interface descriptions from the DBusCore, exports them, requests the bus name
 * and, when debug logging is on, starts the monitor; only after all that does it mark the proxy
 * exported. Unexport goes the other way: monitor, name, object. The getters and the signal calls
 * share one State behind a mutex, which is held for short field accesses and not across bus calls.
 */
#include "daemon/dbus_proxy.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/bus/names.h"
#include "daemon/bus_monitor.h"

namespace tavrin::daemon {

struct DBusProxy::State {
    bus::Object object;
    mutable std::mutex mu;  // everything below
    // Stays set after a failed setup and after Unexport, so a proxy takes one setup attempt in its
    // life.
    bool setup_started = false;
    bool exported = false;  // the name is ours
    DBusCore* core = nullptr;
    GDBusConnection* conn = nullptr;  // the object holds the reference
    std::string iface, path, name;
    // Made with the state and never replaced, which lets Table() hand it out without the lock,
    // even before setup.
    std::shared_ptr<bus::PropertyTable> table = std::make_shared<bus::PropertyTable>();
    std::unique_ptr<BusMonitor> monitor;
};

DBusProxy::DBusProxy() : st_(std::make_shared<State>()) {}

DBusProxy::~DBusProxy() { Unexport(); }

// Null until setup has fully succeeded, and again once Unexport has begun.
DBusCore* DBusProxy::core() const {
    std::lock_guard lk(st_->mu);
    return st_->exported ? st_->core : nullptr;
}

GDBusConnection* DBusProxy::conn() const {
    std::lock_guard lk(st_->mu);
    return st_->exported ? st_->conn : nullptr;
}

bus::PropertyTable& DBusProxy::Table() { return *st_->table; }

std::string DBusProxy::Interface() const {
    std::lock_guard lk(st_->mu);
    return st_->iface;
}

std::string DBusProxy::Path() const {
    std::lock_guard lk(st_->mu);
    return st_->path;
}

Result<> DBusProxy::SetupDBus(GDBusConnection* conn, DBusCore& object) {
    if (!conn) return Fail("no bus connection");
    {
        std::lock_guard lk(st_->mu);
        if (st_->setup_started) return Fail("the object is already exported");
        st_->setup_started = true;
        st_->iface = object.GetDBusInterface();
        st_->name = object.GetDBusName();
        st_->path = object.GetDBusPath();
    }
    bus::ObjectSpec desc {.path = st_->path, .node_name = st_->name, .sort_methods = object.SortMethods()};
    bus::InterfaceSpec own {.name = st_->iface, .methods = object.MakeMethods(), .props = st_->table,
                            .signals = object.MakeSignals()};
    // The order served is own interface, then the map's others by name, then the extras: own "b"
    // with map keys "a", "b", "c" and extra "x" gives b, a, c, x.
    for (auto& [iface, props] : object.MakePropSpec()) {
        if (iface == st_->iface) {
            // The own description already shares this table, so properties added now still reach
            // it.
            for (const PropRef& p : props) p.AddTo(*st_->table);
            continue;
        }
        auto table = std::make_shared<bus::PropertyTable>();
        for (const PropRef& p : props) p.AddTo(*table);
        desc.interfaces.push_back({.name = iface, .props = std::move(table)});
    }
    desc.interfaces.insert(desc.interfaces.begin(), std::move(own));
    for (bus::InterfaceSpec& extra : object.MakeExtraInterfaces()) desc.interfaces.push_back(std::move(extra));
    if (auto r = st_->object.Export(conn, std::move(desc)); !r) return r;

    auto owner = bus::RequestName(conn, st_->name);
    if (!owner) return Fail(owner.error());
    // Leaving here keeps exported false, so a later Unexport skips ReleaseName but still withdraws
    // the object.
    if (!*owner) return Fail(fmt::format("name '{}' has exists", st_->name));

    // The monitor's one product is a debug line per message. Without debug lines its
    // eavesdropping would only have the bus daemon send every call to this object once
    // more, to be read by the monitor's connection and its task for nothing, which made
    // the calls half again as slow. The log threshold is read once, at start.
    std::unique_ptr<BusMonitor> monitor;
    if (log::DebugEnabled()) monitor = DbusCallMonitor(conn, st_->iface);
    std::lock_guard lk(st_->mu);
    st_->core = &object;
    st_->conn = st_->object.conn();
    st_->exported = true;
    st_->monitor = std::move(monitor);
    return {};
}

// A repeated call finds no monitor and owned false, so the name is released at most once.
void DBusProxy::Unexport() {
    std::unique_ptr<BusMonitor> monitor;
    GDBusConnection* conn = nullptr;
    bool owned = false;
    std::string name;
    {
        std::lock_guard lk(st_->mu);
        monitor = std::move(st_->monitor);
        owned = st_->exported;
        st_->exported = false;
        conn = st_->object.conn();
        name = st_->name;
    }
    monitor.reset();
    if (owned && conn && !g_dbus_connection_is_closed(conn)) {
        // Must precede the object's Unexport, since conn is borrowed from the object. A failed
        // release is ignored.
        GVariantPtr reply(g_dbus_connection_call_sync(conn, bus::names::kBusName, bus::names::kBusPath,
                                                      bus::names::kBusIface, "ReleaseName",
                                                      g_variant_new("(s)", name.c_str()), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    }
    // Runs without the lock: it waits for running methods, and one calling conn() would otherwise
    // block forever.
    st_->object.Unexport();
}

Result<> DBusProxy::SignalEmit(const std::string& name, const std::vector<bus::Variant>& args) {
    const std::string full = fmt::format("{}.{}", Interface(), name);
    LOG_INFO("SignalEmit name={}", full);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("av"));
    // An empty variant has no value to add, so it travels as an empty string and later values keep
    // their positions.
    for (const bus::Variant& v : args)
        g_variant_builder_add(&list, "v", v.empty() ? g_variant_new_string("") : v.get());
    auto r = bus::EmitSignal(conn(), Path(), Interface(), name, g_variant_new("(av)", &list));
    if (!r) LOG_ERROR("The signal:[{}] failed to emited value:[{}]", full, bus::PrintValues(args));
    return r;
}

bus::BusError DBusProxy::NewError(const Error& err, const std::string& method) const {
    return bus::MethodNamedError(err, Interface(), method);
}

}  // namespace tavrin::daemon
