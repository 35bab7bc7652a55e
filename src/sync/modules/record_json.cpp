/*
 * Turns record values into JSON and back, with one overload for each value type. Text enters
 * through ParseJson, which limits nesting and deals with bytes that are not UTF-8; the DecodeValue
 * overloads then check each value's kind and name the field in their errors. Encoding writes into
 * a shared Encoder and cannot fail midway: a number that is not finite only clears all_finite, so
 * FinishEncoding has to come last to turn that into an error.
 */
#include "sync/modules/record_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "common/base64.h"

namespace tavrin::sync::modules {
namespace {

// Nesting beyond this is refused before parsing, as the earlier decoder did; it also keeps
// the recursive walks over plugin values within any thread's stack.
constexpr int kMaxDepth = 10000;

// Counts open brackets in one pass without recursion. Brackets inside strings do not count, and a
// backslash skips the next character so that an escaped quote does not end the string. With limit
// 2, [[1]] passes and [[[1]]] fails at its third bracket.
bool DepthWithin(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

bool ValidUtf8(std::string_view s) {
    return json::ToValidUtf8(s) == s;
}

std::string_view KindOf(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::binary: return "binary";
        case Json::value_t::discarded: return "invalid";
        default: return "number";
    }
}

// Plugin values are kept as the earlier decoder kept them: every number as a double.
Result<> NormaliseAny(const Json& in, Json& out, std::string_view field) {
    switch (in.type()) {
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: {
            // Whole numbers beyond 2^53 can lose their last digits here: 9007199254740993 becomes
            // 9007199254740992.
            const double d = in.get<double>();
            if (!std::isfinite(d)) return Fail(fmt::format("json: number out of range in field \"{}\"", field));
            out = d;
            return {};
        }
        case Json::value_t::array:
            out = Json::array();
            for (const auto& item : in) {
                Json v;
                if (auto r = NormaliseAny(item, v, field); !r) return r;
                out.push_back(std::move(v));
            }
            return {};
        case Json::value_t::object:
            out = Json::object();
            for (const auto& [key, item] : in.items()) {
                Json v;
                if (auto r = NormaliseAny(item, v, field); !r) return r;
                out[key] = std::move(v);
            }
            return {};
        default:
            out = in;
            return {};
    }
}

}  // namespace

// Splits the scientific text into sign, digits and exponent, then places the decimal point itself.
// 123.45 arrives as 1.2345e+02, giving digits 12345 and exponent 2.
std::string FormatFloat(double v) {
    // The shortest digits that read back exactly, then laid out by hand: the plain fixed
    // form of to_chars prefers exact digits over zeros for large whole numbers.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) return "0";
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    if (!std::isfinite(v)) return std::string(sci);

    const std::size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    int exponent = 0;
    // from_chars does not accept a leading plus sign, so the start moves past it; a minus is left
    // for it to read.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exponent);
    std::string out;
    if (mantissa.starts_with('-')) {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    const double a = std::fabs(v);
    // Zero has to be excluded, since it is below 1e-6 and would otherwise be written with an
    // exponent. 1e21 becomes 1e+21, while 1e20 is still written out in full.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
        // Negative exponents lose a leading zero: 1e-07 is written 1e-7.
        if (exponent < 0 && exponent > -10) out.erase(out.size() - 2, 1);
        return out;
    }
    // The three layouts by example: 0.00012 has point -3 and gets three zeros after "0."; 1500 has
    // digits 15 and point 4, so two zeros are appended; 123.45 has point 3 and is split after 123.
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

void EncodeValue(Encoder& e, const std::string& v) { e.w.String(v); }
void EncodeValue(Encoder& e, bool v) { e.w.Bool(v); }
void EncodeValue(Encoder& e, uint32_t v) { e.w.Int(v); }
void EncodeValue(Encoder& e, int64_t v) { e.w.Int(v); }

void EncodeValue(Encoder& e, double v) {
    if (!std::isfinite(v)) {
        // null keeps the output well formed while encoding goes on; the flag is never set back
        // here, so one such number fails the whole record.
        e.all_finite = false;
        e.w.Null();
        return;
    }
    e.w.Raw(FormatFloat(v));
}

void EncodeValue(Encoder& e, const Bytes& v) {
    // keep_empty separates two kinds of empty: unset bytes are written as null, bytes that were
    // present but empty as a string.
    if (v.empty() && !v.keep_empty) {
        e.w.Null();
        return;
    }
    e.w.String(Base64Encode(v));
}

void EncodeValue(Encoder& e, const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: e.w.Bool(v.get<bool>()); return;
        case Json::value_t::string: e.w.String(v.get_ref<const std::string&>()); return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: EncodeValue(e, v.get<double>()); return;
        case Json::value_t::array:
            e.w.BeginArray();
            for (const auto& item : v) EncodeValue(e, item);
            e.w.EndArray();
            return;
        case Json::value_t::object:
            e.w.BeginObject();
            for (const auto& [key, item] : v.items()) {
                e.w.Key(key);
                EncodeValue(e, item);
            }
            e.w.EndObject();
            return;
        default: e.w.Null(); return;
    }
}

Result<std::string> FinishEncoding(Encoder& e) {
    if (!e.all_finite) return Fail("json: unsupported value: a number that is not finite");
    return e.w.Take();
}

Error TypeError(const Json& j, std::string_view field, std::string_view type) {
    return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", KindOf(j), field, type));
}

Result<> DecodeValue(const Json& j, std::string& v, std::string_view field) {
    // null succeeds and leaves v as it was, so a default set beforehand survives; the bool,
    // integer and double overloads do the same.
    if (j.is_null()) return {};
    if (!j.is_string()) return Fail(TypeError(j, field, "string"));
    v = j.get_ref<const std::string&>();
    return {};
}

Result<> DecodeValue(const Json& j, bool& v, std::string_view field) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return Fail(TypeError(j, field, "bool"));
    v = j.get<bool>();
    return {};
}

