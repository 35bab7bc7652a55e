// Block devices as "lsblk" lists them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin::helper::hardware {

struct Disk {
    std::string Name;
    std::string Model;
    std::string Serial;
    std::string Vendor;
    int64_t Size = 0;  // bytes
    bool RootMounted = false;
};

// The arguments "lsblk" is run with.
inline const std::vector<std::string> kLsblkArgs = {"lsblk", "-J", "-bno",
                                                    "NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID"};

// One record per top-level device of lsblk's JSON output, in output order. A device
// without a serial gets the digest of its partitions' UUIDs joined with "+".
Result<std::vector<Disk>> ParseLsblk(std::string_view json);
// Runs lsblk and parses its output (standard output and error together).
Result<std::vector<Disk>> ReadDisks();

// The list's JSON text; null for an empty list.
std::string DiskListJSON(const std::vector<Disk>& disks);

}  // namespace tavrin::helper::hardware
