// The Helper object of tavrin-sync-helper at "/com/tavrin/sync/Helper" on the system bus:
// its methods (one handler each, in the files named after their area), its one property
// and its export.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bus/names.h"
#include "common/bus/object.h"
#include "common/error.h"
#include "common/glib_ptr.h"
#include "common/hardware.h"
#include "helper/hardware/hardware_record.h"
#include "helper/property.h"
#include "helper/user_slots.h"

namespace tavrin::helper {

inline constexpr const char* kHelperName = bus::names::kHelperName;
inline constexpr const char* kHelperPath = bus::names::kHelperPath;
inline constexpr const char* kHelperInterface = bus::names::kHelperIface;

using bus::Sender;

// Legitimate use is a handful of calls a minute; a local user's flood must not take the
// root helper's threads, memory or its answers to everybody else.
// Calls one connection may have running or waiting at once.
inline constexpr std::size_t kMaxCallsPerCaller = 8;
// Calls of one local user (all its connections) waiting on a PolicyKit dialog or the
// account server at once.
inline constexpr std::size_t kWaitingCallsPerUser = 4;
// The time limit of every web request the helper makes: a desktop component waits for the
// answer.
inline constexpr std::chrono::seconds kWebRequestLimit(3);

// Sets up the web client with kWebRequestLimit, once; every method that makes web requests
// calls it first. Creating the client loads the TLS library and its configuration, which
// neither the bus name nor most calls need.
void PrepareWeb();

// Real authorisations are a few kilobytes.
inline constexpr std::size_t kMaxAuthorisationBytes = 1024 * 1024;

class Helper {
public:
    // newHelper: the system bus, the machine ID and the developer-mode state. The rest of
    // the hardware record is collected once the name is taken (setupDBus).
    static Result<std::unique_ptr<Helper>> newHelper();
    Helper(GDBusConnection* conn, std::shared_ptr<hardware::Collection> collection, std::string machine_id,
           bool developer_mode);

    // Exports the object and requests the bus name (which must not be owned already), then
    // starts collecting the hardware record.
    Result<> setupDBus();

    // The bus properties of the object.
    bool DeveloperMode = false;
    void DescribeProperties(PropertyDecls& d) { d.Field("DeveloperMode", DeveloperMode, "const"); }

    // The bus methods.
    Result<> ConfirmPrivacy(std::string id);
    // The blob is looked at where it lies in the message: its size is checked before
    // anything of it is copied.
    Result<> EnableDeveloperMode(const Sender& caller, std::span<const uint8_t> blob);
    Result<Hardware> GetHardware();
    Result<bool> HasConfirmPrivacy(std::string id);
    Result<bool> IsDeveloperMode();
    Result<std::string> LocalBindCheck(const Sender& caller, std::string zelid, std::string uuid);
    Result<std::string> ZELID(const Sender& caller);
    Result<int32_t> SendResetCaptcha(const Sender& caller, std::string ubid, std::string account);
    Result<bool> VerifyResetCaptcha(const Sender& caller, std::string ubid, std::string account, std::string code);

    // Stores a changed developer-mode state and announces it once.
    void emitDeveloperMode(bool value);
    // Run before every single-property read: refreshes the developer-mode state.
    Result<> getPropertyTrigger(const std::string& name);

    // The method table, in the order of the interface.
    std::vector<bus::MethodSpec> Methods();

    GDBusConnection* conn() const { return conn_.get(); }
    // The machine ID of the record built at start.
    const std::string& MachineID() const { return machine_id_; }

private:
    // The developer-mode state, computed afresh from the files, certificates and device.
    bool developerModeNow() const;
    // emitDeveloperMode with the property table's lock already held.
    void emitDeveloperModeLocked(bool value);
    // The caller's executable must be one of `allowed`.
    Result<> checkCaller(const Sender& caller, const std::vector<std::string_view>& allowed) const;

    GObjectPtr<GDBusConnection> conn_;  // our own reference to the shared system bus
    const std::string machine_id_;
    // The record's collection, still running when the first calls arrive: GetHardware
    // waits for it, so no caller sees a part of the record.
    std::shared_ptr<hardware::Collection> collection_;
    std::mutex hw_mu_;  // OS and Hostname are refreshed by concurrent GetHardware calls
    std::optional<Hardware> hw_;
    std::shared_ptr<Property> table_;  // this object's property table, built before the export
    UserSlots waiting_;                // calls waiting on PolicyKit or the web, per user
    bus::Object object_;               // last: withdrawn before the fields go
};

}  // namespace tavrin::helper
