// Developer mode on the bus: the switch, the question and the DeveloperMode property.
#include "common/bus/object.h"
#include "common/devmode_error_code.h"
#include "common/log.h"
#include "helper/auth.h"
#include "helper/devmode/developer_mode.h"
#include "helper/helper.h"

namespace tavrin::helper {

bool Helper::developerModeNow() const { return devmode::NewDeveloperModeInfo(MachineID()).IsEnabled(); }

Result<> Helper::EnableDeveloperMode(const Sender& caller, std::span<const uint8_t> data) {
    if (developerModeNow()) return {};
    if (data.empty()) return Fail(String(ErrCode::InvalidArguments));
    // No authorisation is this large; it could not verify, so it is refused as one that
    // does not, before a dialog is shown for it.
    if (data.size() > kMaxAuthorisationBytes) {
        LOG_ERROR("developermode.VerifySignature fail err=authorisation of {} bytes is too large,_helper.hw.ID={}",
                  data.size(), MachineID());
        return Fail(String(ErrCode::FailedToVerifySignature));
    }
    // A dialog may stay open as long as the user likes: each user has few such waits.
    auto slot = waiting_.Take(caller.name);
    if (!slot) return Fail(slot.error());
    const std::string blob(data.begin(), data.end());

    if (auto r = checkAuth(kUserAdminAction, caller.name); !r) {
        LOG_ERROR("utils.UserAdminCheck fail err={}", r.error().Text());
        return Fail(String(ErrCode::NoPermission));
    }
    if (auto r = devmode::VerifySignature(blob, MachineID()); !r) {
        LOG_ERROR("developermode.VerifySignature fail err={},_helper.hw.ID={}", r.error().Text(), MachineID());
        return Fail(String(ErrCode::FailedToVerifySignature));
    }
    devmode::SaveSignatureConf(blob);
    devmode::SaveEnabledConf();
    // The writes report nothing; what is on disk now decides. Switched on only if either
    // file took, and a switch that did not happen is not announced as one.
    if (!developerModeNow()) return Fail(String(ErrCode::FailedToSaveFile));
    emitDeveloperMode(true);
    return {};
}

Result<bool> Helper::IsDeveloperMode() { return developerModeNow(); }

void Helper::emitDeveloperMode(bool value) {
    std::lock_guard lk(table_->Lock());
    emitDeveloperModeLocked(value);
}

void Helper::emitDeveloperModeLocked(bool value) {
    if (value == DeveloperMode) return;
    DeveloperMode = value;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "DeveloperMode", g_variant_new_boolean(value));
    if (auto r = bus::EmitSignal(conn_.get(), kHelperPath, bus::kPropertiesInterface, "PropertiesChanged",
                                 g_variant_new("(sa{sv}as)", kHelperInterface, &changed, nullptr));
        !r)
        LOG_ERROR("emit fail err={}", r.error().Text());
}

Result<> Helper::getPropertyTrigger(const std::string& name) {
    LOG_DEBUG("reached developer mode get property trigger: {}", name);
    // The framework runs the trigger with the table's lock held.
    emitDeveloperModeLocked(developerModeNow());
    return {};
}

}  // namespace tavrin::helper
