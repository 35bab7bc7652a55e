// The current account's switches: the master switch and one per whitelisted application,
// kept in a JSON file per account that other programs read too.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/fields.h"

namespace tavrin::cloud {

inline constexpr std::string_view kMainSwitch = "enabled";
inline constexpr const char* kMainSwitchOff = "the main switcher is off";

struct AppState {
    std::string DisplayName;  // "display_name"
    std::string Name;         // "name"
    bool Enable = false;      // "enable": the user's choice
    bool Show = false;        // "show"
    std::string Icon;         // "icon"

    bool operator==(const AppState&) const = default;

    static constexpr std::string_view kRecordName = "appState";
    static constexpr auto Fields() {
        using json::F;
        return std::tuple{F("display_name", &AppState::DisplayName), F("name", &AppState::Name),
                          F("enable", &AppState::Enable), F("show", &AppState::Show), F("icon", &AppState::Icon)};
    }
};

struct SwitcherRecord {
    int64_t LastSyncTm = 0;                       // "lastSyncTime"
    bool Enabled = false;                         // "enabled": the master switch
    std::map<std::string, AppState> AppEnabled;   // "appEnabled", left out when empty

    bool operator==(const SwitcherRecord&) const = default;

    static constexpr std::string_view kRecordName = "Switcher";
    static constexpr auto Fields() {
        using json::F;
        using R = SwitcherRecord;
        return std::tuple{F("lastSyncTime", &R::LastSyncTm), F("enabled", &R::Enabled),
                          F("appEnabled", &R::AppEnabled, json::kOmitEmpty)};
    }
};

// The file's bytes: keys in field order, map keys sorted, HTML-safe escaping.
std::string EncodeSwitcher(const SwitcherRecord& rec);
// Decodes over `rec`. Text that is not JSON changes nothing; a value of the wrong type is
// skipped and reported after the rest was applied. A key names the field spelled exactly
// like it, or else the one equal to it ignoring ASCII case; of two keys naming one field
// the later counts. An app named in the text replaces the record's entry for it.
Result<> DecodeSwitcher(std::string_view text, SwitcherRecord& rec);
// "$HOME/.config/tavrin/tavrin-sync-daemon/ovcloud-switcher-<unionid>.json". The UnionID
// comes from the server: one that is not a plain name (empty is allowed) has no file.
Result<std::string> SwitcherFilePath(const std::string& unionid);

// The record of one account, with its lock. The account is fixed when the record is made,
// so whatever happens to the session meanwhile, the record is only ever written to its own
// account's file.
class AppSwitches {
public:
    explicit AppSwitches(std::string unionid, SwitcherRecord rec = {}) : unionid_(std::move(unionid)), rec_(std::move(rec)) {}

    const std::string& UnionID() const { return unionid_; }

    SwitcherRecord Snapshot() const;
    bool IsEnabled(const std::string& name) const;
    // Whether the switch's value changed; the master switch off refuses app switches.
    Result<bool> Enable(const std::string& name, bool on);
    // The apps shown, with the master switch, as SwitcherDump answers.
    std::string Dump() const;
    // Records a sync time and writes the file.
    Result<> SetLastSyncTime(int64_t t);
    // Replaces the app map: `build` gets the current map and returns the new one; it runs
    // under the write lock, so it must be quick. With `store` the file is written.
    Result<> ReplaceApps(const std::function<std::map<std::string, AppState>(const std::map<std::string, AppState>&)>& build,
                         bool store);
    // Writes the file when there are unsaved changes.
    Result<> StoreSwitcher();

private:
    Result<> storeLocked();

    const std::string unionid_;
    mutable std::shared_mutex mu_;
    bool changed_ = false;
    SwitcherRecord rec_;
};

}  // namespace tavrin::cloud
