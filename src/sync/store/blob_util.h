// Small pieces the drivers share: encodings (digests come from common/digest.h), the date forms of the services'
// answers, and the mapping of a store deadline onto one HTTP exchange.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/digest.h"
#include "common/error.h"
#include "common/web/http_client.h"
#include "sync/store/bucket.h"

namespace tavrin::sync::store {

std::string Base64(std::string_view raw);

// Percent-encodes everything but the unreserved characters (and '/' when kept).
std::string UriEncode(std::string_view s, bool keep_slash);

// "Mon, 02 Jan 2006 15:04:05 GMT" (the zone must be GMT), taken as UTC.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s);
// "2006-01-02T15:04:05[.fff]Z".
std::optional<std::chrono::system_clock::time_point> ParseIso8601(std::string_view s);
// A whole decimal number, nothing else.
std::optional<int64_t> ParseInt64(std::string_view s);

// Unix seconds beyond this (about year 2255) are refused: the clock counts nanoseconds in
// 64 bits, which ends in 2262.
inline constexpr int64_t kMaxUnixSeconds = 9'000'000'000;
// The time of a count of Unix seconds; nullopt beyond kMaxUnixSeconds either way.
std::optional<std::chrono::system_clock::time_point> FromUnixSeconds(int64_t secs);

// Applies the context's remaining time to the exchange; fails once the deadline passed.
Result<> ApplyDeadline(const Context& ctx, web::HttpExchange& ex);

// A listing body larger than this is refused rather than held in memory.
inline constexpr std::size_t kMaxListingBody = 64u << 20;
// The largest object body read: the largest image uploaded (10 MiB) with room for a record.
inline constexpr std::size_t kMaxObjectBody = 16u << 20;

}  // namespace tavrin::sync::store
