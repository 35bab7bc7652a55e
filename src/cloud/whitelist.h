// The applications that may use the app cloud service, as the cloud service lists them
// for this operating-system edition, with a copy in the user's keyring for starts without
// a server. An application is known by the absolute path of its executable.
#pragma once

#include <gio/gio.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/fields.h"
#include "daemon/session_data.h"

namespace tavrin::cloud {

inline constexpr std::string_view kWhiteListService = "ovcloud_whitelist";
inline constexpr std::string_view kWhiteListUser = "tavrinid-sync-daemon";

struct WhiteItem {
    std::string Name;         // "name"
    std::string AppID;        // "appid"
    std::string BinPath;      // "path"
    std::string LangPath;     // "lang_path"
    std::string MsgCallBack;  // "msg_callback": JSON text {"dbus_name","dbus_path","dbus_method"}
    bool ShowSwitcher = false;  // "show_switcher"
    std::string IconPath;       // "icon_path", left out when empty
    std::string CheckShell;     // "check_shell", left out when empty

    bool operator==(const WhiteItem&) const = default;

    static constexpr std::string_view kRecordName = "WhiteItem";
    static constexpr auto Fields() {
        using json::F;
        using json::kOmitEmpty;
        using W = WhiteItem;
        return std::tuple{F("name", &W::Name),
                          F("appid", &W::AppID),
                          F("path", &W::BinPath),
                          F("lang_path", &W::LangPath),
                          F("msg_callback", &W::MsgCallBack),
                          F("show_switcher", &W::ShowSwitcher),
                          F("icon_path", &W::IconPath, kOmitEmpty),
                          F("check_shell", &W::CheckShell, kOmitEmpty)};
    }
};

struct WhiteListData {
    std::map<std::string, WhiteItem> List;    // "list": executable path -> item; null when empty
    std::map<std::string, std::string> Path;  // "path": application id -> executable path; null when empty

    static constexpr auto Fields() {
        return std::tuple{json::F("list", &WhiteListData::List), json::F("path", &WhiteListData::Path)};
    }
};

// The whitelist's JSON (the keyring cache).
std::string EncodeWhiteList(const WhiteListData& wl);
// Decodes a cached whitelist into `wl`, adding to what it holds. Keys match as everywhere
// (exactly, or else ignoring ASCII case; of two naming one field the later counts).
Result<> DecodeWhiteList(std::string_view text, WhiteListData& wl);
// Decodes the server's list answer.
Result<std::vector<WhiteItem>> DecodeWhiteItems(std::string_view text);
// Both maps built from a list, in list order (a later item with the same key wins).
WhiteListData BuildWhiteList(const std::vector<WhiteItem>& items);

struct OsInfo {
    std::string OsName = "zel";
    std::string OsEdition;
    std::string OsVerion;  // major.minor
};

// Reads /etc/os-version.
Result<OsInfo> FetchOsInfo();

struct CallBackInfo {
    std::string name;
    std::string path;
    std::string method;  // interface and member
};

// The process-wide whitelist. A fetch builds a complete new list and swaps it in at once,
// so a method call sees the old list or the new one, never a mix.
class WhiteList {
public:
    std::shared_ptr<const WhiteListData> Current() const;
    void Replace(WhiteListData data);

    // Fetches the list for `os` from the server, swaps it in and stores it in the keyring.
    Result<> RefreshWhiteList(daemon::SessionData& sess, const OsInfo& os);
    // At start: the server, or else the keyring cache.
    Result<> Attach(daemon::SessionData& sess, const OsInfo& os);
    // The caller's item, found by its executable path exactly as resolved.
    Result<WhiteItem> CheckDbusSender(const std::string& sender, GDBusConnection* conn,
                                      daemon::SessionData* sess) const;
    Result<CallBackInfo> GetAppidCallBackInfo(const std::string& appid) const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<const WhiteListData> cur_ = std::make_shared<WhiteListData>();
};

WhiteList& GlobalWhiteList();

}  // namespace tavrin::cloud
