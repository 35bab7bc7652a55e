/*
 * Converts between RFC 3339 text and an instant held as UTC seconds, nanoseconds and a zone
 * offset. Parsing, the system clock and nanosecond arithmetic end in FromUnix, which carries or
 * borrows whole seconds so that nsec stays in range. Formatting goes the other way: it adds the
 * offset back before splitting the seconds into date and time.
 */
#include "common/timestamp.h"

#include <time.h>

#include <chrono>
#include <fmt/format.h>

namespace tavrin {
namespace {

constexpr int64_t kDay = 86400;

// Rounds down where C++ division truncates toward zero, so that moments before 1970 fall in the
// right day: -1 / 86400 is 0, the signs differ and a remainder is left, so the result is -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `n` decimal digits at `pos`; -1 when any is not a digit.
int Digits(std::string_view s, size_t pos, size_t n) {
    if (pos + n > s.size()) return -1;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

std::unexpected<Error> BadTime(std::string_view why) {
    return Fail(fmt::format("parsing time as RFC 3339: {}", why));
}

}  // namespace

Timestamp Timestamp::FromUnix(int64_t sec, int64_t ns, int32_t off) {
    Timestamp t;
    // Negative nanoseconds borrow a second: sec 5 with ns -1 becomes 4 and 999999999.
    t.unix_sec = sec + FloorDiv(ns, 1000000000);
    t.nsec = static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000);
    t.offset = off;
    return t;
}

Timestamp Timestamp::Now() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local {};
    const time_t secs = ts.tv_sec;
    ::localtime_r(&secs, &local);
    return FromUnix(ts.tv_sec, ts.tv_nsec, static_cast<int32_t>(local.tm_gmtoff));
}

Timestamp Timestamp::AddNanos(int64_t ns) const {
    // Splitting ns first keeps the nanosecond sum under two seconds in size; FromUnix settles the
    // remaining carry or borrow.
    return FromUnix(unix_sec + ns / 1000000000, nsec + ns % 1000000000, offset);
}

Result<Timestamp> Timestamp::ParseRFC3339(std::string_view s) {
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SS is 19 characters, the shortest zone is "Z".
    if (s.size() < 20) return BadTime("too short");
    const int y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
    const int h = Digits(s, 11, 2), mi = Digits(s, 14, 2), sec = Digits(s, 17, 2);
    // The length check above guarantees index 19, so these separators can be read directly.
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0 || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
        s[13] != ':' || s[16] != ':')
        return BadTime("bad layout");
    const year_month_day ymd {year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!ymd.ok()) return BadTime("day out of range");
    if (h > 23 || mi > 59 || sec > 59) return BadTime("time of day out of range");

    size_t pos = 19;
    int64_t ns = 0;
    if (s[pos] == '.') {
        size_t digits = 0;
        // The first digit counts 100000000 ns, so ".25" gives 250000000. After nine digits scale
        // is 0 and further digits are consumed without effect.
        int64_t scale = 100000000;
        for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
            ns += (s[pos] - '0') * scale;
            scale /= 10;
        }
        if (digits == 0) return BadTime("empty fraction");
    }
    if (pos >= s.size()) return BadTime("missing zone");
    int32_t off = 0;
    if (s[pos] == 'Z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
        // The digit tests must come first: once om is valid the text reaches pos + 5, so s[pos +
        // 3] exists.
        if (oh < 0 || om < 0 || s[pos + 3] != ':') return BadTime("bad zone");
        if (oh > 23 || om > 59) return BadTime("zone out of range");
        off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return BadTime("bad zone");
    }
    if (pos != s.size()) return BadTime("extra text");

    const int64_t days = sys_days(ymd).time_since_epoch().count();
    const int64_t local = days * kDay + h * 3600 + mi * 60 + sec;
    // 1970-01-01T02:00:00+02:00 has local 7200 and off 7200, which is second 0 in UTC.
    return FromUnix(local - off, ns, off);
}

Result<std::string> Timestamp::FormatRFC3339() const {
    using namespace std::chrono;
    const int64_t local = unix_sec + offset;
    const int64_t days = FloorDiv(local, kDay);
    const int64_t rest = local - days * kDay;
    const year_month_day ymd {sys_days(std::chrono::days(days))};
    const int y = static_cast<int>(ymd.year());
    // The year tested is the local one, so the offset can move an instant across either limit.
    if (y < 0 || y > 9999) return Fail("Time.MarshalJSON: year outside of range [0,9999]");

    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, static_cast<unsigned>(ymd.month()),
                                  static_cast<unsigned>(ymd.day()), rest / 3600, rest / 60 % 60, rest % 60);
    if (nsec != 0) {
        std::string frac = fmt::format("{:09d}", nsec);
        // 250000000 becomes "25"; nsec is not zero here, so a digit is left.
        frac.erase(frac.find_last_not_of('0') + 1);
        out += "." + frac;
    }
    if (offset == 0) {
        out += 'Z';
    } else {
        // The format has no room for seconds of an offset; they are dropped.
        const int32_t a = offset < 0 ? -offset : offset;
        out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    }
    return out;
}

}  // namespace tavrin
