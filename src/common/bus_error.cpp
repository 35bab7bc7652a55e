/*
 * Converts GLib errors to Error values; a null one becomes "unknown error".
 */
#include "common/bus_error.h"

#include "common/glib_ptr.h"

namespace tavrin {

Error FromGError(const GError* err) {
    if (!err) return Error("unknown error");
    if (!g_dbus_error_is_remote_error(err)) return Error(err->message);
    GCharPtr name(g_dbus_error_get_remote_error(err));
    // Stripping edits the message in place, and err is const.
    GErrorPtr copy(g_error_copy(err));
    g_dbus_error_strip_remote_error(copy.get());
    return Error(copy->message, name ? name.get() : "");
}

}  // namespace tavrin
