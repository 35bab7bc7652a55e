// The two request functions through which every call to the vendor's web services goes.
//
//   HTTPCall(method, url, headers, query, body, cookies)   the general form
//   CloudHTTPCall(method, url, headers, query, body)       the cloud form (no cookies)
//
// Each optional argument is absent when null:
//   headers, cookies  name -> value; header names go out in canonical form ("x-session-id"
//                     becomes X-Session-Id). A header named "token" (and, in the general
//                     form, "X-TavrinID-SessionID"), in any letter case, also goes out as a
//                     cookie of that name.
//   query             a JSON object merged into the URL's own query; values as plain text
//                     (numbers in decimal, strings as they are, true/false); the whole query
//                     is then written sorted by name and URL-encoded.
//   body              any JSON value, sent as JSON with sorted keys.
// General form only: a POST whose headers are absent (null, not an empty map) carries
// "Content-Type: application/json"; with headers it carries only what they say.
//
// The result holds the answer bytes and an error; both are set only when the service
// reports 10016 (7520 "password error") or 10022 (7519 "phone or email exist"), where the
// answer is the service's data. Otherwise an error means no answer. See errors.h for the
// values. Neither answer bodies nor header values nor query values reach the log.
//
// Both forms use process-wide clients of http_client.h (connections reused, 5 s connect
// limit, stall limit, proxy from the environment, TLS verified): the general form a client
// of its own, the cloud form the shared client that raw requests use too. The system
// helper puts a 3 s overall limit on the general form at start with
// SetGeneralRequestTimeout. Cookies are written by cookie.h.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/web/numbered_error.h"

namespace tavrin::web {

using Headers = std::map<std::string, std::string>;

struct CallResult {
    std::string data;
    std::optional<Error> err;
};

CallResult HTTPCall(std::string_view method, const std::string& url, const Headers* headers = nullptr,
                    const nlohmann::json* query = nullptr, const nlohmann::json* body = nullptr,
                    const Headers* cookies = nullptr);

CallResult CloudHTTPCall(std::string_view method, const std::string& url, const Headers* headers = nullptr,
                         const nlohmann::json* query = nullptr, const nlohmann::json* body = nullptr);

// Overall limit per request of the general form; zero (the default) means none.
void SetGeneralRequestTimeout(std::chrono::milliseconds limit);

// Building blocks, exposed for their tests.
std::string CanonicalHeaderKey(std::string_view name);
// `url` with `query` (a JSON object) merged into its own query.
Result<std::string> MergeQuery(const std::string& url, const nlohmann::json& query);
// A URL as the log shows it: without query and fragment, whose values may be secret.
std::string URLForLog(std::string_view url);

}  // namespace tavrin::web
