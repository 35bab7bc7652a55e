#include "helper/helper.h"

#include <fmt/format.h>

#include "common/bus/connection.h"
#include "common/log.h"
#include "common/web/http_call.h"
#include "helper/devmode/developer_mode.h"
#include "helper/hardware/hardware_record.h"

namespace tavrin::helper {

void PrepareWeb() {
    static std::once_flag once;
    std::call_once(once, [] { web::SetGeneralRequestTimeout(kWebRequestLimit); });
}

Helper::Helper(GDBusConnection* conn, std::shared_ptr<hardware::Collection> collection, std::string machine_id,
               bool developer_mode)
    : DeveloperMode(developer_mode),
      conn_(G_DBUS_CONNECTION(g_object_ref(conn))),
      machine_id_(std::move(machine_id)),
      collection_(std::move(collection)),
      waiting_(conn_.get(), kWaitingCallsPerUser) {}

Result<std::unique_ptr<Helper>> Helper::newHelper() {
    auto conn = bus::SystemBus();
    if (!conn) return Fail(conn.error());
    // Only the machine ID is needed before the name: the developer-mode state (read through
    // the property at once) depends on it, and without one the helper must not start. With
    // usable firmware data it costs no program start.
    auto collection = std::make_shared<hardware::Collection>();
    auto id = collection->MachineID();
    if (!id) return Fail(id.error());
    const bool developer_mode = devmode::NewDeveloperModeInfo(*id).IsEnabled();
    return std::make_unique<Helper>(*conn, std::move(collection), std::move(*id), developer_mode);
}

namespace {

// EnableDeveloperMode takes "ay" without decoding it into a copy first: a blob of many
// megabytes is refused before it is copied or PolicyKit is asked.
bus::MethodSpec EnableDeveloperModeMethod(Helper* self) {
    bus::MethodSpec ms;
    ms.name = "EnableDeveloperMode";
    ms.in = {"ay"};
    ms.invoke = [self](const Sender& caller, GVariant* args) -> Result<GVariantPtr> {
        if (!args || !g_variant_is_of_type(args, G_VARIANT_TYPE("(ay)")))
            return Fail("invalid arguments", "org.freedesktop.DBus.Error.InvalidArgs");
        GVariantPtr blob(g_variant_get_child_value(args, 0));
        gsize n = 0;
        const auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(blob.get(), &n, 1));
        if (auto r = self->EnableDeveloperMode(caller, std::span<const uint8_t>(bytes, n)); !r) return Fail(r.error());
        return TakeVariant(g_variant_new_tuple(nullptr, 0));
    };
    return ms;
}

}  // namespace

std::vector<bus::MethodSpec> Helper::Methods() {
    using bus::Method;
    return {
        Method("ConfirmPrivacy", this, &Helper::ConfirmPrivacy),
        EnableDeveloperModeMethod(this),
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

    bus::ObjectSpec desc {.path = kHelperPath,
                          .node_name = kHelperName,
                          .interfaces = {{.name = kHelperInterface, .methods = Methods(), .props = table_}},
                          .style = bus::PropertyStyle::Tagged,
                          .standard_first = false,
                          .max_calls_per_caller = kMaxCallsPerCaller};
    if (auto r = object_.Export(conn_.get(), std::move(desc)); !r) {
        LOG_ERROR("Failed to export dbus object:{}", r.error().Text());
        return r;
    }
    auto owner = bus::RequestName(conn_.get(), kHelperName);
    if (!owner) {
        LOG_ERROR("Failed to request dbus name:{}", owner.error().Text());
        return Fail(owner.error());
    }
    if (!*owner) return Fail(fmt::format("name {} already obtain", kHelperName));
    collection_->Start();
    return {};
}

}  // namespace tavrin::helper
