/*
 * Puts objects on the bus and serves their calls. Object::Export turns the spec into XML,
 * registers every interface with GDBus and adds a connection filter. InterceptCall takes
 * well-formed method calls off the I/O thread, while OnMethodCall gets what the filter lets
 * through, mainly properties and introspection. Both hand work that may be slow to one worker
 * pool, bracketed by Enter and Leave for the object and by Admit and Release for the caller.
 * Unexport refuses new calls and waits until the running ones have left, and property tables keep
 * their own lock, apart from the object's.
 */
#include "common/bus/object.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>

#include "common/bus/connection.h"
#include "common/bus/worker_pool.h"
#include "common/log.h"
#include "common/bus/names.h"

namespace tavrin::bus {

namespace {

constexpr const char* kErrUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char* kErrUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";

// Read once, when the pool is made on first use. SetMethodWorkerLimits writes here before that.
PoolLimits& MethodWorkerLimits() {
    static PoolLimits limits;
    return limits;
}

// Raised when the pool is made. From then on SetMethodWorkerLimits refuses, because new limits
// would no longer reach the pool's constructor.
std::atomic<bool> g_method_workers_made {false};

// Method calls of every exported object run here. Never destroyed: a worker still running
// at exit must not meet a destroyed pool.
WorkerPool& MethodWorkers() {
    // The initialiser runs once even when several threads make the first call, and it raises the
    // flag before it reads the limits.
    static WorkerPool& pool = [&]() -> WorkerPool& {
        g_method_workers_made = true;
        return *new WorkerPool(MethodWorkerLimits());
    }();
    return pool;
}

// Works in one pass, so an ampersand that it adds is not escaped again: "a<b" gives "a&lt;b".
// Single quotes stay as they are, which is fine only while the XML here puts its attributes in
// double quotes.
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

// D-Bus strings must be UTF-8. Valid text is returned unchanged; otherwise GLib puts the
// replacement character U+FFFD where the bytes are invalid.
std::string ValidUtf8(const std::string& s) {
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
    GCharPtr fixed(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
    return fixed.get();
}

// No text is not the same as an empty text: ReplyMessage sends this error with no argument at all,
// while an empty text goes out as one empty string.
BusError NoBody(const char* name) { return BusError {name, std::nullopt}; }

// A value that does not convert gives an empty list, which SetBatch reads as "all keys of the
// values".
std::vector<std::string> StringsOf(GVariant* as) {
    return DBusType<std::vector<std::string>>::FromGVariant(as).value_or(std::vector<std::string> {});
}

// The keys of an a{sv}, in its order.
std::vector<std::string> KeysOf(GVariant* values) {
    std::vector<std::string> names;
    GVariantIter it;
    g_variant_iter_init(&it, values);
    const gchar* key = nullptr;
    GVariant* v = nullptr;
    // The "&s" lends the key from inside the map, so it is copied and not freed. The value comes
    // with a new reference in each round and has to be released.
    while (g_variant_iter_next(&it, "{&sv}", &key, &v)) {
        names.emplace_back(key);
        g_variant_unref(v);
    }
    return names;
}

}  // namespace

void LogUnchangedMap() { LOG_DEBUG("skip send change message!!!"); }

// The default error form, used when a method has no error hook of its own. A failure of "Get" on
// "com.tavrin.sync.Daemon" is named "com.tavrin.sync.Daemon.Get".
BusError MethodNamedError(const Error& err, const std::string& iface, const std::string& method) {
    return BusError {iface + "." + method, err.Text()};
}

// The values that the standard EmitsChangedSignal annotation takes. False leaves the switch, as
// would a number outside the enum, so some valid text is returned in each case.
std::string_view AnnotationValue(EmitKind kind) {
    switch (kind) {
        case EmitKind::True: return "true";
        case EmitKind::Invalidates: return "invalidates";
        case EmitKind::Const: return "const";
        case EmitKind::False: break;
    }
    return "false";
}

// ---- property table --------------------------------------------------------------------

void PropertyTable::Add(const std::string& name, PropEntry entry) {
    // Adding a name a second time replaces its entry.
    std::lock_guard lk(mut_);
    props_[name] = std::move(entry);
}

void PropertyTable::SetGetTrigger(ReadTrigger trigger) {
    std::lock_guard lk(mut_);
    trigger_ = std::move(trigger);
}

// A changer takes over both Set and SetBatch: the table still checks that the names may be
// written, then passes them on with their values and stores nothing itself.
void PropertyTable::SetChanger(Changer changer) {
    std::lock_guard lk(mut_);
    changer_ = std::move(changer);
}

// Export calls this for each interface that has a table. The table holds a reference of its own to
// the connection, and EmitChangedLocked sends nothing before it has one.
void PropertyTable::Bind(GDBusConnection* conn, const std::string& path, const std::string& iface) {
    std::lock_guard lk(mut_);
    conn_.reset(G_DBUS_CONNECTION(g_object_ref(conn)));
    path_ = path;
    iface_ = iface;
}

// The pointer is lent, kept alive by the table's own reference. It is null before the first Bind.
GDBusConnection* PropertyTable::conn() const {
    std::lock_guard lk(mut_);
    return conn_.get();
}

std::vector<PropertyDescription> PropertyTable::Introspection() const {
    std::lock_guard lk(mut_);
    std::vector<PropertyDescription> out;
    for (const auto& [name, e] : props_) {
        // Const wins over writable, as it does in CheckWritable: an entry with both is listed as
        // "read".
        const bool writable = e.writable && e.emit != EmitKind::Const;
        out.push_back({name, e.signature, writable ? "readwrite" : "read", std::string(AnnotationValue(e.emit))});
    }
    return out;
}

std::expected<GVariantPtr, BusError> PropertyTable::Get(const std::string& name) {
    std::lock_guard lk(mut_);
    auto it = props_.find(name);
    // The style decides the form of the error: Tagged answers with a name alone, the other styles
    // add a text that names the property.
    if (it == props_.end()) {
        if (style_ == PropertyStyle::Tagged) return std::unexpected(NoBody(kErrPropertyNotFound));
        return std::unexpected(
            BusError {"org.freedesktop.DBus.Error.UnknownProperty", fmt::format("unknown property {}", name)});
    }
    // The owner may refresh the value here, just before it is read. A trigger that fails is only
    // logged, and the caller gets what the entry then reads. The trigger runs with the table
    // locked, so a slow one holds up other threads that use the table.
    if (trigger_) {
        if (auto r = trigger_(name); !r) LOG_ERROR("get property trigger error {}", r.error().Text());
    }
    return TakeVariant(it->second.read());
}

std::expected<GVariantPtr, BusError> PropertyTable::GetAll() {
    std::lock_guard lk(mut_);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // The trigger is not run here, unlike in Get: the entries are read as they stand. A table
    // without entries gives an empty map, not an error.
    for (const auto& [name, e] : props_) g_variant_builder_add(&b, "{sv}", name.c_str(), e.read());
    return TakeVariant(g_variant_builder_end(&b));
}

// Takes no lock itself: Set and SetBatch call it while they hold mut_. An empty result means that
// the write may go on.
std::optional<BusError> PropertyTable::CheckWritable(const std::string& name) const {
    auto it = props_.find(name);
    // With this style even an entry marked writable is refused, and an unknown name still gets its
    // own error.
    if (style_ == PropertyStyle::ReadOnly) {
        // Properties of the session objects change only through the objects' own setters.
        if (it == props_.end())
            return BusError {"org.freedesktop.DBus.Error.UnknownProperty", fmt::format("unknown property {}", name)};
        return BusError {"org.freedesktop.DBus.Error.PropertyReadOnly", fmt::format("property {} is read-only", name)};
    }
    if (it == props_.end()) return NoBody(kErrPropertyNotFound);
    // A known property that cannot be written has a different error from an unknown one, so the
    // existence test has to come first.
    if (!it->second.writable || it->second.emit == EmitKind::Const) return NoBody(kErrReadOnly);
    return std::nullopt;
}

// Either the changer decides about the write and its answer is returned, or the entry converts the
// value and stores it. The lock is held throughout, so the check and the store see the same entry.
std::optional<BusError> PropertyTable::Set(const std::string& name, GVariant* value) {
    std::lock_guard lk(mut_);
    if (auto e = CheckWritable(name)) return e;
    if (changer_) {
        // The single value is wrapped in a map with one entry, so that the changer gets the same
        // form from Set as from SetBatch.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", name.c_str(), value);
        GVariantPtr values = TakeVariant(g_variant_builder_end(&b));
        return changer_({name}, values.get());
    }
    // The lookup cannot throw, since CheckWritable has found the name under the same lock. Prepare
    // converts the value and returns the function that stores it; an empty function means that the
    // value does not fit. An entry without prepare is refused in the same way.
    auto store = props_.at(name).prepare ? props_.at(name).prepare(value) : std::function<void()> {};
    if (!store) return NoBody(kErrInvalidArg);
    store();
    return std::nullopt;
}

// Changes several properties or, without a changer, none: the names are checked first, then the
// values are converted, and only then is anything stored. With a changer that last guarantee is up
// to the changer.
std::optional<BusError> PropertyTable::SetBatch(std::vector<std::string> names, GVariant* values) {
    std::lock_guard lk(mut_);
    // No names means every key in the map. If the map is empty too, there is nothing to check or
    // store, and without a changer the call succeeds.
    if (names.empty()) names = KeysOf(values);
    for (const auto& name : names)
        if (auto e = CheckWritable(name)) return e;
    if (changer_) return changer_(names, values);

    // Every value is converted before any is stored: one that does not fit changes nothing.
    std::vector<std::function<void()>> stores;
    for (const auto& name : names) {
        // Gives null when a name has no value in the map, which is refused below. With names "A"
        // and "B" but a value for "A" alone, "B" ends the call and "A" keeps its old value. Values
        // that no name asks for are ignored here.
        GVariantPtr v(g_variant_lookup_value(values, name.c_str(), nullptr));
        const PropEntry& e = props_.at(name);
        auto store = e.prepare && v ? e.prepare(v.get()) : std::function<void()> {};
        if (!store) return NoBody(kErrInvalidArg);
        stores.push_back(std::move(store));
    }
    // Reached only when each name has a store function, so no refusal can come halfway through the
    // changes.
    for (auto& store : stores) store();
    return std::nullopt;
}

std::optional<BusError> PropertyTable::Emit(const std::string& iface, const std::vector<std::string>& names,
                                            GVariant* values) {
    std::lock_guard lk(mut_);
    const std::size_t nvalues = values ? g_variant_n_children(values) : 0;
    // A signal that reports neither a value nor a name would say nothing, so it is refused.
    if (names.empty() && nvalues == 0) return NoBody(kErrInvalidArg);
    // When both are given they must match one to one: equal counts, each name in the table and
    // each with a value. Two names with one value are refused before any lookup. When only one
    // side is given, its names are not compared with the table.
    if (!names.empty() && nvalues != 0) {
        if (names.size() != nvalues) return NoBody(kErrInvalidArg);
        for (const auto& name : names) {
            GVariantPtr v(g_variant_lookup_value(values, name.c_str(), nullptr));
            if (!props_.contains(name) || !v) return NoBody(kErrPropertyNotFound);
        }
    }
    // The values go out as the changed properties and the names as the invalidated ones. Names
    // alone therefore tell listeners to read the properties again, with an empty map of changes.
    GVariant* changed = values ? values : g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    auto sent = EmitSignal(conn_.get(), path_, kPropertiesInterface, "PropertiesChanged",
                           g_variant_new("(s@a{sv}@as)", iface.c_str(), changed,
                                         DBusType<std::vector<std::string>>::ToGVariant(names)));
    if (!sent) {
        LOG_ERROR("conn.Emit fail err={}", sent.error().Text());
        return BusError {kErrFailed, sent.error().Text()};
    }
    return std::nullopt;
}

// The caller must hold mut_, since no lock is taken here. The value is owned from the first line,
// so it is released on the early return as well.
void PropertyTable::EmitChangedLocked(const std::string& name, GVariant* value) {
    GVariantPtr owned = TakeVariant(value);
    if (!conn_) return;  // not exported yet: nobody can be listening
    // Begun only after the early return, because a builder that is started and not finished would
    // leak. Building the signal's arguments ends it.
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", name.c_str(), owned.get());
    auto sent = EmitSignal(conn_.get(), path_, kPropertiesInterface, "PropertiesChanged",
                           g_variant_new("(sa{sv}@as)", iface_.c_str(), &changed,
                                         g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0)));
    if (!sent)
        LOG_ERROR("Failed to emit prop changed: name={},value={},err={}", name, Variant(g_variant_ref(owned.get())).Print(),
                  sent.error().Text());
}

// ---- replies, names, signals -----------------------------------------------------------

namespace {

// The reply message to `call`: the out-arguments, or the error (a body-less one when it
// carries no text). Error texts that are not UTF-8 are repaired rather than refused.
GObjectPtr<GDBusMessage> ReplyMessage(GDBusMessage* call, const std::expected<GVariantPtr, BusError>& reply) {
    if (reply) {
        GObjectPtr<GDBusMessage> msg(g_dbus_message_new_method_reply(call));
        // A null result stands for a method without out-arguments and is sent as an empty tuple.
        g_dbus_message_set_body(msg.get(), reply->get() ? reply->get() : g_variant_new_tuple(nullptr, 0));
        return msg;
    }
    const BusError& e = reply.error();
    // GDBus does not accept a malformed error name. A name such as "oops", which has no dot, is
    // replaced by the general failure name, and the text is kept.
    const std::string name = g_dbus_is_interface_name(e.name.c_str()) ? e.name : kErrFailed;
    GObjectPtr<GDBusMessage> msg(g_dbus_message_new_method_error_literal(
        call, name.c_str(), e.text ? ValidUtf8(*e.text).c_str() : ""));
    // GDBus always puts a text in; an error without an argument has an empty body.
    if (!e.text) g_dbus_message_set_body(msg.get(), nullptr);
    return msg;
}

// The message stays with the caller, who still has to release it. A failed send is only logged, as
// there is nobody left to tell.
void Send(GDBusConnection* conn, GDBusMessage* msg) {
    GErrorOut err;
    if (!g_dbus_connection_send_message(conn, msg, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, err.out()))
        LOG_ERROR("send reply fail err={}", err.message());
}

}  // namespace

// Consumes the invocation on both paths, so a caller must not touch it, or anything borrowed from
// it, afterwards.
void SendReply(GDBusMethodInvocation* inv, const std::expected<GVariantPtr, BusError>& reply) {
    if (reply) {
        g_dbus_method_invocation_return_value(inv, reply->get());
        return;
    }
    Send(g_dbus_method_invocation_get_connection(inv),
         ReplyMessage(g_dbus_method_invocation_get_message(inv), reply).get());
    // Returning a value through GDBus uses up this reference, but sending the error message by
    // hand does not, so it is dropped here.
    g_object_unref(inv);
}

Result<bool> RequestName(GDBusConnection* conn, const std::string& name) {
    // Do not queue: a second instance must learn at once that the name is taken.
    constexpr guint32 kDoNotQueue = 4;
    constexpr guint32 kPrimaryOwner = 1;
    GErrorOut err;
    GVariantPtr reply(g_dbus_connection_call_sync(conn, bus::names::kBusName, bus::names::kBusPath,
                                                  bus::names::kBusIface, "RequestName",
                                                  g_variant_new("(su)", name.c_str(), kDoNotQueue),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                  err.out()));
    // An error means that the bus could not be asked. A name that someone else holds is not an
    // error but the answer false.
    if (!reply) return Fail(FromGError(err.get()));
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    // Only the answer "primary owner" counts. The bus has another answer for a connection that
    // already owns the name, so asking twice gives true and then false.
    return answer == kPrimaryOwner;
}

Result<> EmitSignal(GDBusConnection* conn, const std::string& path, const std::string& iface,
                    const std::string& name, GVariant* body) {
    // Takes the body over before the connection is tested, so a floating one does not leak when
    // the object is not exported.
    GVariantPtr args = TakeVariant(body);
    if (!conn) return Fail("the object is not exported");
    GErrorOut err;
    // The null destination makes this a broadcast to whoever has subscribed.
    if (!g_dbus_connection_emit_signal(conn, nullptr, path.c_str(), iface.c_str(), name.c_str(), args.get(),
                                       err.out()))
        return Fail(FromGError(err.get()));
    return {};
}

// ---- introspection ---------------------------------------------------------------------

namespace {

// Export looks each interface up by name in the parsed XML, so this name has to agree with
// kIntrospectableInterface.
constexpr const char* kIntrospectableXml =
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"out\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n";

}  // namespace

// More than a description: GDBus checks incoming calls against these argument types before
// ServeProperties reads them by position, so the two have to change together.
std::string PropertiesInterfaceXml(PropertyStyle style) {
    std::string x =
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
        "    </method>\n";
    // For the other styles GDBus itself turns SetBatch down as an unknown method, since it is not
    // in their interface.
    if (style == PropertyStyle::Tagged)
        x += "    <method name=\"SetBatch\">\n"
             "      <arg name=\"interface\" type=\"s\" direction=\"in\"/>\n"
             "      <arg name=\"names\" type=\"as\" direction=\"in\"/>\n"
             "      <arg name=\"values\" type=\"a{sv}\" direction=\"in\"/>\n"
             "    </method>\n";
    x += "    <signal name=\"PropertiesChanged\">\n"
         "      <arg name=\"interface\" type=\"s\" direction=\"out\"/>\n"
         "      <arg name=\"changed_properties\" type=\"a{sv}\" direction=\"out\"/>\n"
         "      <arg name=\"invalidates_properties\" type=\"as\" direction=\"out\"/>\n"
         "    </signal>\n"
         "  </interface>\n";
    return x;
}

namespace {

std::string InterfaceXml(const InterfaceSpec& in, PropertyStyle style, bool sort_methods) {
    std::string x = "  <interface name=\"" + XmlEscape(in.name) + "\">\n";
    std::vector<const MethodSpec*> methods;
    for (const MethodSpec& m : in.methods) methods.push_back(&m);
    // Sorts pointers, so the spec keeps its declared order. Methods with equal names stay in the
    // order in which they were declared.
    if (sort_methods)
        std::stable_sort(methods.begin(), methods.end(), [](auto* a, auto* b) { return a->name < b->name; });
    for (const MethodSpec* m : methods) {
        x += "    <method name=\"" + XmlEscape(m->name) + "\">\n";
        for (const std::string& t : m->in) x += "      <arg type=\"" + t + "\" direction=\"in\"/>\n";
        for (const std::string& t : m->out) x += "      <arg type=\"" + t + "\" direction=\"out\"/>\n";
        x += "    </method>\n";
    }
    if (in.props) {
        for (const PropertyDescription& p : in.props->Introspection()) {
            x += "    <property name=\"" + XmlEscape(p.name) + "\" type=\"" + p.type + "\" access=\"" + p.access + "\"";
            // Only the Tagged style publishes how a property reports its changes.
            if (style == PropertyStyle::Tagged)
                x += ">\n      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"" +
                     p.emits + "\"/>\n    </property>\n";
            else
                x += "/>\n";
        }
    }
    for (const SignalSpec& s : in.signals) {
        x += "    <signal name=\"" + XmlEscape(s.name) + "\">\n";
        for (const SignalArg& a : s.args)
            x += "      <arg name=\"" + XmlEscape(a.name) + "\" type=\"" + XmlEscape(a.type) + "\" direction=\"out\"/>\n";
        x += "    </signal>\n";
    }
    x += "  </interface>\n";
    return x;
}

}  // namespace

std::string IntrospectionXml(const ObjectSpec& desc) {
    std::string x =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";
    x += desc.node_name.empty() ? "<node>\n" : "<node name=\"" + XmlEscape(desc.node_name) + "\">\n";
    std::string own;
    for (const InterfaceSpec& in : desc.interfaces) own += InterfaceXml(in, desc.style, desc.sort_methods);
    const std::string standard = std::string(kIntrospectableXml) + PropertiesInterfaceXml(desc.style);
    // The two standard interfaces also change places: Introspectable, Properties, own in one case,
    // and own, Properties, Introspectable in the other.
    x += desc.standard_first ? standard + own : own + PropertiesInterfaceXml(desc.style) + kIntrospectableXml;
    x += "</node>\n";
    return x;
}

// ---- the object ------------------------------------------------------------------------

struct Object::State {
    std::mutex mu;  // everything below
    // Signalled when the last running call leaves; Unexport waits for it.
    std::condition_variable settled;
    int inflight = 0;  // calls being served
    bool closed = false;
    bool exported = false;
    GObjectPtr<GDBusConnection> conn;
    // Filled in by Export before any handler is registered and left alone while calls are served,
    // which is why the handlers read it, the XML and the two maps without the lock.
    ObjectSpec desc;
    std::string xml;
    // The pointers lead into the interfaces held by `desc`, so its method lists must not be moved
    // or resized while this map is in use.
    std::map<std::pair<std::string, std::string>, const MethodSpec*> methods;  // (interface, method)
    std::map<std::string, std::shared_ptr<PropertyTable>> tables;               // interface -> table
    std::vector<guint> registrations;
    guint filter = 0;  // the call intercept on `conn`
    std::map<std::string, std::size_t> per_caller;  // calls of each caller handed to the workers

