// The account server's RSA public key, fetched for every operation that encrypts
// identifiers for it (nothing is cached: the server may change its key).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin {

// The key as PEM text, from GET "/api/key" under the account service's base URL.
Result<std::string> DoGetRSAKey();

// The "Referer" the key fetch sends: the base URL's scheme and host ("https://h/x" gives
// "https://h"). A base URL without "//" has none, and the fetch fails before any request.
Result<std::string> RefererOf(std::string_view base_url);

// The PEM text in a key answer's data: every double quote removed, then standard base64.
Result<std::string> DecodeRSAKeyAnswer(std::string_view data);

}  // namespace tavrin
