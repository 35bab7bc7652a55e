#include "cloud/switcher.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/json/json_writer.h"
#include "common/json/record_json.h"
#include "common/log.h"

namespace tavrin::cloud {
namespace {

// The app object of the file and of SwitcherDump's answer.
void WriteApp(tavrin::json::JsonWriter& w, const AppState& a) { w.Raw(json::Encode(a).value()); }

std::string Home() {
    // The home directory as it was when the process started.
    static const std::string home = [] {
        const char* h = std::getenv("HOME");
        return std::string(h ? h : "");
    }();
    return home;
}

// The file's earlier reader worded a value of the wrong type this way: an app's field by
// the key as the file spells it, the switcher's own fields by their names, and an app that
// is not an object without its type.
Error SwitcherMismatch(const json::Doc& v, const json::Target& at) {
    if (!at.of_record.empty()) return Error(fmt::format("json: cannot unmarshal into {}", at.of_record));
    const std::string_view name = at.record == AppState::kRecordName ? at.key : at.field;
    return Error(fmt::format("json: cannot unmarshal {} into {}.{}", v.type_name(), at.record, name));
}

constexpr json::Format kSwitcherFormat{.mismatch_text = &SwitcherMismatch, .skip_mismatches = true};

}  // namespace

std::string EncodeSwitcher(const SwitcherRecord& rec) { return json::Encode(rec).value(); }

Result<> DecodeSwitcher(std::string_view text, SwitcherRecord& rec) {
    auto doc = json::ParseDoc(text);
    if (!doc) return Fail(text.empty() ? "unexpected end of JSON input" : "invalid JSON in switch file");
    if (!doc->is_null() && !doc->is_object())
        return Fail(fmt::format("json: cannot unmarshal {} into Switcher", doc->type_name()));
    return json::DecodeDoc(*doc, rec, kSwitcherFormat);
}

Result<std::string> SwitcherFilePath(const std::string& unionid) {
    if (!unionid.empty() && !IsPlainPathElement(unionid)) return Fail("unionid is not a plain name");
    return Home() + "/.config/tavrin/tavrin-sync-daemon/ovcloud-switcher-" + unionid + ".json";
}

SwitcherRecord AppSwitches::Snapshot() const {
    std::shared_lock lk(mu_);
    return rec_;
}

bool AppSwitches::IsEnabled(const std::string& name) const {
    std::shared_lock lk(mu_);
    if (!rec_.Enabled) return false;
    if (name == kMainSwitch) return true;
    auto it = rec_.AppEnabled.find(name);
    return it != rec_.AppEnabled.end() && it->second.Enable;
}

Result<bool> AppSwitches::Enable(const std::string& name, bool on) {
    std::unique_lock lk(mu_);
    // The answer is whether this value changed: unsaved changes left by a refresh or a sync
    // time are written here too, but they are no reason to announce or forward a switch.
    bool differs = false;
    if (name == kMainSwitch) {
        differs = rec_.Enabled != on;
        rec_.Enabled = on;
    } else {
        if (!rec_.Enabled) return Fail(kMainSwitchOff);
        auto it = rec_.AppEnabled.find(name);
        if (it != rec_.AppEnabled.end() && it->second.Enable != on) {
            it->second.Enable = on;
            differs = true;
        }
    }
    if (differs) changed_ = true;
    if (changed_)
        if (auto r = storeLocked(); !r) LOG_ERROR("d.StoreSwitcher fail err={}", r.error().Text());
    return differs;
}

std::string AppSwitches::Dump() const {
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

Result<> AppSwitches::SetLastSyncTime(int64_t t) {
    std::unique_lock lk(mu_);
    // A pull delivering many messages in one second sets the same time for each: the file
    // already holds it (nothing is waiting to be stored), so it is not synced to the disk
    // again.
    if (rec_.LastSyncTm == t && !changed_) return {};
    rec_.LastSyncTm = t;
    changed_ = true;
    return storeLocked();
}

Result<> AppSwitches::ReplaceApps(
    const std::function<std::map<std::string, AppState>(const std::map<std::string, AppState>&)>& build, bool store) {
    std::unique_lock lk(mu_);
    rec_.AppEnabled = build(rec_.AppEnabled);
    if (!store) return {};
    changed_ = true;
    return storeLocked();
}

Result<> AppSwitches::StoreSwitcher() {
    std::unique_lock lk(mu_);
    return storeLocked();
}

Result<> AppSwitches::storeLocked() {
    if (!changed_) return {};
    auto path = SwitcherFilePath(unionid_);
    if (!path) return Fail(path.error());
    const std::string dir = path->substr(0, path->rfind('/'));
    if (auto r = MakeDirs(dir, 0755); !r) return r;
    // Replaced whole, so a crash mid-write never leaves a torn file that would reset
    // every switch at the next start.
    auto r = WriteFileAtomic(*path, EncodeSwitcher(rec_), 0644);
    if (r) changed_ = false;
    return r;
}

}  // namespace tavrin::cloud
