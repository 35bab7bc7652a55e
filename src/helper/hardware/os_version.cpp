/*
 * Turns two small files under /etc into the system name and the host name. The version text is
 * parsed into a map of sections, and the system name is then put together from the "Release"
 * section alone. Each file is read on its own, so a failure of one is logged and leaves the
 * other's result intact.
 */
#include "helper/hardware/os_version.h"

#include "common/log.h"
#include "common/sysroot.h"
#include "helper/hardware/sys_files.h"

namespace tavrin::helper::hardware {
namespace {
// Longer lines end the reading, as if the file ended there.
constexpr std::size_t kMaxLine = 64 * 1024 - 1;
}  // namespace

IniSections ParseIni(std::string_view text) {
    IniSections sections;
    std::string name;
    IniSection entries;
    for (std::string_view raw : SplitLines(text)) {
        if (raw.size() > kMaxLine) break;
        std::string line = TrimSpace(raw);
        if (line.empty() || line.starts_with('#')) continue;
        if (line.starts_with('[')) {
            sections[name] = std::move(entries);
            entries = {};
            // This view points into the line, so the name is copied out before the line goes. All
            // brackets at either end are dropped: "[[A]]" and "[A" both give "A".
            std::string_view n = line;
            while (n.starts_with('[')) n.remove_prefix(1);
            while (n.ends_with(']')) n.remove_suffix(1);
            name = std::string(n);
            continue;
        }
        if (name.empty()) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        entries[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // No header follows the last section to file it. For "[A]", "x=1", "[A]" the second A is empty
    // and skipped here, so the first keeps x=1.
    if (!name.empty() && !entries.empty()) sections[name] = std::move(entries);
    // Lines before the first section are never kept; neither is the unnamed filing.
    sections.erase("");
    return sections;
}

std::string OSName(const IniSections& sections) {
    std::string version, type;
    if (auto it = sections.find("Release"); it != sections.end()) {
        if (auto v = it->second.find("Version"); v != it->second.end()) version = v->second;
        if (auto t = it->second.find("Type"); t != it->second.end()) type = t->second;
    }
    std::string name = "Tavrin";
    if (!type.empty() && type != "Desktop") name += " " + type;
    // Type "Server" with version "20" gives "Tavrin Server 20"; type "Desktop" gives "Tavrin 20".
    return name + " " + version;
}

OsAndHostname GetOsAndHostname() {
    OsAndHostname r;
    if (auto text = ReadWholeFile(SysPath("/etc/tavrin-version"))) r.os = OSName(ParseIni(*text));
    else LOG_WARN("failed to get os version:{}", text.error().Text());

    if (auto host = ReadWholeFile(SysPath("/etc/hostname"))) {
        r.hostname = *host;
        if (r.hostname.ends_with('\n')) r.hostname.pop_back();
    } else {
        LOG_WARN("faled to get hostname:{}", host.error().Text());
    }
    return r;
}

}  // namespace tavrin::helper::hardware
