#include "common/errors.h"

#include <gio/gio.h>

namespace tavrin {

Error errSt::ToError(std::string tag) const {
    return Error::Numbered(Ret, Msg, Data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                           std::move(tag));
}

std::optional<errSt> errSt::From(const Error& err) {
    const Error* n = err.Numbered();
    if (!n) return std::nullopt;
    errSt v{.Ret = n->Code(), .Msg = n->Msg()};
    // Data is kept as JSON text written by us, so it always parses; guard anyway rather
    // than throw across the boundary.
    v.Data = nlohmann::json::parse(n->DataJSON(), nullptr, false);
    if (v.Data.is_discarded()) v.Data = nullptr;
    return v;
}

BusError GenErrorByErr(const Error& err) {
    // A wrapped value still reports its own code: callers recognise failures by "code".
    if (const Error* n = err.Numbered()) {
        Error bare = Error::Numbered(n->Code(), n->Msg(), n->DataJSON());
        return {kBusErrorFailed, bare.Text()};
    }
    return {kBusErrorFailed, Error::Numbered(kUnknownErrorCode, err.Text()).Text()};
}

void ReturnBusError(GDBusMethodInvocation* invocation, const BusError& err) {
    g_dbus_method_invocation_return_dbus_error(invocation, err.name.c_str(), err.message.c_str());
}

}  // namespace tavrin