    // Each true needs exactly one Leave. Unexport sets `closed` under the same lock, so after that
    // the count can only fall.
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
    // Counts a call of `caller` for the workers; false when the caller is at its limit.
    bool Admit(const std::string& caller) {
        std::lock_guard lk(mu);
        // Zero means no limit, and then nothing is counted either.
        if (desc.max_calls_per_caller == 0) return true;
        // Creates the entry at zero for a new caller. With a limit of 2, the first two calls raise
        // it to 1 and 2 and the third is refused until one of them is released.
        std::size_t& n = per_caller[caller];
        if (n >= desc.max_calls_per_caller) return false;
        ++n;
        return true;
    }
    void Release(const std::string& caller) {
        std::lock_guard lk(mu);
        auto it = per_caller.find(caller);
        // The entry goes with the caller's last call, so the map does not grow with every client
        // that has ever connected. Without a limit there is no entry, and nothing happens.
        if (it != per_caller.end() && --it->second == 0) per_caller.erase(it);
    }
};

namespace {

using StatePtr = std::shared_ptr<Object::State>;

BusError UnknownInterface(PropertyStyle style, const char* iface) {
    if (style == PropertyStyle::Tagged) return BusError {kErrUnknownInterface, "Object does not implement the interface"};
    return BusError {kErrUnknownInterface, fmt::format("unknown interface {}", iface)};
}

// GDBus has checked the arguments against the interface: Get "(ss)", GetAll "(s)",
// Set "(ssv)", SetBatch "(sasa{sv})".
std::expected<GVariantPtr, BusError> ServeProperties(PropertyTable& table, const std::string& method,
                                                     GVariant* args) {
    const gchar* prop = "";
    // GetAll has the interface as its only argument, so it is answered before the second one is
    // read.
    if (method == "GetAll") {
        auto all = table.GetAll();
        if (!all) return std::unexpected(all.error());
        return TakeVariant(g_variant_new("(@a{sv})", all->get()));
    }
    g_variant_get_child(args, 1, "&s", &prop);
    if (method == "Get") {
        auto value = table.Get(prop);
        if (!value) return std::unexpected(value.error());
        return TakeVariant(g_variant_new("(v)", value->get()));
    }
    if (method == "Set") {
        GVariantPtr value(g_variant_get_child_value(args, 2));
        // The third argument is a variant box. The table's converters get the value inside it.
        GVariantPtr inner(g_variant_get_variant(value.get()));
        if (auto e = table.Set(prop, inner.get())) return std::unexpected(*e);
        // Success with nothing to return; the reply is then an empty tuple.
        return GVariantPtr();
    }
    GVariantPtr names(g_variant_get_child_value(args, 1));
    GVariantPtr values(g_variant_get_child_value(args, 2));
    if (auto e = table.SetBatch(StringsOf(names.get()), values.get())) return std::unexpected(*e);
    return GVariantPtr();
}

std::expected<GVariantPtr, BusError> RunMethod(const std::string& iface, const MethodSpec& ms,
                                               const gchar* sender, GVariant* args) {
    Result<GVariantPtr> r = Fail("method failed");
    // An exception from the handler becomes an ordinary error. If it got out of here, the caller
    // would have no reply and the worker would skip Release and Leave, so Unexport would wait for
    // this call for ever.
    try {
        r = ms.invoke(Sender {sender ? sender : ""}, args);
    } catch (const std::exception& e) {
        LOG_ERROR("dbus method {} fail err={}", ms.name, e.what());
        r = Fail(e.what());
    }
    if (r) return std::move(*r);
    // A method may give its errors a form of its own; without such a hook the error is named after
    // the method.
    return std::unexpected(ms.errors ? ms.errors(r.error(), iface, ms.name)
                                     : MethodNamedError(r.error(), iface, ms.name));
}

// The answer to a call over its caller's limit, in the method's error form.
BusError TooManyCalls(const std::string& iface, const MethodSpec& ms) {
    const Error err(kTooManyCalls);
    return ms.errors ? ms.errors(err, iface, ms.name) : MethodNamedError(err, iface, ms.name);
}

// Joins the types without outer brackets, as a message header gives them: "s" and "a{sv}" make
// "sa{sv}".
std::string InSignature(const MethodSpec& ms) {
    std::string sig;
    for (const std::string& t : ms.in) sig += t;
    return sig;
}

// Method calls are taken off the connection's I/O thread, before GDBus would hand them to
// the dispatch thread: the call reaches its worker with one thread hop, as a plain GDBus
// service's call reaches its handler. Anything else (properties, introspection, unknown or
// malformed calls) goes on to GDBus and the registered object.
GDBusMessage* InterceptCall(GDBusConnection* conn, GDBusMessage* msg, gboolean incoming, gpointer data) {
    // Filters see outgoing messages too. Returning the message passes it on, and returning null
    // means that it has been taken.
    if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return msg;
    // A copy, because Unexport may remove the filter on another thread while this call is still
    // running.
    auto st = *static_cast<StatePtr*>(data);
    const gchar* iface = g_dbus_message_get_interface(msg);
    const gchar* member = g_dbus_message_get_member(msg);
    // D-Bus lets a caller leave the interface out. Such a call is not looked up here but left to
    // GDBus.
    if (!iface || !member || g_strcmp0(g_dbus_message_get_path(msg), st->desc.path.c_str()) != 0) return msg;
    // A call meant for another connection (seen only when eavesdropping) is not ours.
    const gchar* dest = g_dbus_message_get_destination(msg);
    // Unique names begin with a colon. A call addressed to a well-known name passes this test.
    if (dest && *dest == ':' && g_strcmp0(dest, g_dbus_connection_get_unique_name(conn)) != 0) return msg;
    auto it = st->methods.find({iface, member});
    if (it == st->methods.end()) return msg;
    // Still valid inside the job below, because the job holds the state that owns the spec.
    const MethodSpec& ms = *it->second;
    const gchar* sig = g_dbus_message_get_signature(msg);
    if (InSignature(ms) != (sig ? sig : "")) return msg;  // GDBus answers InvalidArgs
    // The object is being withdrawn, so the call goes on to GDBus, which gives the refusal.
    if (!st->Enter()) return msg;

    const gchar* sender = g_dbus_message_get_sender(msg);
    // The sender's unique name is both the key for the limit and the lane given to the pool. Calls
    // without a sender share the empty lane.
    const std::string lane = sender ? sender : "";
    // A caller at its limit is answered now rather than queued: one caller's flood then
    // holds neither threads nor memory beyond its share.
    if (!st->Admit(lane)) {
        // A caller that asked for no reply must not get one, not even a refusal.
        if (!(g_dbus_message_get_flags(msg) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED))
            Send(conn, ReplyMessage(msg, std::unexpected(TooManyCalls(iface, ms))).get());
        // Since null is returned, the message has to be released here. Only Enter is undone: the
        // refused Admit counted nothing.
        g_object_unref(msg);
        st->Leave();
        return nullptr;
    }
    // The job runs after the filter has returned, so it needs its own reference to the connection
    // for the reply.
    GObjectPtr<GDBusConnection> c(G_DBUS_CONNECTION(g_object_ref(conn)));
    std::shared_ptr<GDBusMessage> call(msg, g_object_unref);  // the filter owns `msg`
    std::shared_ptr<GDBusConnection> shared_conn(c.release(), g_object_unref);
    MethodWorkers().Submit(lane, [st, iface = std::string(iface), &ms, call, shared_conn, lane] {
        GVariantPtr empty;
        GVariant* body = g_dbus_message_get_body(call.get());
        // A call without arguments has no body at all, but handlers are given a tuple in each
        // case.
        if (!body) {
            empty = TakeVariant(g_variant_new_tuple(nullptr, 0));
            body = empty.get();
        }
        auto reply = RunMethod(iface, ms, g_dbus_message_get_sender(call.get()), body);
        if (!(g_dbus_message_get_flags(call.get()) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED))
            Send(shared_conn.get(), ReplyMessage(call.get(), reply).get());
        // The caller's place is freed only after the reply is sent, so work in progress counts
        // fully towards its limit.
        st->Release(lane);
        // Has to come after the handler and the reply: at zero Unexport returns, and the owner may
        // then destroy what the handler uses.
        st->Leave();
        WorkerPool::JobFinishing();
    });
    // Keeps GDBus from passing the same call to the registered object, which would run it a second
    // time.
    return nullptr;
}

// Runs on the dispatch thread and owns the invocation, so each path has to answer it exactly once,
// here or in a job. Each path that gets past Enter also has to reach Leave.
void OnMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar* iface, const gchar* method,
                  GVariant* args, GDBusMethodInvocation* inv, gpointer data) {
    StatePtr st = *static_cast<StatePtr*>(data);
    // The call was already queued for dispatch when Unexport closed the object.
    if (!st->Enter()) {
        SendReply(inv, std::unexpected(
                           BusError {"org.freedesktop.DBus.Error.UnknownObject", "the object is no longer exported"}));
        return;
    }
    const std::string lane = sender ? sender : "";
    if (g_strcmp0(iface, kIntrospectableInterface) == 0) {
        // The text was made by Export and stays the same, so it can be answered at once without a
        // worker.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", st->xml.c_str()));
        st->Leave();
        return;
    }
    if (g_strcmp0(iface, kPropertiesInterface) == 0) {
        const gchar* target = nullptr;
        // All four property methods have the interface name as their first argument. The text is
        // borrowed from the arguments.
        g_variant_get_child(args, 0, "&s", &target);
        auto it = st->tables.find(target);
        // An interface without a property table gets the same answer as one that the object does
        // not have.
        if (it == st->tables.end()) {
            SendReply(inv, std::unexpected(UnknownInterface(st->desc.style, target)));
            st->Leave();
            return;
        }
        std::shared_ptr<PropertyTable> table = it->second;
        if (table->ServedInline()) {
            // A read only copies a value under the table's lock, which nobody holds for
            // longer than a comparison and a send.
            SendReply(inv, ServeProperties(*table, method, args));
            st->Leave();
            return;
        }
        // The owner's trigger or change hook may take its time: not on the dispatch thread.
        if (!st->Admit(lane)) {
            // A property call has no method spec and so no error form of its own; the standard
            // D-Bus name is used.
            SendReply(inv, std::unexpected(BusError {"org.freedesktop.DBus.Error.LimitsExceeded", kTooManyCalls}));
            st->Leave();
            return;
        }
        // The arguments are lent only for this callback, so the job takes a reference.
        std::shared_ptr<GVariant> held(g_variant_ref(args), g_variant_unref);
        MethodWorkers().Submit(lane, [st, table, m = std::string(method), held, inv, lane] {
            // The table does its work before SendReply uses up the invocation.
            SendReply(inv, ServeProperties(*table, m, held.get()));
            st->Release(lane);
            st->Leave();
            WorkerPool::JobFinishing();
        });
        return;
    }
    auto it = st->methods.find({iface, method});
    if (it == st->methods.end()) {
        SendReply(inv, std::unexpected(BusError {kErrUnknownMethod, fmt::format("no method {}", method)}));
        st->Leave();
        return;
    }
    // The filter usually takes these calls first. One can still come this way when it arrives
    // after the interface was registered but before Export added the filter.
    const MethodSpec& ms = *it->second;
    if (!st->Admit(lane)) {
        SendReply(inv, std::unexpected(TooManyCalls(iface, ms)));
        st->Leave();
        return;
    }
    // The dispatch thread only hands the call over; the handler may take as long as it
    // needs, call this process's other objects over the bus, or wait for a dialog.
    MethodWorkers().Submit(lane, [st, iface = std::string(iface), &ms, inv, lane] {
        // The sender and the parameters belong to the invocation. That is in order because the
        // handler has finished before SendReply consumes it.
        SendReply(inv, RunMethod(iface, ms, g_dbus_method_invocation_get_sender(inv),
                                 g_dbus_method_invocation_get_parameters(inv)));
        st->Release(lane);
        st->Leave();
        WorkerPool::JobFinishing();
    });
}

// There are no property callbacks, because the Properties interface is registered as an interface
// of its own and its calls arrive at OnMethodCall too.
const GDBusInterfaceVTable kVTable = {OnMethodCall, nullptr, nullptr, {nullptr}};

}  // namespace

