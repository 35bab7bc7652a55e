/*
 * Parses JSON text into Doc values that keep repeated names, decodes those into C++ members, and
 * encodes members back to text. Text enters through ParseJson, which limits the nesting, calls
 * ParseDoc and tries again with repaired bytes when the UTF-8 is invalid. The DecodeValue
 * overloads then fill one member each and report wrong types through Reader, which either stops or
 * notes the first mismatch until Finish. The EncodeValue overloads write to the Encoder's
 * JsonWriter and note failures there, so FinishEncoding has to be the last step.
 */
#include "common/json/record_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "common/ascii_fold.h"
#include "common/base64.h"

namespace tavrin::json {
namespace {

// Nesting beyond this is refused before parsing, as the earlier decoder did; it also keeps
// the recursive walks over free-form values within any thread's stack.
constexpr int kMaxDepth = 10000;

// Builds a Doc from the parser's events. Unlike the library's own builder it appends every
// member, so an object keeps a name given twice.
class DocBuilder {
public:
    // Builds in place in the caller's Doc, which must outlive the builder and may hold a partial
    // value after a failed parse.
    explicit DocBuilder(Doc& root) : root_(root) {}

    bool null() { return Put(nullptr); }
    bool boolean(bool v) { return Put(v); }
    bool number_integer(Doc::number_integer_t v) { return Put(v); }
    bool number_unsigned(Doc::number_unsigned_t v) { return Put(v); }
    bool number_float(Doc::number_float_t v, const Doc::string_t&) { return Put(v); }
    bool string(Doc::string_t& v) { return Put(std::move(v)); }
    bool binary(Doc::binary_t& v) { return Put(Doc::binary(std::move(v))); }
    bool start_object(std::size_t) {
        Put(Doc::object());
        // Put has just stored the empty container and left its address in `last_`; from here on,
        // values go into it.
        open_.push_back(last_);
        return true;
    }
    bool key(Doc::string_t& k) {
        // Held until the value's event arrives, when Put moves it into the new member.
        key_ = std::move(k);
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Put(Doc::array());
        open_.push_back(last_);
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        // Other exceptions, such as the one for a number too large for a double, are not syntax
        // faults, and ParseDoc tries no repair for them.
        failure_.syntax = std::is_same_v<Exception, nlohmann::detail::parse_error>;
        if constexpr (std::is_same_v<Exception, nlohmann::detail::parse_error>) failure_.byte = ex.byte;
        failure_.message = ex.what();
        return false;
    }

    const ParseFailure& failure() const { return failure_; }

private:
    // Adds `v` to the innermost open array or object, or makes it the root. While a value
    // is open only it grows, so the pointers to the open ones stay valid.
    bool Put(Doc&& v) {
        // An empty stack means that this is the top-level value.
        if (open_.empty()) {
            root_ = std::move(v);
            last_ = &root_;
        } else if (Doc& top = *open_.back(); top.is_array()) {
            auto& items = top.get_ref<Doc::array_t&>();
            items.push_back(std::move(v));
            last_ = &items.back();
        } else {
            // The vector under the object: its own insertion would keep one member per name.
            auto& members = static_cast<Doc::object_t::Container&>(top.get_ref<Doc::object_t&>());
            members.emplace_back(std::move(key_), std::move(v));
            last_ = &members.back().second;
        }
        return true;
    }

