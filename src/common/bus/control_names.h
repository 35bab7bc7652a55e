// The sync service's second interface, for command-line clients and scripts, and the
// names of its errors. Header only, beside names.h: the daemon and the client both include
// it without linking each other's code.
#pragma once

namespace tavrin::bus::names {

inline constexpr const char* kSyncControlIface = "com.tavrin.sync.Control";

inline constexpr const char* kErrSyncNotLoggedIn = "com.tavrin.sync.Control.Error.NotLoggedIn";
inline constexpr const char* kErrSyncOff = "com.tavrin.sync.Control.Error.SyncOff";
inline constexpr const char* kErrSyncUnavailable = "com.tavrin.sync.Control.Error.Unavailable";
inline constexpr const char* kErrSyncThrottled = "com.tavrin.sync.Control.Error.Throttled";

}  // namespace tavrin::bus::names
