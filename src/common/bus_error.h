// Errors that come back from bus calls, as values.
#pragma once

#include <gio/gio.h>

#include "common/error.h"

namespace tavrin {

// The GError as an Error. A remote D-Bus error keeps only its message text (without
// GDBus's "GDBus.Error:<name>: " prefix) and carries the D-Bus error name as its tag, so
// callers can recognise, say, "org.freedesktop.DBus.Error.NameHasNoOwner".
Error FromGError(const GError* err);

}  // namespace tavrin
