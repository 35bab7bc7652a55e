// The account object's login state, read over the bus for in-process users that must not
// depend on the account object directly.
#pragma once

namespace tavrin::daemon {

// IsLogin of com.tavrin.tavrinid, read on the shared session bus. False when the bus is
// unavailable or the read fails (the failure is logged). Must not be called on the bus
// dispatch thread, which serves the read when the account object lives in this process.
bool GetTavrinIDLoginState();

}  // namespace tavrin::daemon
