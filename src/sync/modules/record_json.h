// How module records are read from and written to JSON. Earlier installations wrote these
// records with a decoder and encoder that other machines still run, so both directions keep
// their conventions:
//   - keys in the record's declared order, map keys sorted byte-wise;
//   - a list, map or byte list that was never set is written as null, one read as [] / {} /
//     "" is written back the same way (equality ignores the difference);
//   - byte lists as standard base64 text;
//   - floating numbers in the shortest form that reads back exactly, whole ones without a
//     fraction, exponent form only below 1e-6 and from 1e21 on;
//   - strings HTML-safe, invalid UTF-8 as U+FFFD;
//   - on reading, a key matches a field exactly or ignoring ASCII case, unknown keys are
//     skipped, null leaves a field unset, and a value of the wrong type fails the record.
// A record type lists its fields once (`Fields()`); decoding, encoding, deep equality and
// the plain merge rule are derived from that list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json/json_writer.h"

namespace tavrin::sync::modules {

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

template <class C, class T>
struct Field {
    std::string_view name;
    T C::*member;
};
template <class C, class T>
constexpr Field<C, T> F(std::string_view name, T C::*member) {
    return {name, member};
}

template <class T>
concept HasFields = requires { T::Fields(); };

template <class T, class Fn>
constexpr void ForEachField(Fn&& fn) {
    std::apply([&](const auto&... field) { (fn(field), ...); }, T::Fields());
}

// ---- Encoding ------------------------------------------------------------------------

// The shortest text that reads back as the same double, in the form described above.
std::string FormatFloat(double v);

struct Encoder {
    json::JsonWriter w;
    bool all_finite = true;
};

void EncodeValue(Encoder& e, const std::string& v);
void EncodeValue(Encoder& e, bool v);
void EncodeValue(Encoder& e, uint32_t v);
void EncodeValue(Encoder& e, int64_t v);
void EncodeValue(Encoder& e, double v);
void EncodeValue(Encoder& e, const Bytes& v);
// Any JSON value: numbers as doubles, object keys sorted.
void EncodeValue(Encoder& e, const Json& v);

template <HasFields T>
void EncodeValue(Encoder& e, const T& rec);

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
    if (v.empty() && !v.keep_empty) {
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
void EncodeValue(Encoder& e, const std::optional<T>& v) {
    if (!v) {
        e.w.Null();
        return;
    }
    EncodeValue(e, *v);
}

template <HasFields T>
void EncodeValue(Encoder& e, const T& rec) {
    e.w.BeginObject();
    ForEachField<T>([&](const auto& field) {
        e.w.Key(field.name);
        EncodeValue(e, rec.*field.member);
    });
    e.w.EndObject();
}

Result<std::string> FinishEncoding(Encoder& e);

template <HasFields T>
Result<std::string> EncodeRecord(const T& rec) {
    Encoder e;
    EncodeValue(e, rec);
    return FinishEncoding(e);
}

// ---- Decoding ------------------------------------------------------------------------

Error TypeError(const Json& j, std::string_view field, std::string_view type);

Result<> DecodeValue(const Json& j, std::string& v, std::string_view field);
Result<> DecodeValue(const Json& j, bool& v, std::string_view field);
Result<> DecodeValue(const Json& j, uint32_t& v, std::string_view field);
Result<> DecodeValue(const Json& j, int64_t& v, std::string_view field);
Result<> DecodeValue(const Json& j, double& v, std::string_view field);
Result<> DecodeValue(const Json& j, Bytes& v, std::string_view field);
Result<> DecodeValue(const Json& j, Json& v, std::string_view field);

template <HasFields T>
Result<> DecodeValue(const Json& j, T& rec, std::string_view field);

template <class T>
Result<> DecodeValue(const Json& j, List<T>& v, std::string_view field) {
    if (j.is_null()) {
        v.clear();
        v.keep_empty = false;
        return {};
    }
    if (!j.is_array()) return Fail(TypeError(j, field, "list"));
    v.clear();
    v.reserve(j.size());
    for (const auto& item : j) {
        T value{};
        if (auto r = DecodeValue(item, value, field); !r) return r;
        v.push_back(std::move(value));
    }
    v.keep_empty = true;
    return {};
}

template <class V>
Result<> DecodeValue(const Json& j, Map<V>& v, std::string_view field) {
    if (j.is_null()) {
        v.clear();
        v.keep_empty = false;
        return {};
    }
    if (!j.is_object()) return Fail(TypeError(j, field, "object"));
    for (const auto& [key, item] : j.items()) {
        V value{};
        if (auto r = DecodeValue(item, value, field); !r) return r;
        v[key] = std::move(value);
    }
    v.keep_empty = true;
    return {};
}

template <class T>
Result<> DecodeValue(const Json& j, std::optional<T>& v, std::string_view field) {
    if (j.is_null()) {
        v.reset();
        return {};
    }
    if (!v) v.emplace();
    return DecodeValue(j, *v, field);
}

bool EqualFoldAscii(std::string_view a, std::string_view b);

template <HasFields T>
Result<> DecodeValue(const Json& j, T& rec, std::string_view field) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Fail(TypeError(j, field, "object"));
    // Keys spelled differently are applied as they come and exactly spelled ones after
    // them, so that an exact key wins when a record carries both spellings.
    std::vector<const std::pair<const std::string, Json>*> exact;
    for (const auto& item : j.get_ref<const Json::object_t&>()) {
        bool matched = false;
        ForEachField<T>([&](const auto& f) { matched = matched || f.name == item.first; });
        if (matched) {
            exact.push_back(&item);
            continue;
        }
        bool done = false;
        Result<> r;
        ForEachField<T>([&](const auto& f) {
            if (done || !EqualFoldAscii(f.name, item.first)) return;
            done = true;
            r = DecodeValue(item.second, rec.*f.member, f.name);
        });
        if (!r) return r;
    }
    for (const auto* item : exact) {
        bool done = false;
        Result<> r;
        ForEachField<T>([&](const auto& f) {
            if (done || f.name != item->first) return;
            done = true;
            r = DecodeValue(item->second, rec.*f.member, f.name);
        });
        if (!r) return r;
    }
    return {};
}

// Parses `text` (invalid UTF-8 inside strings is read as U+FFFD) into a JSON value.
Result<Json> ParseJson(std::string_view text);

template <HasFields T>
Result<> DecodeRecord(std::string_view text, T& rec) {
    auto j = ParseJson(text);
    if (!j) return Fail(j.error());
    if (!j->is_null() && !j->is_object()) return Fail(TypeError(*j, T::kName, "object"));
    return DecodeValue(*j, rec, T::kName);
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

}  // namespace tavrin::sync::modules
