// The numbered-error family of bus replies: "org.freedesktop.DBus.Error.Failed" with the
// error's JSON record ("code", "msg", "data") as its one argument.
#pragma once

#include <string_view>

#include "common/error.h"
#include "helper/bus_object.h"

namespace tavrin::helper {

inline constexpr int kCodeUnknown = 7500;
inline constexpr int kCodeParamInvalid = 7501;
inline constexpr int kCodeAccessForbidden = 7503;

BusError CodedError(int code, std::string_view msg, std::string_view data_json = "null");
// A numbered error keeps its code, message and data; any other error becomes code 7500
// with its own text.
BusError CodedError(const Error& e);

}  // namespace tavrin::helper
