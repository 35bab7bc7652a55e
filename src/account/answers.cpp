/*
 * Turns the service's JSON text into single values or into new JSON with fixed key names and
 * order. Each entry point first has ParseObject check the text, then reads fields through the
 * typed helpers, which find their key with Lookup. The first field of a wrong kind ends the call
 * with an error, so no partly filled result is returned. Input is held in the sorted JSON type and
 * output in the ordered one, since only the output's key order matters to readers.
 */
#include "account/answers.h"

#include <strings.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace tavrin::account {
namespace {

using Json = nlohmann::json;
using ordered = nlohmann::ordered_json;

Error WrongKind(std::string_view key, const char* kind) {
    return Error("answer field \"" + std::string(key) + "\" is not " + kind);
}

// The last argument turns exceptions off, so malformed text gives a discarded value, which must be
// tested for first. A list or a bare number is valid JSON but is refused, because fields are
// looked up by key.
Result<Json> ParseObject(std::string_view data) {
    Json j = Json::parse(data, nullptr, false);
    if (j.is_discarded()) return Fail("answer data is not JSON");
    if (!j.is_object()) return Fail("answer data is not an object");
    return j;
}

// The value under `key` in any letter case, or nullptr.
const Json* Lookup(const Json& obj, std::string_view key) {
    // The loop does not stop at a match, so the last one wins. Keys are sorted by byte with
    // capitals first: given both "ID" and "id", the value of "id" is returned. The pointer refers
    // into `obj` and is valid only while that lives unchanged.
    const Json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (it.key().size() == key.size() && ::strncasecmp(it.key().data(), key.data(), key.size()) == 0)
            found = &it.value();
    return found;
}

Result<std::string> StringField(const Json& obj, std::string_view key) {
    const Json* v = Lookup(obj, key);
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) return Fail(WrongKind(key, "a string"));
    return v->get<std::string>();
}

Result<int64_t> IntField(const Json& obj, std::string_view key) {
    const Json* v = Lookup(obj, key);
    if (!v || v->is_null()) return int64_t {0};
    if (v->is_number_integer()) return v->get<int64_t>();
    // A whole number written with a fraction part ("60.0") still counts; a real fraction
    // does not.
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // The size limit lies below the int64_t maximum of about 9.22e18, which keeps the cast
        // defined. 60.0 equals its truncation and gives 60; 60.5 does not and falls through to the
        // error.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
    }
    return Fail(WrongKind(key, "an integer"));
}

Result<bool> BoolField(const Json& obj, std::string_view key) {
    const Json* v = Lookup(obj, key);
    if (!v || v->is_null()) return false;
    if (!v->is_boolean()) return Fail(WrongKind(key, "a bool"));
    return v->get<bool>();
}

// Object keys as the caller reads them; texts that are not UTF-8 are repaired rather
// than refused.
std::string Dump(const ordered& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Result<std::string> AnswerString(std::string_view data, std::string_view key) {
    auto obj = ParseObject(data);
    if (!obj) return Fail(obj.error());
    return StringField(*obj, key);
}

Result<int64_t> AnswerInt(std::string_view data, std::string_view key) {
    auto obj = ParseObject(data);
    if (!obj) return Fail(obj.error());
    return IntField(*obj, key);
}

Result<std::string> DevicePageJSON(std::string_view data) {
    auto obj = ParseObject(data);
    if (!obj) return Fail(obj.error());

    ordered list = nullptr;  // null when there are no devices
    if (const Json* l = Lookup(*obj, "list"); l && !l->is_null()) {
        if (!l->is_array()) return Fail(WrongKind("list", "a list"));
        for (const Json& d : *l) {
            if (!d.is_object()) return Fail(WrongKind("list", "a list of objects"));
            ordered dev = ordered::object();
            for (const char* k : {"deviceCode", "deviceModel"}) {
                auto s = StringField(d, k);
                if (!s) return Fail(s.error());
                dev[k] = *s;
            }
            auto type = IntField(d, "deviceType");
            if (!type) return Fail(type.error());
            dev["deviceType"] = *type;
            for (const char* k : {"hostName", "id", "osVersion", "unionid"}) {
                auto s = StringField(d, k);
                if (!s) return Fail(s.error());
                dev[k] = *s;
            }
            // The first push_back turns the null value into an array. An empty "list" from the
            // service never gets here, so it comes out as null, just like a missing one.
            list.push_back(std::move(dev));
        }
    }

    ordered page = ordered::object();
    // Takes the place of a missing or null page, so the loop below writes three zeros. It must
    // outlive `src`, which may refer to it.
    const Json empty = Json::object();
    const Json* p = Lookup(*obj, "page");
    if (p && !p->is_null() && !p->is_object()) return Fail(WrongKind("page", "an object"));
    const Json& src = (p && p->is_object()) ? *p : empty;
    for (const char* k : {"page_index", "page_size", "total"}) {
        auto n = IntField(src, k);
        if (!n) return Fail(n.error());
        page[k] = *n;
    }

    ordered out = ordered::object();
    out["list"] = std::move(list);
    out["Page"] = std::move(page);
    return Dump(out);
}

Result<std::string> MeteInfoJSON(std::string_view data) {
    auto obj = ParseObject(data);
    if (!obj) return Fail(obj.error());
    ordered out = ordered::object();
    // The string fields are read in two loops because the output keeps insertion order and the
    // boolean belongs between them.
    for (const char* k : {"region", "username", "nickname", "phoneNumber", "email", "profileImage"}) {
        auto s = StringField(*obj, k);
        if (!s) return Fail(s.error());
        out[k] = *s;
    }
    auto empty = BoolField(*obj, "passwordEmpty");
    if (!empty) return Fail(empty.error());
    out["passwordEmpty"] = *empty;
    for (const char* k : {"encryptPhoneNumber", "encryptEmail"}) {
        auto s = StringField(*obj, k);
        if (!s) return Fail(s.error());
        out[k] = *s;
    }
    return Dump(out);
}

}  // namespace tavrin::account
