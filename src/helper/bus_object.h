// The helper's bus layer, written once: an interface is a table of methods (name,
// in-signature, out-signature, handler); every call is answered from a worker thread so
// that a slow method (a PolicyKit dialog, a web request) never holds up the dispatch
// thread or other callers.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bus/error.h"
#include "common/error.h"
#include "common/glib_ptr.h"

namespace tavrin::helper {

using bus::kErrFailed;
inline constexpr const char* kErrUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* kErrNotSupported = "org.freedesktop.DBus.Error.NotSupported";

// The reply of a method: the out-arguments as one tuple, or nothing for a method without
// out-arguments.
using BusReply = std::expected<GVariantPtr, bus::BusError>;
inline BusReply ReplyNothing() { return GVariantPtr(); }
// Takes a floating tuple of out-arguments.
inline BusReply ReplyValues(GVariant* tuple) { return TakeVariant(tuple); }
inline std::unexpected<bus::BusError> ReplyError(std::string name, std::optional<std::string> text) {
    return std::unexpected(bus::BusError {std::move(name), std::move(text)});
}

struct MethodCall {
    std::string sender;  // the caller's unique name
    GVariantPtr args;    // the in-arguments as one tuple
};

struct Method {
    std::string name;
    std::string in;   // in-signature, for example "ss"
    std::string out;  // out-signature
    std::function<BusReply(const MethodCall&)> handler;
};

// Introspection XML of the methods, arguments unnamed: in-arguments, then out-arguments.
std::string MethodsXml(const std::vector<Method>& methods);

// Exports the methods of one interface at `path`. The registration lives as long as the
// connection.
Result<> ExportMethods(GDBusConnection* conn, const std::string& path, const std::string& iface,
                           std::vector<Method> methods);

// Sends a reply for an invocation and releases it.
void SendReply(GDBusMethodInvocation* inv, const BusReply& reply);

}  // namespace tavrin::helper
