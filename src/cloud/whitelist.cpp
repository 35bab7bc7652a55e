/*
 * Keeps the admitted applications as two maps, executable path to item and application id to path,
 * and answers lookups from them. A refresh fetches the server's array, builds both maps, swaps
 * them in and then caches their JSON in the keyring; at start the cached copy is merged in when
 * the refresh fails. Lookups take a shared pointer to an immutable list under the mutex and read
 * it after unlocking, so a swap does not disturb them. Until a list is attached or refreshed the
 * maps are empty and lookups fail.
 */
#include "cloud/whitelist.h"

#include <INIReader.h>

#include <nlohmann/json.hpp>

#include "common/caller.h"
#include "common/json/record_json.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/sysroot.h"
#include "common/web/http_call.h"
#include "common/web/numbered_error.h"
#include "daemon/keyring.h"

namespace tavrin::cloud {
namespace {

using Json = nlohmann::json;

// One item from its JSON object; null is refused like anything else that is not an object.
// Errors read as the earlier reader worded them: "json: cannot unmarshal number into
// WhiteItem.name".
Result<WhiteItem> ItemFrom(const json::Doc& j) {
    if (!j.is_object()) return Fail(json::PathText(j, {.record = "WhiteItem"}));
    WhiteItem it;
    if (auto r = json::DecodeDoc(j, it, json::kPathFormat); !r) return Fail(r.error());
    return it;
}

}  // namespace

std::string EncodeWhiteList(const WhiteListData& wl) { return json::Encode(wl).value(); }

Result<> DecodeWhiteList(std::string_view text, WhiteListData& wl) {
    auto doc = json::ParseDoc(text);
    if (!doc) return Fail("invalid character in whitelist cache");
    if (doc->is_null()) return {};
    if (!doc->is_object()) return Fail(json::PathText(*doc, {.record = "WhiteList"}));
    // The two maps are read here rather than through the field list, as the cache's earlier
    // reader read them: a null entry is refused, not taken as an empty one, and an error
    // names the key as the text spelled it.
    constexpr const auto& keys = json::kFieldNames<WhiteListData>;
    for (const auto& [key, v] : json::Members(*doc)) {
        // MatchKey answers an index in the order of WhiteListData::Fields(): 0 is "list", 1 is
        // "path", and keys.size() means no match. Reordering those fields would swap the two
        // branches below.
        const std::size_t field = json::MatchKey(keys, key);
        if (field == keys.size() || v.is_null()) continue;
        if (!v.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into WhiteList.{}", v.type_name(), key));
        for (const auto& [name, entry] : json::Entries(v)) {
            if (field == 0) {
                // Entries stored before a bad one stay in `wl`, so a failed decode can leave it
                // partly filled.
                auto item = ItemFrom(*entry);
                if (!item) return Fail(item.error());
                wl.List[std::string(name)] = std::move(*item);
            } else {
                if (!entry->is_string()) return Fail("json: cannot unmarshal into WhiteList.path");
                wl.Path[std::string(name)] = entry->get<std::string>();
            }
        }
    }
    return {};
}

// One bad item fails the whole answer, so a refresh then leaves the current list in place instead
// of swapping in part of a new one.
Result<std::vector<WhiteItem>> DecodeWhiteItems(std::string_view text) {
    auto doc = json::ParseDoc(text);
    if (!doc) return Fail(text.empty() ? "unexpected end of JSON input" : "invalid JSON in whitelist answer");
    if (!doc->is_array()) return Fail(json::PathText(*doc, {.record = "[]WhiteItem"}));
    std::vector<WhiteItem> out;
    for (const auto& e : *doc) {
        auto it = ItemFrom(e);
        if (!it) return Fail(it.error());
        out.push_back(std::move(*it));
    }
    return out;
}

// Two items with path /usr/bin/a and ids x and y leave one entry in List, that of y, while Path
// maps both x and y to /usr/bin/a.
WhiteListData BuildWhiteList(const std::vector<WhiteItem>& items) {
    WhiteListData wl;
    for (const auto& it : items) {
        wl.List[it.BinPath] = it;
        wl.Path[it.AppID] = it.BinPath;
    }
    return wl;
}

Result<OsInfo> FetchOsInfo() {
    const std::string path = SysPath("/etc/os-version");
    INIReader ini(path);
    if (ini.ParseError() < 0) return Fail("open " + path + ": unable to read file");
    if (ini.ParseError() > 0) return Fail("While parsing os-version: syntax error at line " + std::to_string(ini.ParseError()));
    OsInfo os;
    os.OsEdition = ini.Get("Version", "EditionName", "");
    os.OsVerion = ini.Get("Version", "MajorVersion", "") + "." + ini.Get("Version", "MinorVersion", "");
    return os;
}

std::shared_ptr<const WhiteListData> WhiteList::Current() const {
    std::lock_guard lk(mu_);
    return cur_;
}

void WhiteList::Replace(WhiteListData data) {
    // Built before the lock is taken, so readers wait only for the pointer swap; those holding the
    // old list keep it alive until they drop it.
    auto next = std::make_shared<const WhiteListData>(std::move(data));
    std::lock_guard lk(mu_);
    cur_ = std::move(next);
}

Result<> WhiteList::RefreshWhiteList(daemon::SessionData& sess, const OsInfo& os) {
    auto fetch = [&]() -> Result<> {
        auto token = sess.Token();
        if (!token) {
            LOG_DEBUG("RefreshWhiteList fail sess.Token() err={}", token.error().Text());
            return Fail(token.error());
        }
        const web::Headers headers {{"token", *token}};
        const nlohmann::json query {{"os_name", os.OsName}, {"os_edition", os.OsEdition}, {"os_version", os.OsVerion}};
        web::CallResult res = web::CloudHTTPCall("GET", OVCloudServerAPI() + "/access/list", &headers, &query);
        // A record-not-exist error still goes on to the decoder, which decides by the body: `[]`
        // becomes an empty list that replaces the current one.
        if (res.err && !res.err->Is(web::ErrRecordNotExist)) {
            LOG_ERROR("get whitelist error:[{}] ", res.err->Text());
            return Fail(*res.err);
        }
        auto items = DecodeWhiteItems(res.data);
        if (!items) {
            LOG_ERROR("get whitelist unmarshal error:[{}] ", items.error().Text());
            return Fail(items.error());
        }
        WhiteListData next = BuildWhiteList(*items);
        // Encoded first, because `next` is moved away below.
        const std::string cached = EncodeWhiteList(next);
        Replace(std::move(next));
        // The new list is in use by now, so an error from here means only that the cache was not
        // written.
        return daemon::keyring::Set(std::string(kWhiteListService), std::string(kWhiteListUser), cached);
    };
    auto r = fetch();
    if (!r) LOG_DEBUG("get whitelist from server error:[{}]", r.error().Text());
    return r;
}

Result<> WhiteList::Attach(daemon::SessionData& sess, const OsInfo& os) {
    if (RefreshWhiteList(sess, os)) return {};
    auto cached = daemon::keyring::Get(std::string(kWhiteListService), std::string(kWhiteListUser));
    if (!cached) return Fail(cached.error());
    WhiteListData wl = *Current();
    auto r = DecodeWhiteList(*cached, wl);
    // Swapped in even after a decode error, so entries read before it can be used while the caller
    // still gets the error.
    Replace(std::move(wl));
    return r;
}

Result<WhiteItem> WhiteList::CheckDbusSender(const std::string& sender, GDBusConnection* conn,
                                             daemon::SessionData* sess) const {
    if (!conn || !sess) return Fail(web::ErrParamInvalid);
    // Only the presence of a token counts here; without one the sender is refused before its
    // executable is looked up.
    if (auto token = sess->Token(); !token) return Fail(token.error());
    auto exe = GetDbusSender(sender, conn);
    if (!exe) {
        LOG_ERROR("GetDbusSender error: {}", exe.error().Text());
        return Fail(exe.error());
    }
    auto wl = Current();
    auto it = wl->List.find(*exe);
    if (it == wl->List.end()) {
        LOG_ERROR("CheckSender path:[{}] is invalid.", nlohmann::json(*exe).dump());
        return Fail(web::ErrAccessForbidden);
    }
    return it->second;
}

Result<CallBackInfo> WhiteList::GetAppidCallBackInfo(const std::string& appid) const {
    auto wl = Current();
    auto p = wl->Path.find(appid);
    if (p == wl->Path.end()) return Fail("the appuuid not in the white list");
    // The id leads to a path and the path to the item; a cached list may hold a path with no item,
    // since its two maps are decoded independently.
    auto it = wl->List.find(p->second);
    if (it == wl->List.end()) return Fail("the appuuid not in the white list");
    Json j = Json::parse(it->second.MsgCallBack, nullptr, false);
    if (j.is_discarded()) return Fail("invalid character in msg_callback");
    if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into map[string]interface {}");
    // A missing or non-string member reads as empty and is refused below, so an object with only
    // dbus_name and dbus_path fails for want of a method.
    auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
    CallBackInfo cb {str("dbus_name"), str("dbus_path"), str("dbus_method")};
    if (cb.name.empty() || cb.path.empty() || cb.method.empty())
        return Fail(fmt::format("parse callback info:[{}] error", j.dump()));
    return cb;
}

// Made on first use and not destroyed, so references stay valid during process exit.
WhiteList& GlobalWhiteList() {
    static WhiteList* wl = new WhiteList();
    return *wl;
}

}  // namespace tavrin::cloud
