#include "common/bus/error.h"

#include "common/glib_ptr.h"

namespace tavrin::bus {

namespace {
// The code of any error that is not a numbered value.
constexpr int kUnknownErrorCode = 7500;
}  // namespace

Error FromGError(const GError* err) {
    if (!err) return Error("unknown error");
    if (!g_dbus_error_is_remote_error(err)) return Error(err->message);
    GCharPtr name(g_dbus_error_get_remote_error(err));
    GErrorPtr copy(g_error_copy(err));
    g_dbus_error_strip_remote_error(copy.get());
    return Error(copy->message, name ? name.get() : "");
}

Error FromErrorReply(GDBusMessage* reply) {
    if (!reply || g_dbus_message_get_message_type(reply) != G_DBUS_MESSAGE_TYPE_ERROR)
        return Error("not an error reply");
    const char* name = g_dbus_message_get_error_name(reply);
    std::string text;
    // By convention the text is the first argument; take it even when more follow.
    if (GVariant* body = g_dbus_message_get_body(reply);
        body && g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(body) > 0) {
        GVariantPtr first(g_variant_get_child_value(body, 0));
        if (g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING)) text = g_variant_get_string(first.get(), nullptr);
    }
    return Error(std::move(text), name ? name : "");
}

std::string BusErrorName(const Error& err) {
    // Error names have the form of interface names; the tags of our fixed errors do not.
    for (const Error* e = &err; e; e = e->Cause())
        if (!e->Tag().empty() && g_dbus_is_interface_name(e->Tag().c_str())) return e->Tag();
    return "";
}

std::string TextOrBusName(const Error& err) {
    std::string text = err.Text();
    return text.empty() ? BusErrorName(err) : text;
}

BusError GenErrorByErr(const Error& err) {
    // A wrapped value still reports its own code: callers recognise failures by "code".
    if (const Error* n = err.Numbered()) {
        Error bare = Error::Numbered(n->Code(), n->Msg(), n->DataJSON());
        return {kErrFailed, bare.Text()};
    }
    return {kErrFailed, Error::Numbered(kUnknownErrorCode, err.Text()).Text()};
}

}  // namespace tavrin::bus
