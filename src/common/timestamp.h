// A point in time as the web services and the stored session write it: an instant with
// nanoseconds plus the numeric zone offset it was written with, so that a time read from
// JSON is written back with the same offset. The zero value is 0001-01-01T00:00:00Z.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin {

struct Timestamp {
    // Seconds of 0001-01-01T00:00:00Z counted from 1970-01-01T00:00:00Z.
    static constexpr int64_t kZeroUnix = -62135596800;

    int64_t unix_sec = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
    int32_t nsec = 0;              // 0 to 999999999
    int32_t offset = 0;            // seconds east of UTC; 0 is written as "Z"

    // The current time in the local zone.
    static Timestamp Now();
    static Timestamp FromUnix(int64_t sec, int64_t nsec = 0, int32_t offset = 0);  // nsec may overflow a second

    // Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". Fractions longer
    // than nine digits are cut to nanoseconds.
    static Result<Timestamp> ParseRFC3339(std::string_view text);
    // RFC 3339 in the stored offset, fractional seconds only as far as needed. Fails for
    // years outside 0 to 9999, which the format cannot carry.
    Result<std::string> FormatRFC3339() const;

    bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
    // Compares the instants, whatever the offsets.
    bool Before(const Timestamp& o) const {
        return unix_sec != o.unix_sec ? unix_sec < o.unix_sec : nsec < o.nsec;
    }
    Timestamp AddNanos(int64_t ns) const;

    // Same instant written with the same offset.
    bool operator==(const Timestamp&) const = default;
};

}  // namespace tavrin
