#include "daemon/dbus_proxy.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>

#include "common/bus/connection.h"
#include "common/bus/error.h"
#include "common/glib_ptr.h"
#include "common/bus/worker_pool.h"
#include "daemon/bus_monitor.h"

namespace tavrin::daemon {

namespace {

constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectableIface = "org.freedesktop.DBus.Introspectable";

constexpr const char* kStandardInterfaces =
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"out\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg name=\"interface\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg name=\"interface\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"props\" type=\"a{sv}\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg name=\"interface\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <signal name=\"PropertiesChanged\">\n"
    "      <arg name=\"interface\" type=\"s\" direction=\"out\"/>\n"
    "      <arg name=\"changed_properties\" type=\"a{sv}\" direction=\"out\"/>\n"
    "      <arg name=\"invalidates_properties\" type=\"as\" direction=\"out\"/>\n"
    "    </signal>\n"
    "  </interface>\n";

// Method handlers of every exported object run here. Never destroyed: a worker still
// running at exit must not meet a destroyed pool.
bus::WorkerPool& MethodWorkers() {
    static bus::WorkerPool& pool = *new bus::WorkerPool();
    return pool;
}

std::string XmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string ValidUtf8(const std::string& s) {
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
    GCharPtr fixed(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
    return fixed.get();
}

}  // namespace

struct DBusProxy::State {
    std::mutex prop_mu;  // the property fields: setters, reads, emission

    std::mutex mu;  // everything below
    std::condition_variable settled;
    int inflight = 0;  // calls being served
    bool closed = false;
    bool setup_started = false;
    bool exported = false;  // the name is ours
    DBusCore* core = nullptr;
    GObjectPtr<GDBusConnection> conn;  // where the object is registered
    std::string iface, path, name, xml;
    std::map<std::string, MethodSpec> methods;
    PropSpec props;
    std::vector<guint> registrations;
    std::unique_ptr<BusMonitor> monitor;

    bool Enter() {
        std::lock_guard lk(mu);
        if (closed) return false;
        ++inflight;
        return true;
    }
    void Leave() {
        std::lock_guard lk(mu);
        if (--inflight == 0) settled.notify_all();
    }
};

namespace {

using StatePtr = std::shared_ptr<DBusProxy::State>;

std::string BuildIntrospection(const std::string& name, const std::string& iface,
                               const std::vector<MethodSpec>& methods,
                               const std::map<std::string, PropEntry>& props, const std::vector<SignalSpec>& signals) {
    std::string x =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";
    x += "<node name=\"" + XmlEscape(name) + "\">\n";
    x += kStandardInterfaces;
    x += "  <interface name=\"" + XmlEscape(iface) + "\">\n";
    for (const MethodSpec& m : methods) {
        x += "    <method name=\"" + XmlEscape(m.name) + "\">\n";
        for (const std::string& t : m.in) x += "      <arg type=\"" + t + "\" direction=\"in\"/>\n";
        for (const std::string& t : m.out) x += "      <arg type=\"" + t + "\" direction=\"out\"/>\n";
        x += "    </method>\n";
    }
    for (const auto& [pname, p] : props)
        x += "    <property name=\"" + XmlEscape(pname) + "\" type=\"" + p.signature + "\" access=\"read\"/>\n";
    for (const SignalSpec& s : signals) {
        x += "    <signal name=\"" + XmlEscape(s.name) + "\">\n";
        for (const SignalArg& a : s.args)
            x += "      <arg name=\"" + XmlEscape(a.name) + "\" type=\"" + XmlEscape(a.type) + "\" direction=\"" +
                 XmlEscape(a.direction) + "\"/>\n";
        x += "    </signal>\n";
    }
    x += "  </interface>\n</node>\n";
    return x;
}

void ReturnError(GDBusMethodInvocation* inv, const bus::BusError& e) {
    const std::string name = g_dbus_is_interface_name(e.name.c_str()) ? e.name : "org.freedesktop.DBus.Error.Failed";
    g_dbus_method_invocation_return_dbus_error(inv, name.c_str(), ValidUtf8(e.text.value_or("")).c_str());
}

// Properties are read on the dispatch thread: a read only copies a field under the
// property lock, which no one holds for longer than a comparison and a send.
void HandleProperties(const StatePtr& st, const gchar* method, GVariant* args, GDBusMethodInvocation* inv) {
    // GDBus has checked the arguments against the interface: Get "(ss)", GetAll "(s)",
    // Set "(ssv)".
    const gchar* iface = nullptr;
    const gchar* prop = "";
    g_variant_get_child(args, 0, "&s", &iface);
    if (g_variant_n_children(args) > 1) g_variant_get_child(args, 1, "&s", &prop);

    auto table = st->props.find(iface);
    if (table == st->props.end()) {
        ReturnError(inv, {"org.freedesktop.DBus.Error.UnknownInterface", fmt::format("unknown interface {}", iface)});
        return;
    }
    if (g_strcmp0(method, "GetAll") == 0) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        {
            std::lock_guard lk(st->prop_mu);
            for (const auto& [name, entry] : table->second)
                g_variant_builder_add(&b, "{sv}", name.c_str(), entry.read());
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a{sv})", &b));
        return;
    }
    auto entry = table->second.find(prop);
    if (entry == table->second.end()) {
        ReturnError(inv, {"org.freedesktop.DBus.Error.UnknownProperty", fmt::format("unknown property {}", prop)});
        return;
    }
    if (g_strcmp0(method, "Set") == 0) {
        // Properties change only through the object's own setters.
        ReturnError(inv, {"org.freedesktop.DBus.Error.PropertyReadOnly", fmt::format("property {} is read-only", prop)});
        return;
    }
    GVariant* value = nullptr;
    {
        std::lock_guard lk(st->prop_mu);
        value = entry->second.read();
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
}

void RunMethod(const StatePtr& st, const MethodSpec& ms, GDBusMethodInvocation* inv) {
    const gchar* sender = g_dbus_method_invocation_get_sender(inv);
    Result<GVariant*> r = Fail("method failed");
    try {
        r = ms.invoke(Sender {sender ? sender : ""}, g_dbus_method_invocation_get_parameters(inv));
    } catch (const std::exception& e) {
        LOG_ERROR("dbus method {} fail err={}", ms.name, e.what());
        r = Fail(e.what());
    }
    if (r) {
        g_dbus_method_invocation_return_value(inv, *r);
        return;
    }
    ReturnError(inv, ms.errors ? ms.errors(r.error(), st->iface, ms.name)
                                 : bus::BusError {st->iface + "." + ms.name, r.error().Text()});
}

void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                  GVariant* args, GDBusMethodInvocation* inv, gpointer data) {
    StatePtr st = *static_cast<StatePtr*>(data);
    if (!st->Enter()) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownObject",
                                                   "the object is no longer exported");
        return;
    }
    if (g_strcmp0(iface, kPropertiesIface) == 0) {
        HandleProperties(st, method, args, inv);
        st->Leave();
        return;
    }
    if (g_strcmp0(iface, kIntrospectableIface) == 0) {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", st->xml.c_str()));
        st->Leave();
        return;
    }
    auto it = st->methods.find(method);
    if (it == st->methods.end()) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   fmt::format("no method {}", method).c_str());
        st->Leave();
        return;
    }
    // The dispatch thread only hands the call over; the handler may take as long as it
    // needs, call this process's other objects over the bus, or wait for a dialog.
    MethodWorkers().Submit([st, &ms = it->second, inv] {
        RunMethod(st, ms, inv);
        st->Leave();
    });
}

