// How records are read from and written to JSON. The settings modules' records, the session
// record, the cloud service's files and messages and the web services' envelope all go
// through here. Other programs read what these write and wrote what these read, with a
// decoder and encoder that other machines still run (Go's encoding/json), so both
// directions keep its conventions:
//   - keys in the record's declared order (see fields.h), map keys sorted byte-wise;
//   - a list, map or byte list that was never set is written as null, one read as [] / {} /
//     "" is written back the same way (equality ignores the difference);
//   - byte lists as standard base64 text, times as RFC 3339 text;
//   - floating numbers in the shortest form that reads back exactly, whole ones without a
//     fraction, exponent form only below 1e-6 and from 1e21 on;
//   - strings HTML-safe, invalid UTF-8 as U+FFFD;
//   - on reading, the members of an object are taken in document order: a key names the
//     field spelled exactly like it, or else the first one equal to it ignoring ASCII case;
//     unknown keys are skipped and null leaves a field as it was. So when one field is named
//     twice, in any spelling, the later member wins.
//   - a value of the wrong type fails the record or, where a format says so, is skipped and
//     reported once the rest was read. Each format words these errors the way its callers
//     have always seen them (see Format).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json/fields.h"
#include "common/json/json_writer.h"
#include "common/timestamp.h"

namespace tavrin::json {

using Json = nlohmann::json;

// A list that remembers whether an empty value was written as a list or left unset (null).
template <class T>
class List : public std::vector<T> {
public:
    using std::vector<T>::vector;
    bool keep_empty = false;  // write an empty list as [] rather than null

    friend bool operator==(const List& a, const List& b) {
        return static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
    }
};

// A string-keyed map, written with sorted keys; an unset empty map is written as null.
template <class V>
class Map : public std::map<std::string, V> {
public:
    using std::map<std::string, V>::map;
    bool keep_empty = false;

    friend bool operator==(const Map& a, const Map& b) {
        return static_cast<const std::map<std::string, V>&>(a) == static_cast<const std::map<std::string, V>&>(b);
    }
};

// A byte list, written as standard base64 text.
class Bytes : public std::vector<uint8_t> {
public:
    using std::vector<uint8_t>::vector;
    bool keep_empty = false;  // write an empty list as "" rather than null

    friend bool operator==(const Bytes& a, const Bytes& b) {
        return static_cast<const std::vector<uint8_t>&>(a) == static_cast<const std::vector<uint8_t>&>(b);
    }
};

// ---- Documents -----------------------------------------------------------------------

// A parsed document. Its objects keep every member in document order, a name given twice
// included, so that a reader can let a later member win over an earlier one spelled
// differently. (The object's own lookups, find and [], see only the first of a name.)
using Doc = nlohmann::ordered_json;

struct ParseFailure {
    bool syntax = true;    // a syntax error; otherwise a number beyond a double's range
    std::size_t byte = 0;  // where the syntax error was found, as the parser counts
    std::string message;   // the parser's own message, which may quote the text
};

// Parses the whole of `text`; white space may surround the value.
std::expected<Doc, ParseFailure> ParseDoc(std::string_view text);

// An object's members in document order, repeats included.
inline const Doc::object_t& Members(const Doc& object) { return object.get_ref<const Doc::object_t&>(); }

// An object read as a map: every name once with the value of its last member, sorted
// byte-wise, the way the JSON library's own parser keeps objects.
std::vector<std::pair<std::string_view, const Doc*>> Entries(const Doc& object);

// A value as the JSON library's own type; of a name given twice the last member counts.
Json ToJson(const Doc& value);

// Which of `names` a key names: the one spelled exactly like it, or else the first equal
// to it ignoring ASCII case; names.size() for none.
std::size_t MatchKey(std::span<const std::string_view> names, std::string_view key);

// Whether arrays and objects in `text` nest at most `limit` deep. Checked before parsing
// texts from outside: walking a parsed value recurses once per level.
bool DepthWithin(std::string_view text, int limit);

// "null", "bool", "number", "string", "array" or "object".
std::string_view KindOf(const Doc& value);

// ---- Formats -------------------------------------------------------------------------

// Where a value was meant to go: what a message about a value of the wrong type is made of.
struct Target {
    std::string_view record;     // the record whose field it is; empty at the top
    std::string_view field;      // the field's key; a list's or map's for their elements
    std::string_view key;        // the key as the document spelled it
    std::string_view type;       // what was wanted: "string", "int64", ..., "list", "object"
    std::string_view of_record;  // the record wanted, when the value was meant to be one

