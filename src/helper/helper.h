// The Helper object of tavrin-sync-helper at "/com/tavrin/sync/Helper" on the system bus:
// its methods (one handler each, in the files named after their area), its one property
// and its export.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/hardware.h"
#include "helper/bus_object.h"
#include "helper/property.h"

namespace tavrin::helper {

inline constexpr const char* kHelperName = "com.tavrin.sync.Helper";
inline constexpr const char* kHelperPath = "/com/tavrin/sync/Helper";
inline constexpr const char* kHelperInterface = "com.tavrin.sync.Helper";

class Helper {
public:
    // newHelper: the system bus, the hardware record and the developer-mode state.
    static Result<std::unique_ptr<Helper>> newHelper();
    Helper(GDBusConnection* conn, Hardware hw, bool developer_mode);

    // Exports the object and requests the bus name (which must not be owned already).
    Result<> setupDBus();

    // The bus properties of the object.
    bool DeveloperMode = false;
    void DescribeProperties(PropertyDecls& d) { d.Field("DeveloperMode", DeveloperMode, "const"); }

    // The bus methods.
    BusReply ConfirmPrivacy(const MethodCall& call);
    BusReply EnableDeveloperMode(const MethodCall& call);
    BusReply GetHardware(const MethodCall& call);
    BusReply HasConfirmPrivacy(const MethodCall& call);
    BusReply IsDeveloperMode(const MethodCall& call);
    BusReply LocalBindCheck(const MethodCall& call);
    BusReply ZELID(const MethodCall& call);
    BusReply SendResetCaptcha(const MethodCall& call);
    BusReply VerifyResetCaptcha(const MethodCall& call);

    // Stores a changed developer-mode state and announces it once.
    void emitDeveloperMode(bool value);
    // Run before every single-property read: refreshes the developer-mode state.
    Result<> getPropertyTrigger(const std::string& name);

    // The method table, in the order of the interface.
    std::vector<Method> Methods();
    // The introspection document served at the path.
    std::string IntrospectionXml();

    GDBusConnection* conn() const { return conn_; }
    // The machine ID of the record built at start.
    const std::string& MachineID() const { return hw_.ID; }

private:
    // The developer-mode state, computed afresh from the files, certificates and device.
    bool developerModeNow() const;
    // emitDeveloperMode with the property table's lock already held.
    void emitDeveloperModeLocked(bool value);

    GDBusConnection* conn_;
    std::mutex hw_mu_;  // OS and Hostname are refreshed by concurrent GetHardware calls
    Hardware hw_;
    MultiProperty props_;
    std::shared_ptr<Property> table_;  // this object's property table, once exported
};

}  // namespace tavrin::helper
