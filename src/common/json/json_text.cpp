/*
 * Checks a JSON value for numbers JSON cannot carry, rewrites whole doubles as integers in a copy,
 * and prints that copy as compact text.
 */
#include "common/json/json_text.h"

#include <cmath>

namespace tavrin::json {
namespace {

using Json = nlohmann::json;

Json Normalised(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            Json out = Json::object();
            for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Normalised(*it);
            return out;
        }
        case Json::value_t::array: {
            Json out = Json::array();
            for (const auto& e : v) out.push_back(Normalised(e));
            return out;
        }
        case Json::value_t::number_float: {
            double d = v.get<double>();
            constexpr double kLimit = 9223372036854775808.0;  // 2^63
            // The strict bounds keep the cast in range: 3.0 becomes 3, while 2.5 and 2^63 stay
            // doubles.
            if (d == std::trunc(d) && d > -kLimit && d < kLimit) return Json(static_cast<int64_t>(d));
            return v;
        }
        default: return v;
    }
}

}  // namespace

bool AllNumbersFinite(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object:
        case Json::value_t::array:
            for (const auto& e : v)
                if (!AllNumbersFinite(e)) return false;
            return true;
        case Json::value_t::number_float: return std::isfinite(v.get<double>());
        default: return true;
    }
}

Result<std::string> MarshalJSON(const Json& value) {
    // Checked first because the library would print such a number as null without an error.
    if (!AllNumbersFinite(value)) return Fail("json: unsupported value: a number that is not finite");
    // The replace handler substitutes invalid UTF-8; the library's default handler would throw.
    return Normalised(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tavrin::json
