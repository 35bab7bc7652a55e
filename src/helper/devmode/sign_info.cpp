/*
 * Decodes an authorisation blob and checks it in two independent steps. The record walk fills a
 * header of named subjects and a body, and each subject is a range of bytes in that body. The
 * embedded certificate's key must verify the signature over the caller's data, and a trusted
 * certificate must in turn have signed that embedded certificate. Both are needed: the first ties
 * the signature to a key, the second ties that key to the trusted list. Subjects and the spans cut
 * from them point into the decoded SignInfo, which must outlive them.
 */
#include "helper/devmode/sign_info.h"

#include <fmt/format.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include "common/log.h"
#include "common/openssl_ptr.h"
#include "helper/devmode/blob_decoder.h"

namespace tavrin::helper::devmode {
namespace {

Result<> Mismatch(std::string_view field) { return Fail(fmt::format("type mismatch for field {}", field)); }

// Fills `s` field by field from whatever the blob's own definition lists. A field left out keeps
// its zero default, so a subject without an Offset starts at the beginning of the body.
Result<> DecodeSubject(const BlobDecoder& d, int64_t type, BlobReader& r, int depth, HeaderSubject& s) {
    return d.Record(type, r, depth, [&](std::string_view name, int64_t t, BlobReader& in, int dp) -> Result<> {
        if (name == "Name") {
            if (t != kTypeString) return Mismatch(name);
            auto b = in.Bytes();
            if (!b) return Fail(b.error());
            s.Name.assign(b->begin(), b->end());
            return {};
        }
        // Any signed value is accepted at this point; SubjectBytes does the range check once the
        // body is known, since the two may arrive in either order.
        if (name == "Offset" || name == "Size") {
            if (t != kTypeInt) return Mismatch(name);
            auto v = in.Int();
            if (!v) return Fail(v.error());
            (name == "Offset" ? s.Offset : s.Size) = *v;
            return {};
        }
        // The value has to be consumed even though it is not wanted, because the next field number
        // follows it directly.
        return d.Skip(t, in, dp);
    });
}

Result<> DecodeHeader(const BlobDecoder& d, int64_t type, BlobReader& r, int depth, Header& h) {
    return d.Record(type, r, depth, [&](std::string_view name, int64_t t, BlobReader& in, int dp) -> Result<> {
        if (name != "Subjects") return d.Skip(t, in, dp);
        // IsList is tested before Find is dereferenced, as Find gives nullptr for an id with no
        // definition.
        if (!d.IsList(t) || !d.IsRecord(d.Find(t)->elem)) return Mismatch(name);
        auto n = d.ListCount(t, in);
        if (!n) return Fail(n.error());
        h.Subjects.clear();
        // Nothing is reserved from the count. The list grows only as subjects decode, so an
        // inflated count stops at the first subject that fails to read.
        for (uint64_t i = 0; i < *n; ++i) {
            HeaderSubject s;
            // Each subject sits one level below the list, and the depth passed on reflects that
            // for the nesting limit.
            if (auto res = DecodeSubject(d, d.Find(t)->elem, in, dp + 1, s); !res) return res;
            h.Subjects.push_back(std::move(s));
        }
        return {};
    });
}

// A DER certificate, refused when anything follows it or its extensions do not parse.
Result<X509Ptr> ParseCertificate(std::span<const uint8_t> der) {
    const unsigned char* p = der.data();
    // d2i_X509 moves `p` past what it parsed, which is what the trailing-data test below compares
    // with the end of the input.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return Fail("x509: " + OpenSSLError("malformed certificate"));
    if (p != der.data() + der.size()) return Fail("x509: trailing data");
    if (X509_get_extension_flags(cert.get()) & EXFLAG_INVALID) return Fail("x509: invalid extensions");
    return cert;
}

Result<> CheckSignature(X509* cert, std::span<const uint8_t> signature, std::string_view data) {
    // This looks at the algorithm with which the certificate itself was signed, so a certificate
    // signed with another digest is refused even if its own key is RSA.
    if (X509_get_signature_nid(cert) != NID_sha256WithRSAEncryption) return Fail("unsupported crypto algorithm");
    // The key is borrowed from the certificate and must not be freed here.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        // Emptying the error queue keeps this failure from turning up in a later OpenSSL error
        // message on the same thread.
        ERR_clear_error();
        return Fail("no public key found");
    }
    EVPMDCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
        return Fail(OpenSSLError("verification setup failed"));
    // The result is 1 for a match, 0 for a mismatch and may be negative for other errors, so only
    // 1 is accepted.
    int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size());
    if (ok != 1) {
        ERR_clear_error();
        return Fail("rsa: verification error");
    }
    return {};
}