    constexpr Target Want(std::string_view wanted, std::string_view record_type = {}) const {
        Target out = *this;
        out.type = wanted;
        out.of_record = record_type;
        return out;
    }
};

using MismatchText = Error (*)(const Doc& value, const Target& target);

// json: cannot unmarshal string into field "icon_size" of type uint32
Error FieldOfTypeText(const Doc& value, const Target& target);
// json: cannot unmarshal string into WhiteItem.name; a whole record or a value at the top is
// named by its record (or the target's record) alone.
Error PathText(const Doc& value, const Target& target);

// What differs between the formats read here.
struct Format {
    MismatchText mismatch_text = &FieldOfTypeText;
    // Skip a value of the wrong type and report the first such mismatch once the rest was
    // read, rather than stopping at it.
    bool skip_mismatches = false;
    // A member spelled exactly like its field wins over every differently spelled one,
    // wherever it stands.
    bool exact_key_wins = false;
    // Free-form values (Json) keep every number as a double, as the earlier decoder did.
    bool numbers_as_doubles = false;
};

// The settings modules' records.
inline constexpr Format kRecordFormat{.mismatch_text = &FieldOfTypeText, .numbers_as_doubles = true};
// Records whose errors name the record and field (PathText) and that stop at the first.
inline constexpr Format kPathFormat{.mismatch_text = &PathText};

// One reading in a format.
class Reader {
public:
    explicit Reader(const Format& format) : format_(format) {}

