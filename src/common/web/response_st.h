// The envelope every web service answers with on status 200.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json/fields.h"

namespace tavrin::web {

struct ResponseSt {
    bool Result = false;    // "result"
    int64_t Code = 0;       // "code", the service's error code when Result is false
    std::string Message;    // "msg"
    nlohmann::json Data;    // "data", null when absent
    nlohmann::json Err;     // "err", read and not used

    static constexpr auto Fields() {
        using json::F;
        return std::tuple{F("result", &ResponseSt::Result), F("code", &ResponseSt::Code),
                          F("msg", &ResponseSt::Message), F("data", &ResponseSt::Data), F("err", &ResponseSt::Err)};
    }
};

// Decodes an answer body. Member names match ignoring letter case, but a member spelled
// exactly like its field wins over every differently spelled one wherever it stands;
// otherwise the later of two members naming one field counts. A null member leaves the
// field at its zero value, and a body of "null" is an empty envelope. A number beyond a
// double's range anywhere fails the decoding. A failure is a plain error whose text never
// quotes the body.
Result<ResponseSt> ParseResponseSt(std::string_view body);

// Deepest nesting of arrays and objects accepted in an answer. Decoding, copying and
// writing a value recurse once per level, and answers run on worker threads; real
// answers nest a handful of levels.
inline constexpr int kMaxAnswerDepth = 1000;

}  // namespace tavrin::web
