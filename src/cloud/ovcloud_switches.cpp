// The account's switches as this service keeps them: the master switch, shared with the
// sync service, and one switch per whitelisted application.
#include "cloud/ovcloud_daemon.h"

#include <cctype>
#include <cstdlib>

#include "cloud/check_command.h"
#include "cloud/desktop_entry.h"
#include "common/file_io.h"
#include "common/log.h"

namespace tavrin::cloud {
namespace {

using daemon::MsgSt;
using daemon::SendMsg;

}  // namespace

// ---- switches --------------------------------------------------------------------------------

std::shared_ptr<AppSwitches> Daemon::switcher() const {
    std::lock_guard lk(sw_mu_);
    return switcher_;
}

void Daemon::loadSwitcher() {
    const std::string unionid = sess_.Snapshot().UnionID;
    SwitcherRecord rec;
    if (auto path = SwitcherFilePath(unionid); !path) {
        LOG_ERROR("[Modules] Failed to load ovcloud switcher err:{},IsNotExist={}", path.error().Text(), false);
    } else if (auto text = ReadWholeFile(*path); !text) {
        LOG_DEBUG("Failed to open {}: {}", *path, text.error().Text());
    } else if (auto r = DecodeSwitcher(*text, rec); !r) {
        LOG_ERROR("[Modules] Failed to load ovcloud switcher err:{},IsNotExist={}", r.error().Text(), false);
    }
    auto sw = std::make_shared<AppSwitches>(unionid, rec);
    {
        std::lock_guard lk(sw_mu_);
        switcher_ = std::move(sw);
    }
    // Taken over quietly: the value belongs to the account that was just loaded.
    LastSyncTime.SetQuietly(rec.LastSyncTm);
    (void)RefreshSwitcher();
}

Result<> Daemon::RefreshSwitcher() {
    auto sw = switcher();
    auto token = sess_.Token();
    // The record knows its account; the refresh below writes only that account's file,
    // even when the session changes while the check commands run.
    const std::string unionid = sw->UnionID();
    if (!token || unionid.empty() || unionid != sess_.Snapshot().UnionID) {
        if (!token) LOG_DEBUG("d.sess.Token() fail err={}", token.error().Text());
        else LOG_DEBUG("d.sess.UnionID is empty");
        return sw->ReplaceApps([](const auto&) { return std::map<std::string, AppState> {}; }, false);
    }
    // The check commands and desktop entries are read before the lock is taken, so switch
    // queries never wait for a slow command; the user's choices are merged under the lock.
    const char* lang_env = std::getenv("LANGUAGE");
    const std::string lang = lang_env ? lang_env : "";
    std::map<std::string, AppState> fresh;
    for (const auto& [path, item] : wl_.Current()->List) {
        const bool passed = DoCheck(item.CheckShell);
        std::string display;
        if (!item.LangPath.empty() && !lang.empty()) display = Lang(item.LangPath, lang);
        else LOG_ERROR("无法翻译 v.LangPath={},lang={}", item.LangPath, lang);
        if (display.empty() && !item.Name.empty()) {
            display = item.Name;
            display[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(display[0])));
        }
        LOG_DEBUG("BinPath:[{}], CheckShell:[{}], result:[{}], IconPath:[{}],displayName:[{}],lang:[{}]", item.BinPath,
                  item.CheckShell, passed, item.IconPath, display, lang);
        fresh[path] = AppState {.DisplayName = display, .Name = item.Name, .Show = item.ShowSwitcher && passed, .Icon = item.IconPath};
    }
    auto r = sw->ReplaceApps(
        [&](const std::map<std::string, AppState>& old) {
            auto next = fresh;
            for (auto& [path, app] : next)
                if (auto it = old.find(path); it != old.end()) app.Enable = it->second.Enable;
            return next;
        },
        true);
    if (!r) LOG_ERROR("StoreSwitcher fail err={}", r.error().Text());
    SendMsg(MsgSt {.IType = daemon::MsgSwitcherRefresh, .Data = unionid});
    return r;
}

Result<> Daemon::SwitcherSet(const bus::Sender&, std::string name, bool enabled) {
    // The master switch is one value for the whole account: the sync service keeps its copy
    // and announces it first, then this service does (applyMasterSwitch).
    if (name == kMainSwitch) {
        auto changed = state_.SetMasterSwitch(enabled, sub_);
        if (!changed) return Fail(changed.error());
        return {};
    }
    auto changed = switcher()->Enable(name, enabled);
    if (!changed) return Fail(changed.error());
    if (*changed) emitSwitcherChange(name, enabled);
    return {};
}

Result<bool> Daemon::applyMasterSwitch(bool on) {
    auto changed = switcher()->Enable(std::string(kMainSwitch), on);
    if (changed && *changed) emitSwitcherChange(std::string(kMainSwitch), on);
    return changed;
}

void Daemon::emitSwitcherChange(const std::string& name, bool enabled) {
    if (auto r = proxy_.SignalEmit("SwitcherChange", {bus::Variant(name), bus::Variant(enabled)}); !r)
        LOG_WARN("Failed to emit switcher change signal:{}", r.error().Text());
}

Result<bool> Daemon::SwitcherGet(const bus::Sender&, std::string name) { return switcher()->IsEnabled(name); }

Result<std::string> Daemon::SwitcherDump(const bus::Sender&) { return switcher()->Dump(); }

}  // namespace tavrin::cloud
