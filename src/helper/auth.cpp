#include "helper/auth.h"

#include <mutex>

#include "common/bus/connection.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "common/sysroot.h"
#include "helper/command.h"

namespace tavrin::helper {
namespace {

// The answer as PolicyKit gives it: (is authorised, is challenge, details).
struct AuthResult {
    bool authorized = false;
    bool challenge = false;
    std::vector<std::pair<std::string, std::string>> details;

    std::string Text() const {
        std::string s = fmt::format("{{{} {} map[", authorized, challenge);
        for (std::size_t i = 0; i < details.size(); ++i)
            s += (i ? " " : "") + details[i].first + ":" + details[i].second;
        return s + "]}";
    }
};

// PolicyKit checks go over a system-bus connection of their own. A check waits as long as
// the user leaves the dialog open, and the bus daemon limits how many calls one connection
// may have waiting for replies: checks left pending must not use up the shared
// connection's share, or every other outgoing call of the helper (the activation-code
// read, other users' checks) would fail at once.
Result<GDBusConnection*> AuthorityConnection() {
    static std::mutex mu;
    static GDBusConnection* conn = nullptr;  // kept for the life of the process
    std::lock_guard lk(mu);
    if (conn && !g_dbus_connection_is_closed(conn)) return conn;
    GErrorOut err;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, err.out()));
    if (!address) return Fail(err.message());
    GDBusConnection* fresh = g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err.out());
    if (!fresh) return Fail(err.message());
    g_dbus_connection_set_exit_on_close(fresh, FALSE);
    if (conn) g_object_unref(conn);
    conn = fresh;
    return conn;
}

Result<AuthResult> CallCheckAuthorization(const std::string& action, const std::string& sender) {
    auto bus = AuthorityConnection();
    if (!bus) {
        LOG_ERROR("dbus.SystemBus fail err={}", bus.error().Text());
        return Fail(bus.error());
    }
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(sender.c_str()));
    GErrorOut err;
    GVariantPtr reply(g_dbus_connection_call_sync(
        *bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
        g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, action.c_str(), nullptr, 1u, ""),
        G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, err.out()));
    if (!reply) {
        LOG_ERROR("call check auth failed, err: {}", err.message());
        return Fail(err.message());
    }
    AuthResult r;
    gboolean authorized = FALSE, challenge = FALSE;
    GVariantIter* details = nullptr;
    g_variant_get(reply.get(), "((bba{ss}))", &authorized, &challenge, &details);
    r.authorized = authorized;
    r.challenge = challenge;
    const gchar *k = nullptr, *v = nullptr;
    while (g_variant_iter_next(details, "{&s&s}", &k, &v)) r.details.emplace_back(k, v);
    g_variant_iter_free(details);
    LOG_DEBUG("call check auth success, ret: {}", r.Text());
    return r;
}

}  // namespace

Result<> checkAuth(const std::string& action, const std::string& sender) {
    auto result = CallCheckAuthorization(action, sender);
    if (!result) {
        LOG_ERROR("checkAuthByPolkit fail err={},sysBusName={}", result.error().Text(), sender);
        return Fail(result.error());
    }
    if (result->authorized) return {};
    std::optional<std::string> dismissed;
    for (const auto& [k, v] : result->details)
        if (k == "polkit.dismissed" && !dismissed) dismissed = v;
    if (dismissed && !dismissed->empty()) return Fail("", kAuthDismissedTag);
    LOG_ERROR("getDetailsKey fail err={},sysBusName={},inf={}", dismissed ? "none" : "key dont exist in details",
              sender, dismissed.value_or(""));
    return Fail("Policykit authentication failed");
}

void ModifyFileAttr(const std::string& path, const std::string& flag) {
    for (const char* tool : {"/usr/bin/chattr", "/bin/chattr"}) {
        ProgramRun run = RunProgram({SysPath(tool), flag, path}, true);
        if (!run.error) return;
        LOG_ERROR("Failed to modify file attr:{} {} {}", flag, run.output, run.error->Text());
    }
}

}  // namespace tavrin::helper
