/*
 * Encodes text for requests, reads dates and numbers out of answers, and carries a deadline over
 * to an HTTP exchange. The parsers give nullopt for input they cannot accept, not a partial value.
 * Both date parsers end in FromUnixSeconds, so its range check covers them too.
 */
#include "sync/store/blob_util.h"

#include <charconv>
#include <cstring>
#include <ctime>

#include "common/base64.h"

namespace tavrin::sync::store {
std::string Base64(std::string_view raw) { return Base64Encode(std::vector<uint8_t>(raw.begin(), raw.end())); }

std::string UriEncode(std::string_view s, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes must be unsigned, or c >> 4 would be negative for non-ASCII text. Encoding goes byte
    // by byte: 0xE9 becomes %E9, and '/' becomes %2F unless kept.
    for (unsigned char c : s) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::optional<std::chrono::system_clock::time_point> FromUnixSeconds(int64_t secs) {
    // Checked before the conversion because 9'000'000'000 s is 9.0e18 ns, just under the 64-bit
    // limit of about 9.22e18.
    if (secs < -kMaxUnixSeconds || secs > kMaxUnixSeconds) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
    std::string t(s);
    std::tm tm{};
    const char* end = strptime(t.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the local zone.
    return FromUnixSeconds(timegm(&tm));
}

std::optional<std::chrono::system_clock::time_point> ParseIso8601(std::string_view s) {
    std::string t(s);
    std::tm tm{};
    const char* end = strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!end) return std::nullopt;
    long ms = 0;
    if (*end == '.') {
        ++end;
        int digits = 0;
        while (*end >= '0' && *end <= '9') {
            // Digits past the third are consumed but dropped: .123456 gives 123.
            if (digits < 3) ms = ms * 10 + (*end - '0');
            ++digits;
            ++end;
        }
        if (digits == 0) return std::nullopt;
        // Scales short fractions up to milliseconds: .5 goes 5, 50, 500.
        for (; digits < 3; ++digits) ms *= 10;
    }
    if (std::strcmp(end, "Z") != 0) return std::nullopt;
    auto when = FromUnixSeconds(timegm(&tm));
    if (!when) return std::nullopt;
    return *when + std::chrono::milliseconds(ms);
}

std::optional<int64_t> ParseInt64(std::string_view s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing text such as 12a.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

Result<> ApplyDeadline(const Context& ctx, web::HttpExchange& ex) {
    auto left = ctx.Remaining();
    if (!left) return Fail(left.error());
    // The time left is measured now, so this belongs right before the request is sent.
    ex.timeout = *left;
    return {};
}

}  // namespace tavrin::sync::store
