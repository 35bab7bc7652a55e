// The export base of the session daemon's bus objects, a thin face of the bus layer
// (common/bus/object.h) under the names the daemon's objects use. An object describes
// itself once (interface, bus name, path, methods, properties, signals) and DBusProxy does
// the rest: export, introspection, the name request, the call monitor, change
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
//       PropSpec MakePropSpec() override { return {{GetDBusInterface(), {IsLogin, UserInfo}}}; }
//       std::vector<SignalSpec> MakeSignals() override {
//           return {Signal<int32_t, std::string>("Error", {"errType", "errMsg"})};
//       }
//       Result<> Login(const Sender& caller);          // in: none; the caller's name is not in the signature
//       Result<std::string> GetUserInfo();             // out: "s"
//
//       bus::Prop<bool> IsLogin {"IsLogin"};
//       bus::Prop<bus::VarMap> UserInfo {"UserInfo"};
//   private:
//       DBusProxy proxy_;  // last, so it is destroyed first and no call outlives the fields
//   };
//
// Handlers read a property with IsLogin.Get() and change it with IsLogin.Set(true) (or
// the named setters, proxy_.SetBoolProp(IsLogin, true)), which announce a real
// change. A caller check is one line in the handler:
//   auto exe = GetDbusSender(caller.name, proxy_.conn());
//   if (!exe || *exe != SysPath("/usr/bin/wnx-control-center")) return Fail(...);
//
// A failing method answers with the method-named error (interface "." method, the error
// text as the only body element) unless its description asks for the numbered form
// (MethodSpec::NumberedErrors) or maps errors otherwise (MethodSpec::ErrorsAs).
#pragma once

#include <gio/gio.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/bus/object.h"
#include "common/error.h"

namespace tavrin::daemon {

using bus::Method;
using bus::MethodSpec;
using bus::Outs;
using bus::Sender;
using bus::Signal;
using bus::SignalArg;
using bus::SignalSpec;

// A property of the description: any bus::Prop<T> of the object.
class PropRef {
public:
    template <bus::DBusValue T>
    PropRef(bus::Prop<T>& p) : add_([&p](bus::PropertyTable& t) { p.AddTo(t); }) {}
    void AddTo(bus::PropertyTable& table) const { add_(table); }

private:
    std::function<void(bus::PropertyTable&)> add_;
};

// Interface name -> its properties.
using PropSpec = std::map<std::string, std::vector<PropRef>>;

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
    // Whether introspection lists the methods alphabetically instead of as declared.
    virtual bool SortMethods() const { return false; }
    // Further interfaces served at the same path, after the object's own one.
    virtual std::vector<bus::InterfaceSpec> MakeExtraInterfaces() { return {}; }
};

class BusMonitor;

class DBusProxy {
public:
    DBusProxy();
    // Unexports: a destroyed object must not be called.
    ~DBusProxy();
    DBusProxy(const DBusProxy&) = delete;
    DBusProxy& operator=(const DBusProxy&) = delete;

    // Exports the object on `conn` (methods, properties, introspection), then requests its
    // bus name without queueing and starts its call monitor. A name owned by someone else
    // gives "name '<name>' has exists"; the object then stays reachable by the
    // connection's unique name.
    Result<> SetupDBus(GDBusConnection* conn, DBusCore& object);

    // Withdraws the object and its name, and waits for running methods to finish. The
    // daemon's objects live as long as the process; this is for tests and tear-down.
    void Unexport();

    DBusCore* core() const;
    GDBusConnection* conn() const;

    // Setters by type: store and announce a real change, nothing otherwise.
    void SetBoolProp(bus::Prop<bool>& field, bool value) { field.Set(value); }
    void SetInt64Prop(bus::Prop<int64_t>& field, int64_t value) { field.Set(value); }
    void SetStrProp(bus::Prop<std::string>& field, std::string value) { field.Set(std::move(value)); }
    // Maps are compared deeply (same keys, equal values).
    void SetMapProp(bus::Prop<bus::VarMap>& field, bus::VarMap value) { field.Set(std::move(value)); }

    // The standard PropertiesChanged signal for one property of the object's interface,
    // whatever its stored value. Failures are logged.
    template <bus::DBusValue T>
    void Emit(const std::string& name, const T& value) {
        bus::PropertyTable& t = Table();
        std::lock_guard lk(t.Lock());
        t.EmitChangedLocked(name, bus::DBusType<T>::ToGVariant(value));
    }

    // Emits "<interface>.<name>" with one argument: all values as an array of variants
    // ("av"), whatever the signal's description says.
    Result<> SignalEmit(const std::string& name, const std::vector<bus::Variant>& args);

    // Emits "<interface>.<name>" with the values as its arguments, one by one.
    template <bus::DBusValue... T>
    Result<> SignalEmitArgs(const std::string& name, const T&... args) {
        return bus::EmitSignal(conn(), Path(), Interface(), name, Tuple(args...));
    }

    // The method-named error: "<interface>.<method>" with the error's text.
    bus::BusError NewError(const Error& err, const std::string& method) const;

    struct State;

private:
    template <bus::DBusValue... T>
    static GVariant* Tuple(const T&... args) {
        std::array<GVariant*, sizeof...(T)> children {bus::DBusType<T>::ToGVariant(args)...};
        return g_variant_new_tuple(children.data(), children.size());
    }
    bus::PropertyTable& Table();
    std::string Interface() const;
    std::string Path() const;

    std::shared_ptr<State> st_;
};

}  // namespace tavrin::daemon
