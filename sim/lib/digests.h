// Digests, and the text forms the stand-ins write them and their dates in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/digest.h"

namespace tavrin::sim {

// The digests and their hex text are the programs' own (common/digest.h).
std::optional<std::string> UnHex(std::string_view hex);  // nullopt when it is not hex
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(int64_t unix_seconds);

}  // namespace tavrin::sim
