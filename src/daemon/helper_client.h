// The session daemon's client of the system helper "com.tavrin.sync.Helper": one system
// bus connection, set once by Init, and one call per helper method the daemon uses.
// Arguments and answers pass through unchanged. A bus error keeps its D-Bus name as the
// error's tag (bus::BusErrorName) and its text argument as the error's text, which is
// empty when the helper answered with a name alone (bus::TextOrBusName gives the name then).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/hardware.h"

namespace tavrin::daemon::helper_client {

inline constexpr const char* kUninitialized = "uninitialized connection";

// Reads the endpoint variables and takes the shared system bus connection (once; a failed
// Init can be tried again).
Result<> Init();
// The helper's hardware record, with Username from the environment variable USER.
Result<Hardware> GetHardware();
Result<> ConfirmPrivacy(const std::string& id);
Result<bool> HasConfirmPrivacy(const std::string& id);
// Waits as long as the helper does: it may be showing an authentication dialog.
Result<> EnableDeveloperMode(const std::vector<uint8_t>& data);
Result<bool> IsDeveloperMode();

}  // namespace tavrin::daemon::helper_client
