/*
 * Finds the MemTotal line in a meminfo text and returns its number; GetMemory supplies the file
 * and remembers the first success.
 */
#include "helper/hardware/memory.h"

#include "common/sysroot.h"
#include "helper/hardware/first_success.h"
#include "helper/hardware/sys_files.h"

namespace tavrin::helper::hardware {

Result<int64_t> ParseMemTotal(std::string_view text) {
    for (std::string_view line : SplitLines(text)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos || TrimSpace(line.substr(0, colon)) != "MemTotal") continue;
        std::string value = TrimSpace(line.substr(colon + 1));
        // The unit is cut off before parsing: "16316412 kB" gives 16316412. Without a blank,
        // find_first_of returns npos and substr keeps the whole value.
        return ParseDecimal(std::string_view(value).substr(0, value.find_first_of(" \t")));
    }
    return Fail("not found all keys");
}

Result<int64_t> GetMemory() {
    static FirstSuccess<int64_t> cache;
    return cache.Get([]() -> Result<int64_t> {
        auto text = ReadWholeFile(SysPath("/proc/meminfo"));
        if (!text) return Fail(text.error());
        return ParseMemTotal(*text);
    });
}

}  // namespace tavrin::helper::hardware