    const Format& format() const { return format_; }
    // A value of the wrong type: a failure, or with skip_mismatches nothing until Finish.
    Result<> Mismatch(const Doc& value, const Target& target);
    // The first mismatch that was skipped, if any.
    Result<> Finish();

private:
    const Format& format_;
    std::optional<Error> first_;
};

// ---- Encoding ------------------------------------------------------------------------

// The shortest text that reads back as the same double, in the form described above.
std::string FormatFloat(double v);

struct Encoder {
    JsonWriter w;
    bool all_finite = true;
    std::optional<Error> error;  // the first value that could not be written
};

void EncodeValue(Encoder& e, const std::string& v);
void EncodeValue(Encoder& e, bool v);
void EncodeValue(Encoder& e, int8_t v);
void EncodeValue(Encoder& e, uint32_t v);
void EncodeValue(Encoder& e, int64_t v);
void EncodeValue(Encoder& e, double v);
void EncodeValue(Encoder& e, const Bytes& v);
// Fails the encoding for a year that cannot be written.
void EncodeValue(Encoder& e, const Timestamp& v);
// Any JSON value: numbers as doubles, object keys sorted.
void EncodeValue(Encoder& e, const Json& v);

template <HasFields T>
void EncodeValue(Encoder& e, const T& rec);
template <class T>
void EncodeValue(Encoder& e, const List<T>& v);
template <class V>
void EncodeValue(Encoder& e, const Map<V>& v);
// A plain map has no unset state: empty, it is written as null.
template <class V>
void EncodeValue(Encoder& e, const std::map<std::string, V>& v);
template <class T>
void EncodeValue(Encoder& e, const std::optional<T>& v);

template <class V>
void EncodeEntries(Encoder& e, const std::map<std::string, V>& v, bool keep_empty) {
    if (v.empty() && !keep_empty) {
        e.w.Null();
        return;
    }
    e.w.BeginObject();
    for (const auto& [key, item] : v) {
        e.w.Key(key);
        EncodeValue(e, item);
    }
    e.w.EndObject();
}

template <class T>
void EncodeValue(Encoder& e, const List<T>& v) {
    if (v.empty() && !v.keep_empty) {
        e.w.Null();
        return;
    }
    e.w.BeginArray();
    for (const auto& item : v) EncodeValue(e, item);
    e.w.EndArray();
}

template <class V>
void EncodeValue(Encoder& e, const Map<V>& v) {
    EncodeEntries(e, v, v.keep_empty);
}

template <class V>
void EncodeValue(Encoder& e, const std::map<std::string, V>& v) {
    EncodeEntries(e, v, false);
}

template <class T>
void EncodeValue(Encoder& e, const std::optional<T>& v) {
    if (!v) {
        e.w.Null();
        return;
    }
    EncodeValue(e, *v);
}

// What a field marked kOmitEmpty leaves out: empty texts, lists and maps, zero, false and
// unset optionals. Records and times are never empty.
template <class T>
bool IsEmptyValue(const T& v) {
    if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else if constexpr (requires { v.has_value(); }) {
        return !v.has_value();
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == T{};
    } else {
        return false;
    }
}

template <HasFields T>
void EncodeValue(Encoder& e, const T& rec) {
    e.w.BeginObject();
    ForEachField<T>([&](const auto& field) {
        const auto& value = rec.*field.member;
        if (field.omit_empty && IsEmptyValue(value)) return;
        e.w.Key(field.name);
        EncodeValue(e, value);
    });
    e.w.EndObject();
}

Result<std::string> FinishEncoding(Encoder& e);

// The JSON text of a record, map or any other value the encoder takes.
template <class T>
Result<std::string> Encode(const T& v) {
    Encoder e;
    EncodeValue(e, v);
    return FinishEncoding(e);
}

// ---- Decoding ------------------------------------------------------------------------

Result<> DecodeValue(const Doc& j, std::string& v, Reader& r, const Target& at);
Result<> DecodeValue(const Doc& j, bool& v, Reader& r, const Target& at);
Result<> DecodeValue(const Doc& j, int8_t& v, Reader& r, const Target& at);
Result<> DecodeValue(const Doc& j, uint32_t& v, Reader& r, const Target& at);
Result<> DecodeValue(const Doc& j, int64_t& v, Reader& r, const Target& at);
Result<> DecodeValue(const Doc& j, double& v, Reader& r, const Target& at);
Result<> DecodeValue(const Doc& j, Bytes& v, Reader& r, const Target& at);
// A time that cannot be read leaves the zero time behind and ends the reading, whatever
// the format does with other mismatches.
Result<> DecodeValue(const Doc& j, Timestamp& v, Reader& r, const Target& at);
// Any value, null included (see Format::numbers_as_doubles).
Result<> DecodeValue(const Doc& j, Json& v, Reader& r, const Target& at);
// Any value as it was read, members in document order.
Result<> DecodeValue(const Doc& j, Doc& v, Reader& r, const Target& at);

template <HasFields T>
Result<> DecodeValue(const Doc& j, T& rec, Reader& r, const Target& at);
template <class T>
Result<> DecodeValue(const Doc& j, List<T>& v, Reader& r, const Target& at);
template <class V>
Result<> DecodeValue(const Doc& j, Map<V>& v, Reader& r, const Target& at);
template <class V>
Result<> DecodeValue(const Doc& j, std::map<std::string, V>& v, Reader& r, const Target& at);
template <class T>
Result<> DecodeValue(const Doc& j, std::optional<T>& v, Reader& r, const Target& at);

template <class T>
Result<> DecodeValue(const Doc& j, List<T>& v, Reader& r, const Target& at) {
    if (j.is_null()) {
        v.clear();
        v.keep_empty = false;
        return {};
    }
    if (!j.is_array()) return r.Mismatch(j, at.Want("list"));
    v.clear();
    v.reserve(j.size());
    for (const auto& item : j) {
        T value{};
        if (auto res = DecodeValue(item, value, r, at); !res) return res;
        v.push_back(std::move(value));
    }
    v.keep_empty = true;
    return {};
}

// Each entry is read into a fresh value that replaces the one under its name; entries the
// object does not name stay.
template <class V>
Result<> DecodeValue(const Doc& j, std::map<std::string, V>& v, Reader& r, const Target& at) {
    if (j.is_null()) return {};
    if (!j.is_object()) return r.Mismatch(j, at.Want("object"));
    for (const auto& [key, item] : Entries(j)) {
        V value{};
        if (auto res = DecodeValue(*item, value, r, at); !res) return res;
        v[std::string(key)] = std::move(value);
    }
    return {};
}

template <class V>
Result<> DecodeValue(const Doc& j, Map<V>& v, Reader& r, const Target& at) {
    if (j.is_null()) {
        v.clear();
        v.keep_empty = false;
        return {};
    }
    if (auto res = DecodeValue(j, static_cast<std::map<std::string, V>&>(v), r, at); !res) return res;
    if (j.is_object()) v.keep_empty = true;
    return {};
}

template <class T>
Result<> DecodeValue(const Doc& j, std::optional<T>& v, Reader& r, const Target& at) {
    if (j.is_null()) {
        v.reset();
        return {};
    }
    if (!v) v.emplace();
    return DecodeValue(j, *v, r, at);
}

template <HasFields T>
Result<> DecodeValue(const Doc& j, T& rec, Reader& r, const Target& at) {
    if (j.is_null()) return {};
    if (!j.is_object()) return r.Mismatch(j, at.Want("object", RecordName<T>()));
    constexpr const auto& names = kFieldNames<T>;
    std::array<bool, kFieldCount<T>> exact{};
    if (r.format().exact_key_wins)
        for (const auto& [key, value] : Members(j))
            if (const std::size_t i = MatchKey(names, key); i < names.size() && names[i] == key) exact[i] = true;
    for (const auto& [key, value] : Members(j)) {
        const std::size_t i = MatchKey(names, key);
        if (i == names.size() || (exact[i] && names[i] != key)) continue;
        Result<> res;
        VisitField<T>(i, [&](const auto& f) {
            res = DecodeValue(value, rec.*f.member, r, Target{.record = RecordName<T>(), .field = f.name, .key = key});
        });
        if (!res) return res;
    }
    return {};
}

// Reads `doc` over `v` in `format`: the first failure, or the first skipped mismatch.
template <class T>
Result<> DecodeDoc(const Doc& doc, T& v, const Format& format, const Target& at = {}) {
    Reader r(format);
    if (auto res = DecodeValue(doc, v, r, at); !res) return res;
    return r.Finish();
}

// Parses a settings module's text: nesting beyond 10000 levels is refused, as the earlier
// decoder did; invalid UTF-8 inside strings is read as U+FFFD. Errors read "json: ...".
Result<Doc> ParseJson(std::string_view text);

// A settings module's record from its text, over `rec`.
template <HasFields T>
Result<> DecodeRecord(std::string_view text, T& rec) {
    auto j = ParseJson(text);
    if (!j) return Fail(j.error());
    return DecodeDoc(*j, rec, kRecordFormat, Target{.field = T::kName});
}

// ---- Equality ------------------------------------------------------------------------

// Deep equality by content: an unset list equals an empty one; a double that is not a
// number equals nothing.
template <class T>
bool Same(const T& a, const T& b);
template <class T>
bool Same(const std::optional<T>& a, const std::optional<T>& b);
template <class T>
bool Same(const List<T>& a, const List<T>& b);
template <class V>
bool Same(const Map<V>& a, const Map<V>& b);

template <HasFields T>
bool SameFields(const T& a, const T& b) {
    bool same = true;
    ForEachField<T>([&](const auto& f) { same = same && Same(a.*f.member, b.*f.member); });
    return same;
}

template <class T>
bool Same(const T& a, const T& b) {
    if constexpr (HasFields<T>) {
        return SameFields(a, b);
    } else {
        return a == b;
    }
}

template <class T>
bool Same(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || Same(*a, *b);
}

template <class T>
bool Same(const List<T>& a, const List<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!Same(a[i], b[i])) return false;
    return true;
}

