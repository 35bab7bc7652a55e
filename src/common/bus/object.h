// The bus layer's object export, written once for both programs. An exported object is a
// short description: its path, the name its introspection node carries, and per interface
// its methods (bound from C++ callables; signatures come from the parameter and result
// types), its property table and its signals. Policy is data: the error form of each
// method, the property style (read-only with compare-then-emit setters, or tagged and
// writable with a batch write, a read trigger and a change hook), the interface order and
// the method order of the introspection.
//
//     bus::ObjectSpec desc {.path = "/com/example/Thing", .node_name = "com.example.Thing"};
//     desc.interfaces.push_back({.name = "com.example.Thing",
//                                .methods = {bus::Method("Echo", this, &Thing::Echo)},
//                                .props = table_,
//                                .signals = {bus::Signal<int32_t>("Changed", {"how"})}});
//     object_.Export(conn, std::move(desc));
//
// Methods run on the bounded worker pool, never on the dispatch thread, so a method may
// block, wait for a dialog, or call other objects of this process over the bus. Property
// reads of tables without a read trigger are served on the dispatch thread under the
// table's lock, which the setters take too: a read sees the old or the new value.
#pragma once

#include <atomic>
#include <gio/gio.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/bus/error.h"
#include "common/bus/value.h"
#include "common/bus/worker_pool.h"
#include "common/error.h"
#include "common/glib_ptr.h"

namespace tavrin::bus {

inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
// The errors of tagged property tables; they carry no argument.
inline constexpr const char* kErrPropertyNotFound = "org.freedesktop.DBus.Properties.Error.PropertyNotFound";
inline constexpr const char* kErrReadOnly = "org.freedesktop.DBus.Properties.Error.ReadOnly";
inline constexpr const char* kErrInvalidArg = "org.freedesktop.DBus.Properties.Error.InvalidArg";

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
using ErrorReply = std::function<BusError(const Error& err, const std::string& iface, const std::string& method)>;

// The method-named form: "<interface>.<method>" with the error's text as the only body
// element.
BusError MethodNamedError(const Error& err, const std::string& iface, const std::string& method);

struct MethodSpec {
    std::string name;
    std::vector<std::string> in;  // signatures, in declaration order
    std::vector<std::string> out;
    // Decodes the arguments (a tuple matching `in`), runs the handler and answers the
    // out-arguments as one tuple.
    std::function<Result<GVariantPtr>(const Sender&, GVariant* args)> invoke;
    ErrorReply errors;  // empty: the method-named error

    MethodSpec& ErrorsAs(ErrorReply reply) {
        errors = std::move(reply);
        return *this;
    }
    // "org.freedesktop.DBus.Error.Failed" with the numbered error value's JSON.
    MethodSpec& NumberedErrors() {
        return ErrorsAs([](const Error& err, const std::string&, const std::string&) { return GenErrorByErr(err); });
    }
};

struct SignalArg {
    std::string name;
    std::string type;
};

struct SignalSpec {
    std::string name;
    std::vector<SignalArg> args;
};

template <DBusValue... T>
SignalSpec Signal(std::string name, std::array<std::string, sizeof...(T)> arg_names) {
    std::array<std::string, sizeof...(T)> types {SignatureOf<T>()...};
    SignalSpec s {std::move(name), {}};
    for (std::size_t i = 0; i < sizeof...(T); ++i) s.args.push_back({arg_names[i], types[i]});
    return s;
}

// ---- properties ------------------------------------------------------------------------

// How a property announces changes; the numbers are the kinds' stable values.
enum class EmitKind : int { False = 0, True = 1, Invalidates = 2, Const = 3 };
// The value of the "org.freedesktop.DBus.Property.EmitsChangedSignal" annotation.
std::string_view AnnotationValue(EmitKind kind);

// Which conventions a table follows on the bus.
enum class PropertyStyle {
    // Read-only over the bus; the object's setters store and announce changes. Unknown
    // names give UnknownInterface/UnknownProperty with a text, any write PropertyReadOnly.
    ReadOnly,
    // Declared by tags: writable ones can be set (one by one or with SetBatch) and are
    // stored or handed to a change hook; errors are the Properties.Error names without a
    // body; introspection carries the emission annotation.
    Tagged,
};

// One property, type-erased. `read` and `prepare` are called with the table's lock held.
struct PropEntry {
    std::string signature;
    // The current value, for the caller to take with TakeVariant while it holds the
    // table's lock: a new floating variant, or one the property keeps (not floating) and
    // replaces only under that lock.
    std::function<GVariant*()> read;
    // Converts a value into a fresh value of the property's type and returns the store of
    // it, or nothing when the value does not fit.
    std::function<std::function<void()>(GVariant*)> prepare;
    bool writable = false;
    EmitKind emit = EmitKind::True;
};

struct PropertyDescription {
    std::string name;
    std::string type;
    std::string access;  // "read" or "readwrite"
    std::string emits;   // annotation value
};

// Writes handed to the owner instead of stored: names, and the values as a{sv}.
using Changer = std::function<std::optional<BusError>(const std::vector<std::string>&, GVariant*)>;
using ReadTrigger = std::function<Result<>(const std::string&)>;

// The properties of one interface of one object, with the lock that serialises reads,
// writes and emission.
class PropertyTable {
public:
    explicit PropertyTable(PropertyStyle style = PropertyStyle::ReadOnly) : style_(style) {}
    PropertyTable(const PropertyTable&) = delete;
    PropertyTable& operator=(const PropertyTable&) = delete;

