/*
 * Picks the batteries out of the power supplies in sysfs and turns each one's uevent text into a
 * record. ReadBatteries does the file access and passes the text to ParseBatteryUevent, which
 * touches no files. Nothing is cached, so each call reads sysfs again.
 */
#include "helper/hardware/battery.h"

#include "common/sysroot.h"
#include "helper/hardware/sys_files.h"

namespace tavrin::helper::hardware {

Battery ParseBatteryUevent(std::string_view text) {
    Battery b;
    for (std::string_view line : SplitLines(text)) {
        auto eq = line.find('=');
        // A value that itself holds "=", such as "A=B", drops the line, so its field stays empty
        // rather than being cut short.
        if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        std::string value(line.substr(eq + 1));
        // Text that is not a decimal number gives 0, the same as a missing key.
        auto number = [&] { return ParseDecimal(value).value_or(0); };
        if (key == "POWER_SUPPLY_NAME") b.Name = value;
        else if (key == "POWER_SUPPLY_MODEL_NAME") b.Model = value;
        else if (key == "POWER_SUPPLY_MANUFACTURER") b.Manufacturer = value;
        else if (key == "POWER_SUPPLY_SERIAL_NUMBER") b.Serial = value;
        else if (key == "POWER_SUPPLY_TECHNOLOGY") b.Technology = value;
        else if (key == "POWER_SUPPLY_CHARGE_FULL_DESIGN") b.ChargeFullDesign = number();
        else if (key == "POWER_SUPPLY_CHARGE_NOW") b.ChargeNow = number();
    }
    return b;
}

Result<std::vector<Battery>> ReadBatteries() {
    const std::string dir = SysPath("/sys/class/power_supply");
    auto names = ListDir(dir);
    if (!names) return Fail(names.error());
    std::vector<Battery> batteries;
    for (const auto& name : *names) {
        auto type = ReadWholeFile(dir + "/" + name + "/type");
        // A supply whose type cannot be read is passed over without an error.
        if (!type || TrimTrailingNewlines(*type) != "Battery") continue;
        auto uevent = ReadWholeFile(dir + "/" + name + "/uevent");
        if (!uevent) return Fail(uevent.error());
        batteries.push_back(ParseBatteryUevent(*uevent));
    }
    return batteries;
}

}  // namespace tavrin::helper::hardware
