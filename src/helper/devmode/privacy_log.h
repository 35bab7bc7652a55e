// The privacy-consent log: per identifier, when the privacy notice was last confirmed.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::helper::devmode {

inline constexpr std::string_view kPrivacyLogFile = "/var/cache/tavrin/tavrin-sync-daemon/privacy.json";

// Identifiers are names of users or applications. Longer ones, and ones that are not
// UTF-8 text, are refused: every confirmation rewrites the whole log, so its size is what
// each later call pays for.
inline constexpr std::size_t kMaxPrivacyIdBytes = 256;
// A machine has few users and applications; past this many identifiers a new one is
// refused while the ones recorded can still renew their time.
inline constexpr std::size_t kMaxPrivacyIds = 10000;

struct ConfirmLog {
    std::string Time;  // RFC 3339 with the local offset
};

struct ConfirmLogs {
    std::map<std::string, ConfirmLog> Logs;
};

// The log as stored. A missing file, a read error and a document that does not decode
// are errors (a caller that asks whether an identifier confirmed must not hear "no"
// because the log is unreadable).
Result<ConfirmLogs> GetConfirmLogs();

// Adds or renews the entry of `id` with the current local time. A log that cannot be
// read or decoded is started afresh. The file is replaced whole. An identifier that
// ValidPrivacyId refuses, or a new one when the log is full, is an error.
Result<> ConfirmPrivacy(std::string_view id);

// Whether `id` may be recorded: at most kMaxPrivacyIdBytes of UTF-8 text without control
// characters (which the log would store six bytes wide).
Result<> ValidPrivacyId(std::string_view id);

// The JSON document of a log, and its reading (exposed for tests and the fuzzer).
std::string EncodeConfirmLogs(const ConfirmLogs& logs);
Result<ConfirmLogs> DecodeConfirmLogs(std::string_view text);

// The current time as RFC 3339 with the local offset and up to nine fractional digits.
std::string NowRFC3339();

}  // namespace tavrin::helper::devmode
