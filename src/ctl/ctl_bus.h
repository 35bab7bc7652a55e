// The client's side of the bus: calls to the daemons' public interfaces, their errors
// turned into one line a person understands plus the exit status that tells them apart,
// and waiting for signals with a limit.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::ctl {

// The process's exit statuses; the README and the man page list them.
enum Exit : int {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitNotLoggedIn = 3,
    kExitUnreachable = 4,
};

struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

struct ObjectDeleter {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using ConnPtr = std::unique_ptr<GDBusConnection, ObjectDeleter>;

// A failed call as the user sees it.
struct CallError {
    std::string line;  // one line, no trailing newline
    int status = kExitFailed;
    std::string name;  // the D-Bus error name, when the bus gave one
};

template <typename T>
using Got = std::expected<T, CallError>;

// One of the daemons' objects.
struct Target {
    const char* name;
    const char* path;
    const char* iface;
    const char* what;  // how the user knows the service, for messages
};

Target AccountObject();
Target CloudObject();
Target SyncObject();
Target SyncControl();
Target HelperObject();

// The one line for a numbered error text ({"code":..,"msg":..,"data":..}), or nullopt when
// the text is not one. Also gives the exit status for its code.
std::optional<CallError> NumberedErrorLine(const std::string& text);

class Client {
public:
    // Connections are made on first use, so a command that needs only the session bus
    // works without a system bus, and the other way round.
    Got<GDBusConnection*> Session();
    Got<GDBusConnection*> System();

    // Calls a method; `args` (may be null) is consumed. Default call limit: 25 s.
    Got<VariantPtr> Call(const Target& t, const char* method, GVariant* args = nullptr, int timeout_ms = 25000);
    // Every property of the object's interface, as a{sv}.
    Got<VariantPtr> GetAll(const Target& t);

    // Subscribes to signals from the target's service; the callback gets the member, the
    // interface and the arguments. The subscription ends with the returned guard.
    using SignalFn = std::function<void(const std::string& iface, const std::string& member, GVariant* args)>;
    Got<std::shared_ptr<void>> Watch(const Target& t, SignalFn fn);

    // Runs the main context until `done` says so or the limit passes; `tick` is called
    // about once a second (for a progress line). Returns whether `done` said so.
    bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit,
                   const std::function<void(std::chrono::seconds elapsed)>& tick = {});

private:
    Got<GDBusConnection*> bus(bool system);
    ConnPtr session_, system_;
};

}  // namespace tavrin::ctl
