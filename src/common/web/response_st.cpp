#include "common/web/response_st.h"

#include <strings.h>

#include <limits>
namespace tavrin::web {
namespace {

using nlohmann::json;

// Whether the nesting of arrays and objects stays within the limit. Checked before
// parsing so that a hostile answer cannot make the recursive writer run out of stack.
bool DepthWithinLimit(std::string_view s) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxAnswerDepth) return false;
        } else if (c == ']' || c == '}') --depth;
    }
    return true;
}

const json* Member(const json& obj, std::string_view name) {
    if (auto it = obj.find(name); it != obj.end()) return &*it;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (it.key().size() == name.size() && strncasecmp(it.key().data(), name.data(), name.size()) == 0)
            return &*it;
    return nullptr;
}

Error TypeError(const json& v, std::string_view field) {
    return Error("cannot decode " + std::string(v.type_name()) + " into field \"" + std::string(field) + "\"");
}

}  // namespace

Result<ResponseSt> ParseResponseSt(std::string_view body) {
    if (!DepthWithinLimit(body)) return Fail("exceeded max depth");
    json doc;
    try {
        doc = json::parse(body);
    } catch (const json::parse_error& e) {
        // The library's own message quotes what it last read; keep answer bytes out.
        if (e.byte >= body.size()) return Fail("unexpected end of JSON input");
        return Fail("invalid JSON at byte " + std::to_string(e.byte));
    } catch (const json::exception&) {
        return Fail("number out of range");
    }
    ResponseSt r;
    if (doc.is_null()) return r;
    if (!doc.is_object()) return Fail(TypeError(doc, "envelope"));

    if (const json* v = Member(doc, "result"); v && !v->is_null()) {
        if (!v->is_boolean()) return Fail(TypeError(*v, "result"));
        r.Result = v->get<bool>();
    }
    if (const json* v = Member(doc, "code"); v && !v->is_null()) {
        if (v->is_number_integer() && !v->is_number_unsigned()) r.Code = v->get<int64_t>();
        else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
            r.Code = static_cast<int64_t>(v->get<uint64_t>());
        else return Fail(TypeError(*v, "code"));
    }
    if (const json* v = Member(doc, "msg"); v && !v->is_null()) {
        if (!v->is_string()) return Fail(TypeError(*v, "msg"));
        r.Message = v->get<std::string>();
    }
    if (const json* v = Member(doc, "data")) r.Data = *v;
    if (const json* v = Member(doc, "err")) r.Err = *v;
    return r;
}

}  // namespace tavrin::web
