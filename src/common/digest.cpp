/*
 * Computes one-shot digests through OpenSSL and renders them as text. Digest returns raw bytes,
 * which may include zeros, and the hex functions pass them through HexLower.
 */
#include "common/digest.h"

#include <openssl/evp.h>

namespace tavrin {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string Md5Raw(std::string_view data) { return Digest(EVP_md5(), data); }
std::string Md5Hex(std::string_view data) { return HexLower(Md5Raw(data)); }
std::string Sha256Hex(std::string_view data) { return HexLower(Digest(EVP_sha256(), data)); }

std::string HexLower(std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    // The unsigned type keeps bytes from 0x80 up from giving a negative index; 0xa5 yields 'a',
    // then '5'.
    for (unsigned char c : raw) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

}  // namespace tavrin
