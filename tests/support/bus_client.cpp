/*
 * Sends D-Bus calls and signals for tests and records signals that arrive. Calls end in the longer
 * CallOn, which turns a reply, an error message or a local failure into one BusAnswer; OnlyValue
 * then unpacks that for the typed decoders. CallAt wraps CallOn in a short-lived connection, and
 * the bus questions build on it. SignalRecorder runs its own thread: Start blocks until Run has
 * subscribed, OnSignal appends bodies under a mutex that the readers share, and the destructor
 * ends the loop and joins.
 */
#include "support/bus_client.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace tavrin::test {

std::string BusAnswer::Describe() const {
    if (ok()) return PrintVariant(reply);
    return error_name + ": " + error_text;
}

GDBusConnection* ConnectTo(const std::string& address) { return ConnectBus(address).release(); }

BusAnswer CallOn(GDBusConnection* conn, const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* args) {
    return CallOn(conn, dest, path, iface, method, args, kCallLimit);
}

BusAnswer CallOn(GDBusConnection* conn, const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* args, std::chrono::milliseconds limit) {
    GObjectPtr<GDBusMessage> msg(
        g_dbus_message_new_method_call(dest.c_str(), path.c_str(), iface.c_str(), method.c_str()));
    if (args) g_dbus_message_set_body(msg.get(), args);
    GErrorOut err;
    // A D-Bus error comes back here as a message, not as a GError, which keeps its name and body
    // readable. A null reply therefore means a local failure, such as a timeout or a closed
    // connection.
    GObjectPtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
        conn, msg.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, nullptr,
        err.out()));
    BusAnswer a;
    if (!reply) {
        a.error_name = "(no reply)";
        a.error_text = err.message();
        return a;
    }
    if (g_dbus_message_get_message_type(reply.get()) == G_DBUS_MESSAGE_TYPE_ERROR) {
        a.error_name = g_dbus_message_get_error_name(reply.get());
        GVariant* body = g_dbus_message_get_body(reply.get());
        a.error_has_body = body != nullptr;
        // An error body of another shape, say (si), leaves error_text empty while error_has_body
        // is true. The "&s" pointer borrows from the body, so it is copied before the reply is
        // released.
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
            const gchar* text = nullptr;
            g_variant_get(body, "(&s)", &text);
            a.error_text = text;
        }
        return a;
    }
    GVariant* body = g_dbus_message_get_body(reply.get());
    // The message owns its body and is released on return, so the answer takes its own reference.
    // A method that returns nothing, such as Ping, yields "()" rather than null, which keeps ok()
    // true.
    a.reply = TakeVariant(body ? g_variant_ref(body) : g_variant_new("()"));
    return a;
}

BusAnswer CallAt(const std::string& address, const std::string& dest, const std::string& path,
                 const std::string& iface, const std::string& method, GVariant* args,
                 std::chrono::milliseconds limit) {
    GVariantPtr owned = TakeVariant(args);  // freed on every path, also without a connection
    GObjectPtr<GDBusConnection> conn;
    try {
        conn = ConnectBus(address);
    } catch (const std::exception& e) {
        BusAnswer a;
        a.error_name = "(no connection)";
        a.error_text = e.what();
        return a;
    }
    BusAnswer a = CallOn(conn.get(), dest, path, iface, method, owned.get(), limit);
    g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
    return a;
}

std::string PrintVariant(GVariant* v) {
    if (!v) return "(null)";
    GCharPtr text(g_variant_print(v, FALSE));
    return text.get();
}

namespace detail {

// For the reply (<true>), boxed takes child 0, opens the variant and finds type "b"; unboxed, the
// child has type "v" and gives nullptr. The type check has to come before any Basic<T>::Get, whose
// GLib getters require the exact type.
GVariantPtr OnlyValue(const BusAnswer& a, const char* type, bool boxed) {
    if (!a.ok() || !g_variant_is_of_type(a.reply.get(), G_VARIANT_TYPE_TUPLE) ||
        g_variant_n_children(a.reply.get()) != 1)
        return nullptr;
    GVariantPtr v(g_variant_get_child_value(a.reply.get(), 0));
    if (boxed) {
        if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_VARIANT)) return nullptr;
        // The inner value is fetched with its own reference before reset drops the box that holds
        // it.
        v.reset(g_variant_get_variant(v.get()));
    }
    if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE(type))) return nullptr;
    return v;
}

}  // namespace detail

namespace {

template <typename T>
T Expect(std::optional<T> v, const BusAnswer& a, const char* wanted) {
    if (v) return *v;
    // Fails the test without stopping it, so the caller goes on with the empty value. A genuine
    // (false) reply adds no failure, because only the presence of a value is tested.
    ADD_FAILURE() << "expected a reply of type " << wanted << ", got " << a.Describe();
    return T {};
}

}  // namespace

bool ReplyBool(const BusAnswer& a) { return Expect(ReplyValue<bool>(a), a, "(b)"); }
bool VariantReplyBool(const BusAnswer& a) { return Expect(VariantReplyValue<bool>(a), a, "(<b>)"); }
std::string ReplyString(const BusAnswer& a) { return Expect(ReplyValue<std::string>(a), a, "(s)"); }

SignalRecorder::SignalRecorder(const std::string& address, const std::string& iface, const std::string& member) {
    Start(address, iface, member);
}

// Holds its own reference to the borrowed connection until Run drops it. The empty address is
// unused, since Run connects only when own_conn_ is true.
SignalRecorder::SignalRecorder(GDBusConnection* conn, const std::string& iface, const std::string& member)
    : conn_(G_DBUS_CONNECTION(g_object_ref(conn))), own_conn_(false) {
    Start("", iface, member);
}