bool SetMethodWorkerLimits(PoolLimits limits) {
    // Too late once the pool exists; the answer false tells the caller that the limits were not
    // taken.
    if (g_method_workers_made) return false;
    MethodWorkerLimits() = limits;
    return true;
}

// The state is shared because the filter, the registrations and running jobs hold it too, and each
// of them may outlast this object.
Object::Object() : st_(std::make_shared<State>()) {}

Object::~Object() { Unexport(); }

// Null before a successful Export and again after Unexport. The pointer is borrowed, so it must
// not be kept past the withdrawal.
GDBusConnection* Object::conn() const {
    std::lock_guard lk(st_->mu);
    return st_->exported ? st_->conn.get() : nullptr;
}

std::string Object::path() const {
    std::lock_guard lk(st_->mu);
    return st_->desc.path;
}

Result<> Object::Export(GDBusConnection* conn, ObjectSpec desc) {
    if (!conn) return Fail("no bus connection");
    // GDBus delivers calls to registered objects through a main context, so a thread has to be
    // running it.
    StartMainLoop();
    // Made before `desc` is moved away. The XML is also parsed before any state changes, so a spec
    // that gives bad XML leaves the object as it was.
    const std::string xml = IntrospectionXml(desc);
    GErrorOut err;
    std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> node(
        g_dbus_node_info_new_for_xml(xml.c_str(), err.out()), g_dbus_node_info_unref);
    if (!node) return Fail(FromGError(err.get()));

    std::vector<std::string> ifaces;
    {
        std::lock_guard lk(st_->mu);
        // Withdrawal is final: nothing sets `closed` back, so exporting again takes a new Object.
        if (st_->closed) return Fail("the object was withdrawn");
        // The registrations are tested as well because an Export that failed partway leaves some
        // behind. They stay until Unexport removes them.
        if (st_->exported || !st_->registrations.empty()) return Fail("the object is already exported");
        st_->desc = std::move(desc);
        st_->xml = xml;
        st_->conn.reset(G_DBUS_CONNECTION(g_object_ref(conn)));
        for (const InterfaceSpec& in : st_->desc.interfaces) {
            ifaces.push_back(in.name);
            // Points into the stored spec, so it has to follow the move above. When two methods
            // share a name within an interface, the later one wins.
            for (const MethodSpec& m : in.methods) st_->methods[{in.name, m.name}] = &m;
            if (in.props) {
                in.props->Bind(conn, st_->desc.path, in.name);
                st_->tables[in.name] = in.props;
            }
        }
    }
    ifaces.push_back(kPropertiesInterface);
    ifaces.push_back(kIntrospectableInterface);

    // The object's own interfaces, then properties, then introspection; all before any
    // name is requested, so the object answers on the unique name first.
    for (const std::string& which : ifaces) {
        // Borrowed from the parsed node, which is freed when Export returns; GDBus keeps a
        // reference of its own for a registered interface.
        GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node.get(), which.c_str());
        // Each registration gets its own heap copy of the state pointer, which GDBus deletes
        // through the given function once the interface is unregistered.
        guint id = g_dbus_connection_register_object(conn, st_->desc.path.c_str(), info, &kVTable,
                                                     new StatePtr(st_),
                                                     [](gpointer p) { delete static_cast<StatePtr*>(p); }, err.out());
        if (id == 0) return Fail(FromGError(err.get()));
        std::lock_guard lk(st_->mu);
        st_->registrations.push_back(id);
    }
    const guint filter = g_dbus_connection_add_filter(conn, InterceptCall, new StatePtr(st_),
                                                      [](gpointer p) { delete static_cast<StatePtr*>(p); });
    std::lock_guard lk(st_->mu);
    st_->filter = filter;
    // Set last, so conn() gives out the connection only when the interfaces and the filter are in
    // place.
    st_->exported = true;
    return {};
}