const GDBusInterfaceVTable kVTable = {OnMethodCall, nullptr, nullptr, {nullptr}};

}  // namespace

DBusProxy::DBusProxy() : st_(std::make_shared<State>()) {}

DBusProxy::~DBusProxy() { Unexport(); }

std::mutex& DBusProxy::PropLock() const { return st_->prop_mu; }

DBusCore* DBusProxy::core() const {
    std::lock_guard lk(st_->mu);
    return st_->exported ? st_->core : nullptr;
}

GDBusConnection* DBusProxy::conn() const {
    std::lock_guard lk(st_->mu);
    return st_->exported ? st_->conn.get() : nullptr;
}

Result<> DBusProxy::SetupDBus(GDBusConnection* conn, DBusCore& object) {
    if (!conn) return Fail("no bus connection");
    {
        std::lock_guard lk(st_->mu);
        if (st_->closed) return Fail("the object was withdrawn");
        if (st_->setup_started) return Fail("the object is already exported");
        st_->setup_started = true;
    }
    bus::StartMainLoop();

    const std::string iface = object.GetDBusInterface();
    const std::string name = object.GetDBusName();
    const std::string path = object.GetDBusPath();
    std::vector<MethodSpec> methods = object.MakeMethods();
    PropSpec props = object.MakePropSpec();
    const std::string xml = BuildIntrospection(name, iface, methods, props[iface], object.MakeSignals());
    {
        std::lock_guard lk(st_->mu);
        st_->iface = iface;
        st_->name = name;
        st_->path = path;
        st_->xml = xml;
        st_->props = std::move(props);
        for (MethodSpec& m : methods) st_->methods.emplace(m.name, std::move(m));
        st_->conn.reset(G_DBUS_CONNECTION(g_object_ref(conn)));
    }

    GErrorOut err;
    std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> node(
        g_dbus_node_info_new_for_xml(xml.c_str(), err.out()), g_dbus_node_info_unref);
    if (!node) return Fail(bus::FromGError(err.get()));

    // Methods, then properties, then introspection: the object answers on the
    // connection's unique name before it is reachable by its well-known name.
    for (const char* which : {iface.c_str(), kPropertiesIface, kIntrospectableIface}) {
        GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node.get(), which);
        guint id = g_dbus_connection_register_object(conn, path.c_str(), info, &kVTable, new StatePtr(st_),
                                                     [](gpointer p) { delete static_cast<StatePtr*>(p); },
                                                     err.out());
        if (id == 0) return Fail(bus::FromGError(err.get()));
        std::lock_guard lk(st_->mu);
        st_->registrations.push_back(id);
    }

    // Do not queue: a second instance must learn at once that the name is taken.
    constexpr guint32 kDoNotQueue = 4;
    constexpr guint32 kPrimaryOwner = 1;
    GVariantPtr reply(g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name.c_str(), kDoNotQueue),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                  err.out()));
    if (!reply) return Fail(bus::FromGError(err.get()));
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    if (answer != kPrimaryOwner) return Fail(fmt::format("name '{}' has exists", name));

    auto monitor = DbusCallMonitor(conn, iface);
    std::lock_guard lk(st_->mu);
    st_->core = &object;
    st_->exported = true;
    st_->monitor = std::move(monitor);
    return {};
}

