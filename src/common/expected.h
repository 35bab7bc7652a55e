// Expected<T, E> and Unexpected<E>: the standard ones where the library has them. The
// fuzz targets are built with clang 14, which cannot compile GCC 12's std::expected (it
// needs conditionally trivial special members); there a small stand-in with the subset
// of the interface this project uses takes its place. Code meant to build in both should
// name these, not std::expected.
#pragma once

#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L

#include <expected>

namespace tavrin {
// A plain alias, so here Expected<T, Error> and the Result<T> of common/error.h are the same type.
template <typename T, typename E>
using Expected = std::expected<T, E>;
template <typename E>
using Unexpected = std::unexpected<E>;
}  // namespace tavrin

#else

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrin {

// Marks a value as an error, so that Expected's constructors can tell the two apart even when T
// and E are the same type.
template <typename E>
class Unexpected {
public:
    explicit Unexpected(E e) : e_(std::move(e)) {}
    const E& error() const& { return e_; }
    E& error() & { return e_; }
    E&& error() && { return std::move(e_); }

private:
    E e_;
};
template <typename E>
Unexpected(E) -> Unexpected<E>;

template <typename T>
struct IsUnexpected : std::false_type {};
template <typename E>
struct IsUnexpected<Unexpected<E>> : std::true_type {};

// Holds a T at variant index 0 or an E at index 1. Access goes by index, not by type, so
// Expected<std::string, std::string> works too.
template <typename T, typename E>
class Expected {
public:
    using value_type = T;
    using error_type = E;

    // The condition must depend on a template parameter of its own: a T without a default
    // constructor then only removes this constructor instead of breaking the class.
    template <typename U = T, std::enable_if_t<std::is_default_constructible_v<U>, int> = 0>
    Expected() : v_(std::in_place_index<0>) {}
    // Takes anything T can be built from. Excluding Expected itself leaves copies and moves to the
    // implicit constructors; excluding Unexpected sends errors to the constructors below even when
    // T would accept them.
    template <typename U = T,
              std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
                                   !IsUnexpected<std::remove_cvref_t<U>>::value,
                               int> = 0>
    Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <typename G>
    Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <typename G>
    Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    // Needs has_value(): on an error std::get throws std::bad_variant_access, whereas value()
    // aborts.
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& value() & { return Checked(), std::get<0>(v_); }
    const T& value() const& { return Checked(), std::get<0>(v_); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }
    template <typename U>
    T value_or(U&& other) const& {
        return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other));
    }

private:
    // Ends the process, where std::expected would throw std::bad_expected_access.
    void Checked() const {
        if (!has_value()) std::abort();
    }
    std::variant<T, E> v_;
};

// Success has nothing to store, so an empty optional means success and a default-constructed
// object has succeeded.
template <typename E>
class Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    template <typename G>
    Expected(const Unexpected<G>& u) : e_(u.error()) {}
    template <typename G>
    Expected(Unexpected<G>&& u) : e_(std::move(u).error()) {}

    bool has_value() const { return !e_; }
    explicit operator bool() const { return has_value(); }
    void operator*() const {}
    void value() const {
        if (e_) std::abort();
    }
    // Call only after has_value() gave false: dereferencing an empty optional is undefined, while
    // the primary template's std::get throws.
    E& error() & { return *e_; }
    const E& error() const& { return *e_; }
    E&& error() && { return std::move(*e_); }

private:
    std::optional<E> e_;
};

}  // namespace tavrin

#endif
