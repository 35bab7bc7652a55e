// A record's field list: each entry a JSON key and the member it fills. A record type lists
// its fields once, in the order its JSON object is written, in a static `Fields()`:
//
//     static constexpr auto Fields() {
//         return std::tuple{json::F("name", &Item::name), json::F("icon", &Item::icon, json::kOmitEmpty)};
//     }
//
// Reading, writing, deep equality and the plain merge rule all follow that list (see
// record_json.h). A record may also name itself for error messages with a static
// `kRecordName`. This header is light on purpose: record types in widely included headers
// declare their list without pulling in the JSON library.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tavrin::json {

// A field marked so is left out of the written object when it is empty, zero or false.
inline constexpr bool kOmitEmpty = true;

template <class C, class T>
struct Field {
    std::string_view name;
    T C::*member;
    bool omit_empty = false;
};

template <class C, class T>
constexpr Field<C, T> F(std::string_view name, T C::*member, bool omit_empty = false) {
    return {name, member, omit_empty};
}

template <class T>
concept HasFields = requires { T::Fields(); };

template <HasFields T>
inline constexpr auto kFieldsOf = T::Fields();

template <HasFields T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFieldsOf<T>)>>;

// The fields' keys in declared order.
template <HasFields T>
inline constexpr auto kFieldNames = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, kFieldsOf<T>);

template <HasFields T, class Fn>
constexpr void ForEachField(Fn&& fn) {
    std::apply([&](const auto&... field) { (fn(field), ...); }, kFieldsOf<T>);
}

// Calls `fn` with field number `i` of T.
template <HasFields T, class Fn>
constexpr void VisitField(std::size_t i, Fn&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((i == I ? (fn(std::get<I>(kFieldsOf<T>)), 0) : 0), ...);
    }(std::make_index_sequence<kFieldCount<T>>{});
}

// The record's own name for error messages, empty when it has none.
template <class T>
constexpr std::string_view RecordName() {
    if constexpr (requires { T::kRecordName; }) {
        return T::kRecordName;
    } else {
        return {};
    }
}

}  // namespace tavrin::json
