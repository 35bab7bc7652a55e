#include "common/web/response_st.h"

#include "common/json/record_json.h"

namespace tavrin::web {
namespace {

Error TypeError(const json::Doc& v, const json::Target& at) {
    return Error("cannot decode " + std::string(v.type_name()) + " into field \"" + std::string(at.field) + "\"");
}

// Unlike the other readers, an exactly spelled member wins here wherever it stands. That is
// this reader's documented contract (see the header), and every service's answer goes
// through it: changing which member counts would change it for all of them at once.
constexpr json::Format kEnvelopeFormat{.mismatch_text = &TypeError, .exact_key_wins = true};

}  // namespace

Result<ResponseSt> ParseResponseSt(std::string_view body) {
    // Checked before parsing so that a hostile answer cannot make the recursive copy and
    // writer run out of stack.
    if (!json::DepthWithin(body, kMaxAnswerDepth)) return Fail("exceeded max depth");
    auto doc = json::ParseDoc(body);
    if (!doc) {
        // The parser's own message quotes what it last read; keep answer bytes out.
        if (!doc.error().syntax) return Fail("number out of range");
        if (doc.error().byte >= body.size()) return Fail("unexpected end of JSON input");
        return Fail("invalid JSON at byte " + std::to_string(doc.error().byte));
    }
    ResponseSt r;
    if (auto res = json::DecodeDoc(*doc, r, kEnvelopeFormat, {.field = "envelope"}); !res) return Fail(res.error());
    return r;
}

}  // namespace tavrin::web
