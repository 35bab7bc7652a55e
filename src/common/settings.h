// The settings file (section ovcloud) and the endpoint variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin {

struct OVCloudConf {
    std::string OVCloudServerAddr;
    std::string OVCloudClientID;
    std::vector<std::string> OVCloudScope;
    std::string OVCloudState;
    // Shared with the cloud service; keys the union access-token request.
    std::string OVCloudClientKey;
    std::string OVCloudCacheDir;
    int64_t OVCloudClearCycle = 0;
    int64_t OVCloudWhiteCycle = 0;
    int64_t OVCloudMsgPullCycle = 0;
    std::string LogLevel;
};

// Where the settings file lives and what it is called (without extension).
inline constexpr std::string_view kSettingsDir = "/usr/share/tavrin-tavrinid-daemon/settings";
inline constexpr std::string_view kSettingsName = "settings";

// Reads the settings file into the process-wide record on the first call (from any
// thread; concurrent first callers wait for the one read) and returns that record ever
// after. A file that cannot be read ends the process ("os info fetch error:[...]" on
// standard error, status 1).
const OVCloudConf& InitOVCloudConf();
// The process-wide record, reading the file first when there is none yet.
const OVCloudConf& GetOVCloudConf();
// Parses one settings file; exposed for tests and the fuzzer.
Result<OVCloudConf> LoadOVCloudConf(const std::string& dir, const std::string& name);

// The endpoint variables with their built-in defaults.
inline constexpr std::string_view kSyncServerAPIVar = "TAVRIN_SYNC_SERVER_API";
inline constexpr std::string_view kOAuthURIVar = "TAVRINID_OAUTH_URI";
inline constexpr std::string_view kOpenAPIVar = "OPENAPI_ZEL_API";
inline constexpr std::string_view kLanguageVar = "LANGUAGE";

// Fills the loader's defaults for the four endpoint variables; the last call wins.
void InitEnv();
// "/etc/environment", then the process environment, then `def`.
std::string GetEnvConfig(std::string_view name, std::string_view def);
// The value InitEnv stored for `name` (empty before InitEnv).
std::string EnvValue(std::string_view name);

// ovcloud.Server + "/api/v0", unnormalised.
std::string OVCloudServerAPI();
// The download cache: "$XDG_CACHE_HOME/tavrin/ovcloud" (XDG_CACHE_HOME defaulting to
// "$HOME/.cache"), or ovcloud.CacheDir + "-" + numeric user id when that is set.
std::string OVCloudCacheDir();
// Numeric id of the user named in USER, or USER itself when the lookup fails.
std::string GetSysUID();

}  // namespace tavrin
