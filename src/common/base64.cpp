/*
 * Converts between bytes and base64 text through GLib, checking the text itself first because
 * g_base64_decode skips foreign characters instead of reporting them.
 */
#include "common/base64.h"

#include <glib.h>

#include "common/glib_ptr.h"

namespace tavrin {

std::string Base64Encode(const std::vector<uint8_t>& data) {
    if (data.empty()) return "";
    GCharPtr out(g_base64_encode(data.data(), data.size()));
    return out.get();
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') clean += c;
    if (clean.size() % 4 != 0) return Fail("illegal base64 data: length " + std::to_string(clean.size()));
    std::size_t pad = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const char c = clean[i];
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                           c == '/';
        if (c == '=') {
            ++pad;
            continue;
        }
        // Nothing but more padding may follow padding: "QQ=A" fails at byte 3, counted after line
        // breaks are removed.
        if (!alpha || pad > 0) return Fail("illegal base64 data at input byte " + std::to_string(i));
    }
    // The length check alone would let "A===" through; even a single byte takes two characters
    // before the padding.
    if (pad > 2) return Fail("illegal base64 data: padding");
    if (clean.empty()) return std::vector<uint8_t> {};
    gsize n = 0;
    std::unique_ptr<guchar, GFree> raw(g_base64_decode(clean.c_str(), &n));
    return std::vector<uint8_t>(raw.get(), raw.get() + n);
}

}  // namespace tavrin
