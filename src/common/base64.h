// Standard base64 with padding, as the services and stored records use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin {

std::string Base64Encode(const std::vector<uint8_t>& data);

// Strict: the standard alphabet with complete padding; line breaks are ignored. Anything
// else is an error rather than silently skipped, so corrupted data is noticed.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace tavrin
