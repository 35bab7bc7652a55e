/*
 * Keeps a JSON log that maps each identifier to the time of its last confirmation. A confirmation
 * validates the identifier, then under one mutex loads the log, sets the entry to the current time
 * and writes the whole document back. Decoding is strict about types and time format but lenient
 * about absent or null parts, which become an empty log or the zero time. Plain reads take no lock
 * and depend on the file being replaced in one step.
 */
#include "helper/devmode/privacy_log.h"

#include <time.h>

#include <cctype>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/sysroot.h"

namespace tavrin::helper::devmode {
namespace {

// Read, change and write of the log run one at a time.
std::mutex g_log_mu;

// The time a log entry without one stands for (the zero time).
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Reads exactly `n` digits from `pos` into `out`, refusing a range that runs past the end. On
// failure `out` may hold a partial value, so it counts only when the result is true.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
bool IsRFC3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The length test precedes the fixed indexes, which reach position 18. Twenty is the shortest
    // valid form: 19 characters up to the seconds, plus "Z".
    if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
        !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
        !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
    size_t pos = 19;
    if (s[pos] == '.') {
        size_t start = ++pos;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
        // A dot needs at least one digit after it, so "12:00:00.Z" is refused.
        if (pos == start) return false;
    }
    // The fraction loop can stop at the end of the string, hence the bounds test before looking
    // for the zone.
    if (pos < s.size() && s[pos] == 'Z') return pos + 1 == s.size();
    int oh, om;
    // A numeric offset such as "+08:00" takes exactly six characters. Testing that length first
    // keeps the indexes after it in range and rules out trailing text.
    return pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && Digits(s, pos + 1, 2, oh) &&
           s[pos + 3] == ':' && Digits(s, pos + 4, 2, om) && oh < 24 && om < 60;
}

Result<ConfirmLogs> DecodeError(std::string_view what) { return Fail(fmt::format("decode privacy log: {}", what)); }

}  // namespace

std::string NowRFC3339() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    ::localtime_r(&ts.tv_sec, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Trailing zeros are dropped: 120000000 ns is padded to nine digits and becomes ".12". A whole
    // second gets no fraction, and the nonzero test guarantees that a digit is left to find.
    if (ts.tv_nsec != 0) {
        std::string frac = fmt::format("{:09}", ts.tv_nsec);
        frac.erase(frac.find_last_not_of('0') + 1);
        out += "." + frac;
    }
    long off = tm.tm_gmtoff;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing, so hours and minutes both come out positive. An
    // offset of -12600 seconds gives 3 and 210 % 60 = 30, written "-03:30".
    off = off < 0 ? -off : off;
    return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

std::string EncodeConfirmLogs(const ConfirmLogs& logs) {
    nlohmann::json entries = nlohmann::json::object();
    for (const auto& [id, entry] : logs.Logs) entries[id] = {{"Time", entry.Time}};
    nlohmann::json doc = {{"Logs", std::move(entries)}};
    // Identifiers arrive as bus strings, which are UTF-8 already; replace anything else
    // rather than fail.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ConfirmLogs> DecodeConfirmLogs(std::string_view text) {
    // With exceptions turned off, a syntax error yields a discarded value, which is tested next.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return DecodeError("not a JSON document");
    ConfirmLogs logs;
    if (doc.is_null()) return logs;
    if (!doc.is_object()) return DecodeError("not an object");
    auto it = doc.find("Logs");
    if (it == doc.end() || it->is_null()) return logs;
    if (!it->is_object()) return DecodeError("Logs is not an object");
    for (const auto& [id, entry] : it->items()) {
        // An entry that is null, or whose Time is absent or null, keeps this default; the
        // identifier still counts as recorded.
        ConfirmLog log{std::string(kZeroTime)};
        if (!entry.is_null()) {
            if (!entry.is_object()) return DecodeError("entry is not an object");
            auto t = entry.find("Time");
            if (t != entry.end() && !t->is_null()) {
                if (!t->is_string() || !IsRFC3339(t->get_ref<const std::string&>()))
                    return DecodeError("Time is not an RFC 3339 time");
                log.Time = t->get<std::string>();
            }
        }
        // Nothing is returned until each entry has passed, so one bad entry rejects the whole log
        // rather than yielding part of it.
        logs.Logs[id] = std::move(log);
    }
    return logs;
}

Result<ConfirmLogs> GetConfirmLogs() {
    auto text = ReadWholeFile(SysPath(kPrivacyLogFile));
    if (!text) return Fail(text.error());
    return DecodeConfirmLogs(*text);
}

Result<> ValidPrivacyId(std::string_view id) {
    if (id.size() > kMaxPrivacyIdBytes)
        return Fail(fmt::format("identifier too long: {} bytes, at most {}", id.size(), kMaxPrivacyIdBytes));
    // The explicit length makes an embedded NUL byte fail validation instead of ending the text
    // early.
    if (!g_utf8_validate(id.data(), static_cast<gssize>(id.size()), nullptr)) return Fail("identifier is not UTF-8 text");
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7f) return Fail("identifier holds control characters");
    return {};
}

Result<> ConfirmPrivacy(std::string_view id) {
    if (auto r = ValidPrivacyId(id); !r) return r;
    std::string path = SysPath(kPrivacyLogFile);
    if (auto r = MakeDirs(std::filesystem::path(path).parent_path(), 0755); !r) return r;
    // Held from the read to the write; otherwise two confirmations could start from the same log
    // and the later write would drop the other's entry.
    std::lock_guard lk(g_log_mu);
    ConfirmLogs logs = GetConfirmLogs().value_or(ConfirmLogs{});
    // Only a new identifier is measured against the limit. With 10000 entries recorded, a known
    // one is still renewed and an unknown one refused.
    if (!logs.Logs.contains(std::string(id)) && logs.Logs.size() >= kMaxPrivacyIds)
        return Fail(fmt::format("privacy log is full: {} identifiers", logs.Logs.size()));
    logs.Logs[std::string(id)] = ConfirmLog{NowRFC3339()};
    return WriteFileAtomic(path, EncodeConfirmLogs(logs), 0644);
}

}  // namespace tavrin::helper::devmode
