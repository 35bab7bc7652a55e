// lsblk's JSON output as the disk list reads it, the root search included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helper/hardware/disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto disks = tavrin::helper::hardware::ParseLsblk(std::string_view(reinterpret_cast<const char*>(data), size));
    if (disks) (void)tavrin::helper::hardware::DiskListJSON(*disks);
    return 0;
}
