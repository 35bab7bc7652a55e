// Encryption of identifiers with the account server's public key.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

#include "common/openssl_ptr.h"
#include "common/rsa_encrypt.h"
#include "support/test_env.h"

namespace tavrin {
namespace {

std::string Fixture(const std::string& name) { return test::ReadFile(test::SourceDir() + "/tests/fixtures/zelid/" + name); }

// Decrypts with the fixture's private key, as the server would.
std::string Decrypt(const std::vector<uint8_t>& sealed) {
    // BIO_new_mem_buf reads straight from pem's buffer without copying it, so pem must outlive
    // bio. Declared first, it is destroyed last.
    std::string pem = Fixture("server.key");
    BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVPKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    EVPKeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // The ASSERT macros need a function that returns void, so a failed step here is only recorded
    // and the helper runs on.
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    size_t len = 0;
    // A null output buffer asks for the largest size the plaintext could need, not its real
    // length. For a 256-byte key that is at most 256.
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), nullptr, &len, sealed.data(), sealed.size()), 1);
    std::string out(len, '\0');
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, sealed.data(),
                               sealed.size()),
              1);
    // The second call has set len to the true length, so "machine" shrinks the buffer to 7 bytes.
    // Without this the result would carry trailing NULs and compare unequal.
    out.resize(len);
    return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RSAEncrypt, ServerKeyDecryptsAndEveryCiphertextDiffers) {
    std::string key = Fixture("server.pub");
    auto a = Encrypt(Bytes("machine"), key);
    auto b = Encrypt(Bytes("machine"), key);
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_TRUE(b);
    // An RSA ciphertext is as long as the key's modulus whatever the plaintext length, so 7 bytes
    // still give 256 with this 2048-bit key.
    EXPECT_EQ(a->size(), 256u);
    EXPECT_NE(*a, *b);  // fresh random padding
    EXPECT_EQ(Decrypt(*a), "machine");
    EXPECT_EQ(Decrypt(*b), "machine");
    // Text before the PEM block is skipped, as when the key comes with a comment.
    auto c = Encrypt(Bytes("x"), "key follows\n" + key);
    ASSERT_TRUE(c);
    EXPECT_EQ(Decrypt(*c), "x");
}

TEST(RSAEncrypt, EncryptStringIsBase64OfTheCiphertext) {
    auto text = EncryptString("uuid-1", Fixture("server.pub"));
    ASSERT_TRUE(text);
    // 256 bytes are 85 full groups of three plus one byte, so 86 groups of four characters make
    // 344, and the lone last byte leaves two '=' signs.
    ASSERT_EQ(text->size(), 344u);  // 256 bytes in standard base64 with padding
    EXPECT_TRUE(text->ends_with("=="));
    // EVP_DecodeBlock writes three bytes for each four characters, so the buffer needs 344 / 4 * 3
    // = 258 bytes although only 256 carry data.
    std::vector<uint8_t> raw(258);
    int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(text->data()), static_cast<int>(text->size()));
    ASSERT_EQ(n, 258);  // the decoder counts the two padding characters as bytes
    raw.resize(256);
    EXPECT_EQ(Decrypt(raw), "uuid-1");
}

TEST(RSAEncrypt, KeysThatAreNotUsable) {
    struct Case {
        const char* what;
        std::string key;
        const char* error;
    };
    // Two failures are told apart: text with no PEM block at all, and a PEM block whose contents
    // do not load as an RSA public key in the expected form.
    const std::vector<Case> cases = {
        {"empty", "", "公钥格式错误,不是pem格式"},
        {"base64 without PEM armour", "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA", "公钥格式错误,不是pem格式"},
        {"bare PKCS #1 key", Fixture("server_pkcs1.pub"), "公钥解析失败"},
        {"elliptic-curve key", Fixture("ec.pub"), "公钥解析失败"},
        {"PEM block of junk", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "公钥解析失败"},
    };
    for (const auto& c : cases) {
        auto r = Encrypt(Bytes("x"), c.key);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().Text(), c.error) << c.what;
    }
}

TEST(RSAEncrypt, DataTooLongForTheKeyIsAnError) {
    // PKCS #1 v1.5 padding takes at least 11 bytes, so a 256-byte key holds at most 245 bytes of
    // data and 300 cannot fit.
    EXPECT_FALSE(Encrypt(std::vector<uint8_t>(300, 'a'), Fixture("server.pub")));
}

}  // namespace
}  // namespace tavrin