// Whether `parent` signed `cert`: it must be allowed to sign certificates and its key must
// verify the certificate's signature over its to-be-signed part.
Result<> CheckSignatureFrom(X509* cert, X509* parent) {
    uint32_t flags = X509_get_extension_flags(parent);
    bool constraints = flags & EXFLAG_BCONS;
    bool is_ca = flags & EXFLAG_CA;
    bool v3 = X509_get_version(parent) == X509_VERSION_3;
    // A version 3 issuer must carry basic constraints that mark it as an authority. An older
    // version without the extension passes, but one that has it must also be marked as an
    // authority.
    if ((v3 && !constraints) || (constraints && !is_ca))
        return Fail("x509: issuer is not a certificate authority");
    // Key usage restricts only when present; an issuer without the extension is not held to it.
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(parent) & KU_KEY_CERT_SIGN))
        return Fail("x509: issuer may not sign certificates");
    EVP_PKEY* key = X509_get0_pubkey(parent);
    if (!key) return Fail("x509: " + OpenSSLError("issuer has no usable public key"));
    if (X509_verify(cert, key) != 1) {
        ERR_clear_error();
        return Fail("x509: certificate signature does not verify");
    }
    return {};
}

}  // namespace

Result<SignInfo> DecodeSignInfo(std::span<const uint8_t> blob) {
    auto opened = BlobDecoder::Open(blob);
    if (!opened) return Fail(opened.error());
    BlobDecoder& d = *opened;
    if (!d.IsRecord(d.value_type())) return Fail("value is not a record");

    SignInfo info;
    auto res = d.Record(d.value_type(), d.value(), 0,
                        [&](std::string_view name, int64_t t, BlobReader& in, int dp) -> Result<> {
        if (name == "Header") {
            if (!d.IsRecord(t)) return Mismatch(name);
            devmode::Header h;
            if (auto r = DecodeHeader(d, t, in, dp, h); !r) return r;
            // Assigned only after the whole header decoded. A blob without the field leaves the
            // optional empty, which VerifySignInfo reports as an invalid header.
            info.Header = std::move(h);
            return {};
        }
        if (name == "Body") {
            if (t != kTypeBytes) return Mismatch(name);
            auto b = in.Bytes();
            if (!b) return Fail(b.error());
            info.Body.assign(b->begin(), b->end());
            return {};
        }
        return d.Skip(t, in, dp);
    });
    if (!res) return Fail(res.error());
    // The record walk has advanced this same reader, so anything left lies beyond the end of the
    // record.
    if (!d.value().empty()) return Fail("extra data after the value");
    return info;
}

const HeaderSubject* FindSubject(const devmode::Header& h, std::string_view name) {
    for (const auto& s : h.Subjects)
        if (s.Name == name) return &s;
    return nullptr;
}

Result<std::span<const uint8_t>> SubjectBytes(const SignInfo& info, const HeaderSubject& s) {
    uint64_t size = info.Body.size();
    // Comparing with what is left after the offset avoids adding two large numbers that could
    // overflow. With a body of 10 bytes and Offset 4, a Size of 6 passes and 7 fails. The
    // subtraction cannot wrap, because an offset past the end was refused just before.
    if (s.Offset < 0 || s.Size < 0 || static_cast<uint64_t>(s.Offset) > size ||
        static_cast<uint64_t>(s.Size) > size - static_cast<uint64_t>(s.Offset))
        return Fail(fmt::format("subject {} lies outside the body", s.Name));
    return std::span<const uint8_t>(info.Body).subspan(s.Offset, s.Size);
}

Result<> VerifySignInfo(const std::vector<std::vector<uint8_t>>& trusted, std::span<const uint8_t> blob,
                            std::string_view data) {
    // Refusing an empty trusted list here means the loop at the end runs at least once.
    if (blob.empty() || data.empty() || trusted.empty()) return Fail("invalid arguments");
    auto info = DecodeSignInfo(blob);
    if (!info) return Fail(info.error());
    if (!info->Header || info->Header->Subjects.empty()) return Fail("invalid header");
    const HeaderSubject* cert_subject = FindSubject(*info->Header, kSubjectCertificate);
    if (!cert_subject) return Fail("no certificate found");
    const HeaderSubject* sig_subject = FindSubject(*info->Header, kSubjectSignature);
    if (!sig_subject) return Fail("no signature found");
    auto cert_der = SubjectBytes(*info, *cert_subject);
    if (!cert_der) return Fail(cert_der.error());
    auto signature = SubjectBytes(*info, *sig_subject);
    if (!signature) return Fail(signature.error());

    auto cert = ParseCertificate(*cert_der);
    if (!cert) {
        LOG_DEBUG("x509 parse error {}", cert.error().Text());
        return Fail(cert.error());
    }
    // Checked before the trusted list, so a signature that does not fit the data fails without
    // parsing any trusted certificate.
    if (auto ok = CheckSignature(cert->get(), *signature, data); !ok) {
        LOG_DEBUG("verify signature error {}", ok.error().Text());
        return ok;
    }

    // One level: the signing certificate must be signed by a trusted one directly.
    Error last("x509: no trusted certificate signed the certificate");
    // One match is enough. A trusted certificate that does not parse, or did not sign this one, is
    // logged and passed over, and when none fits the caller gets the error from the last one
    // tried.
    for (const auto& der : trusted) {
        auto parent = ParseCertificate(der);
        if (!parent) {
            LOG_DEBUG("parse certList error {}", parent.error().Text());
            last = parent.error();
            continue;
        }
        auto signed_by = CheckSignatureFrom(cert->get(), parent->get());
        if (signed_by) return {};
        LOG_DEBUG("check signature error {}", signed_by.error().Text());
        last = signed_by.error();
    }
    return Fail(last);
}

}  // namespace tavrin::helper::devmode
