#include "common/web/numbered_error.h"

namespace tavrin::web {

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

}  // namespace tavrin::web
