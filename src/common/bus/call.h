// One method call to another bus object, keeping what its error reply says: the D-Bus
// error name as the error's tag (BusErrorName) and the first text argument as the
// error's text, empty when the peer answered with a name alone.
#pragma once

#include <gio/gio.h>

#include "common/error.h"
#include "common/glib_ptr.h"

namespace tavrin::bus {

// Calls and waits for the reply, which must have the type `reply_type` (null: any).
// Takes a floating `args` (may be null). A `timeout_ms` of -1 is the bus library's default.
Result<GVariantPtr> Call(GDBusConnection* conn, const char* dest, const char* path, const char* iface,
                         const char* method, GVariant* args, const char* reply_type, int timeout_ms = -1);

}  // namespace tavrin::bus
