/*
 * Overlays four endpoint values from an INI file on the built-in defaults, using the first of two
 * candidate file names that is a regular file.
 */
#include "sync/store/store_settings.h"

#include <INIReader.h>

#include <filesystem>

#include "common/settings.h"
#include "common/sysroot.h"

namespace tavrin::sync::store {

SyncStoreSettings ParseSyncStoreSettings(const std::string& ini_path) {
    SyncStoreSettings s;
    INIReader ini(ini_path);
    // An unreadable file or a single malformed line gives up the whole file, so defaults and file
    // values are not mixed after an error.
    if (ini.ParseError() != 0) return s;
    s.UpyunScheme = ini.Get("sync", "UpyunScheme", s.UpyunScheme);
    s.UpyunHost = ini.Get("sync", "UpyunHost", s.UpyunHost);
    s.UcloudScheme = ini.Get("sync", "UcloudScheme", s.UcloudScheme);
    s.UcloudHost = ini.Get("sync", "UcloudHost", s.UcloudHost);
    return s;
}

SyncStoreSettings LoadSyncStoreSettings() {
    std::string dir = SysPath(kSettingsDir);
    std::error_code ec;
    for (const char* name : {"settings.ini", "settings"}) {
        std::string p = dir + "/" + name;
        // The error_code overload makes a missing path a plain false instead of an exception.
        if (std::filesystem::is_regular_file(p, ec)) return ParseSyncStoreSettings(p);
    }
    return {};
}

}  // namespace tavrin::sync::store
