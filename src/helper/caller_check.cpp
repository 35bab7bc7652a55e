/*
 * Finds the executable behind a bus name and matches it against a list.
 */
#include "helper/caller_check.h"

#include "common/caller.h"
#include "common/sysroot.h"

namespace tavrin::helper {

Result<std::string> CallerExecutable(GDBusConnection* conn, const std::string& sender) {
    return GetDbusSender(sender, conn);
}

bool CallerAllowed(const std::string& exe, const std::vector<std::string_view>& allowed) {
    // An empty path is refused before any entry is compared.
    if (exe.empty()) return false;
    for (std::string_view entry : allowed)
        if (exe == SysPath(entry)) return true;
    return false;
}

}  // namespace tavrin::helper
