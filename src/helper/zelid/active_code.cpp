/*
 * Reads one string property over the system bus with a synchronous Properties.Get call.
 * GetActiveCode logs a failure and passes on the result of ReadActiveCode, which loads the
 * service's address from the settings file at each call, so an edited setting applies from the
 * next read.
 */
#include "helper/zelid/active_code.h"

#include <INIReader.h>
#include <gio/gio.h>

#include "common/bus/connection.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/sysroot.h"

namespace tavrin::helper::zelid {
namespace {

// The service answers at once or not at all; do not hold the caller for long.
constexpr int kCallTimeoutMs = 5000;

Result<std::string> ReadActiveCode() {
    auto bus = bus::SystemBus();
    if (!bus) return Fail(bus.error());
    ActivationService where = LoadActivationService();
    GErrorOut err;
    // GLib checks the reply against "(v)" and fails the call on a mismatch, so the unpacking below
    // can rely on that shape.
    GVariantPtr reply(g_dbus_connection_call_sync(
        *bus, where.Service.c_str(), where.Path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", where.Interface.c_str(), where.Property.c_str()), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, err.out()));
    if (!reply) return Fail(err.message());
    GVariantPtr value;
    {
        GVariant* v = nullptr;
        // The "v" format hands out a new reference, which `value` takes over and releases.
        g_variant_get(reply.get(), "(v)", &v);
        value.reset(v);
    }
    // The variant may hold a value of another type, and g_variant_get_string accepts only string
    // types.
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING))
        return Fail(std::string("value of type ") + g_variant_get_type_string(value.get()) + " is not a string");
    return std::string(g_variant_get_string(value.get(), nullptr));
}

}  // namespace

ActivationService LoadActivationService() {
    ActivationService s;
    INIReader ini(SysPath(kSettingsDir) + "/" + std::string(kSettingsName) + ".ini");
    // ParseError is also nonzero for a malformed line, so one bad line leaves all four defaults in
    // force.
    if (ini.ParseError() != 0) return s;
    auto take = [&](const char* key, std::string& field) {
        std::string v = ini.Get("activation", key, "");
        if (!v.empty()) field = v;
    };
    take("Service", s.Service);
    take("Path", s.Path);
    take("Interface", s.Interface);
    take("Property", s.Property);
    return s;
}

Result<std::string> GetActiveCode() {
    auto code = ReadActiveCode();
    if (!code) LOG_ERROR("get ActiveCode fail: {}", code.error().Text());
    return code;
}

}  // namespace tavrin::helper::zelid
