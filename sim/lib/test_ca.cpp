/*
 * Builds a two-certificate chain with OpenSSL and writes it out as PEM. MakeTestCA generates two
 * P-256 keys, self-signs a CA certificate with one, uses that key to sign a server certificate for
 * the other, and stores both certificates and the server key. The CA key is not written, so
 * nothing else can be signed with it after the call. Keys and certificates sit in unique_ptrs,
 * which free them on early returns.
 */
#include "lib/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace tavrin::sim {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// The context lets OpenSSL derive values from certificates: "hash" reads the public key of `cert`,
// and "keyid:always" the subject key identifier of `issuer`, so both must be set beforehand.
// X509_add_ext stores a copy, so `ext` is freed either way.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `cn`, signed by `issuer_key` (itself when issuer is null).
CertPtr MakeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                 const std::string& san = "IP:127.0.0.1,DNS:localhost") {
    CertPtr cert(X509_new());
    if (!cert) return nullptr;
    X509* c = cert.get();
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3650L * 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Comes after the CN is added, because a self-signed certificate copies its own finished
    // subject as issuer.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : c;
    bool ok = ca ? AddExt(c, iss, NID_basic_constraints, "critical,CA:TRUE") &&
                       AddExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                       AddExt(c, iss, NID_subject_key_identifier, "hash")
                 : AddExt(c, iss, NID_basic_constraints, "critical,CA:FALSE") &&
                       AddExt(c, iss, NID_key_usage, "critical,digitalSignature") &&
                       AddExt(c, iss, NID_ext_key_usage, "serverAuth") &&
                       AddExt(c, iss, NID_subject_alt_name, san.c_str()) &&
                       AddExt(c, iss, NID_authority_key_identifier, "keyid:always");
    // Signing comes last since the signature covers the fields and extensions set above; X509_sign
    // returns its length, or 0 on failure.
    if (!ok || X509_sign(c, issuer_key, EVP_sha256()) == 0) return nullptr;
    return cert;
}

bool WritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
    std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "w"));
    if (!f) return false;
    if (cert) return PEM_write_X509(f.get(), cert) == 1;
    return PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

Result<TestCA> MakeTestCA(const std::string& dir, const std::vector<std::string>& extra_dns) {
    KeyPtr ca_key(EVP_EC_gen("P-256"));
    KeyPtr srv_key(EVP_EC_gen("P-256"));
    if (!ca_key || !srv_key) return Fail("test CA: key generation failed");
    CertPtr ca = MakeCert(ca_key.get(), "tavrin test CA", 1, nullptr, ca_key.get(), true);
    if (!ca) return Fail("test CA: CA certificate failed");
    // With extra_dns {"a.test"} the loop appends ",DNS:a.test"; a comma separates entries, so a
    // name must not contain one.
    std::string san = "IP:127.0.0.1,DNS:localhost";
    for (const auto& d : extra_dns) san += ",DNS:" + d;
    CertPtr srv = MakeCert(srv_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false, san);
    if (!srv) return Fail("test CA: server certificate failed");
    TestCA out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    if (!WritePEM(out.ca_file, ca.get(), nullptr) || !WritePEM(out.cert_file, srv.get(), nullptr) ||
        !WritePEM(out.key_file, nullptr, srv_key.get()))
        return Fail("test CA: cannot write into " + dir);
    return out;
}

}  // namespace tavrin::sim
