// D-Bus values as C++ types. Each supported type knows its bus signature and how it turns
// into and out of a GVariant, so bus code is written with plain C++ values:
//   bool "b", uint8_t "y", int16_t "n", uint16_t "q", int32_t "i", uint32_t "u",
//   int64_t "x", uint64_t "t", double "d", std::string "s", std::vector<T> "aT"
//   (std::vector<uint8_t> is "ay"), std::map<K, V> "a{KV}", std::tuple<T...> "(T...)",
//   Variant "v", and VarMap (std::map<std::string, Variant>) "a{sv}".
// A record of our own becomes a bus type by specialising DBusType for it.
#pragma once

#include <gio/gio.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/glib_ptr.h"

namespace tavrin::bus {

// Specialised per supported type: Signature(), ToGVariant(value) giving a new (floating)
// GVariant, FromGVariant(borrowed) giving nullopt when the value has another type.
template <typename T>
struct DBusType;

template <typename T>
concept DBusValue = requires(const T& v, GVariant* g) {
    { DBusType<T>::Signature() } -> std::convertible_to<std::string>;
    { DBusType<T>::ToGVariant(v) } -> std::same_as<GVariant*>;
    { DBusType<T>::FromGVariant(g) } -> std::same_as<std::optional<T>>;
};

// A value of any bus type ("v"). Copies share the immutable GVariant; equality is deep
// (same type and equal contents), so maps of Variants compare by value.
class Variant {
public:
    Variant() = default;
    // Takes over the caller's reference (transfer full); a floating one is sunk.
    explicit Variant(GVariant* v) : v_(v ? g_variant_take_ref(v) : nullptr) {}
    template <typename T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, Variant> && DBusValue<std::remove_cvref_t<T>>)
    Variant(const T& v) : Variant(DBusType<std::remove_cvref_t<T>>::ToGVariant(v)) {}
    Variant(const char* s) : Variant(g_variant_new_string(s)) {}

    Variant(const Variant& o) : v_(o.v_ ? g_variant_ref(o.v_.get()) : nullptr) {}
    Variant& operator=(const Variant& o) {
        if (this != &o) v_.reset(o.v_ ? g_variant_ref(o.v_.get()) : nullptr);
        return *this;
    }
    Variant(Variant&&) noexcept = default;
    Variant& operator=(Variant&&) noexcept = default;

    GVariant* get() const { return v_.get(); }
    bool empty() const { return !v_; }
    std::string Signature() const { return v_ ? g_variant_get_type_string(v_.get()) : ""; }

    template <DBusValue T>
    std::optional<T> As() const {
        if (!v_) return std::nullopt;
        return DBusType<T>::FromGVariant(v_.get());
    }

    // The value in its plain form for log lines: text as it is, anything else in the
    // GVariant text form without type annotations.
    std::string Print() const;

    friend bool operator==(const Variant& a, const Variant& b) {
        if (!a.v_ || !b.v_) return !a.v_ && !b.v_;
        return g_variant_equal(a.v_.get(), b.v_.get());
    }

private:
    GVariantPtr v_;
};

// The bus's string-to-any map "a{sv}".
using VarMap = std::map<std::string, Variant>;

// Joins values in their plain form as "[a b c]".
std::string PrintValues(const std::vector<Variant>& values);

// The bus signature of T.
template <DBusValue T>
std::string SignatureOf() {
    return DBusType<T>::Signature();
}

// ---- scalars ---------------------------------------------------------------------------

#define TAVRIN_DBUS_SCALAR(Type, sig, make, read)                                        \
    template <>                                                                          \
    struct DBusType<Type> {                                                              \
        static std::string Signature() { return sig; }                                   \
        static GVariant* ToGVariant(const Type& v) { return make(v); }                   \
        static std::optional<Type> FromGVariant(GVariant* g) {                           \
            if (!g || !g_variant_is_of_type(g, G_VARIANT_TYPE(sig))) return std::nullopt; \
            return static_cast<Type>(read(g));                                           \
        }                                                                                \
    };

TAVRIN_DBUS_SCALAR(bool, "b", g_variant_new_boolean, g_variant_get_boolean)
TAVRIN_DBUS_SCALAR(uint8_t, "y", g_variant_new_byte, g_variant_get_byte)
TAVRIN_DBUS_SCALAR(int16_t, "n", g_variant_new_int16, g_variant_get_int16)
TAVRIN_DBUS_SCALAR(uint16_t, "q", g_variant_new_uint16, g_variant_get_uint16)
TAVRIN_DBUS_SCALAR(int32_t, "i", g_variant_new_int32, g_variant_get_int32)
TAVRIN_DBUS_SCALAR(uint32_t, "u", g_variant_new_uint32, g_variant_get_uint32)
TAVRIN_DBUS_SCALAR(int64_t, "x", g_variant_new_int64, g_variant_get_int64)
TAVRIN_DBUS_SCALAR(uint64_t, "t", g_variant_new_uint64, g_variant_get_uint64)
TAVRIN_DBUS_SCALAR(double, "d", g_variant_new_double, g_variant_get_double)
#undef TAVRIN_DBUS_SCALAR

