// The processor record from "/proc/cpuinfo".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::helper::hardware {

struct CPU {
    std::string Name;   // model name
    int64_t Count = 0;  // number of processors
};

// The record from a cpuinfo text: the first of four (name key, count key) attempts that
// finds both keys, as the different architectures write them.
Result<CPU> ParseCPUInfo(std::string_view text);
// Reads "/proc/cpuinfo" once per process: the first successful read is kept.
Result<CPU> GetCPU();

}  // namespace tavrin::helper::hardware
