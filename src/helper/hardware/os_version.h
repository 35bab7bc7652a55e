// The operating-system name from "/etc/tavrin-version" and the host name.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tavrin::helper::hardware {

using IniSection = std::map<std::string, std::string>;
using IniSections = std::map<std::string, IniSection>;

// The version file's own INI dialect: trimmed lines, "#" comments, "[name]" sections,
// "key=value" split at the first "=" and kept as written. A later section of the same
// name replaces an earlier one; the last section counts only with at least one entry.
IniSections ParseIni(std::string_view text);

// "Tavrin", then the release type unless it is empty or "Desktop", then the version.
std::string OSName(const IniSections& sections);

struct OsAndHostname {
    std::string os;
    std::string hostname;
};
// Never fails: a part that cannot be read is empty (and logged).
OsAndHostname GetOsAndHostname();

}  // namespace tavrin::helper::hardware