template <>
struct DBusType<std::string> {
    static std::string Signature() { return "s"; }
    static GVariant* ToGVariant(const std::string& v);
    static std::optional<std::string> FromGVariant(GVariant* g);
};

template <>
struct DBusType<Variant> {
    static std::string Signature() { return "v"; }
    // An empty Variant travels as an empty string, the closest thing to "nothing".
    static GVariant* ToGVariant(const Variant& v) {
        return g_variant_new_variant(v.empty() ? g_variant_new_string("") : v.get());
    }
    static std::optional<Variant> FromGVariant(GVariant* g) {
        if (!g || !g_variant_is_of_type(g, G_VARIANT_TYPE_VARIANT)) return std::nullopt;
        return Variant(g_variant_get_variant(g));
    }
};

// ---- containers ------------------------------------------------------------------------

template <>
struct DBusType<std::vector<uint8_t>> {
    static std::string Signature() { return "ay"; }
    static GVariant* ToGVariant(const std::vector<uint8_t>& v) {
        return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, v.data(), v.size(), 1);
    }
    static std::optional<std::vector<uint8_t>> FromGVariant(GVariant* g) {
        if (!g || !g_variant_is_of_type(g, G_VARIANT_TYPE_BYTESTRING)) return std::nullopt;
        gsize n = 0;
        auto* p = static_cast<const uint8_t*>(g_variant_get_fixed_array(g, &n, 1));
        return std::vector<uint8_t>(p, p + n);
    }
};

template <DBusValue T>
struct DBusType<std::vector<T>> {
    static std::string Signature() { return "a" + DBusType<T>::Signature(); }
    static GVariant* ToGVariant(const std::vector<T>& v) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE(Signature().c_str()));
        for (const T& e : v) g_variant_builder_add_value(&b, DBusType<T>::ToGVariant(e));
        return g_variant_builder_end(&b);
    }
    static std::optional<std::vector<T>> FromGVariant(GVariant* g) {
        if (!g || !g_variant_is_of_type(g, G_VARIANT_TYPE(Signature().c_str()))) return std::nullopt;
        std::vector<T> out;
        const gsize n = g_variant_n_children(g);
        out.reserve(n);
        for (gsize i = 0; i < n; ++i) {
            GVariantPtr child(g_variant_get_child_value(g, i));
            auto v = DBusType<T>::FromGVariant(child.get());
            if (!v) return std::nullopt;
            out.push_back(std::move(*v));
        }
        return out;
    }
};

template <DBusValue K, DBusValue V>
struct DBusType<std::map<K, V>> {
    static std::string Signature() { return "a{" + DBusType<K>::Signature() + DBusType<V>::Signature() + "}"; }
    static GVariant* ToGVariant(const std::map<K, V>& m) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE(Signature().c_str()));
        for (const auto& [k, v] : m)
            g_variant_builder_add_value(
                &b, g_variant_new_dict_entry(DBusType<K>::ToGVariant(k), DBusType<V>::ToGVariant(v)));
        return g_variant_builder_end(&b);
    }
    static std::optional<std::map<K, V>> FromGVariant(GVariant* g) {
        if (!g || !g_variant_is_of_type(g, G_VARIANT_TYPE(Signature().c_str()))) return std::nullopt;
        std::map<K, V> out;
        const gsize n = g_variant_n_children(g);
        for (gsize i = 0; i < n; ++i) {
            GVariantPtr entry(g_variant_get_child_value(g, i));
            GVariantPtr key(g_variant_get_child_value(entry.get(), 0));
            GVariantPtr value(g_variant_get_child_value(entry.get(), 1));
            auto k = DBusType<K>::FromGVariant(key.get());
            auto v = DBusType<V>::FromGVariant(value.get());
            if (!k || !v) return std::nullopt;
            out.insert_or_assign(std::move(*k), std::move(*v));
        }
        return out;
    }
};

template <DBusValue... T>
struct DBusType<std::tuple<T...>> {
    static std::string Signature() { return "(" + (std::string() + ... + DBusType<T>::Signature()) + ")"; }
    static GVariant* ToGVariant(const std::tuple<T...>& t) {
        return std::apply(
            [](const T&... v) {
                std::array<GVariant*, sizeof...(T)> children {DBusType<T>::ToGVariant(v)...};
                return g_variant_new_tuple(children.data(), children.size());
            },
            t);
    }
    static std::optional<std::tuple<T...>> FromGVariant(GVariant* g) {
        if (!g || !g_variant_is_of_type(g, G_VARIANT_TYPE(Signature().c_str()))) return std::nullopt;
        return Children(g, std::index_sequence_for<T...> {});
    }

private:
    template <std::size_t... I>
    static std::optional<std::tuple<T...>> Children(GVariant* g, std::index_sequence<I...>) {
        std::tuple<std::optional<T>...> parts;
        ((std::get<I>(parts) = DBusType<T>::FromGVariant(GVariantPtr(g_variant_get_child_value(g, I)).get())), ...);
        if (!(std::get<I>(parts) && ...)) return std::nullopt;
        return std::tuple<T...>(std::move(*std::get<I>(parts))...);
    }
};

}  // namespace tavrin::bus
