// The numbered-error family of the helper's bus replies ("org.freedesktop.DBus.Error.Failed"
// with the error's JSON record), in the helper's reply form.
#pragma once

#include "common/error.h"
#include "helper/bus_object.h"

namespace tavrin::helper {

// A numbered error keeps its code, message and data; any other error becomes code 7500
// with its own text.
bus::BusError CodedError(const Error& e);

}  // namespace tavrin::helper
