// The version file's INI reading and the system name made from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helper/hardware/os_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto sections = tavrin::helper::hardware::ParseIni(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)tavrin::helper::hardware::OSName(sections);
    return 0;
}
