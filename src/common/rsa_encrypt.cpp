/*
 * Encrypts bytes with an RSA public key through OpenSSL's EVP interface. Encrypt decodes the PEM
 * block, parses its DER content as a public key and then encrypts; EncryptString adds base64 on
 * top.
 */
#include "common/rsa_encrypt.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/base64.h"
#include "common/openssl_ptr.h"

namespace tavrin {

Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> data, std::string_view key_pem) {
    BIOPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
        // The fixed message replaces OpenSSL's own, and entries left queued would be picked up by
        // a later OpenSSLError on this thread.
        ERR_clear_error();
        return Fail("公钥格式错误,不是pem格式");
    }
    const unsigned char* p = der;
    EVPKeyPtr key(d2i_PUBKEY(nullptr, &p, len));
    // d2i_PUBKEY moves p past what it parsed, so extra bytes after the key are detected. This must
    // be worked out before der is freed.
    bool whole = p == der + len;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (!key || !whole || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        ERR_clear_error();
        return Fail("公钥解析失败");
    }

    EVPKeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t out_len = 0;
    // The last call, with no output buffer, only asks for the size needed: 256 bytes for a
    // 2048-bit key, of which the padding takes at least 11.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) != 1)
        return Fail("rsa: " + OpenSSLError("encryption setup failed"));
    std::vector<uint8_t> out(out_len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1)
        return Fail("rsa: " + OpenSSLError("encryption failed"));
    out.resize(out_len);
    return out;
}

Result<std::string> EncryptString(std::string_view text, std::string_view key_pem) {
    auto sealed = Encrypt(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), key_pem);
    if (!sealed) return Fail(sealed.error());
    return Base64Encode(*sealed);
}

}  // namespace tavrin
