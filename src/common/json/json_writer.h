// A compact JSON writer for texts whose bytes matter: the hardware record and the machine-ID
// inputs are hashed, and the digests must stay equal to the ones earlier installations
// computed. So the escaping is fixed here once: HTML-safe ("<", ">", "&" as \u003c, \u003e,
// \u0026), U+2028 and U+2029 escaped, other control characters as \u00xx except \n \r \t,
// every byte that is not part of valid UTF-8 written as \ufffd, and an empty list as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::json {

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD, the same choice the
// JSON texts make; bus strings must be valid UTF-8.
std::string ToValidUtf8(std::string_view s);

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

class JsonWriter {
public:
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view key);
    JsonWriter& String(std::string_view value);
    JsonWriter& Int(int64_t value);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();
    // A list of strings; an empty list is written as null.
    JsonWriter& StringList(const std::vector<std::string>& values);
    // A text that already is JSON, written as it is.
    JsonWriter& Raw(std::string_view json);

    const std::string& str() const { return out_; }
    std::string Take() { return std::move(out_); }

private:
    void BeforeValue();

    std::string out_;
    // One entry per open object or array: whether a value was written in it yet.
    std::vector<bool> has_value_;
    bool after_key_ = false;
};

}  // namespace tavrin::json
