// /proc/cpuinfo and /proc/meminfo texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helper/hardware/cpu.h"
#include "helper/hardware/memory.h"

// Hands the same bytes to both parsers and drops their results, so no property of the parsed
// values is checked here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tavrin::helper::hardware::ParseCPUInfo(text);
    (void)tavrin::helper::hardware::ParseMemTotal(text);
    return 0;
}
