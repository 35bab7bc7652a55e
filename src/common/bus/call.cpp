/*
 * Builds the call message by hand and blocks until the reply comes, so that an error reply can be
 * read from the message itself and not from a translated GError. Local failures come back through
 * FromGError, the peer's own through FromErrorReply.
 */
#include "common/bus/call.h"

#include <string>

#include "common/bus/error.h"

namespace tavrin::bus {

Result<GVariantPtr> Call(GDBusConnection* conn, const char* dest, const char* path, const char* iface,
                         const char* method, GVariant* args, const char* reply_type, int timeout_ms) {
    // Owned before the first return, so that a floating argument is released on every path.
    GVariantPtr owned_args = TakeVariant(args);
    if (!conn) return Fail("no bus connection");
    GObjectPtr<GDBusMessage> msg(g_dbus_message_new_method_call(dest, path, iface, method));
    if (owned_args) g_dbus_message_set_body(msg.get(), owned_args.get());
    GErrorOut err;
    GObjectPtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
        conn, msg.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout_ms, nullptr, nullptr, err.out()));
    if (!reply) return Fail(FromGError(err.get()));
    // GDBus hands an error reply back as an ordinary message and sets no GError for it.
    if (g_dbus_message_get_message_type(reply.get()) == G_DBUS_MESSAGE_TYPE_ERROR)
        return Fail(FromErrorReply(reply.get()));
    GVariant* body = g_dbus_message_get_body(reply.get());
    GVariantPtr out = TakeVariant(body ? g_variant_ref(body) : g_variant_new_tuple(nullptr, 0));
    if (reply_type && !g_variant_is_of_type(out.get(), G_VARIANT_TYPE(reply_type)))
        return Fail(std::string("method '") + method + "' returned type '" + g_variant_get_type_string(out.get()) +
                    "', but expected '" + reply_type + "'");
    return out;
}

}  // namespace tavrin::bus
