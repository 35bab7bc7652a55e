// How cookies go out on a request: the one writer for the web call and for requests
// outside the response envelope.
#pragma once

#include <string>
#include <string_view>

#include "common/web/http_client.h"

namespace tavrin::web {

// One cookie as "name=value". A line break in the name becomes "-"; the value keeps only
// the bytes a cookie may hold and is quoted when it has a space or a comma.
std::string CookiePair(std::string_view name, std::string_view value);

// Appends the cookie to the value of a Cookie header ("a=1; b=2").
void AppendCookie(std::string& cookie_header, std::string_view name, std::string_view value);

// Adds the cookie to the request's Cookie header, which is created (after the other
// headers) when the request has none yet.
void AddCookie(HttpExchange& ex, std::string_view name, std::string_view value);

}  // namespace tavrin::web
