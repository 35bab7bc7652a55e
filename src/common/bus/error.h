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

// The error of an error reply, read from the message itself: the D-Bus error name as the
// tag, and as the text the first argument when it is a string, else an empty text. GDBus's
// own conversion (FromGError) puts a made-up, translated sentence in place of a missing
// text, which a caller cannot tell from a real one.
Error FromErrorReply(GDBusMessage* reply);

// The D-Bus error name that a bus error carries (through any wrapping), or "" when the
// error did not come from the bus.
std::string BusErrorName(const Error& err);

// What to tell about a bus error: its text, or its D-Bus name when it came without text.
std::string TextOrBusName(const Error& err);

// A bus error reply: its name and, for most errors, one string argument.
struct BusError {
    std::string name;
    std::optional<std::string> text;
};

// The numbered form: "org.freedesktop.DBus.Error.Failed" with the JSON text of the
// numbered value the error is or wraps, or of code 7500 with the error's text as msg.
BusError GenErrorByErr(const Error& err);

}  // namespace tavrin::bus
