// The installation identity (zelid): issued once per machine by the account server in
// exchange for the encrypted machine ID, the activation code and the host name, and kept
// in a file from then on.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::helper::zelid {

inline constexpr std::string_view kZELIdFile = "/etc/tavrin-tavrinid-daemon/zelid";

// The stored identity, or a new one asked for (and stored) when there is none.
Result<std::string> LoadZELId();

// The clock of the identity request's time field. Under a test root the variable
// TAVRIN_TEST_NOW (Unix seconds) may set it.
std::chrono::system_clock::time_point RequestTime();

}  // namespace tavrin::helper::zelid
