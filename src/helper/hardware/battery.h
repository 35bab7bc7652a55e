// Batteries from "/sys/class/power_supply"; their presence makes the machine a laptop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin::helper::hardware {

struct Battery {
    std::string Name;
    std::string Model;
    std::string Manufacturer;
    std::string Serial;
    std::string Technology;
    int64_t ChargeFullDesign = 0;
    int64_t ChargeNow = 0;
};

// A battery's uevent text: "KEY=value" lines; a line that is not exactly two parts around
// "=" is skipped.
Battery ParseBatteryUevent(std::string_view text);
// Every supply whose "type" reads "Battery", in name order. An unreadable uevent of a
// battery fails the whole list.
Result<std::vector<Battery>> ReadBatteries();

}  // namespace tavrin::helper::hardware