    PropertyStyle style() const { return style_; }
    void Add(const std::string& name, PropEntry entry);
    bool empty() const { return props_.empty(); }
    void SetGetTrigger(ReadTrigger trigger);
    void SetChanger(Changer changer);
    std::mutex& Lock() const { return mut_; }

    std::vector<PropertyDescription> Introspection() const;

    // The Properties methods, each under the lock. Get returns the bare value.
    std::expected<GVariantPtr, BusError> Get(const std::string& name);
    std::expected<GVariantPtr, BusError> GetAll();
    std::optional<BusError> Set(const std::string& name, GVariant* value);
    std::optional<BusError> SetBatch(std::vector<std::string> names, GVariant* values);
    // Sends PropertiesChanged: `values` (a{sv}, may be null) as the changed map, `names` as
    // the invalidated list, after checking them against the table.
    std::optional<BusError> Emit(const std::string& iface, const std::vector<std::string>& names, GVariant* values);

    // Announces one changed value, taken as by TakeVariant; the caller holds the lock.
    // Before the export nobody can listen and nothing is sent.
    void EmitChangedLocked(const std::string& name, GVariant* value);

    // Where the table is served, once exported.
    GDBusConnection* conn() const;
    const std::string& path() const { return path_; }
    const std::string& iface() const { return iface_; }
    // Whether calls on this table may run on the dispatch thread (nothing of the owner's
    // runs during them).
    bool ServedInline() const { return !trigger_ && !changer_; }

private:
    friend class Object;
    void Bind(GDBusConnection* conn, const std::string& path, const std::string& iface);
    std::optional<BusError> CheckWritable(const std::string& name) const;

    const PropertyStyle style_;
    mutable std::mutex mut_;
    std::map<std::string, PropEntry> props_;
    Changer changer_;
    ReadTrigger trigger_;
    GObjectPtr<GDBusConnection> conn_;
    std::string path_, iface_;
};

// Logged when a map property is set to a deeply equal map.
void LogUnchangedMap();

// A property as a handle that knows its name and type: the name is written once, and
// every read and write goes through the owning table's lock.
//
//     bus::Prop<bool> IsLogin {"IsLogin"};
//     IsLogin.Set(true);           // stores and announces only a real change
//     bool now = IsLogin.Get();
template <DBusValue T>
class Prop {
public:
    explicit Prop(std::string name, T initial = T {}) : name_(std::move(name)), value_(std::move(initial)) {}
    Prop(const Prop&) = delete;
    Prop& operator=(const Prop&) = delete;

    const std::string& Name() const { return name_; }

    T Get() const {
        std::lock_guard lk(mu_);
        return value_;
    }

    // Stores `value` and announces it when it differs from the current value (maps compare
    // deeply). Returns whether it changed.
    bool Set(T value) {
        // The table's lock first (when filed), as the table holds it while it reads the
        // value: so changes are announced in the order they were made.
        PropertyTable* table = table_.load(std::memory_order_acquire);
        std::unique_lock<std::mutex> tl;
        if (table) tl = std::unique_lock(table->Lock());
        std::lock_guard lk(mu_);
        if (value_ == value) {
            if constexpr (std::is_same_v<T, VarMap>) LogUnchangedMap();
            return false;
        }
        value_ = std::move(value);
        wire_.reset();
        if (table) table->EmitChangedLocked(name_, Wire());  // taken with a reference of its own
        return true;
    }

    // Stores `value` without announcing it: for a value taken over with a whole new state
    // that is announced in its own way. Returns whether it changed.
    bool SetQuietly(T value) {
        // Under the table's lock like Set: a read hands out the kept bus value, which
        // must not be replaced while the reader takes its reference.
        PropertyTable* table = table_.load(std::memory_order_acquire);
        std::unique_lock<std::mutex> tl;
        if (table) tl = std::unique_lock(table->Lock());
        std::lock_guard lk(mu_);
        if (value_ == value) return false;
        value_ = std::move(value);
        wire_.reset();
        return true;
    }

    // Files the property in `table`: from then on its changes are announced there. It may
    // be filed while other threads set it: a change made before it is filed is simply read
    // by the table's first Get.
    void AddTo(PropertyTable& table) {
        table.Add(name_, PropEntry {.signature = SignatureOf<T>(),
                                    .read = [this] {
                                        std::lock_guard lk(mu_);
                                        return Wire();
                                    },
                                    .writable = false,
                                    .emit = EmitKind::True});
        table_.store(&table, std::memory_order_release);
    }

private:
    // The value as the bus sends it, built once per change rather than per read: a map
    // read by every client of the desktop would otherwise be rebuilt for each of them.
    // Called with `mu_` held; the variant stays the property's.
    GVariant* Wire() const {
        if (!wire_) wire_ = TakeVariant(DBusType<T>::ToGVariant(value_));
        return wire_.get();
    }

