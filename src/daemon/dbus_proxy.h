// The export base of the session daemon's bus objects. An object describes itself once
// (interface, bus name, path, methods, properties, signals) and DBusProxy does the rest:
// export, introspection, the name request, the call monitor, property reads, change
// notifications, signals and bus errors.
//
//   class Account final : public DBusCore {
//   public:
//       std::string GetDBusInterface() const override { return "com.tavrin.tavrinid"; }
//       std::string GetDBusName() const override { return "com.tavrin.tavrinid"; }
//       std::string GetDBusPath() const override { return "/com/tavrin/tavrinid"; }
//       std::vector<MethodSpec> MakeMethods() override {
//           return {Method("Login", this, &Account::Login),
//                   Method("GetUserInfo", this, &Account::GetUserInfo)};
//       }
//       PropSpec MakePropSpec() override {
//           return {{GetDBusInterface(), {{"IsLogin", Prop(isLogin_)}, {"UserInfo", Prop(userInfo_)}}}};
//       }
//       std::vector<SignalSpec> MakeSignals() override {
//           return {Signal<int32_t, std::string>("Error", {"errType", "errMsg"})};
//       }
//       Result<> Login(const Sender& caller);          // in: none; the caller's name is not in the signature
//       Result<std::string> GetUserInfo();             // out: "s"
//       ...
//   private:
//       bool isLogin_ = false;
//       VarMap userInfo_;
//       DBusProxy proxy_;  // last, so it is destroyed first and no call outlives the fields
//   };
//
// Handlers read their property fields with proxy_.Load(isLogin_) and change them with the
// setters, proxy_.SetBoolProp(isLogin_, "IsLogin", true), which notify listeners. A caller
// check is one line in the handler:
//   auto exe = GetDbusSender(caller.name, proxy_.conn());
//   if (!exe || *exe != SysPath("/usr/bin/wnx-control-center")) return Fail(...);
//
// A method's in-arguments and out-arguments are its parameter and result types (see
// common/dbus_value.h); Outs<A, B> gives several out-arguments. A failing method answers
// with the method-named error (interface "." method, the error text as the only body
// element) unless its description asks for the numbered form (MethodSpec::NumberedErrors) or maps
// errors otherwise (MethodSpec::ErrorsAs).
//
// Methods run on worker threads, never on the dispatch thread, so a method may block, call
// other objects of this process over the bus, or wait for a dialog. Property reads are
// served on the dispatch thread under the object's property lock, which the setters take
// too: a read sees the old or the new value, never a mix.
#pragma once

#include <gio/gio.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/bus/value.h"
#include "common/bus/error.h"
#include "common/error.h"
#include "common/web/numbered_error.h"
#include "common/log.h"

namespace tavrin::daemon {

// The caller's unique bus name, for methods whose first parameter asks for it.
struct Sender {
    std::string name;
};

// Several out-arguments: Result<Outs<std::string, int32_t>> answers "(si)".
template <typename... T>
struct Outs {
    std::tuple<T...> values;
    Outs(T... v) : values(std::move(v)...) {}
};

// Turns a method's error into its reply; gets the interface and the method name.
using ErrorReply = std::function<bus::BusError(const Error& err, const std::string& iface, const std::string& method)>;

struct MethodSpec {
    std::string name;
    std::vector<std::string> in;   // signatures, in declaration order
    std::vector<std::string> out;
    // Decodes the arguments (a tuple matching `in`), runs the handler and answers the
    // out-arguments as one tuple.
    std::function<Result<GVariant*>(const Sender&, GVariant* args)> invoke;
    ErrorReply errors;  // empty: the method-named error

