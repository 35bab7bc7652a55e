// Watches PropertiesChanged signals on the shared session connection; one whose changed
// map carries "UserData" makes the sync service and the account object re-read the
// login state.
#pragma once

#include <functional>

#include "common/error.h"

namespace tavrin::daemon {

struct UserDataListeners {
    std::function<void()> sync_login_change;     // the sync service's login-change notification
    std::function<void()> account_login_change;  // the account object's NotifyLoginChange
};

// Adds the match rule and starts the background task. Fails when the session bus can't
// be reached.
Result<> Monitor(UserDataListeners listeners);

}  // namespace tavrin::daemon
