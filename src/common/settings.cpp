/*
 * Loads the settings file into one shared record and keeps a separate table of endpoint variables.
 * The record is read once through InitOVCloudConf and is not changed afterwards, so callers can
 * use references to it without a lock. The table is filled by InitEnv from GetEnvConfig and read
 * through EnvValue, both under g_env_mu. The remaining functions derive the server address, the
 * cache directory and the user id from the record and the process environment.
 */
#include "common/settings.h"

#include <INIReader.h>
#include <gio/gio.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/log.h"
#include "common/sysroot.h"

namespace tavrin {
namespace {

std::string Trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
}

// A text that is not a whole number reads as 0.
int64_t ToInt64(const std::string& s) {
    // Trimming removes trailing blanks, which would otherwise fail the end check below: " 12 "
    // reads as 12, but "12s" as 0.
    std::string t = Trim(s);
    if (t.empty()) return 0;
    char* end = nullptr;
    // strtoll sets errno only on failure, so an older value must be cleared first. A number out of
    // range then also reads as 0.
    errno = 0;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return 0;
    return v;
}

// The loader tries the name with each extension it knows, then the bare name, and reads
// whatever it finds as INI.
constexpr const char* kKnownExtensions[] = {"json", "toml", "yaml", "yml", "properties", "props", "prop",
                                            "hcl", "tfvars", "dotenv", "env", "ini"};

// Read once, kept for the life of the process and never freed: callers hold references
// to it from any thread.
std::once_flag g_conf_once;
// Written only inside the call_once, whose completion is visible to each caller that returns from
// it, so a plain pointer is enough.
const OVCloudConf* g_conf = nullptr;

std::mutex g_env_mu;
// std::less<> lets EnvValue search with a string_view without building a string.
std::map<std::string, std::string, std::less<>> g_env;

}  // namespace

Result<OVCloudConf> LoadOVCloudConf(const std::string& dir, const std::string& name) {
    std::string found;
    std::error_code ec;
    // The order of the list decides: with both "settings.json" and "settings.ini" present, the
    // first is read and the other ignored.
    for (const char* ext : kKnownExtensions) {
        std::string p = dir + "/" + name + "." + ext;
        if (std::filesystem::is_regular_file(p, ec)) {
            found = p;
            break;
        }
    }
    if (found.empty() && std::filesystem::is_regular_file(dir + "/" + name, ec)) found = dir + "/" + name;
    if (found.empty()) return Fail("Config File \"" + name + "\" Not Found in \"[" + dir + "]\"");

    INIReader ini(found);
    // INIReader gives a negative value when the file cannot be read and otherwise the line of the
    // first error. One bad line rejects the whole file.
    if (ini.ParseError() != 0) {
        if (ini.ParseError() < 0) return Fail("open " + found + ": unable to read file");
        return Fail("While parsing config: syntax error at line " + std::to_string(ini.ParseError()));
    }
    OVCloudConf c;
    c.OVCloudServerAddr = Trim(ini.Get("ovcloud", "Server", ""));
    c.OVCloudClientID = Trim(ini.Get("ovcloud", "ClientID", ""));
    // Scope is split at white space, so "a  b" gives two entries and a missing key gives an empty
    // list.
    std::istringstream words(ini.Get("ovcloud", "Scope", ""));
    for (std::string w; words >> w;) c.OVCloudScope.push_back(w);
    c.OVCloudState = Trim(ini.Get("ovcloud", "State", ""));
    c.OVCloudClientKey = Trim(ini.Get("ovcloud", "ClientKey", ""));
    c.OVCloudCacheDir = Trim(ini.Get("ovcloud", "CacheDir", ""));
    c.OVCloudClearCycle = ToInt64(ini.Get("ovcloud", "ClearCycle", ""));
    c.OVCloudWhiteCycle = ToInt64(ini.Get("ovcloud", "WhiteListCycle", ""));
    c.OVCloudMsgPullCycle = ToInt64(ini.Get("ovcloud", "MsgPullCycle", ""));
    // inih trims values; a level word is compared without its case, so that is harmless.
    c.LogLevel = ini.Get("ovcloud", "LogLevel", "");
    return c;
}

const OVCloudConf& InitOVCloudConf() {
    // Nothing called in this block may ask for the record again, because entering the same
    // once_flag from inside would deadlock.
    std::call_once(g_conf_once, [] {
        auto conf = LoadOVCloudConf(SysPath(kSettingsDir), std::string(kSettingsName));
        if (!conf) {
            // Written to standard error directly, since log::Init reads the settings before it has
            // installed its logger.
            std::fprintf(stderr, "os info fetch error:[%s]\n", conf.error().Text().c_str());
            log::FlushAndExit(1);
        }
        g_conf = new OVCloudConf(std::move(*conf));
    });
    return *g_conf;
}

const OVCloudConf& GetOVCloudConf() { return InitOVCloudConf(); }

std::string GetEnvConfig(std::string_view name, std::string_view def) {
    std::ifstream in(SysPath("/etc/environment"));
    for (std::string line; in && std::getline(in, line);) {
        std::string t = Trim(line);
        if (!t.starts_with(name)) continue;
        auto eq = t.find('=');
        if (eq == std::string::npos || t.find('=', eq + 1) != std::string::npos) continue;
        // The first line accepted wins, and later lines and the process environment are not
        // consulted.
        return Trim(std::string_view(t).substr(eq + 1));
    }
    // A variable that is set but empty counts as unset, so def is returned.
    if (const char* v = std::getenv(std::string(name).c_str()); v && *v) return v;
    return std::string(def);
}

void InitEnv() {
    static const std::pair<std::string_view, std::string_view> kDefaults[] = {
        {kSyncServerAPIVar, "https://sync.tavrin.com/api/v1"},
        {kOAuthURIVar, "https://login.tavrin.com"},
        {kOpenAPIVar, "https://openapi.tavrin.com/v1"},
        {kLanguageVar, "en_US"},
    };
    for (auto [name, def] : kDefaults) {
        // The lookup reads a file, so it is done before taking the lock. Variables are stored one
        // at a time, and a reader during a repeated call can see new values beside old ones.
        std::string v = GetEnvConfig(name, def);
        std::lock_guard lk(g_env_mu);
        g_env[std::string(name)] = v;
    }
}

std::string EnvValue(std::string_view name) {
    std::lock_guard lk(g_env_mu);
    auto it = g_env.find(name);
    // Returns a copy, because a reference into the map could be overwritten by a later InitEnv
    // once the lock is released.
    return it == g_env.end() ? std::string() : it->second;
}

std::string OVCloudServerAPI() { return GetOVCloudConf().OVCloudServerAddr + "/api/v0"; }

std::string OVCloudCacheDir() {
    const std::string& configured = GetOVCloudConf().OVCloudCacheDir;
    // A configured "/var/cache/ov" and user id 1000 give "/var/cache/ov-1000", which keeps users
    // apart under a shared setting.
    if (!configured.empty()) return configured + "-" + GetSysUID();
    // The user's own cache, never a name in a shared directory that another user could
    // make first.
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // The XDG specification has relative paths ignored, so only an absolute value is used.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/tavrin/ovcloud";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.cache/tavrin/ovcloud";
}

std::string GetSysUID() {
    const char* user = std::getenv("USER");
    std::string name = user ? user : "";
    struct passwd pw {};
    struct passwd* res = nullptr;
    char buf[4096];
    // An unknown user also makes getpwnam_r return 0, but with res null, so both are tested before
    // pw_uid is read.
    if (!name.empty() && ::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &res) == 0 && res)
        return std::to_string(res->pw_uid);
    return name;
}

}  // namespace tavrin