    Doc& root_;
    std::vector<Doc*> open_;
    Doc* last_ = nullptr;
    std::string key_;
    ParseFailure failure_;
};

// ToValidUtf8 leaves valid text unchanged, so equality proves that nothing had to be replaced.
bool ValidUtf8(std::string_view s) { return ToValidUtf8(s) == s; }

// Free-form values are kept as the earlier decoder kept them: every number as a double.
Result<> NormaliseAny(const Doc& in, Json& out, std::string_view field) {
    switch (in.type()) {
        case Doc::value_t::number_integer:
        case Doc::value_t::number_unsigned:
        case Doc::value_t::number_float: {
            // Integers lose exactness beyond 2^53: 9007199254740993 becomes 9007199254740992.
            const double d = in.get<double>();
            if (!std::isfinite(d)) return Fail(fmt::format("json: number out of range in field \"{}\"", field));
            out = d;
            return {};
        }
        case Doc::value_t::array:
            out = Json::array();
            for (const auto& item : in) {
                Json v;
                if (auto r = NormaliseAny(item, v, field); !r) return r;
                out.push_back(std::move(v));
            }
            return {};
        case Doc::value_t::object:
            out = Json::object();
            for (const auto& [key, item] : Members(in)) {
                Json v;
                if (auto r = NormaliseAny(item, v, field); !r) return r;
                // Assigning by name makes a later member replace an earlier one of the same name.
                out[key] = std::move(v);
            }
            return {};
        default:
            out = ToJson(in);
            return {};
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a u-escape (a backslash, "u" and four hex digits) at `at`, or -1.
int EscapedUnit(std::string_view text, std::size_t at) {
    // The length test comes first, so callers may ask about a position at or past the end and get
    // -1.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int d = HexDigit(text[i]);
        if (d < 0) return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

// The text with every escaped surrogate that is not part of a high-low pair written as a
// u-escape of U+FFFD, which is how the earlier decoder read it (the record is kept, the
// character becomes U+FFFD); nullopt when there is none. The escapes have the same length,
// so byte positions in parse errors stay those of the original text.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
    std::optional<std::string> out;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            // Outside strings only the opening quote matters, because escapes occur only within
            // strings.
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\') continue;
        const int unit = EscapedUnit(text, i);
        // Also taken for -1, that is, for a backslash that starts no complete u-escape. Skipping
        // the next character keeps an escaped quote from ending the string and the second of two
        // backslashes from starting an escape.
        if (unit < 0xD800 || unit > 0xDFFF) {
            ++i;  // the escaped character; the rest of a u-escape is plain hex digits
            continue;
        }
        const int next = EscapedUnit(text, i + 6);
        // D83D followed by DE00 is such a pair: twelve characters, skipped by 11 here and one more
        // by the loop. A high surrogate without its partner is replaced alone, and whatever
        // follows is examined in its own right.
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            i += 11;  // a proper pair
            continue;
        }
        // The copy is made at the first replacement only. Since lengths match, `i` stays valid in
        // both texts.
        if (!out) out.emplace(text);
        out->replace(i, 6, "\\ufffd");
        i += 5;
    }
    return out;
}

}  // namespace

std::expected<Doc, ParseFailure> ParseDoc(std::string_view text) {
    Doc doc;
    DocBuilder builder(doc);
    // The final argument makes the parser insist on the end of the text, so anything but white
    // space after the value is an error.
    if (Doc::sax_parse(text, &builder, Doc::input_format_t::json, true)) return doc;
    // The parser refuses a lone surrogate escape; earlier readers took it as U+FFFD.
    if (builder.failure().syntax)
        if (auto repaired = ReplaceLoneSurrogates(text)) {
            Doc again;
            DocBuilder second(again);
            if (Doc::sax_parse(*repaired, &second, Doc::input_format_t::json, true)) return again;
            // The repaired text may still have another fault, and that one is reported.
            return std::unexpected(second.failure());
        }
    return std::unexpected(builder.failure());
}

std::vector<std::pair<std::string_view, const Doc*>> Entries(const Doc& object) {
    // Sorts by name and lets a later duplicate overwrite an earlier one: members b, a, b give a
    // and the second b. The result borrows from `object`, which has to outlive it.
    std::map<std::string_view, const Doc*> last;
    for (const auto& [key, value] : Members(object)) last[key] = &value;
    return {last.begin(), last.end()};
}

Json ToJson(const Doc& v) {
    switch (v.type()) {
        case Doc::value_t::object: {
            Json out = Json::object();
            // Repeated names collapse here, as Json holds one member per name.
            for (const auto& [key, item] : Members(v)) out[key] = ToJson(item);
            return out;
        }
        case Doc::value_t::array: {
            Json out = Json::array();
            for (const auto& item : v) out.push_back(ToJson(item));
            return out;
        }
        case Doc::value_t::null: return nullptr;
        case Doc::value_t::boolean: return v.get<bool>();
        case Doc::value_t::string: return v.get_ref<const std::string&>();
        // Signed, unsigned and floating numbers are carried over separately, so large integers do
        // not pass through a double.
        case Doc::value_t::number_integer: return v.get<Doc::number_integer_t>();
        case Doc::value_t::number_unsigned: return v.get<Doc::number_unsigned_t>();
        case Doc::value_t::number_float: return v.get<Doc::number_float_t>();
        case Doc::value_t::binary: return Json::binary(v.get_binary());
        default: return Json(Json::value_t::discarded);
    }
}

std::size_t MatchKey(std::span<const std::string_view> names, std::string_view key) {
    // The whole list is searched for an exact match before case is ignored. With names "ID" and
    // "id", the key "id" finds the second although the first would match loosely. No match returns
    // names.size(), which callers must test before using it as an index.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return i;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (EqualFoldAscii(names[i], key)) return i;
    return names.size();
}

bool DepthWithin(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            // With a limit of 1, "[1]" passes and "[[1]]" fails at its second bracket. Brackets
            // are only counted, not paired; wrong nesting is left to the parser.
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

std::string_view KindOf(const Doc& j) {
    switch (j.type()) {
        case Doc::value_t::null: return "null";
        case Doc::value_t::boolean: return "bool";
        case Doc::value_t::string: return "string";
        case Doc::value_t::array: return "array";
        case Doc::value_t::object: return "object";
        case Doc::value_t::binary: return "binary";
        case Doc::value_t::discarded: return "invalid";
        default: return "number";
    }
}

Error FieldOfTypeText(const Doc& j, const Target& at) {
    // A boolean for an int8 field "age" reads: json: cannot unmarshal bool into field "age" of
    // type int8.
    return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", KindOf(j), at.field, at.type));
}

Error PathText(const Doc& j, const Target& at) {
    std::string where;
    // `of_record` takes precedence; otherwise the place is the record alone or record and field
    // joined by a dot. The kind is the library's own word, "boolean" where KindOf says "bool".
    if (!at.of_record.empty()) where = at.of_record;
    else if (at.field.empty()) where = at.record;
    else where = fmt::format("{}.{}", at.record, at.field);
    return Error(fmt::format("json: cannot unmarshal {} into {}", j.type_name(), where));
}

Result<> Reader::Mismatch(const Doc& value, const Target& target) {
    Error e = format_.mismatch_text(value, target);
    // In skipping mode a mismatch returns success, so the caller goes on with the member left as
    // it was. Only the first error is kept, and it surfaces when Finish is called.
    if (!format_.skip_mismatches) return Fail(std::move(e));
    if (!first_) first_ = std::move(e);
    return {};
}

Result<> Reader::Finish() {
    if (first_) return Fail(*first_);
    return {};
}

// ---- Encoding ------------------------------------------------------------------------

std::string FormatFloat(double v) {
    // The shortest digits that read back exactly, then laid out by hand: the plain fixed
    // form of to_chars prefers exact digits over zeros for large whole numbers.
    char buf[64];
    // 1500 gives "1.5e+03", which is taken apart below into the digits "15" and the exponent 3.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) return "0";
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    // The texts for infinity and NaN have no exponent to split off.
    if (!std::isfinite(v)) return std::string(sci);

    const std::size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    int exponent = 0;
    // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is left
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
    // Fixed notation covers zero and magnitudes from 1e-6 up to, but not including, 1e21; the rest
    // is written with an exponent, such as 1e+21.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
        // Negative exponents lose a leading zero: 1e-07 is written 1e-7.
        if (exponent < 0 && exponent > -10) out.erase(out.size() - 2, 1);
        return out;
    }
    // With digits "15", exponent 3 gives point 4 and "1500", and exponent -4 gives point -3 and
    // "0.00015". With digits "125", exponent 1 gives point 2 and "12.5".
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
void EncodeValue(Encoder& e, int8_t v) { e.w.Int(v); }
// Every uint32_t value fits the int64_t that Int takes.
void EncodeValue(Encoder& e, uint32_t v) { e.w.Int(v); }
void EncodeValue(Encoder& e, int64_t v) { e.w.Int(v); }

void EncodeValue(Encoder& e, double v) {
    if (!std::isfinite(v)) {
        // The null keeps the text well formed while encoding goes on; the flag makes
        // FinishEncoding refuse the result.
        e.all_finite = false;
        e.w.Null();
        return;
    }
    e.w.Raw(FormatFloat(v));
}

void EncodeValue(Encoder& e, const Bytes& v) {
    // `keep_empty` tells an empty value from an absent one: the first is written as "", the second
    // as null. DecodeValue sets it, so the difference survives a round trip.
    if (v.empty() && !v.keep_empty) {
        e.w.Null();
        return;
    }
    e.w.String(Base64Encode(v));
}

void EncodeValue(Encoder& e, const Timestamp& v) {
    auto text = v.FormatRFC3339();
    if (!text) {
        // The first timestamp error is kept; later ones do not replace it.
        if (!e.error) e.error = text.error();
        e.w.Null();
        return;
    }
    e.w.String(*text);
}

void EncodeValue(Encoder& e, const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: e.w.Bool(v.get<bool>()); return;
        case Json::value_t::string: e.w.String(v.get_ref<const std::string&>()); return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        // Integers go through a double as well, so 3 is still written as 3, but large ones are
        // rounded as in NormaliseAny.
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
    // A recorded error takes precedence over the general message about numbers. Success moves the
    // text out of the writer, so the encoder is finished after this call.
    if (e.error) return Fail(*e.error);
    if (!e.all_finite) return Fail("json: unsupported value: a number that is not finite");
    return e.w.Take();
}

// ---- Decoding ------------------------------------------------------------------------

Result<> DecodeValue(const Doc& j, std::string& v, Reader& r, const Target& at) {
    // Null counts as not given: the member keeps the value it had. The boolean, number and
    // timestamp overloads do the same.
    if (j.is_null()) return {};
    if (!j.is_string()) return r.Mismatch(j, at.Want("string"));
    v = j.get_ref<const std::string&>();
    return {};
}

Result<> DecodeValue(const Doc& j, bool& v, Reader& r, const Target& at) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return r.Mismatch(j, at.Want("bool"));
    v = j.get<bool>();
    return {};
}

// Integers must be written as integers: 1.0 or 1e2 does not fill an integer field.
Result<> DecodeValue(const Doc& j, int8_t& v, Reader& r, const Target& at) {
    if (j.is_null()) return {};
    if (j.is_number_integer()) {
        // Each signedness is compared in its own type, so a huge unsigned value cannot wrap into
        // range: 127 and -128 fit, 128 and -129 do not.
        const bool fits = j.is_number_unsigned() ? j.get<uint64_t>() <= 127
                                                 : j.get<int64_t>() >= -128 && j.get<int64_t>() <= 127;
        if (fits) {
            v = static_cast<int8_t>(j.get<int64_t>());
            return {};
        }
    }
    return r.Mismatch(j, at.Want("int8"));
}

Result<> DecodeValue(const Doc& j, uint32_t& v, Reader& r, const Target& at) {
    if (j.is_null()) return {};
    if (j.is_number_unsigned() && j.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
        v = static_cast<uint32_t>(j.get<uint64_t>());
        return {};
    }
    // "-0" included: the earlier decoder refused a sign on an unsigned number.
    return r.Mismatch(j, at.Want("uint32"));
}

Result<> DecodeValue(const Doc& j, int64_t& v, Reader& r, const Target& at) {
    if (j.is_null()) return {};
    if (j.is_number_unsigned()) {
        // Compared before the cast: 9223372036854775807 is accepted, and one more is a mismatch.
        if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return r.Mismatch(j, at.Want("int64"));
        v = static_cast<int64_t>(j.get<uint64_t>());
        return {};
    }
    if (j.is_number_integer()) {
        v = j.get<int64_t>();
        return {};
    }
    return r.Mismatch(j, at.Want("int64"));
}

Result<> DecodeValue(const Doc& j, double& v, Reader& r, const Target& at) {
    if (j.is_null()) return {};
    // Any number will do here, so an integer such as 3 also fills a double.
    if (!j.is_number()) return r.Mismatch(j, at.Want("float64"));
    const double d = j.get<double>();
    if (!std::isfinite(d)) return r.Mismatch(j, at.Want("float64"));
    v = d;
    return {};
}

Result<> DecodeValue(const Doc& j, Bytes& v, Reader& r, const Target& at) {
    // Unlike for the scalar members, null resets the value, so that it is written as null again.
    if (j.is_null()) {
        v.clear();
        v.keep_empty = false;
        return {};
    }
    if (j.is_array()) {
        // Earlier writers never produced it, but their reader took a list of small
        // integers as the bytes themselves.
        Bytes out;
        // The list is collected aside, so a bad item leaves `v` untouched, even when Mismatch
        // returns success in skipping mode.
        out.reserve(j.size());
        for (const auto& item : j) {
            if (item.is_null()) {
                out.push_back(0);
            } else if (item.is_number_unsigned() && item.get<uint64_t>() <= 255) {
                out.push_back(static_cast<uint8_t>(item.get<uint64_t>()));
            } else {  // "-0" included, as for every unsigned number
                return r.Mismatch(item, at.Want("uint8"));
            }
        }
        out.keep_empty = true;
        v = std::move(out);
        return {};
    }
    if (!j.is_string()) return r.Mismatch(j, at.Want("[]uint8"));
    auto bytes = Base64Decode(j.get_ref<const std::string&>());
    // Bad Base64 is a direct failure: it bypasses Mismatch, so a skipping reader stops here too.
    if (!bytes) return Fail(Error::Wrap(fmt::format("json: field \"{}\"", at.field), bytes.error()));
    v.assign(bytes->begin(), bytes->end());
    v.keep_empty = true;
    return {};
}

Result<> DecodeValue(const Doc& j, Timestamp& v, Reader&, const Target& at) {
    if (j.is_null()) return {};
    Result<Timestamp> parsed = j.is_string() ? Timestamp::ParseRFC3339(j.get_ref<const std::string&>())
                                             : Fail(fmt::format("parsing time of {}: not a quoted text", at.field));
    // On failure the member is reset to a default Timestamp before the error is returned. This
    // path does not use Mismatch, so skipping mode does not apply.
    v = parsed.value_or(Timestamp{});
    if (!parsed) return Fail(parsed.error());
    return {};
}

Result<> DecodeValue(const Doc& j, Json& v, Reader& r, const Target& at) {
    if (r.format().numbers_as_doubles) return NormaliseAny(j, v, at.field);
    v = ToJson(j);
    return {};
}

Result<> DecodeValue(const Doc& j, Doc& v, Reader&, const Target&) {
    // The value is copied as parsed, with its repeated names.
    v = j;
    return {};
}

Result<Doc> ParseJson(std::string_view text) {
    // Has to come before ParseDoc: later walks such as ToJson recurse once per level.
    if (!DepthWithin(text, kMaxDepth)) return Fail("json: exceeded max depth");
    auto doc = ParseDoc(text);
    if (doc) return std::move(*doc);
    // Bytes that are not UTF-8 are read as U+FFFD rather than refused; any other fault
    // stays a fault.
    if (ValidUtf8(text)) return Fail("json: " + doc.error().message);
    // Each bad byte grows to three, so a position in an error from this second parse refers to the
    // repaired text.
    auto repaired = ParseDoc(ToValidUtf8(text));
    if (!repaired) return Fail("json: " + repaired.error().message);
    return std::move(*repaired);
}

}  // namespace tavrin::json
