// Total memory from "/proc/meminfo".
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace tavrin::helper::hardware {

// "MemTotal" of a meminfo text, in kibibytes.
Result<int64_t> ParseMemTotal(std::string_view text);
// Reads "/proc/meminfo" once per process: the first successful read is kept.
Result<int64_t> GetMemory();

}  // namespace tavrin::helper::hardware
