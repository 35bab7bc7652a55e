// uevent files of batteries and network cards, and the id fields taken from them.
// fuzz-sources: src/helper/hardware/battery.cpp src/helper/hardware/network.cpp src/helper/hardware/sys_files.cpp
// fuzz-sources: src/helper/command.cpp src/common/json_text.cpp src/common/sysroot.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helper/hardware/battery.h"
#include "helper/hardware/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tavrin::hardware::ParseBatteryUevent(text);
    auto kv = tavrin::hardware::ParseCardUevent(text);
    if (auto it = kv.find("PRODUCT"); it != kv.end()) (void)tavrin::hardware::ParseUsbProduct(it->second);
    (void)tavrin::hardware::LsusbName(text);
    (void)tavrin::hardware::ParseLspci(text);
    return 0;
}
