#include "helper/helper.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/bus/connection.h"
#include "common/log.h"
#include "helper/devmode/developer_mode.h"
#include "helper/hardware/hardware_record.h"

namespace tavrin::helper {
namespace {

constexpr const char* kIntrospectableXml =
    "<interface name=\"org.freedesktop.DBus.Introspectable\">"
    "<method name=\"Introspect\"><arg name=\"out\" type=\"s\" direction=\"out\"/></method>"
    "</interface>";

// A fatal line outside the logger: local date and time, a space, the message.
[[noreturn]] void DieOnStderr(const std::string& message) {
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
    std::fflush(nullptr);
    ::_exit(1);
}

}  // namespace

Helper::Helper(GDBusConnection* conn, Hardware hw, bool developer_mode)
    : DeveloperMode(developer_mode), conn_(conn), hw_(std::move(hw)) {}

Result<std::unique_ptr<Helper>> Helper::newHelper() {
    auto conn = bus::SystemBus();
    if (!conn) return Fail(conn.error());
    auto hw = hardware::GetHardware();
    if (!hw) return Fail(hw.error());
    const bool developer_mode = devmode::NewDeveloperModeInfo(hw->ID).IsEnabled();
    return std::make_unique<Helper>(*conn, std::move(*hw), developer_mode);
}

std::vector<Method> Helper::Methods() {
    auto bind = [this](BusReply (Helper::*m)(const MethodCall&)) {
        return [this, m](const MethodCall& c) { return (this->*m)(c); };
    };
    return {
        {"ConfirmPrivacy", "s", "", bind(&Helper::ConfirmPrivacy)},
        {"EnableDeveloperMode", "ay", "", bind(&Helper::EnableDeveloperMode)},
        {"GetHardware", "", kHardwareSignature, bind(&Helper::GetHardware)},
        {"HasConfirmPrivacy", "s", "b", bind(&Helper::HasConfirmPrivacy)},
        {"IsDeveloperMode", "", "b", bind(&Helper::IsDeveloperMode)},
        {"LocalBindCheck", "ss", "s", bind(&Helper::LocalBindCheck)},
        {"ZELID", "", "s", bind(&Helper::ZELID)},
        {"SendResetCaptcha", "ss", "i", bind(&Helper::SendResetCaptcha)},
        {"VerifyResetCaptcha", "sss", "b", bind(&Helper::VerifyResetCaptcha)},
    };
}

std::string Helper::IntrospectionXml() {
    std::string xml =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";
    xml += std::string("<node name=\"") + kHelperName + "\">";
    xml += std::string("<interface name=\"") + kHelperInterface + "\">";
    xml += MethodsXml(Methods());
    if (table_) xml += PropertiesXml(table_->Introspection());
    xml += "</interface>";
    xml += Property::Interface();
    xml += kIntrospectableXml;
    xml += "</node>";
    return xml;
}

Result<> Helper::setupDBus() {
    if (auto r = ExportMethods(conn_, kHelperPath, kHelperInterface, Methods()); !r) {
        LOG_ERROR("Failed to export dbus object:{}", r.error().Text());
        return r;
    }
    // The table of the record alone describes the properties interface; what is served is
    // the multi-interface table below.
    if (auto described = Property::New(*this); !described) {
        LOG_ERROR("Failed to export dbus object props :{}", described.error().Text());
        return Fail(described.error());
    }
    auto table = props_.Add(kHelperInterface, *this);
    if (!table) return Fail(table.error());
    table_ = *table;
    table_->SetGetTrigger([this](const std::string& name) { return getPropertyTrigger(name); });

    std::vector<Method> introspectable = {
        {"Introspect", "", "s", [xml = IntrospectionXml()](const MethodCall&) {
             return ReplyValues(g_variant_new("(s)", xml.c_str()));
         }}};
    if (auto r = ExportMethods(conn_, kHelperPath, "org.freedesktop.DBus.Introspectable", introspectable); !r) {
        LOG_ERROR("Failed to introspecte:{}", r.error().Text());
        return r;
    }

    if (auto r = props_.Export(conn_, kHelperPath); !r)
        DieOnStderr("export service props to dbus fail:" + r.error().Text());

    GErrorOut err;
    GVariantPtr reply(g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kHelperName, 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out()));
    if (!reply) {
        LOG_ERROR("Failed to request dbus name:{}", err.message());
        return Fail(err.message());
    }
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    if (answer != 1) return Fail(fmt::format("name {} already obtain", kHelperName));
    return {};
}

}  // namespace tavrin::helper