void DBusProxy::Unexport() {
    GObjectPtr<GDBusConnection> conn;
    std::vector<guint> registrations;
    std::unique_ptr<BusMonitor> monitor;
    bool owned = false;
    std::string name;
    {
        std::lock_guard lk(st_->mu);
        if (st_->closed) return;
        st_->closed = true;
        conn = std::move(st_->conn);
        registrations = std::move(st_->registrations);
        monitor = std::move(st_->monitor);
        owned = st_->exported;
        st_->exported = false;
        name = st_->name;
    }
    monitor.reset();
    for (guint id : registrations) g_dbus_connection_unregister_object(conn.get(), id);
    if (owned && !g_dbus_connection_is_closed(conn.get())) {
        GVariantPtr reply(g_dbus_connection_call_sync(conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReleaseName",
                                                      g_variant_new("(s)", name.c_str()), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    }
    std::unique_lock lk(st_->mu);
    st_->settled.wait(lk, [&] { return st_->inflight == 0; });
}

void DBusProxy::SetMapProp(bus::VarMap& field, const std::string& name, bus::VarMap value) {
    std::lock_guard lk(PropLock());
    if (field == value) {
        LOG_DEBUG("skip send change message!!!");
        return;
    }
    field = std::move(value);
    EmitLocked(name, bus::Variant(field));
}

void DBusProxy::EmitLocked(const std::string& name, const bus::Variant& value) {
    GObjectPtr<GDBusConnection> conn;
    std::string iface, path;
    {
        std::lock_guard lk(st_->mu);
        // Before the export nobody can be listening; the value is only stored.
        if (!st_->exported) return;
        conn.reset(G_DBUS_CONNECTION(g_object_ref(st_->conn.get())));
        iface = st_->iface;
        path = st_->path;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", name.c_str(), value.get());
    GErrorOut err;
    if (!g_dbus_connection_emit_signal(conn.get(), nullptr, path.c_str(), kPropertiesIface, "PropertiesChanged",
                                       g_variant_new("(sa{sv}@as)", iface.c_str(), &changed,
                                                     g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0)), err.out()))
        LOG_ERROR("Failed to emit prop changed: name={},value={},err={}", name, value.Print(),
                  bus::FromGError(err.get()).Text());
}

Result<> DBusProxy::EmitRaw(const std::string& name, GVariant* body) {
    GVariantPtr args(g_variant_ref_sink(body));
    GObjectPtr<GDBusConnection> conn;
    std::string iface, path;
    {
        std::lock_guard lk(st_->mu);
        if (!st_->exported) return Fail("the object is not exported");
        conn.reset(G_DBUS_CONNECTION(g_object_ref(st_->conn.get())));
        iface = st_->iface;
        path = st_->path;
    }
    GErrorOut err;
    if (!g_dbus_connection_emit_signal(conn.get(), nullptr, path.c_str(), iface.c_str(), name.c_str(), args.get(),
                                       err.out()))
        return Fail(bus::FromGError(err.get()));
    return {};
}

Result<> DBusProxy::SignalEmit(const std::string& name, const std::vector<bus::Variant>& args) {
    std::string iface;
    {
        std::lock_guard lk(st_->mu);
        iface = st_->iface;
    }
    const std::string full = fmt::format("{}.{}", iface, name);
    LOG_INFO("SignalEmit name={}", full);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("av"));
    for (const bus::Variant& v : args) g_variant_builder_add(&list, "v", v.empty() ? g_variant_new_string("") : v.get());
    auto r = EmitRaw(name, g_variant_new("(av)", &list));
    if (!r) LOG_ERROR("The signal:[{}] failed to emited value:[{}]", full, bus::PrintValues(args));
    return r;
}

bus::BusError DBusProxy::NewError(const Error& err, const std::string& method) const {
    std::lock_guard lk(st_->mu);
    return bus::BusError {st_->iface + "." + method, err.Text()};
}

}  // namespace tavrin::daemon
