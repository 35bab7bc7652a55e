#include "helper/helper.h"

#include <fmt/format.h>

#include "common/bus/connection.h"
#include "common/log.h"
#include "helper/devmode/developer_mode.h"
#include "helper/hardware/hardware_record.h"

namespace tavrin::helper {

Helper::Helper(GDBusConnection* conn, Hardware hw, bool developer_mode)
    : DeveloperMode(developer_mode), conn_(G_DBUS_CONNECTION(g_object_ref(conn))), hw_(std::move(hw)) {}

Result<std::unique_ptr<Helper>> Helper::newHelper() {
    auto conn = bus::SystemBus();
    if (!conn) return Fail(conn.error());
    auto hw = hardware::GetHardware();
    if (!hw) return Fail(hw.error());
    const bool developer_mode = devmode::NewDeveloperModeInfo(hw->ID).IsEnabled();
    return std::make_unique<Helper>(*conn, std::move(*hw), developer_mode);
}

std::vector<bus::MethodSpec> Helper::Methods() {
    using bus::Method;
    return {
        Method("ConfirmPrivacy", this, &Helper::ConfirmPrivacy),
        Method("EnableDeveloperMode", this, &Helper::EnableDeveloperMode),
        Method("GetHardware", this, &Helper::GetHardware),
        Method("HasConfirmPrivacy", this, &Helper::HasConfirmPrivacy),
        Method("IsDeveloperMode", this, &Helper::IsDeveloperMode),
        Method("LocalBindCheck", this, &Helper::LocalBindCheck).NumberedErrors(),
        Method("ZELID", this, &Helper::ZELID).NumberedErrors(),
        Method("SendResetCaptcha", this, &Helper::SendResetCaptcha).NumberedErrors(),
        Method("VerifyResetCaptcha", this, &Helper::VerifyResetCaptcha).NumberedErrors(),
    };
}

Result<> Helper::setupDBus() {
    // The table exists before anything is exported: a call may arrive at once.
    auto table = Property::New(*this);
    if (!table) {
        LOG_ERROR("Failed to export dbus object props :{}", table.error().Text());
        return Fail(table.error());
    }
    table_ = *table;
    table_->SetGetTrigger([this](const std::string& name) { return getPropertyTrigger(name); });

    bus::ObjectSpec spec {.path = kHelperPath,
                          .node_name = kHelperName,
                          .interfaces = {{.name = kHelperInterface, .methods = Methods(), .props = table_}},
                          .style = bus::PropertyStyle::Tagged,
                          .standard_first = false};
    if (auto r = object_.Export(conn_.get(), std::move(spec)); !r) {
        LOG_ERROR("Failed to export dbus object:{}", r.error().Text());
        return r;
    }
    auto owner = bus::RequestName(conn_.get(), kHelperName);
    if (!owner) {
        LOG_ERROR("Failed to request dbus name:{}", owner.error().Text());
        return Fail(owner.error());
    }
    if (!*owner) return Fail(fmt::format("name {} already obtain", kHelperName));
    return {};
}

}  // namespace tavrin::helper
