/*
 * Reads one boolean property with a blocking D-Bus call, turning each failure along the way into
 * false.
 */
#include "daemon/login_state.h"

#include "common/bus/connection.h"
#include "common/bus/error.h"
#include "common/glib_ptr.h"
#include "common/log.h"

namespace tavrin::daemon {

bool GetTavrinIDLoginState() {
    auto bus = bus::SessionBus();
    if (!bus) return false;
    GErrorOut err;
    GVariantPtr reply(g_dbus_connection_call_sync(
        *bus, "com.tavrin.tavrinid", "/com/tavrin/tavrinid", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "com.tavrin.tavrinid", "IsLogin"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, err.out()));
    if (!reply) {
        LOG_ERROR("get tavrinid IsLogin fail err={}", bus::FromGError(err.get()).Text());
        return false;
    }
    GVariantPtr value;
    {
        GVariant* inner = nullptr;
        g_variant_get(reply.get(), "(v)", &inner);
        // The "v" format hands out a new reference to the inner value, so the smart pointer has to
        // own it.
        value.reset(inner);
    }
    // The "(v)" reply type leaves the boxed type open, while g_variant_get_boolean accepts only a
    // boolean.
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
        LOG_ERROR("tavrinid IsLogin is not a bool: {}", g_variant_get_type_string(value.get()));
        return false;
    }
    return g_variant_get_boolean(value.get());
}

}  // namespace tavrin::daemon
