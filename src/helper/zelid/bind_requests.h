// The helper's requests to the account server about local bindings and password-reset
// codes. Every identifier is encrypted with the server's key, fetched anew each time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::helper::zelid {

// Whether the server knows the installation identity.
Result<bool> DoCheckZELID(std::string_view zelid);
// The binding identifier (ubid) of the local user `uuid` on the installation.
Result<std::string> DoCheckBind(std::string_view zelid, std::string_view uuid);
// Has a reset code sent; the server's "cd", passed through.
Result<int64_t> DoSendResetCaptcha(std::string_view ubid, std::string_view account);
// Whether the reset code is right.
Result<bool> DoVerifyResetCaptcha(std::string_view ubid, std::string_view account, std::string_view code);

}  // namespace tavrin::helper::zelid
