// Authorisation through PolicyKit, and the file-attribute tool for the developer-mode
// files.
#pragma once

#include <string>

#include "common/error.h"

namespace tavrin::helper {

inline constexpr const char* kUserAdminAction = "com.tavrin.daemon.accounts.user-administration";
// Tag of the error checkAuth gives when the user closed the authentication dialog (its
// text is empty).
inline constexpr const char* kAuthDismissedTag = "polkit.dismissed";

// Whether PolicyKit authorises the bus name `sender` for `action`. The user may be asked
// to authenticate: the call waits for the answer as long as that takes.
Result<> checkAuth(const std::string& action, const std::string& sender);

// Sets ("+i") or clears ("-i") the immutable attribute with "/usr/bin/chattr", else
// "/bin/chattr". Failures are logged only.
void ModifyFileAttr(const std::string& path, const std::string& flag);

}  // namespace tavrin::helper
