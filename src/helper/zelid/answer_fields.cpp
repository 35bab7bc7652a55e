#include "helper/zelid/answer_fields.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>

namespace tavrin::helper::zelid {
namespace {

using Json = nlohmann::ordered_json;  // document order decides between keys of one name

bool SameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The value of the last key matching `key`, or nullopt (also for null data).
Result<std::optional<Json>> Field(std::string_view data, std::string_view key) {
    Json doc = Json::parse(data, nullptr, false);
    if (doc.is_discarded()) return Fail("answer data is not JSON");
    if (doc.is_null()) return std::optional<Json>();
    if (!doc.is_object()) return Fail("answer data is not an object");
    std::optional<Json> found;
    for (const auto& [k, v] : doc.items())
        if (SameKey(k, key)) found = v;
    if (found && found->is_null()) found.reset();
    return found;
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
