// Developer mode on the bus: the switch, the question and the DeveloperMode property.
#include "common/log.h"
#include "helper/auth.h"
#include "helper/developer_mode.h"
#include "helper/err_code.h"
#include "helper/helper.h"

namespace tavrin::helper {
namespace {

std::unexpected<BusError> EnableError(const std::string& text) {
    return ReplyError(std::string(kHelperInterface) + ".EnableDeveloperMode", text);
}

}  // namespace

BusReply Helper::EnableDeveloperMode(const MethodCall& call) {
    if (developermode::IsEnabled(MachineID())) return ReplyNothing();

    GVariantPtr blob(g_variant_get_child_value(call.args.get(), 0));
    gsize size = 0;
    g_variant_get_fixed_array(blob.get(), &size, 1);
    if (size == 0) return EnableError(String(ErrCode::InvalidArguments));

    if (auto r = checkAuth(kUserAdminAction, call.sender); !r) {
        LOG_ERROR("utils.UserAdminCheck fail err={}", r.error().Text());
        return EnableError(String(ErrCode::NoPermission));
    }

    // Verifying the authorisation, storing it and switching the mode on come with the
    // blob decoder and the certificate checks; until then the switch is refused openly.
    return EnableError("verifying developer-mode authorisations is not implemented yet");
}

BusReply Helper::IsDeveloperMode(const MethodCall&) {
    return ReplyValues(g_variant_new("(b)", developermode::IsEnabled(MachineID())));
}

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

Result<void> Helper::getPropertyTrigger(const std::string& name) {
    LOG_DEBUG("reached developer mode get property trigger: {}", name);
    // The framework runs the trigger with the table's lock held.
    emitDeveloperModeLocked(developermode::IsEnabled(MachineID()));
    return {};
}

}  // namespace tavrin::helper
