// Talking to a bus from a test, for either program: connections, method calls that keep
// the error's name and body, decoders for one-value replies, a recorder of signals and a
// few questions to the bus itself. Private buses are DBusDaemon (support/test_env.h).
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/glib_ptr.h"
#include "support/test_env.h"

namespace tavrin::test {

// The answer of a bus call: the reply, or the error's name and text.
struct BusAnswer {
    GVariantPtr reply;
    std::string error_name;  // "(no reply)" when no answer came at all
    std::string error_text;  // the error's argument when it is one string
    bool error_has_body = false;
    bool ok() const { return reply != nullptr; }
    // For failure messages: the printed reply, or "error name: text".
    std::string Describe() const;
};

inline constexpr std::chrono::milliseconds kCallLimit {30000};

// Calls a method on a connection and collects the answer (the raw reply, so that an error
// without an argument shows as one). Takes a floating `args`.
BusAnswer CallOn(GDBusConnection* conn, const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* args);
BusAnswer CallOn(GDBusConnection* conn, const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* args, std::chrono::milliseconds limit);
// The same on a connection of its own to the bus at `address`, closed afterwards; a bus
// that cannot be reached answers "(no connection)".
BusAnswer CallAt(const std::string& address, const std::string& dest, const std::string& path,
                 const std::string& iface, const std::string& method, GVariant* args,
                 std::chrono::milliseconds limit = kCallLimit);

// A new connection to the bus at `address` (the caller unrefs it; ConnectBus owns it).
GDBusConnection* ConnectTo(const std::string& address);

// g_variant_print of a value without type annotations ("(null)" for none).
std::string PrintVariant(GVariant* v);
inline std::string PrintVariant(const GVariantPtr& v) { return PrintVariant(v.get()); }

// Reply decoders. ReplyValue<T> reads a reply of one value of type T, VariantReplyValue<T>
// a reply of one variant holding T (as Properties.Get answers); nullopt for an error or a
// reply of another type. T is bool, int32_t, uint32_t, int64_t, uint64_t, double or
// std::string.
namespace detail {
template <typename T>
struct Basic;
template <>
struct Basic<bool> {
    static constexpr const char* kType = "b";
    static bool Get(GVariant* v) { return g_variant_get_boolean(v); }
};
template <>
struct Basic<int32_t> {
    static constexpr const char* kType = "i";
    static int32_t Get(GVariant* v) { return g_variant_get_int32(v); }
};
template <>
struct Basic<uint32_t> {
    static constexpr const char* kType = "u";
    static uint32_t Get(GVariant* v) { return g_variant_get_uint32(v); }
};
template <>
struct Basic<int64_t> {
    static constexpr const char* kType = "x";
    static int64_t Get(GVariant* v) { return g_variant_get_int64(v); }
};
template <>
struct Basic<uint64_t> {
    static constexpr const char* kType = "t";
    static uint64_t Get(GVariant* v) { return g_variant_get_uint64(v); }
};
template <>
struct Basic<double> {
    static constexpr const char* kType = "d";
    static double Get(GVariant* v) { return g_variant_get_double(v); }
};
template <>
struct Basic<std::string> {
    static constexpr const char* kType = "s";
    static std::string Get(GVariant* v) { return g_variant_get_string(v, nullptr); }
};
// The reply's only value (unboxed from a variant when `boxed`) if it has type `type`.
GVariantPtr OnlyValue(const BusAnswer& a, const char* type, bool boxed);
}  // namespace detail

template <typename T>
std::optional<T> ReplyValue(const BusAnswer& a) {
    GVariantPtr v = detail::OnlyValue(a, detail::Basic<T>::kType, false);
    if (!v) return std::nullopt;
    return detail::Basic<T>::Get(v.get());
}
template <typename T>
std::optional<T> VariantReplyValue(const BusAnswer& a) {
    GVariantPtr v = detail::OnlyValue(a, detail::Basic<T>::kType, true);
    if (!v) return std::nullopt;
    return detail::Basic<T>::Get(v.get());
}

// The same for use in assertions: an answer that is not what was expected adds a test
// failure that shows it, and reads as false or "".
bool ReplyBool(const BusAnswer& a);         // "(b)"
bool VariantReplyBool(const BusAnswer& a);  // "(v)" holding "b"
std::string ReplyString(const BusAnswer& a);  // "(s)"

// Records the signals of one interface and member, from any sender and path, on its own
// thread and main context.
class SignalRecorder {
public:
    // On a connection of its own to the bus at `address`.
    SignalRecorder(const std::string& address, const std::string& iface, const std::string& member);
    // On an existing connection (e.g. a program's shared one), which it does not close.
    SignalRecorder(GDBusConnection* conn, const std::string& iface, const std::string& member);
    ~SignalRecorder();
    SignalRecorder(const SignalRecorder&) = delete;
    SignalRecorder& operator=(const SignalRecorder&) = delete;

    // The bodies received so far.
    std::vector<GVariantPtr> Bodies();
    std::size_t Count();
    bool WaitCount(std::size_t n, std::chrono::milliseconds limit);

private:
    void Start(const std::string& address, const std::string& iface, const std::string& member);
    void Run(std::string address, std::string iface, std::string member, std::promise<void>* ready);
    static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer);
    std::mutex mu_;
    std::vector<GVariantPtr> bodies_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    bool own_conn_ = true;
    bool unsubscribed_ = false;  // set on the recorder's thread
    std::thread thread_;
};

// Questions to the bus at `address`, each on a connection of its own.
// Whether `name` answers org.freedesktop.DBus.Peer.Ping.
bool PingName(const std::string& address, const std::string& name);
// The unique name of the connection of process `pid`, "" when none appears in time.
std::string UniqueNameOfPid(const std::string& address, pid_t pid, std::chrono::milliseconds limit);
// Sends a signal to everyone interested, from a registered connection, and waits until
// it has left. Takes a floating `args`.
void EmitSignal(const std::string& address, const std::string& path, const std::string& iface,
                const std::string& member, GVariant* args);

}  // namespace tavrin::test
