/*
 * Makes the blocking D-Bus calls for the commands and turns GLib's errors into one line of text
 * and an exit status. A Target names the object to talk to; Client picks the bus from it, connects
 * on first use and keeps the connection. Replies and errors from Call and GetAll go through
 * Finish, which takes them over. Signals subscribed with Watch reach their handlers when WaitUntil
 * runs the main loop, so a command must wait there to see them.
 */
#include "ctl/ctl_bus.h"

#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/bus/control_names.h"
#include "common/bus/names.h"

namespace tavrin::ctl {

namespace names = bus::names;

Target AccountObject() { return {names::kAccountName, names::kAccountPath, names::kAccountIface, "the session daemon"}; }
Target CloudObject() { return {names::kCloudName, names::kCloudPath, names::kCloudIface, "the session daemon"}; }
Target SyncObject() { return {names::kSyncName, names::kSyncPath, names::kSyncIface, "the session daemon"}; }
// Same name and path as SyncObject but another interface, so a Watch on either one sees the same
// signals.
Target SyncControl() {
    return {names::kSyncName, names::kSyncPath, names::kSyncControlIface, "the session daemon"};
}
Target HelperObject() { return {names::kHelperName, names::kHelperPath, names::kHelperIface, "the system helper"}; }

namespace {

// What each numbered error means to someone at a terminal.
const std::map<int, const char*>& Explanations() {
    static const std::map<int, const char*> m {
        {7500, "an unexpected failure"},
        {7501, "a value given was not accepted"},
        {7502, "log in first, or log in again"},
        {7503, "the caller is not on the whitelist"},
        {7504, "there is no such record"},
        {7505, "a local file could not be read or written"},
        {7506, "the cloud service could not be reached"},
        {7507, "the cloud file store failed"},
        {7508, "the cloud storage is full"},
        {7509, "there is no such file or directory"},
        {7510, "the file is too large or empty"},
        {7511, "the file's checksum did not match"},
        {7512, "a path or key must name a file"},
        {7513, "wait a little before asking for another code"},
        {7514, "the code was not right"},
        {7515, "the nickname is not allowed"},
        {7516, "the switch for this is off"},
        {7517, "this is only offered in the CN region"},
        {7518, "the nickname can change once a day"},
        {7519, "the phone number or e-mail address is already used"},
        {7520, "the password was not right"},
        {7521, "the code was not right"},
    };
    return m;
}

// The services are gone or cannot be started: the bus tells it with these names.
bool Unreachable(const std::string& name) {
    // Compared as whole names; the family of start-up failures, such as Spawn.ChildExited, is
    // matched by its prefix below.
    static const char* const kNames[] = {
        "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Timeout",
        "org.freedesktop.DBus.Error.TimedOut",       "org.freedesktop.DBus.Error.Disconnected",
        "org.freedesktop.DBus.Error.NoServer",       "org.freedesktop.DBus.Error.NotSupported",
    };
    for (const char* n : kNames)
        if (name == n) return true;
    return name.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

// Tries the most telling reading first: a numbered error in the message, then a service that
// cannot be reached, then a call the service does not know, and last the bare text. err stays the
// caller's to free.
CallError FromGError(GError* err, const Target& t, const char* method) {
    CallError out;
    if (g_dbus_error_is_remote_error(err)) {
        char* remote = g_dbus_error_get_remote_error(err);
        out.name = remote ? remote : "";
        g_free(remote);
        // GLib puts "GDBus.Error:" and the error's name in front of the message. Without this step
        // the text would not start with "{" and NumberedErrorLine would not recognise it.
        g_dbus_error_strip_remote_error(err);
    }
    const std::string text = err->message ? err->message : "";
    if (auto numbered = NumberedErrorLine(text)) {
        // NumberedErrorLine sees only the text, so the bus name is added here for callers that
        // compare it, such as Sync.
        numbered->name = out.name;
        return *numbered;
    }
    // A failure with no remote name in the G_IO_ERROR domain arose on this side of the connection,
    // and counts as unreachable too.
    if (Unreachable(out.name) || (out.name.empty() && err->domain == G_IO_ERROR)) {
        out.status = kExitUnreachable;
        out.line = fmt::format("{} ({}) is not running and cannot be started: {}", t.what, t.name, text);
        return out;
    }
    if (out.name == "org.freedesktop.DBus.Error.UnknownMethod" || out.name == "org.freedesktop.DBus.Error.UnknownInterface" ||
        out.name == "org.freedesktop.DBus.Error.UnknownObject") {
        out.line = fmt::format("{} does not offer {}.{}; is it an older version?", t.what, t.iface, method);
        return out;
    }
    out.line = text;
    return out;
}

// Takes ownership of both pointers. GLib sets err exactly when reply is null, so err may be used
// and freed in that branch alone.
Got<VariantPtr> Finish(GVariant* reply, GError* err, const Target& t, const char* method) {
    if (!reply) {
        CallError e = FromGError(err, t, method);
        g_error_free(err);
        return std::unexpected(std::move(e));
    }
    return VariantPtr(reply);
}

}  // namespace

// Gives nothing unless the text is a JSON object with an integer code, so the caller can go on to
// other readings. {"code":7504,"msg":"gone"} becomes "error 7504: gone (there is no such record)";
// a code not in the table has no bracketed part, and a msg that is not a string reads as empty.
std::optional<CallError> NumberedErrorLine(const std::string& text) {
    if (text.empty() || text.front() != '{') return std::nullopt;
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("code") || !doc["code"].is_number_integer())
        return std::nullopt;
    const int code = doc["code"].get<int>();
    std::string msg = doc.contains("msg") && doc["msg"].is_string() ? doc["msg"].get<std::string>() : "";
    CallError e;
    e.line = fmt::format("error {}: {}", code, msg);
    if (auto it = Explanations().find(code); it != Explanations().end()) e.line += fmt::format(" ({})", it->second);
    e.status = code == 7502 ? kExitNotLoggedIn : kExitFailed;
    return e;
}

// Connects on first use and then returns the stored connection. The pointer is borrowed from the
// slot, so callers must not unref it. A failure is not stored, so the next call tries again.
Got<GDBusConnection*> Client::bus(bool system) {
    ConnPtr& slot = system ? system_ : session_;
    if (slot) return slot.get();
    GError* err = nullptr;
    GDBusConnection* c = g_bus_get_sync(system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, &err);
    if (!c) {
        CallError e {.line = fmt::format("cannot connect to the {} bus: {}", system ? "system" : "session",
                                         err ? err->message : "unknown failure"),
                     .status = kExitUnreachable};
        if (err) g_error_free(err);
        return std::unexpected(std::move(e));
    }
    slot.reset(c);
    return c;
}

Got<GDBusConnection*> Client::Session() { return bus(false); }
Got<GDBusConnection*> Client::System() { return bus(true); }

Got<VariantPtr> Client::Call(const Target& t, const char* method, GVariant* args, int timeout_ms) {
    // Sinking the floating reference makes keep its owner, so args is released on every path,
    // including the early return when there is no bus.
    if (args) g_variant_ref_sink(args);
    VariantPtr keep(args);
    // The helper lives on the system bus, the other targets on the session bus. string_view makes
    // this compare the text and not the pointers.
    auto conn = bus(t.name == std::string_view(names::kHelperName));
    if (!conn) return std::unexpected(conn.error());
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(*conn, t.name, t.path, t.iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err);
    return Finish(reply, err, t, method);
}

Got<VariantPtr> Client::GetAll(const Target& t) {
    auto conn = bus(t.name == std::string_view(names::kHelperName));
    if (!conn) return std::unexpected(conn.error());
    GError* err = nullptr;
    // The expected reply type makes GLib report any other shape as an error, so child 0 below is
    // there to take. The floating argument tuple is consumed by the call.
    GVariant* reply = g_dbus_connection_call_sync(*conn, t.name, t.path, "org.freedesktop.DBus.Properties", "GetAll",
                                                  g_variant_new("(s)", t.iface), G_VARIANT_TYPE("(a{sv})"),
                                                  G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &err);
    auto got = Finish(reply, err, t, "GetAll");
    if (!got) return got;
    // The child has its own reference, so the dict outlives the reply tuple released on return.
    return VariantPtr(g_variant_get_child_value(got->get(), 0));
}

Got<std::shared_ptr<void>> Client::Watch(const Target& t, SignalFn fn) {
    auto conn = bus(t.name == std::string_view(names::kHelperName));
    if (!conn) return std::unexpected(conn.error());
    // GLib keeps only a raw pointer, so the handler lives on the heap until the subscription's
    // destroy callback deletes it.
    auto* held = new SignalFn(std::move(fn));
    const guint id = g_dbus_connection_signal_subscribe(
        *conn, nullptr, nullptr, nullptr, t.path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* member, GVariant* args,
           gpointer data) { (*static_cast<SignalFn*>(data))(iface, member, args); },
        held, [](gpointer data) { delete static_cast<SignalFn*>(data); });
    // The handle returned below holds a null pointer and exists for its deleter, which
    // unsubscribes when the last copy goes. Test the Got for success, not the pointer inside. The
    // connection is borrowed, so the handle must be dropped while the Client still holds it.
    GDBusConnection* c = *conn;
    // The signals come from the daemon's unique name, and the bus delivers them only with
    // a match rule; the subscription above adds one for the path.
    return std::shared_ptr<void>(nullptr, [c, id](void*) { g_dbus_connection_signal_unsubscribe(c, id); });
}

// Returns true once done() holds and false at the limit. done() is tested before the clock, so it
// runs at least once even with a limit of zero. It may block, and the limit is not looked at until
// it returns.
bool Client::WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit,
                       const std::function<void(std::chrono::seconds)>& tick) {
    const auto start = std::chrono::steady_clock::now();
    auto next_tick = start + std::chrono::seconds(1);
    bool wake = false;
    // The iteration below sleeps until something happens on the main context. This timer wakes it
    // every 200 ms, so the limit and the progress are checked even when no signal comes.
    const guint timer = g_timeout_add(200, [](gpointer p) -> gboolean { *static_cast<bool*>(p) = true; return G_SOURCE_CONTINUE; }, &wake);
    bool ok = false;
    for (;;) {
        if (done()) {
            ok = true;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - start >= limit) break;
        if (tick && now >= next_tick) {
            tick(std::chrono::duration_cast<std::chrono::seconds>(now - start));
            // Steps from the planned time and not from now, so ticks do not drift: one that comes
            // at 1.2 s is still followed by one due at 2 s.
            next_tick += std::chrono::seconds(1);
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    // The timer writes to the local variable wake, so it must be gone before this function
    // returns.
    g_source_remove(timer);
    return ok;
}

}  // namespace tavrin::ctl
