// Where the UpYun and UCloud drivers send their requests: the "sync" section of the
// settings file. HTTPS unless the file says otherwise, since the stored settings include
// network connection files with their secrets.
#pragma once

#include <string>

namespace tavrin::sync::store {

struct SyncStoreSettings {
    std::string UpyunScheme = "https";
    std::string UpyunHost = "upyun.tavrin.com";
    std::string UcloudScheme = "https";
    std::string UcloudHost = "ucloud.tavrin.com";
};

// Read from the settings file on each call (cheap, and tests change it); missing keys
// keep the defaults above.
SyncStoreSettings LoadSyncStoreSettings();
SyncStoreSettings ParseSyncStoreSettings(const std::string& ini_path);

}  // namespace tavrin::sync::store
