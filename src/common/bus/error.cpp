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

BusError GenErrorByErr(const Error& err) {
    // A wrapped value still reports its own code: callers recognise failures by "code".
    if (const Error* n = err.Numbered()) {
        Error bare = Error::Numbered(n->Code(), n->Msg(), n->DataJSON());
        return {kErrFailed, bare.Text()};
    }
    return {kErrFailed, Error::Numbered(kUnknownErrorCode, err.Text()).Text()};
}

}  // namespace tavrin::bus
