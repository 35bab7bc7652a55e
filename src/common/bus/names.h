// Every well-known bus name, object path and interface that our programs own or call,
// spelled once. Header only: the helper, the session daemon and the command-line client
// all include it without linking each other's code.
#pragma once

namespace tavrin::bus::names {

// The account object of the session daemon.
inline constexpr const char* kAccountName = "com.tavrin.tavrinid";
inline constexpr const char* kAccountPath = "/com/tavrin/tavrinid";
inline constexpr const char* kAccountIface = "com.tavrin.tavrinid";

// The app cloud service of the session daemon.
inline constexpr const char* kCloudName = "com.tavrin.ovcloud.Daemon";
inline constexpr const char* kCloudPath = "/com/tavrin/ovcloud/Daemon";
inline constexpr const char* kCloudIface = "com.tavrin.ovcloud.Daemon";

// The settings synchronisation service of the session daemon.
inline constexpr const char* kSyncName = "com.tavrin.sync.Daemon";
inline constexpr const char* kSyncPath = "/com/tavrin/sync/Daemon";
inline constexpr const char* kSyncIface = "com.tavrin.sync.Daemon";
// What each desktop settings daemon serves for the module it registered.
inline constexpr const char* kSyncConfigIface = "com.tavrin.sync.Config";

// The system helper, on the system bus.
inline constexpr const char* kHelperName = "com.tavrin.sync.Helper";
inline constexpr const char* kHelperPath = "/com/tavrin/sync/Helper";
inline constexpr const char* kHelperIface = "com.tavrin.sync.Helper";

// The desktop's login client, which performs the web login for the cloud service.
inline constexpr const char* kLoginClientName = "com.tavrin.tavrinid.Client";
inline constexpr const char* kLoginClientPath = "/com/tavrin/tavrinid/Client";
inline constexpr const char* kLoginClientIface = "com.tavrin.tavrinid.Client";

// The desktop's on-screen notifications.
inline constexpr const char* kNotifyName = "com.tavrin.wnx.osd";
inline constexpr const char* kNotifyPath = "/com/tavrin/wnx/Notification";
inline constexpr const char* kNotifyIface = "com.tavrin.wnx.Notification";

// The licence service the helper asks for the activation code.
inline constexpr const char* kLicenseName = "com.tavrin.license";
inline constexpr const char* kLicensePath = "/com/tavrin/license";
inline constexpr const char* kLicenseIface = "com.tavrin.license.Info";

// The message bus itself.
inline constexpr const char* kBusName = "org.freedesktop.DBus";
inline constexpr const char* kBusPath = "/org/freedesktop/DBus";
inline constexpr const char* kBusIface = "org.freedesktop.DBus";

}  // namespace tavrin::bus::names