// Integers must be written as integers: 1.0 or 1e2 does not fill an integer field.
Result<> DecodeValue(const Json& j, uint32_t& v, std::string_view field) {
    if (j.is_null()) return {};
    // The range is checked on the 64-bit value before narrowing: 4294967295 is accepted,
    // 4294967296 is refused instead of wrapping to 0.
    if (j.is_number_unsigned() && j.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
        v = static_cast<uint32_t>(j.get<uint64_t>());
        return {};
    }
    // The parser stores a number with a minus sign as signed, so -0 misses the branch above; -1
    // also comes this far but is refused.
    if (j.is_number_integer() && !j.is_number_unsigned() && j.get<int64_t>() == 0) {
        v = 0;  // "-0"
        return {};
    }
    return Fail(TypeError(j, field, "uint32"));
}

Result<> DecodeValue(const Json& j, int64_t& v, std::string_view field) {
    if (j.is_null()) return {};
    // Unsigned must be tested first, because is_number_integer is true for unsigned values too.
    // 9223372036854775808 would otherwise be converted to a negative number instead of being
    // refused.
    if (j.is_number_unsigned()) {
        if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Fail(TypeError(j, field, "int64"));
        v = static_cast<int64_t>(j.get<uint64_t>());
        return {};
    }
    if (j.is_number_integer()) {
        v = j.get<int64_t>();
        return {};
    }
    return Fail(TypeError(j, field, "int64"));
}

Result<> DecodeValue(const Json& j, double& v, std::string_view field) {
    if (j.is_null()) return {};
    if (!j.is_number()) return Fail(TypeError(j, field, "float64"));
    const double d = j.get<double>();
    if (!std::isfinite(d)) return Fail(TypeError(j, field, "float64"));
    v = d;
    return {};
}

Result<> DecodeValue(const Json& j, Bytes& v, std::string_view field) {
    if (j.is_null()) {
        // Unlike the scalar overloads, null clears the old bytes, and dropping keep_empty makes
        // them encode as null again.
        v.clear();
        v.keep_empty = false;
        return {};
    }
    if (j.is_array()) {
        // Earlier writers never produced it, but their reader took a list of small
        // integers as the bytes themselves.
        Bytes out;
        // Filled apart from v, so a bad element leaves v unchanged. [1, null, 255] gives the bytes
        // 1, 0, 255; 256 or -1 fails, and the error names the element's kind, not the array's.
        out.reserve(j.size());
        for (const auto& item : j) {
            if (item.is_null()) {
                out.push_back(0);
            } else if (item.is_number_unsigned() && item.get<uint64_t>() <= 255) {
                out.push_back(static_cast<uint8_t>(item.get<uint64_t>()));
            } else if (item.is_number_integer() && !item.is_number_unsigned() && item.get<int64_t>() == 0) {
                out.push_back(0);
            } else {
                return Fail(TypeError(item, field, "uint8"));
            }
        }
        out.keep_empty = true;
        v = std::move(out);
        return {};
    }
    if (!j.is_string()) return Fail(TypeError(j, field, "[]uint8"));
    auto bytes = Base64Decode(j.get_ref<const std::string&>());
    if (!bytes) return Fail(Error::Wrap(fmt::format("json: field \"{}\"", field), bytes.error()));
    v.assign(bytes->begin(), bytes->end());
    // Set even when no bytes were decoded, so that an empty value is written back as a string and
    // not as null.
    v.keep_empty = true;
    return {};
}

Result<> DecodeValue(const Json& j, Json& v, std::string_view field) { return NormaliseAny(j, v, field); }

// Folds only A to Z, independent of locale; other bytes, including those of accented letters in
// UTF-8, must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The depth check runs before the parser sees the text. The text is first parsed as given, and
// only a failure on invalid UTF-8 leads to a second attempt on a repaired copy; if that copy has
// another fault, the second error is the one reported.
Result<Json> ParseJson(std::string_view text) {
    if (!DepthWithin(text, kMaxDepth)) return Fail("json: exceeded max depth");
    try {
        return Json::parse(text);
    } catch (const Json::exception& first) {
        // Bytes that are not UTF-8 are read as U+FFFD rather than refused; any other fault
        // stays a fault.
        if (ValidUtf8(text)) return Fail(fmt::format("json: {}", first.what()));
        try {
            return Json::parse(json::ToValidUtf8(text));
        } catch (const Json::exception& e) {
            return Fail(fmt::format("json: {}", e.what()));
        }
    }
}

}  // namespace tavrin::sync::modules
