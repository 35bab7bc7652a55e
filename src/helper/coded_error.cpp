#include "helper/coded_error.h"

#include "common/json_text.h"

namespace tavrin::helper {

BusError CodedError(int code, std::string_view msg, std::string_view data_json) {
    JsonText j;
    j.BeginObject();
    j.Key("code").Int(code);
    j.Key("msg").String(msg);
    j.Key("data").Raw(data_json.empty() ? "null" : data_json);
    j.EndObject();
    return BusError {kErrFailed, j.Take()};
}

BusError CodedError(const Error& e) {
    if (const Error* n = e.Numbered()) return CodedError(n->Code(), n->Msg(), n->DataJSON());
    return CodedError(kCodeUnknown, e.Text());
}

}  // namespace tavrin::helper