    MethodSpec& ErrorsAs(ErrorReply reply) {
        errors = std::move(reply);
        return *this;
    }
    // The numbered form: "org.freedesktop.DBus.Error.Failed" with the error value's JSON.
    MethodSpec& NumberedErrors() {
        return ErrorsAs([](const Error& err, const std::string&, const std::string&) { return bus::GenErrorByErr(err); });
    }
};

// A property: the field holding it and its type. Read-only over the bus; every change
// goes through the DBusProxy setters, which emit PropertiesChanged.
struct PropEntry {
    std::string signature;
    std::function<GVariant*()> read;  // the field's value now; called under the property lock
    const void* field = nullptr;
};

// Interface name -> property name -> entry.
using PropSpec = std::map<std::string, std::map<std::string, PropEntry>>;

struct SignalArg {
    std::string name;
    std::string type;
    std::string direction = "out";
};

struct SignalSpec {
    std::string name;
    std::vector<SignalArg> args;
};

// The descriptive operations every exported object provides.
class DBusCore {
public:
    virtual ~DBusCore() = default;
    virtual std::string GetDBusInterface() const = 0;
    // For all objects of the daemon this equals the interface name.
    virtual std::string GetDBusName() const = 0;
    virtual std::string GetDBusPath() const = 0;
    virtual PropSpec MakePropSpec() = 0;
    virtual std::vector<SignalSpec> MakeSignals() = 0;
    virtual std::vector<MethodSpec> MakeMethods() = 0;
};

// ---- declaring members -----------------------------------------------------------------

template <bus::DBusValue T>
PropEntry Prop(const T& field) {
    return PropEntry {.signature = bus::SignatureOf<T>(),
                      .read = [&field] { return bus::DBusType<T>::ToGVariant(field); },
                      .field = &field};
}

template <bus::DBusValue... T>
SignalSpec Signal(std::string name, std::array<std::string, sizeof...(T)> arg_names) {
    std::array<std::string, sizeof...(T)> types {bus::SignatureOf<T>()...};
    SignalSpec s {std::move(name), {}};
    for (std::size_t i = 0; i < sizeof...(T); ++i) s.args.push_back({arg_names[i], types[i]});
    return s;
}

namespace dbus_detail {

template <typename R>
struct ResultOf {
    static constexpr bool ok = false;
};
template <typename T>
struct ResultOf<Result<T>> {
    static constexpr bool ok = true;
    using type = T;
};

template <typename T>
struct OutList {
    using types = std::tuple<T>;
    static std::tuple<T> Values(T v) { return std::tuple<T>(std::move(v)); }
};
template <typename... T>
struct OutList<Outs<T...>> {
    using types = std::tuple<T...>;
    static std::tuple<T...> Values(Outs<T...> v) { return std::move(v.values); }
};

template <typename Tuple>
struct Signatures;
template <typename... T>
struct Signatures<std::tuple<T...>> {
    static std::vector<std::string> Get() { return {bus::SignatureOf<T>()...}; }
};

template <typename F>
struct Callable : Callable<decltype(&F::operator())> {};
template <typename R, typename... A>
struct Callable<R(A...)> {
    using Ret = R;
    using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <typename R, typename... A>
struct Callable<R (*)(A...)> : Callable<R(A...)> {};
template <typename C, typename R, typename... A>
struct Callable<R (C::*)(A...)> : Callable<R(A...)> {};
template <typename C, typename R, typename... A>
struct Callable<R (C::*)(A...) const> : Callable<R(A...)> {};

// The in-arguments: the parameters without a leading Sender.
template <typename Args>
struct InArgs {
    using types = Args;
    static constexpr bool wants_sender = false;
};
template <typename... A>
struct InArgs<std::tuple<Sender, A...>> {
    using types = std::tuple<A...>;
    static constexpr bool wants_sender = true;
};

template <typename Tuple, std::size_t... I>
std::optional<Tuple> DecodeArgs(GVariant* args, std::index_sequence<I...>) {
    if (!args || g_variant_n_children(args) != sizeof...(I)) return std::nullopt;
    std::tuple<std::optional<std::tuple_element_t<I, Tuple>>...> parts;
    ((std::get<I>(parts) = bus::DBusType<std::tuple_element_t<I, Tuple>>::FromGVariant(
          GVariantPtr(g_variant_get_child_value(args, I)).get())),
     ...);
    if (!(std::get<I>(parts) && ...)) return std::nullopt;
    return Tuple(std::move(*std::get<I>(parts))...);
}

template <typename Tuple>
GVariant* EncodeOuts(const Tuple& values) {
    return std::apply(
        [](const auto&... v) {
            std::array<GVariant*, std::tuple_size_v<Tuple>> children {
                bus::DBusType<std::remove_cvref_t<decltype(v)>>::ToGVariant(v)...};
            return g_variant_new_tuple(children.data(), children.size());
        },
        values);
}

template <typename F>
MethodSpec MakeMethod(std::string name, F fn) {
    using Traits = Callable<F>;
    using Ret = typename Traits::Ret;
    static_assert(ResultOf<Ret>::ok, "a bus method returns Result<...>");
    using Value = typename ResultOf<Ret>::type;
    using In = InArgs<typename Traits::Args>;
    using InTypes = typename In::types;

    MethodSpec ms;
    ms.name = std::move(name);
    ms.in = Signatures<InTypes>::Get();
    if constexpr (!std::is_void_v<Value>) ms.out = Signatures<typename OutList<Value>::types>::Get();
    ms.invoke = [fn = std::move(fn)](const Sender& sender, GVariant* args) mutable -> Result<GVariant*> {
        auto in = DecodeArgs<InTypes>(args, std::make_index_sequence<std::tuple_size_v<InTypes>> {});
        if (!in) return Fail("invalid arguments", "org.freedesktop.DBus.Error.InvalidArgs");
        Ret r = [&] {
            if constexpr (In::wants_sender)
                return std::apply([&](auto&... a) { return fn(sender, std::move(a)...); }, *in);
            else
                return std::apply([&](auto&... a) { return fn(std::move(a)...); }, *in);
        }();
        if (!r) return Fail(std::move(r.error()));
        if constexpr (std::is_void_v<Value>)
            return g_variant_new_tuple(nullptr, 0);
        else
            return EncodeOuts(OutList<Value>::Values(std::move(*r)));
    };
    return ms;
}

}  // namespace dbus_detail

// A method from any callable: Method("Echo", [](std::string s) -> Result<std::string> { ... }).
template <typename F>
MethodSpec Method(std::string name, F fn) {
    return dbus_detail::MakeMethod(std::move(name), std::move(fn));
}

// A method from a member function of the object.
template <typename C, typename R, typename... A>
MethodSpec Method(std::string name, C* self, R (C::*fn)(A...)) {
    return dbus_detail::MakeMethod(std::move(name), [self, fn](A... a) -> R { return (self->*fn)(std::forward<A>(a)...); });
}
template <typename C, typename R, typename... A>
MethodSpec Method(std::string name, const C* self, R (C::*fn)(A...) const) {
    return dbus_detail::MakeMethod(std::move(name), [self, fn](A... a) -> R { return (self->*fn)(std::forward<A>(a)...); });
}

// ---- the base --------------------------------------------------------------------------

class BusMonitor;

class DBusProxy {
public:
    DBusProxy();
    // Unexports: a destroyed object must not be called.
    ~DBusProxy();
    DBusProxy(const DBusProxy&) = delete;
    DBusProxy& operator=(const DBusProxy&) = delete;

