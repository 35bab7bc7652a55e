// Bus errors as values: the error a bus call came back with, and the error reply a method
// answers with.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

#include "common/error.h"

namespace tavrin::bus {

inline constexpr const char* kErrFailed = "org.freedesktop.DBus.Error.Failed";

// The GError as an Error. A remote D-Bus error keeps only its message text (without
// GDBus's "GDBus.Error:<name>: " prefix) and carries the D-Bus error name as its tag, so
// callers can recognise, say, "org.freedesktop.DBus.Error.NameHasNoOwner".
Error FromGError(const GError* err);

// A bus error reply: its name and, for most errors, one string argument.
struct BusError {
    std::string name;
    std::optional<std::string> text;
};

// The numbered form: "org.freedesktop.DBus.Error.Failed" with the JSON text of the
// numbered value the error is or wraps, or of code 7500 with the error's text as msg.
BusError GenErrorByErr(const Error& err);

}  // namespace tavrin::bus
