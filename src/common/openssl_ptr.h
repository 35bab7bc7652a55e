// Ownership of OpenSSL handles through unique_ptr with the right free, and the text of
// the library's last error.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace tavrin {

template <auto Free>
struct OpenSSLFree {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};

using X509Ptr = std::unique_ptr<X509, OpenSSLFree<X509_free>>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY_free>>;
using EVPKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSSLFree<EVP_PKEY_CTX_free>>;
using EVPMDCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSSLFree<EVP_MD_CTX_free>>;
using BIOPtr = std::unique_ptr<BIO, OpenSSLFree<BIO_free_all>>;

// The reason of the oldest error on this thread's queue (or `fallback`), clearing it.
inline std::string OpenSSLError(const std::string& fallback) {
    unsigned long e = ERR_get_error();
    std::string text = fallback;
    if (e != 0) {
        const char* reason = ERR_reason_error_string(e);
        if (reason) text = reason;
    }
    ERR_clear_error();
    return text;
}

}  // namespace tavrin
