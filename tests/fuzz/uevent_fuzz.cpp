// uevent files of batteries and network cards, and the id fields taken from them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helper/hardware/battery.h"
#include "helper/hardware/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tavrin::helper::hardware::ParseBatteryUevent(text);
    auto kv = tavrin::helper::hardware::ParseCardUevent(text);
    if (auto it = kv.find("PRODUCT"); it != kv.end()) (void)tavrin::helper::hardware::ParseUsbProduct(it->second);
    (void)tavrin::helper::hardware::LsusbName(text);
    (void)tavrin::helper::hardware::ParseLspci(text);
    return 0;
}
