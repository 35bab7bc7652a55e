#include "cloud/whitelist.h"

#include <INIReader.h>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "common/caller.h"
#include "common/json/json_writer.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/sysroot.h"
#include "common/web/http_call.h"
#include "common/web/numbered_error.h"
#include "daemon/keyring.h"

namespace tavrin::cloud {
namespace {

using Json = nlohmann::json;

bool SameKey(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One item from its JSON object: keys match exactly or else ignoring case, unknown keys are
// skipped, a value of the wrong type is an error.
Result<WhiteItem> ItemFrom(const Json& j) {
    if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into WhiteItem");
    WhiteItem it;
    struct Text {
        const char* key;
        std::string* field;
    } texts[] = {{"name", &it.Name},         {"appid", &it.AppID},         {"path", &it.BinPath},
                 {"lang_path", &it.LangPath}, {"msg_callback", &it.MsgCallBack}, {"icon_path", &it.IconPath},
                 {"check_shell", &it.CheckShell}};
    for (const auto& [k, v] : j.items()) {
        bool known = false;
        for (auto& t : texts) {
            if (!SameKey(k, t.key)) continue;
            known = true;
            if (v.is_null()) break;
            if (!v.is_string()) return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into WhiteItem." + t.key);
            *t.field = v.get<std::string>();
            break;
        }
        if (known || !SameKey(k, "show_switcher")) continue;
        if (v.is_null()) continue;
        if (!v.is_boolean()) return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into WhiteItem.show_switcher");
        it.ShowSwitcher = v.get<bool>();
    }
    return it;
}

void WriteItem(tavrin::json::JsonWriter& w, const WhiteItem& it) {
    w.BeginObject();
    w.Key("name").String(it.Name);
    w.Key("appid").String(it.AppID);
    w.Key("path").String(it.BinPath);
    w.Key("lang_path").String(it.LangPath);
    w.Key("msg_callback").String(it.MsgCallBack);
    w.Key("show_switcher").Bool(it.ShowSwitcher);
    if (!it.IconPath.empty()) w.Key("icon_path").String(it.IconPath);
    if (!it.CheckShell.empty()) w.Key("check_shell").String(it.CheckShell);
    w.EndObject();
}

}  // namespace

std::string EncodeWhiteList(const WhiteListData& wl) {
    tavrin::json::JsonWriter w;
    w.BeginObject().Key("list");
    if (wl.List.empty()) {
        w.Null();
    } else {
        w.BeginObject();
        for (const auto& [k, v] : wl.List) {
            w.Key(k);
            WriteItem(w, v);
        }
        w.EndObject();
    }
    w.Key("path");
    if (wl.Path.empty()) {
        w.Null();
    } else {
        w.BeginObject();
        for (const auto& [k, v] : wl.Path) w.Key(k).String(v);
        w.EndObject();
    }
    return w.EndObject().Take();
}

Result<> DecodeWhiteList(std::string_view text, WhiteListData& wl) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return Fail("invalid character in whitelist cache");
    if (j.is_null()) return {};
    if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into WhiteList");
    for (const auto& [k, v] : j.items()) {
        if (SameKey(k, "list") && v.is_object()) {
            for (const auto& [path, item] : v.items()) {
                auto it = ItemFrom(item);
                if (!it) return Fail(it.error());
                wl.List[path] = std::move(*it);
            }
        } else if (SameKey(k, "path") && v.is_object()) {
            for (const auto& [appid, path] : v.items()) {
                if (!path.is_string()) return Fail("json: cannot unmarshal into WhiteList.path");
                wl.Path[appid] = path.get<std::string>();
            }
        } else if ((SameKey(k, "list") || SameKey(k, "path")) && !v.is_null()) {
            return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into WhiteList." + k);
        }
    }
    return {};
}

Result<std::vector<WhiteItem>> DecodeWhiteItems(std::string_view text) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return Fail(text.empty() ? "unexpected end of JSON input" : "invalid JSON in whitelist answer");
    if (!j.is_array()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into []WhiteItem");
    std::vector<WhiteItem> out;
    for (const auto& e : j) {
        auto it = ItemFrom(e);
        if (!it) return Fail(it.error());
        out.push_back(std::move(*it));
    }
    return out;
}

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
        const std::string cached = EncodeWhiteList(next);
        Replace(std::move(next));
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
    Replace(std::move(wl));
    return r;
}

Result<WhiteItem> WhiteList::CheckDbusSender(const std::string& sender, GDBusConnection* conn,
                                             daemon::SessionData* sess) const {
    if (!conn || !sess) return Fail(web::ErrParamInvalid);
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
    auto it = wl->List.find(p->second);
    if (it == wl->List.end()) return Fail("the appuuid not in the white list");
    Json j = Json::parse(it->second.MsgCallBack, nullptr, false);
    if (j.is_discarded()) return Fail("invalid character in msg_callback");
    if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into map[string]interface {}");
    auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
    CallBackInfo cb {str("dbus_name"), str("dbus_path"), str("dbus_method")};
    if (cb.name.empty() || cb.path.empty() || cb.method.empty())
        return Fail(fmt::format("parse callback info:[{}] error", j.dump()));
    return cb;
}

WhiteList& GlobalWhiteList() {
    static WhiteList* wl = new WhiteList();
    return *wl;
}

}  // namespace tavrin::cloud