void SignalRecorder::Start(const std::string& address, const std::string& iface, const std::string& member) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    // The promise lives in this stack frame, so Run must not use the pointer once it has set it:
    // Start may already have returned.
    thread_ = std::thread(&SignalRecorder::Run, this, address, iface, member, &ready);
    started.wait();
    try {
        started.get();
    } catch (...) {
        // Throwing out of the constructor means the destructor will not run, so everything it
        // would release is released here. Destroying a thread that is still joinable would
        // terminate the program.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx_);
        throw;
    }
}

void SignalRecorder::Run(std::string address, std::string iface, std::string member, std::promise<void>* ready) {
    g_main_context_push_thread_default(ctx_);
    if (own_conn_) {
        try {
            conn_ = ConnectTo(address);
        } catch (...) {
            g_main_context_pop_thread_default(ctx_);
            ready->set_exception(std::current_exception());
            return;
        }
    }
    // Deliveries go to the context that is this thread's default at subscription.
    guint id = g_dbus_connection_signal_subscribe(
        conn_, nullptr, iface.c_str(), member.c_str(), nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &SignalRecorder::OnSignal, this, [](gpointer self) { static_cast<SignalRecorder*>(self)->unsubscribed_ = true; });
    // A round trip to the bus: the match rule is in place before anyone is told so.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    ready->set_value();
    g_main_loop_run(loop_);
    // A borrowed connection outlives the recorder: nothing may be delivered to it later.
    g_dbus_connection_signal_unsubscribe(conn_, id);
    while (!unsubscribed_) g_main_context_iteration(ctx_, TRUE);
    // Closed only after the subscription is gone, and only when it is the recorder's own. The
    // unref below applies to both cases: it matches either ConnectTo or the reference taken in the
    // constructor.
    if (own_conn_) g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_context_pop_thread_default(ctx_);
}

SignalRecorder::~SignalRecorder() {
    // The quit is queued on the recorder's context instead of being called directly. A direct quit
    // that came before g_main_loop_run would be lost and the join would hang; a queued one waits
    // for the loop to dispatch it.
    g_main_context_invoke(
        ctx_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
    // Join before the unrefs and before the members go: Run still uses the context while
    // unsubscribing, and OnSignal may still append to bodies_.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
}

void SignalRecorder::OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* params, gpointer self) {
    auto* s = static_cast<SignalRecorder*>(self);
    // Runs on the recorder's thread while tests read from theirs, hence the lock. The parameters
    // are only lent for the callback, so a reference is kept.
    std::lock_guard lk(s->mu_);
    s->bodies_.push_back(GVariantPtr(g_variant_ref(params)));
}

// Returns a snapshot with its own references, so signals that arrive later do not change it and it
// may outlive the recorder.
std::vector<GVariantPtr> SignalRecorder::Bodies() {
    std::lock_guard lk(mu_);
    std::vector<GVariantPtr> out;
    for (auto& b : bodies_) out.push_back(GVariantPtr(g_variant_ref(b.get())));
    return out;
}

std::size_t SignalRecorder::Count() {
    std::lock_guard lk(mu_);
    return bodies_.size();
}

bool SignalRecorder::WaitCount(std::size_t n, std::chrono::milliseconds limit) {
    // At least n, not exactly n: two signals satisfy a wait for one. Count takes the lock per
    // check, leaving OnSignal free to append in between.
    return WaitFor([&] { return Count() >= n; }, limit);
}

bool PingName(const std::string& address, const std::string& name) {
    // An error reply, a timeout and an unreachable bus all read as false. Peer calls are not tied
    // to an object, so "/" serves for any name.
    return CallAt(address, name, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, std::chrono::seconds(10)).ok();
}

std::string UniqueNameOfPid(const std::string& address, pid_t pid, std::chrono::milliseconds limit) {
    std::string found;
    WaitFor(
        [&] {
            BusAnswer names = CallAt(address, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "ListNames", nullptr);
            // A failed listing counts as not found yet, so polling goes on.
            if (!names.ok()) return false;
            GVariantPtr list(g_variant_get_child_value(names.reply.get(), 0));
            for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
                GVariantPtr n(g_variant_get_child_value(list.get(), i));
                const std::string name = g_variant_get_string(n.get(), nullptr);
                // ListNames also returns well-known names: "org.freedesktop.DBus" is skipped,
                // ":1.7" is asked for its process.
                if (!name.starts_with(':')) continue;
                BusAnswer owner = CallAt(address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                         g_variant_new("(s)", name.c_str()));
                // An error decodes to nullopt, which equals no pid. That skips connections that
                // left after the listing, including the one CallAt used to make it. With several
                // connections of one process, the first listed wins.
                if (ReplyValue<uint32_t>(owner) == static_cast<uint32_t>(pid)) {
                    found = name;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

void EmitSignal(const std::string& address, const std::string& path, const std::string& iface,
                const std::string& member, GVariant* args) {
    // Taken before connecting, so the arguments are released even if ConnectBus throws.
    GVariantPtr owned = TakeVariant(args);
    auto conn = ConnectBus(address);
    GErrorOut err;
    if (!g_dbus_connection_emit_signal(conn.get(), nullptr, path.c_str(), iface.c_str(), member.c_str(), owned.get(),
                                       err.out()))
        throw std::runtime_error("emit " + member + ": " + err.message());
    // Emitting only queues the message; the flush blocks until it is written out, so it must
    // precede the close.
    g_dbus_connection_flush_sync(conn.get(), nullptr, nullptr);
    g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
}

}  // namespace tavrin::test
