// Which desktop programs may call the binding and reset-code methods: the caller's
// executable (found from its unique bus name) must equal one entry exactly.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin::helper {

// LocalBindCheck: the greeter, the lock screen and the control centre with its parts.
inline const std::vector<std::string_view> kLocalBindCallers = {
    "/usr/bin/lightdm-tavrin-greeter",
    "/usr/bin/wnx-lock",
    "/usr/bin/wnx-control-center",
    "/usr/lib/wnx-control-center/reset-password-dialog",
    "/usr/lib/wnx-control-center/modules/libwcc-accounts-plugin.so",
};
// SendResetCaptcha and VerifyResetCaptcha: only the reset dialog.
inline const std::vector<std::string_view> kResetCodeCallers = {
    "/usr/lib/wnx-control-center/reset-password-dialog",
};

// The executable of the process that owns the unique name `sender` (GetDbusSender).
Result<std::string> CallerExecutable(GDBusConnection* conn, const std::string& sender);

// Whether `exe` is one of `allowed` (each resolved under the test root, where the test's
// callers run from).
bool CallerAllowed(const std::string& exe, const std::vector<std::string_view>& allowed);

}  // namespace tavrin::helper
