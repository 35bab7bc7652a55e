/*
 * Fills a firmware record from one file per field and judges whether it can identify the machine.
 * ReadDMI maps file names to fields through a local table, and GetDMI caches its first success.
 * The IsValid check is separate, so a caller can still use a partly filled record that does not
 * pass it.
 */
#include "helper/hardware/dmi.h"

#include <algorithm>
#include <utility>

#include "common/sysroot.h"
#include "helper/hardware/first_success.h"
#include "helper/hardware/sys_files.h"

namespace tavrin::helper::hardware {

Result<DMI> ReadDMI() {
    DMI d;
    const std::pair<const char*, std::string*> files[] = {
        {"bios_vendor", &d.BiosVendor},       {"bios_version", &d.BiosVersion},
        {"bios_date", &d.BiosDate},           {"board_name", &d.BoardName},
        {"board_serial", &d.BoardSerial},     {"board_version", &d.BoardVersion},
        {"board_vendor", &d.BoardVendor},     {"product_name", &d.ProductName},
        {"product_serial", &d.ProductSerial}, {"product_family", &d.ProductFamily},
        {"product_uuid", &d.ProductUUID},     {"product_version", &d.ProductVersion},
    };
    bool any = false;
    for (const auto& [name, field] : files) {
        auto content = ReadWholeFile(SysPath(std::string(kDMIDir) + name));
        if (!content) continue;
        *field = TrimTrailingNewlines(*content);
        // A file that can be read but is empty also counts as a success.
        any = true;
    }
    if (!any) return Fail("get dmi failure");
    return d;
}

Result<DMI> GetDMI() {
    static FirstSuccess<DMI> cache;
    return cache.Get(ReadDMI);
}

namespace {
bool ValidValue(const std::string& v) {
    if (v.empty()) return false;
    std::string lower = v;
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The whole value must match: "None" is rejected, "none 1" is accepted.
    return lower != "unknown" && lower != "none" && lower != "null";
}
}  // namespace

bool IsValid(const DMI& d) {
    return ValidValue(d.ProductUUID) && ValidValue(d.ProductSerial) && ValidValue(d.ProductFamily) &&
           ValidValue(d.ProductName);
}

}  // namespace tavrin::helper::hardware