template <class V>
bool Same(const Map<V>& a, const Map<V>& b) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia->first != ib->first || !Same(ia->second, ib->second)) return false;
    return true;
}

// ---- The plain merge rule ------------------------------------------------------------

// The cloud value takes the current one when it changed here (current differs from cache).
template <class V>
void MergeValue(V& cloud, const V& current, const V& cache) {
    if (!Same(current, cache)) cloud = current;
}

template <HasFields T>
void MergeFields(T& cloud, const T& current, const T& cache);

// Sub-records are merged field by field inside the cloud's own sub-record. A side without
// the sub-record: nothing here to offer when current lacks it; the cloud takes a copy when
// it has none (nothing of the cloud's is lost); with no cached one there is no telling what
// changed here, so the cloud's values stay, as on a first synchronisation.
template <HasFields S>
void MergeValue(std::optional<S>& cloud, const std::optional<S>& current, const std::optional<S>& cache) {
    if (!current) return;
    if (!cloud) {
        cloud = current;
        return;
    }
    if (!cache) return;
    MergeFields(*cloud, *current, *cache);
}

template <HasFields T>
void MergeFields(T& cloud, const T& current, const T& cache) {
    ForEachField<T>([&](const auto& f) {
        if (f.name == "version") return;  // the cloud keeps its version
        MergeValue(cloud.*f.member, current.*f.member, cache.*f.member);
    });
}

}  // namespace tavrin::json
