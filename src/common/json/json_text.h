// JSON text written the way the web services and the bus callers are used to: object keys
// sorted, integral numbers without a fraction (a number that went through a double still
// reads as 3, not 3.0), bytes that are not UTF-8 replaced by U+FFFD. Integers are kept
// exact rather than rounded through a double.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tavrin::json {

// Fails only for a number that is not finite, which JSON cannot carry.
Result<std::string> MarshalJSON(const nlohmann::json& value);

// False when the value holds a NaN or an infinity anywhere.
bool AllNumbersFinite(const nlohmann::json& value);

}  // namespace tavrin::json
