/*
 * Guesses a content type by trying signature tables on the first bytes of the data, where the
 * first match decides. Two kinds of table are used: exact prefixes, and masked patterns that can
 * ignore some bytes. HTML tags, MP4 and embedded fonts have checks of their own. When no signature
 * fits, the absence of binary control bytes separates plain text from unknown binary data.
 */
#include "sync/store/mime_sniff.h"

#include <cstdint>
#include <span>

namespace tavrin::sync::store {
namespace {

bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }  // ends a tag name

std::string_view SkipWS(std::string_view d) {
    while (!d.empty() && IsWS(static_cast<unsigned char>(d.front()))) d.remove_prefix(1);
    return d;
}

// An HTML tag opener: case-insensitive for letters, followed by a tag-terminating byte.
bool HtmlSig(std::string_view d, std::string_view sig) {
    d = SkipWS(d);
    // One byte beyond the signature is required for the terminator, so data that ends right after
    // "<B" does not match.
    if (d.size() < sig.size() + 1) return false;
    for (std::size_t i = 0; i < sig.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(d[i]);
        unsigned char s = static_cast<unsigned char>(sig[i]);
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done just where the signature
        // has a letter: the '1' of "<H1" (0x31) would otherwise become 0x11 and never match.
        if (s >= 'A' && s <= 'Z') b &= 0xDF;
        if (b != s) return false;
    }
    // The terminator keeps short tags from matching longer ones: "<B" fails on "<BODY>" because
    // 'O' follows it.
    return IsTT(static_cast<unsigned char>(d[sig.size()]));
}

// A signature compared through a mask: a 0xFF mask byte demands an exact match, and a 0x00 mask
// byte with 0x00 in the pattern accepts whatever the data holds there.
struct Masked {
    std::string_view mask, pat;
    bool skip_ws;
    const char* type;
};

bool MaskedMatch(std::string_view d, const Masked& m) {
    if (m.skip_ws) d = SkipWS(d);
    // Mask and pattern are indexed together with the data, so unequal lengths or short data are
    // refused before the loop could read past an end.
    if (m.pat.size() != m.mask.size() || d.size() < m.pat.size()) return false;
    for (std::size_t i = 0; i < m.pat.size(); ++i)
        if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(m.mask[i])) !=
            static_cast<unsigned char>(m.pat[i]))
            return false;
    return true;
}

using namespace std::string_view_literals;

// The terminator rule covers the comment opener too: "<!-- x" matches and "<!--x" does not.
constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                          "<B",             "<BODY", "<BR",    "<P",     "<!--"};

struct Exact {
    std::string_view sig;
    const char* type;
};

// In table order after the HTML and XML rules; the first match wins.
const Masked kMaskedEarly[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
};
const Exact kExactEarly[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
};
// These must be tried before the binary-byte check: ASCII text in UTF-16 is full of zero bytes and
// would otherwise end up as application/octet-stream.
const Exact kBoms[] = {
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
};
// The sv suffix matters wherever a signature contains zero bytes. A plain literal would end at the
// first one, which here leaves an empty signature, and that is a prefix of any data.
const Exact kImages[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
};
// The four masked-out bytes after RIFF hold the length of the file, which differs from image to
// image.
const Masked kWebp{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
                   "image/webp"};
const Exact kImages2[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
};
// The A after a zero byte is written as \x41 because a literal A would be read as a further digit
// of the \x00 escape.
const Masked kAv[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
};
const Exact kLate[] = {
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
};
const Exact kFonts[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
};
const Exact kArchives[] = {
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

// Returns nullptr when no entry matches, which lets DetectContentType go on to the next table.
const char* FirstExact(std::string_view d, std::span<const Exact> table) {
    for (const auto& e : table)
        if (d.starts_with(e.sig)) return e.type;
    return nullptr;
}
const char* FirstMasked(std::string_view d, std::span<const Masked> table) {
    for (const auto& m : table)
        if (MaskedMatch(d, m)) return m.type;
    return nullptr;
}

// Needs at least four bytes. Going through unsigned char keeps a byte of 0x80 or more from being
// sign-extended over the higher ones.
uint32_t BE32(std::string_view d) {
    auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

bool IsMp4(std::string_view d) {
    if (d.size() < 12) return false;
    uint32_t box = BE32(d);
    // The whole box must lie within the bytes looked at. A box of 24 bytes has its brands tested
    // at offsets 8, 16 and 20.
    if (d.size() < box || box % 4 != 0) return false;
    if (d.substr(4, 4) != "ftyp") return false;
    for (uint32_t st = 8; st < box; st += 4) {
        if (st == 12) continue;  // the minor version, not a brand
        // Three letters are compared, so mp41 and mp42 both count.
        if (d.substr(st, 3) == "mp4") return true;
    }
    return false;
}

// Embedded OpenType: "LP" at offset 34.
bool IsEot(std::string_view d) { return d.size() >= 36 && d.substr(34, 2) == "LP"; }

// Tab, line feed, form feed, carriage return and escape (0x1B) are allowed in text. Bytes from
// 0x80 up are too, so UTF-8 text is not taken for binary.
bool HasBinaryByte(std::string_view d) {
    for (unsigned char b : d)
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
    return false;
}

}  // namespace

// The order of the checks is part of the result, since the first hit returns. Bytes after the
// first 512 have no influence, so a zero byte at offset 600 leaves a text type unchanged.
std::string DetectContentType(std::string_view data) {
    std::string_view d = data.substr(0, std::min(data.size(), kSniffLen));
    for (auto tag : kHtmlTags)
        if (HtmlSig(d, tag)) return "text/html; charset=utf-8";
    if (auto t = FirstMasked(d, kMaskedEarly)) return t;
    if (auto t = FirstExact(d, kExactEarly)) return t;
    if (auto t = FirstExact(d, kBoms)) return t;
    if (auto t = FirstExact(d, kImages)) return t;
    if (MaskedMatch(d, kWebp)) return kWebp.type;
    if (auto t = FirstExact(d, kImages2)) return t;
    if (auto t = FirstMasked(d, kAv)) return t;
    if (IsMp4(d)) return "video/mp4";
    if (auto t = FirstExact(d, kLate)) return t;
    if (IsEot(d)) return "application/vnd.ms-fontobject";
    if (auto t = FirstExact(d, kFonts)) return t;
    if (auto t = FirstExact(d, kArchives)) return t;
    // Empty data matches no signature and has no binary byte, so it comes out as plain text.
    if (!HasBinaryByte(d)) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace tavrin::sync::store
