#include "daemon/helper_client.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/bus/call.h"
#include "common/bus/connection.h"
#include "common/bus/error.h"
#include "common/bus/names.h"
#include "common/glib_ptr.h"
#include "common/settings.h"

namespace tavrin::daemon::helper_client {
namespace {

constexpr const char* kName = bus::names::kHelperName;
constexpr const char* kPath = bus::names::kHelperPath;
constexpr const char* kInterface = bus::names::kHelperIface;

std::mutex g_init_mu;
// The client's own reference, taken once and kept for the life of the process; the calls
// read the pointer without the lock, which is why it is never replaced or released.
bus::Connection g_held;
std::atomic<GDBusConnection*> g_conn {nullptr};

// Calls a helper method and answers its reply, whose type must be `reply_type`. An error
// answered with a name and no text keeps an empty text.
Result<GVariantPtr> Call(const char* method, GVariant* args, const char* reply_type, int timeout_ms = -1) {
    GDBusConnection* conn = g_conn.load(std::memory_order_acquire);
    if (!conn) {
        GVariantPtr dropped = TakeVariant(args);
        return Fail(kUninitialized);
    }
    return bus::Call(conn, kName, kPath, kInterface, method, args, reply_type, timeout_ms);
}

Result<bool> CallBool(const char* method, GVariant* args) {
    auto reply = Call(method, args, "(b)");
    if (!reply) return Fail(reply.error());
    gboolean b = FALSE;
    g_variant_get(reply->get(), "(b)", &b);
    return static_cast<bool>(b);
}

// The "(s)" arguments of an id. GVariant refuses a string that is not UTF-8 (or holds a
// NUL) with a null value, which would break the call; such an id is an error here, not
// altered, because the helper records ids as given.
Result<GVariant*> IdArgs(const std::string& id) {
    if (!g_utf8_validate(id.data(), static_cast<gssize>(id.size()), nullptr) || id.find('\0') != std::string::npos)
        return Fail("id is not valid UTF-8 text");
    return g_variant_new("(s)", id.c_str());
}

}  // namespace

Result<> Init() {
    InitEnv();
    std::lock_guard lk(g_init_mu);
    if (g_conn.load(std::memory_order_acquire)) return {};
    auto bus = bus::KeepSystemBus();
    if (!bus) return Fail(bus.error());
    g_held = std::move(*bus);
    g_conn.store(g_held.get(), std::memory_order_release);
    return {};
}

Result<Hardware> GetHardware() {
    static const std::string kReplyType = std::string("(") + kHardwareSignature + ")";
    auto reply = Call("GetHardware", nullptr, kReplyType.c_str());
    if (!reply) return Fail(reply.error());
    GVariantPtr record(g_variant_get_child_value(reply->get(), 0));
    auto hw = HardwareFromVariant(record.get());
    if (!hw) return hw;
    const char* user = std::getenv("USER");
    hw->Username = user ? user : "";
    return hw;
}

Result<> ConfirmPrivacy(const std::string& id) {
    auto args = IdArgs(id);
    if (!args) return Fail(args.error());
    auto reply = Call("ConfirmPrivacy", *args, "()");
    if (!reply) return Fail(reply.error());
    return {};
}

Result<bool> HasConfirmPrivacy(const std::string& id) {
    auto args = IdArgs(id);
    if (!args) return Fail(args.error());
    return CallBool("HasConfirmPrivacy", *args);
}

Result<> EnableDeveloperMode(const std::vector<uint8_t>& data) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
    auto reply = Call("EnableDeveloperMode", g_variant_new_tuple(&bytes, 1), "()", G_MAXINT);
    if (!reply) return Fail(reply.error());
    return {};
}

Result<bool> IsDeveloperMode() { return CallBool("IsDeveloperMode", nullptr); }

}  // namespace tavrin::daemon::helper_client
