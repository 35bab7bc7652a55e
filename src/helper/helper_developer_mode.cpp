// Developer mode on the bus: the switch, the question and the DeveloperMode property.
#include "common/devmode_error_code.h"
#include "common/log.h"
#include "helper/auth.h"
#include "helper/devmode/developer_mode.h"
#include "helper/helper.h"

namespace tavrin::helper {
namespace {

std::unexpected<bus::BusError> EnableError(const std::string& text) {
    return ReplyError(std::string(kHelperInterface) + ".EnableDeveloperMode", text);
}

}  // namespace

bool Helper::developerModeNow() const { return devmode::NewDeveloperModeInfo(MachineID()).IsEnabled(); }

BusReply Helper::EnableDeveloperMode(const MethodCall& call) {
    if (developerModeNow()) return ReplyNothing();

    GVariantPtr arg(g_variant_get_child_value(call.args.get(), 0));
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(arg.get(), &size, 1));
    if (size == 0) return EnableError(String(ErrCode::InvalidArguments));
    const std::string blob(bytes, size);

    if (auto r = checkAuth(kUserAdminAction, call.sender); !r) {
        LOG_ERROR("utils.UserAdminCheck fail err={}", r.error().Text());
        return EnableError(String(ErrCode::NoPermission));
    }
    if (auto r = devmode::VerifySignature(blob, MachineID()); !r) {
        LOG_ERROR("developermode.VerifySignature fail err={},_helper.hw.ID={}", r.error().Text(), MachineID());
        return EnableError(String(ErrCode::FailedToVerifySignature));
    }
    devmode::SaveSignatureConf(blob);
    devmode::SaveEnabledConf();
    // The writes report nothing; what is on disk now decides. Switched on only if either
    // file took, and a switch that did not happen is not announced as one.
    if (!developerModeNow()) return EnableError(String(ErrCode::FailedToSaveFile));
    emitDeveloperMode(true);
    return ReplyNothing();
}

BusReply Helper::IsDeveloperMode(const MethodCall&) { return ReplyValues(g_variant_new("(b)", developerModeNow())); }

void Helper::emitDeveloperMode(bool value) {
    if (!table_) {
        emitDeveloperModeLocked(value);
        return;
    }
    std::lock_guard lk(table_->Lock());
    emitDeveloperModeLocked(value);
}

void Helper::emitDeveloperModeLocked(bool value) {
    if (value == DeveloperMode) return;
    DeveloperMode = value;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "DeveloperMode", g_variant_new_boolean(value));
    GErrorOut err;
    if (!g_dbus_connection_emit_signal(conn_, nullptr, kHelperPath, kPropertiesInterface, "PropertiesChanged",
                                       g_variant_new("(sa{sv}as)", kHelperInterface, &changed, nullptr), err.out()))
        LOG_ERROR("emit fail err={}", err.message());
}

Result<> Helper::getPropertyTrigger(const std::string& name) {
    LOG_DEBUG("reached developer mode get property trigger: {}", name);
    // The framework runs the trigger with the table's lock held.
    emitDeveloperModeLocked(developerModeNow());
    return {};
}

}  // namespace tavrin::helper
