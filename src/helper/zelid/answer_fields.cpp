#include "helper/zelid/answer_fields.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "common/ascii_fold.h"
#include "common/json/record_json.h"

namespace tavrin::helper::zelid {
namespace {

using Json = json::Doc;

// The value of the last key matching `key`, or nullopt (also for null data). Unlike the
// records read elsewhere, a null member counts here like any other: the last matching key
// decides, and a null one makes the field empty. That is what these answers' callers were
// promised (see the header).
Result<std::optional<Json>> Field(std::string_view data, std::string_view key) {
    auto doc = json::ParseDoc(data);
    if (!doc) return Fail("answer data is not JSON");
    if (doc->is_null()) return std::optional<Json>();
    if (!doc->is_object()) return Fail("answer data is not an object");
    const Json* found = nullptr;
    for (const auto& [k, v] : json::Members(*doc))
        if (EqualFoldAscii(k, key)) found = &v;
    if (!found || found->is_null()) return std::optional<Json>();
    return std::optional<Json>(*found);
}

Error WrongKind(std::string_view key, std::string_view kind) {
    return Error(fmt::format("answer field {} is not {}", key, kind));
}

}  // namespace

Result<std::string> AnswerString(std::string_view data, std::string_view key) {
    auto f = Field(data, key);
    if (!f) return Fail(f.error());
    if (!*f) return std::string();
    if (!(*f)->is_string()) return Fail(WrongKind(key, "a string"));
    return (*f)->get<std::string>();
}

Result<bool> AnswerBool(std::string_view data, std::string_view key) {
    auto f = Field(data, key);
    if (!f) return Fail(f.error());
    if (!*f) return false;
    if (!(*f)->is_boolean()) return Fail(WrongKind(key, "a bool"));
    return (*f)->get<bool>();
}

Result<int64_t> AnswerInt(std::string_view data, std::string_view key) {
    auto f = Field(data, key);
    if (!f) return Fail(f.error());
    if (!*f) return int64_t{0};
    const Json& v = **f;
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Fail(WrongKind(key, "a 64-bit integer"));
        return v.get<int64_t>();
    }
    return Fail(WrongKind(key, "an integer"));
}

}  // namespace tavrin::helper::zelid
