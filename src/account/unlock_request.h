// The open API's unlock request.
#pragma once

#include <string>

#include "common/error.h"

namespace tavrin::account {

// POSTs the hardware record (JSON text) to OPENAPI_ZEL_API + "/unlock/v1" with the access
// token and returns the answer's body on status 200: the authorisation, unread. Any other
// status fails with the body text, unchanged.
Result<std::string> doUnlockRequest(const std::string& record, const std::string& token);

}  // namespace tavrin::account