    // Exports the object on `conn` (methods, properties, introspection, in that order),
    // then requests its bus name without queueing and starts its call monitor. A name
    // owned by someone else gives "name '<name>' has exists"; the object then stays
    // reachable by the connection's unique name. Call it from the start-up thread: calls
    // are dispatched on the thread iterating the main context it was called in (the
    // dispatch thread of StartMainLoop, which this starts if needed).
    Result<> SetupDBus(GDBusConnection* conn, DBusCore& object);

    // Withdraws the object and its name, and waits for running methods to finish. The
    // daemon's objects live as long as the process; this is for tests and tear-down.
    void Unexport();

    DBusCore* core() const;
    GDBusConnection* conn() const;

    // Setters: when the value differs from the field, store it and emit the change; an
    // equal value changes nothing. Before the export the value is only stored.
    template <bus::DBusValue T>
    void SetProp(T& field, const std::string& name, std::type_identity_t<T> value) {
        std::lock_guard lk(PropLock());
        if (field == value) return;
        field = std::move(value);
        EmitLocked(name, bus::Variant(field));
    }
    void SetBoolProp(bool& field, const std::string& name, bool value) { SetProp(field, name, value); }
    void SetInt64Prop(int64_t& field, const std::string& name, int64_t value) { SetProp(field, name, value); }
    void SetStrProp(std::string& field, const std::string& name, std::string value) {
        SetProp(field, name, std::move(value));
    }
    // Maps are compared deeply (same keys, equal values).
    void SetMapProp(bus::VarMap& field, const std::string& name, bus::VarMap value);

    // Reads a property field under the property lock.
    template <bus::DBusValue T>
    T Load(const T& field) const {
        std::lock_guard lk(PropLock());
        return field;
    }

    // The standard PropertiesChanged signal for one property of the object's interface.
    // Failures are logged.
    template <bus::DBusValue T>
    void Emit(const std::string& name, const T& value) {
        std::lock_guard lk(PropLock());
        EmitLocked(name, bus::Variant(value));
    }

    // Emits "<interface>.<name>" with one argument: all values as an array of variants
    // ("av"), whatever the signal's description says.
    Result<> SignalEmit(const std::string& name, const std::vector<bus::Variant>& args);

    // Emits "<interface>.<name>" with the values as its arguments, one by one.
    template <bus::DBusValue... T>
    Result<> SignalEmitArgs(const std::string& name, const T&... args) {
        std::array<GVariant*, sizeof...(T)> children {bus::DBusType<T>::ToGVariant(args)...};
        return EmitRaw(name, g_variant_new_tuple(children.data(), children.size()));
    }

    // The method-named error: "<interface>.<method>" with the error's text.
    bus::BusError NewError(const Error& err, const std::string& method) const;

    struct State;

private:
    std::mutex& PropLock() const;
    void EmitLocked(const std::string& name, const bus::Variant& value);
    Result<> EmitRaw(const std::string& name, GVariant* body);

    std::shared_ptr<State> st_;
};

}  // namespace tavrin::daemon
