#include "cloud/switcher.h"

#include <strings.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/json/json_writer.h"
#include "common/log.h"

namespace tavrin::cloud {
namespace {

using Json = nlohmann::json;

bool SameKey(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void WriteApp(tavrin::json::JsonWriter& w, const AppState& a) {
    w.BeginObject();
    w.Key("display_name").String(a.DisplayName);
    w.Key("name").String(a.Name);
    w.Key("enable").Bool(a.Enable);
    w.Key("show").Bool(a.Show);
    w.Key("icon").String(a.Icon);
    w.EndObject();
}

std::string Home() {
    // The home directory as it was when the process started.
    static const std::string home = [] {
        const char* h = std::getenv("HOME");
        return std::string(h ? h : "");
    }();
    return home;
}

// Applies one app object; the first type mismatch is remembered in `err`.
void DecodeApp(const Json& j, AppState& a, std::optional<Error>& err) {
    if (!j.is_object()) {
        if (!j.is_null() && !err) err = Error("json: cannot unmarshal into appState");
        return;
    }
    for (const auto& [k, v] : j.items()) {
        auto text = [&](std::string& f) {
            if (v.is_string()) f = v.get<std::string>();
            else if (!v.is_null() && !err) err = Error("json: cannot unmarshal " + std::string(v.type_name()) + " into appState." + k);
        };
        auto flag = [&](bool& f) {
            if (v.is_boolean()) f = v.get<bool>();
            else if (!v.is_null() && !err) err = Error("json: cannot unmarshal " + std::string(v.type_name()) + " into appState." + k);
        };
        if (SameKey(k, "display_name")) text(a.DisplayName);
        else if (SameKey(k, "name")) text(a.Name);
        else if (SameKey(k, "enable")) flag(a.Enable);
        else if (SameKey(k, "show")) flag(a.Show);
        else if (SameKey(k, "icon")) text(a.Icon);
    }
}

}  // namespace

std::string EncodeSwitcher(const SwitcherRecord& rec) {
    tavrin::json::JsonWriter w;
    w.BeginObject();
    w.Key("lastSyncTime").Int(rec.LastSyncTm);
    w.Key("enabled").Bool(rec.Enabled);
    if (!rec.AppEnabled.empty()) {
        w.Key("appEnabled").BeginObject();
        for (const auto& [path, app] : rec.AppEnabled) {
            w.Key(path);
            WriteApp(w, app);
        }
        w.EndObject();
    }
    return w.EndObject().Take();
}

Result<> DecodeSwitcher(std::string_view text, SwitcherRecord& rec) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return Fail(text.empty() ? "unexpected end of JSON input" : "invalid JSON in switch file");
    if (j.is_null()) return {};
    if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into Switcher");
    std::optional<Error> err;
    for (const auto& [k, v] : j.items()) {
        if (SameKey(k, "lastSyncTime")) {
            if (v.is_number_integer()) rec.LastSyncTm = v.get<int64_t>();
            else if (!v.is_null() && !err) err = Error("json: cannot unmarshal " + std::string(v.type_name()) + " into Switcher.lastSyncTime");
        } else if (SameKey(k, "enabled")) {
            if (v.is_boolean()) rec.Enabled = v.get<bool>();
            else if (!v.is_null() && !err) err = Error("json: cannot unmarshal " + std::string(v.type_name()) + " into Switcher.enabled");
        } else if (SameKey(k, "appEnabled")) {
            if (v.is_object()) {
                for (const auto& [path, app] : v.items()) DecodeApp(app, rec.AppEnabled[path], err);
            } else if (!v.is_null() && !err) {
                err = Error("json: cannot unmarshal " + std::string(v.type_name()) + " into Switcher.appEnabled");
            }
        }
    }
    if (err) return Fail(*err);
    return {};
}

std::string SwitcherFilePath(const std::string& unionid) {
    return Home() + "/.config/tavrin/tavrin-sync-daemon/ovcloud-switcher-" + unionid + ".json";
}

SwitcherRecord Switcher::Snapshot() const {
    std::shared_lock lk(mu_);
    return rec_;
}

bool Switcher::IsEnabled(const std::string& name) const {
    std::shared_lock lk(mu_);
    if (!rec_.Enabled) return false;
    if (name == kMainSwitch) return true;
    auto it = rec_.AppEnabled.find(name);
    return it != rec_.AppEnabled.end() && it->second.Enable;
}

Result<bool> Switcher::Enable(const std::string& name, bool on) {
    std::unique_lock lk(mu_);
    if (name == kMainSwitch) {
        if (rec_.Enabled != on) changed_ = true;
        rec_.Enabled = on;
    } else {
        if (!rec_.Enabled) return Fail(kMainSwitchOff);
        auto it = rec_.AppEnabled.find(name);
        if (it != rec_.AppEnabled.end() && it->second.Enable != on) {
            it->second.Enable = on;
            changed_ = true;
        }
    }
    if (changed_)
        if (auto r = storeLocked(); !r) LOG_ERROR("d.StoreSwitcher fail err={}", r.error().Text());
    const bool was = changed_;
    changed_ = false;
    return was;
}

std::string Switcher::Dump() const {
    std::shared_lock lk(mu_);
    tavrin::json::JsonWriter w;
    w.BeginObject().Key("enabled").Bool(rec_.Enabled).Key("apps").BeginObject();
    for (const auto& [path, app] : rec_.AppEnabled) {
        if (!app.Show) continue;
        LOG_DEBUG("switch diaplay_name={}", app.DisplayName);
        w.Key(path);
        WriteApp(w, app);
    }
    return w.EndObject().EndObject().Take();
}

Result<> Switcher::SetLastSyncTime(int64_t t) {
    std::unique_lock lk(mu_);
    rec_.LastSyncTm = t;
    changed_ = true;
    return storeLocked();
}

Result<> Switcher::ReplaceApps(
    const std::function<std::map<std::string, AppState>(const std::map<std::string, AppState>&)>& build, bool store) {
    std::unique_lock lk(mu_);
    rec_.AppEnabled = build(rec_.AppEnabled);
    if (!store) return {};
    changed_ = true;
    return storeLocked();
}

Result<> Switcher::StoreSwitcher() {
    std::unique_lock lk(mu_);
    return storeLocked();
}

Result<> Switcher::storeLocked() {
    if (!changed_) return {};
    const std::string path = SwitcherFilePath(union_id_ ? union_id_() : std::string());
    const std::string dir = path.substr(0, path.rfind('/'));
    if (auto r = MakeDirs(dir, 0755); !r) return r;
    // Replaced whole, so a crash mid-write never leaves a torn file that would reset
    // every switch at the next start.
    return WriteFileAtomic(path, EncodeSwitcher(rec_), 0644);
}

}  // namespace tavrin::cloud
