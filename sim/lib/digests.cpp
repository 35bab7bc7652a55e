/*
 * Decodes hex text into bytes and writes Unix seconds as a GMT date.
 */
#include "lib/digests.h"

#include <charconv>
#include <ctime>

namespace tavrin::sim {

std::optional<std::string> UnHex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        // Checking p catches "4g", where parsing succeeds but stops after one digit. Empty input
        // never gets here and gives an empty string, not nullopt.
        if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<char>(v));
    }
    return out;
}

std::string HttpDate(int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

}  // namespace tavrin::sim
