#include "daemon/helper_client.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "common/bus/connection.h"
#include "common/bus/error.h"
#include "common/glib_ptr.h"
#include "common/settings.h"

namespace tavrin::daemon::helper_client {
namespace {

constexpr const char* kName = "com.tavrin.sync.Helper";
constexpr const char* kPath = "/com/tavrin/sync/Helper";
constexpr const char* kInterface = "com.tavrin.sync.Helper";

std::mutex g_init_mu;
std::atomic<GDBusConnection*> g_conn {nullptr};

// Calls a helper method and answers its reply, whose type must be `reply_type`.
Result<GVariantPtr> Call(const char* method, GVariant* args, const char* reply_type, int timeout_ms = -1) {
    GDBusConnection* conn = g_conn.load();
    if (!conn) {
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return Fail(kUninitialized);
    }
    GErrorOut err;
    GVariantPtr reply(g_dbus_connection_call_sync(conn, kName, kPath, kInterface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, err.out()));
    if (!reply) return Fail(bus::FromGError(err.get()));
    return reply;
}

Result<bool> CallBool(const char* method, GVariant* args) {
    auto reply = Call(method, args, "(b)");
    if (!reply) return Fail(reply.error());
    gboolean b = FALSE;
    g_variant_get(reply->get(), "(b)", &b);
    return static_cast<bool>(b);
}

}  // namespace

Result<> Init() {
    InitEnv();
    std::lock_guard lk(g_init_mu);
    if (g_conn.load()) return {};
    auto bus = bus::SystemBus();
    if (!bus) return Fail(bus.error());
    g_conn.store(*bus);
    return {};
}

Result<Hardware> GetHardware() {
    auto reply = Call("GetHardware", nullptr, "((sssssbxxss(ssssssssssss)))");
    if (!reply) return Fail(reply.error());
    GVariantPtr record(g_variant_get_child_value(reply->get(), 0));
    auto hw = HardwareFromVariant(record.get());
    if (!hw) return hw;
    const char* user = std::getenv("USER");
    hw->Username = user ? user : "";
    return hw;
}

Result<> ConfirmPrivacy(const std::string& id) {
    auto reply = Call("ConfirmPrivacy", g_variant_new("(s)", id.c_str()), "()");
    if (!reply) return Fail(reply.error());
    return {};
}

Result<bool> HasConfirmPrivacy(const std::string& id) {
    return CallBool("HasConfirmPrivacy", g_variant_new("(s)", id.c_str()));
}

Result<> EnableDeveloperMode(const std::vector<uint8_t>& data) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
    auto reply = Call("EnableDeveloperMode", g_variant_new_tuple(&bytes, 1), "()", G_MAXINT);
    if (!reply) return Fail(reply.error());
    return {};
}

Result<bool> IsDeveloperMode() { return CallBool("IsDeveloperMode", nullptr); }

}  // namespace tavrin::daemon::helper_client