// Returns once no call is being served, after which the owner may free what the handlers use. It
// must not run inside one of the object's own calls, the destructor included: that call is
// counted, so the wait would never end.
void Object::Unexport() {
    GObjectPtr<GDBusConnection> conn;
    std::vector<guint> registrations;
    guint filter = 0;
    {
        std::lock_guard lk(st_->mu);
        // A second call returns at once and does not wait for calls that the first one may still
        // be waiting for.
        if (st_->closed) return;
        // Closing comes before the removals, so a call that slips in between is turned away by
        // Enter. The handles are moved out so that GDBus is called without the lock, which the
        // handlers need as well.
        st_->closed = true;
        st_->exported = false;
        conn = std::move(st_->conn);
        registrations = std::move(st_->registrations);
        filter = st_->filter;
    }
    // A call the filter already took is counted in `inflight` and still answered.
    if (filter) g_dbus_connection_remove_filter(conn.get(), filter);
    for (guint id : registrations) g_dbus_connection_unregister_object(conn.get(), id);
    std::unique_lock lk(st_->mu);
    // The lock is given up while waiting, so running calls can get into Leave. With nothing in
    // flight this returns at once.
    st_->settled.wait(lk, [&] { return st_->inflight == 0; });
}

}  // namespace tavrin::bus
