/*
 * Reads whole files and directory listings into memory and provides the text, number and digest
 * helpers that work on such content. Failures to open or parse come back as a failed Result naming
 * the path or text concerned. The trimming functions return copies, while the split lines are
 * views that are valid only as long as the caller's text.
 */
#include "helper/hardware/sys_files.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/glib_ptr.h"

namespace tavrin::helper::hardware {

Result<std::string> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("open " + path + ": " + std::strerror(errno));
    std::ostringstream ss;
    // An empty file inserts nothing and marks only the output stream as failed, so the result is
    // an empty string and not an error.
    ss << in.rdbuf();
    if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
    return ss.str();
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
    std::error_code ec;
    std::vector<std::string> names;
    // The error_code forms report a failed open or step without throwing. Either one ends the
    // loop, and ec tells it apart from a normal end.
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) return Fail("open " + path + ": " + ec.message());
    std::sort(names.begin(), names.end());
    return names;
}

std::string TrimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(kSpace);
    return std::string(s.substr(b, e - b + 1));
}

std::string TrimTrailingNewlines(std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return std::string(s);
}

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Stepping past npos would wrap to zero, remove nothing and loop forever.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

Result<int64_t> ParseDecimal(std::string_view s) {
    std::string_view digits = s;
    // from_chars takes a minus but no plus, so one plus is dropped here. In "+-5" it stays, which
    // makes the parse fail; "++5" fails on its second plus.
    if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The end check refuses trailing text such as "12a", and ec reports values beyond 64 bits.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return Fail("invalid number \"" + std::string(s) + "\"");
    return v;
}

// GLib's digest rather than OpenSSL's: the hardware ID is hashed at every start, and the
// first OpenSSL digest loads its configuration and providers, about 2 MiB of resident
// pages the helper otherwise needs only for a developer-mode signature. Same hex text.
std::string Sha256Hex(std::string_view data) {
    GCharPtr hex(g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()),
                                             data.size()));
    return hex ? std::string(hex.get()) : std::string();
}

}  // namespace tavrin::helper::hardware
