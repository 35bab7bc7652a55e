/*
 * Builds JSON text piece by piece in one string and holds the UTF-8 check that both string
 * functions use. JsonWriter puts in the commas itself: each value or key first passes through
 * BeforeValue, which consults a stack with one flag per open container and the flag that Key sets.
 * Callers have to pair each Begin with its End and follow each Key with one value, since nothing
 * here checks the order of calls.
 */
#include "common/json/json_writer.h"

namespace tavrin::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first byte does not
// begin one. Overlong forms, surrogates and values above U+10FFFF are invalid.
std::size_t ValidSequence(std::string_view s) {
    // `s` must not be empty; both callers check this through their loop condition.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    std::size_t n = 0;
    // Bounds for the second byte, narrowed below for four lead bytes: E0 and F0 would otherwise
    // allow overlong forms, ED surrogates, and F4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return n;
}

void AppendUnicodeEscape(std::string& out, unsigned c) {
    out += "\\u";
    out += kHex[(c >> 12) & 0xF];
    out += kHex[(c >> 8) & 0xF];
    out += kHex[(c >> 4) & 0xF];
    out += kHex[c & 0xF];
}

}  // namespace

std::string ToValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = ValidSequence(s.substr(i));
        if (n == 0) {
            // Each bad byte gets its own replacement, and scanning resumes at the very next byte:
            // E2 82 41 becomes two U+FFFD and "A".
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<':
                case '>':
                case '&': AppendUnicodeEscape(out, c); break;
                default:
                    if (c < 0x20) AppendUnicodeEscape(out, c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t n = ValidSequence(s.substr(i));
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            // The last byte's low bit picks the character: A8 gives U+2028, A9 gives U+2029.
            AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

void JsonWriter::BeforeValue() {
    // A value right after its key needs no comma, since Key has already written the one that
    // separates the members.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_value_.empty()) {
        // In an object, after a first member "a" with value 1, the call from Key("b") finds true
        // here and writes the comma before "b".
        if (has_value_.back()) out_ += ',';
        has_value_.back() = true;
    }
}

JsonWriter& JsonWriter::BeginObject() {
    BeforeValue();
    out_ += '{';
    has_value_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::EndObject() {
    // No comma handling is needed: the container was counted as a value in its parent when it was
    // opened.
    out_ += '}';
    has_value_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    BeforeValue();
    out_ += '[';
    has_value_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    out_ += ']';
    has_value_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
    BeforeValue();
    AppendJsonString(out_, key);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
    BeforeValue();
    AppendJsonString(out_, value);
    return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
    BeforeValue();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    BeforeValue();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::StringList(const std::vector<std::string>& values) {
    if (values.empty()) return Null();
    BeginArray();
    for (const auto& v : values) String(v);
    return EndArray();
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
    BeforeValue();
    out_.append(json);
    return *this;
}

}  // namespace tavrin::json