    std::string name_;
    T value_;
    mutable GVariantPtr wire_;  // `value_` as a bus value, or null until it is asked for
    std::atomic<PropertyTable*> table_ {nullptr};
    mutable std::mutex mu_;  // the value; taken after the table's lock when both are held
};

// ---- methods from C++ callables --------------------------------------------------------

namespace detail {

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
    static std::vector<std::string> Get() { return {SignatureOf<T>()...}; }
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
    ((std::get<I>(parts) = DBusType<std::tuple_element_t<I, Tuple>>::FromGVariant(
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
                DBusType<std::remove_cvref_t<decltype(v)>>::ToGVariant(v)...};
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
    ms.invoke = [fn = std::move(fn)](const Sender& sender, GVariant* args) mutable -> Result<GVariantPtr> {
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
            return TakeVariant(g_variant_new_tuple(nullptr, 0));
        else
            return TakeVariant(EncodeOuts(OutList<Value>::Values(std::move(*r))));
    };
    return ms;
}

}  // namespace detail

// A method from any callable: Method("Echo", [](std::string s) -> Result<std::string> { ... }).
template <typename F>
MethodSpec Method(std::string name, F fn) {
    return detail::MakeMethod(std::move(name), std::move(fn));
}

// A method from a member function of the object.
template <typename C, typename R, typename... A>
MethodSpec Method(std::string name, C* self, R (C::*fn)(A...)) {
    return detail::MakeMethod(std::move(name), [self, fn](A... a) -> R { return (self->*fn)(std::forward<A>(a)...); });
}
template <typename C, typename R, typename... A>
MethodSpec Method(std::string name, const C* self, R (C::*fn)(A...) const) {
    return detail::MakeMethod(std::move(name), [self, fn](A... a) -> R { return (self->*fn)(std::forward<A>(a)...); });
}

// ---- the object ------------------------------------------------------------------------

struct InterfaceSpec {
    std::string name;
    std::vector<MethodSpec> methods;
    std::shared_ptr<PropertyTable> props;  // may be empty
    std::vector<SignalSpec> signals;
};

struct ObjectSpec {
    std::string path;
    std::string node_name;  // the introspection node's name
    std::vector<InterfaceSpec> interfaces;
    PropertyStyle style = PropertyStyle::ReadOnly;
    // Introspection: the standard interfaces before the object's own ones (or after).
    bool standard_first = true;
    // Introspection: methods in alphabetical order rather than declaration order.
    bool sort_methods = false;
    // Calls one caller (unique name) may have running or waiting at once; a call over it
    // is answered at once with the method's error form. 0: no limit.
    std::size_t max_calls_per_caller = 0;
};

// The limits of the worker pool that runs every exported object's method calls. They take
// effect only when set before the first call reaches the pool (the pool is made then);
// false afterwards, and the pool keeps the limits it has.
bool SetMethodWorkerLimits(PoolLimits limits);

// The text of the error a call over its caller's limit gets.
inline constexpr const char* kTooManyCalls = "too many calls in progress from this caller, try again later";

// Sends the reply of a method call and releases the invocation: the out-arguments, or the
// error (a body-less one when it carries no text). Error texts that are not UTF-8 are
// repaired rather than refused by the bus.
void SendReply(GDBusMethodInvocation* inv, const std::expected<GVariantPtr, BusError>& reply);

// Asks for `name` without queueing. True when it is ours now; false when someone else
// owns it.
Result<bool> RequestName(GDBusConnection* conn, const std::string& name);

// Emits a signal with `body` (a tuple; a floating one is sunk) from any path and interface
// of this connection, for example another object's.
Result<> EmitSignal(GDBusConnection* conn, const std::string& path, const std::string& iface,
                    const std::string& name, GVariant* body);

class Object {
public:
    Object();
    // Unexports: a destroyed object must not be called.
    ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Registers every interface of the description, the properties interface and the
    // introspection at the description's path. The object answers on the connection's
    // unique name from then on.
    Result<> Export(GDBusConnection* conn, ObjectSpec desc);

    // Withdraws the object and waits for running methods to finish.
    void Unexport();

    // The connection the object is exported on (nullptr before); the object holds its own
    // reference for as long as it is exported.
    GDBusConnection* conn() const;
    std::string path() const;

    struct State;

private:
    std::shared_ptr<State> st_;
};

// The introspection document of a description (exposed for tests).
std::string IntrospectionXml(const ObjectSpec& desc);
// The description of the properties interface in a table style.
std::string PropertiesInterfaceXml(PropertyStyle style);

}  // namespace tavrin::bus
