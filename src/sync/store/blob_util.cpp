#include "sync/store/blob_util.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstring>
#include <ctime>

#include "common/base64.h"

namespace tavrin::sync::store {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string Md5Raw(std::string_view data) { return Digest(EVP_md5(), data); }
std::string Sha256Hex(std::string_view data) { return HexLower(Digest(EVP_sha256(), data)); }

std::string HexLower(std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

std::string Base64(std::string_view raw) { return Base64Encode(std::vector<uint8_t>(raw.begin(), raw.end())); }

std::string UriEncode(std::string_view s, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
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

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
    std::string t(s);
    std::tm tm{};
    const char* end = strptime(t.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    const time_t t_secs = timegm(&tm);
    if (t_secs < -kMaxUnixSeconds || t_secs > kMaxUnixSeconds) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t_secs);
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
            if (digits < 3) ms = ms * 10 + (*end - '0');
            ++digits;
            ++end;
        }
        if (digits == 0) return std::nullopt;
        for (; digits < 3; ++digits) ms *= 10;
    }
    if (std::strcmp(end, "Z") != 0) return std::nullopt;
    const time_t t_secs = timegm(&tm);
    if (t_secs < -kMaxUnixSeconds || t_secs > kMaxUnixSeconds) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t_secs) + std::chrono::milliseconds(ms);
}

std::optional<int64_t> ParseInt64(std::string_view s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

Result<> ApplyDeadline(const Context& ctx, web::HttpExchange& ex) {
    auto left = ctx.Remaining();
    if (!left) return Fail(left.error());
    ex.timeout = *left;
    return {};
}

}  // namespace tavrin::sync::store
