// The authorisation blob: decoding blobs made by an independent encoder, the verdicts of
// the verification, and hostile input.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "common/openssl_ptr.h"
#include "helper/devmode/blob_decoder.h"
#include "helper/devmode/sign_info.h"
#include "support/test_env.h"

namespace tavrin::helper::devmode {
namespace {

using Bytes = std::vector<uint8_t>;

std::string FixtureDir() { return test::SourceDir() + "/tests/fixtures/devmode"; }

Bytes ReadBytes(const std::string& path) {
    std::string s = test::ReadFile(path);
    EXPECT_FALSE(s.empty()) << path;
    return Bytes(s.begin(), s.end());
}

Bytes Blob(const std::string& name) { return ReadBytes(FixtureDir() + "/blobs/" + name + ".blob"); }

// A PEM certificate file as DER, converted by OpenSSL.
Bytes CertDER(const std::string& name) {
    std::string pem = test::ReadFile(FixtureDir() + "/certs/" + name + ".crt");
    BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(cert) << name;
    if (!cert) return {};
    unsigned char* out = nullptr;
    int len = i2d_X509(cert.get(), &out);
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

std::string MachineID() { return test::ReadFile(FixtureDir() + "/machine_id.txt"); }
std::string Twice(const std::string& id) { return id + id; }

TEST(SignInfoDecode, ReadsTheFieldsAnIndependentEncoderWrote) {
    Bytes leaf = ReadBytes(FixtureDir() + "/certs/leaf.der");
    auto info = DecodeSignInfo(Blob("valid"));
    ASSERT_TRUE(info) << info.error().Text();
    ASSERT_TRUE(info->Header);
    ASSERT_EQ(info->Header->Subjects.size(), 2u);
    const auto& cert = info->Header->Subjects[0];
    const auto& sig = info->Header->Subjects[1];
    EXPECT_EQ(cert.Name, "certificate");
    EXPECT_EQ(cert.Offset, 0);
    EXPECT_EQ(cert.Size, static_cast<int64_t>(leaf.size()));
    EXPECT_EQ(sig.Name, "signature");
    EXPECT_EQ(sig.Offset, static_cast<int64_t>(leaf.size()));
    EXPECT_EQ(sig.Size, 256);  // a 2048-bit RSA signature
    ASSERT_EQ(info->Body.size(), leaf.size() + 256);
    EXPECT_TRUE(std::equal(leaf.begin(), leaf.end(), info->Body.begin()));
}

TEST(SignInfoDecode, GoesByTheFieldNamesTheBlobDefines) {
    // Body before Header, extra fields of every kind (lists, maps, nested records,
    // fixed arrays, negative numbers) before, between and after the known ones.
    auto plain = DecodeSignInfo(Blob("valid"));
    auto other = DecodeSignInfo(Blob("reordered_extra_fields"));
    ASSERT_TRUE(plain);
    ASSERT_TRUE(other) << other.error().Text();
    ASSERT_TRUE(other->Header);
    ASSERT_EQ(other->Header->Subjects.size(), 2u);
    EXPECT_EQ(other->Header->Subjects[0].Name, "certificate");
    EXPECT_EQ(other->Header->Subjects[1].Offset, plain->Header->Subjects[1].Offset);
    EXPECT_EQ(other->Header->Subjects[1].Size, plain->Header->Subjects[1].Size);
    EXPECT_EQ(other->Body.size(), plain->Body.size());
}

TEST(SignInfoDecode, AbsentHeaderStaysAbsent) {
    auto info = DecodeSignInfo(Blob("no_header"));
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_FALSE(info->Header);
    EXPECT_FALSE(info->Body.empty());
}

struct VerdictCase {
    const char* blob;
    std::vector<const char*> trusted;
    const char* error;  // nullptr: verifies
};

TEST(SignInfoVerify, VerdictsOnFixtureBlobs) {
    const std::vector<VerdictCase> cases = {
        {"valid", {"ca"}, nullptr},
        {"valid", {"other_ca", "ca"}, nullptr},  // any trusted certificate will do
        {"valid", {"other_ca"}, "x509: certificate signature does not verify"},
        {"expired_leaf", {"ca"}, nullptr},  // dates are not examined
        {"reordered_extra_fields", {"ca"}, nullptr},
        {"duplicate_first_good", {"ca"}, nullptr},
        {"duplicate_first_bad", {"ca"}, "x509:"},
        {"other_machine", {"ca"}, "rsa: verification error"},
        {"id_once", {"ca"}, "rsa: verification error"},
        {"sha1_leaf", {"ca"}, "unsupported crypto algorithm"},
        {"ec_leaf", {"ca"}, "no public key found"},
        {"untrusted", {"ca"}, "x509: certificate signature does not verify"},
        {"issuer_not_ca", {"notca"}, "x509: issuer is not a certificate authority"},
        {"issuer_no_certsign", {"nocertsign"}, "x509: issuer may not sign certificates"},
        {"past_body", {"ca"}, "subject certificate lies outside the body"},
        {"negative_offset", {"ca"}, "subject signature lies outside the body"},
        {"no_header", {"ca"}, "invalid header"},
        {"empty_header", {"ca"}, "invalid header"},
        {"no_certificate", {"ca"}, "no certificate found"},
        {"no_signature", {"ca"}, "no signature found"},
        {"string_body", {"ca"}, "type mismatch for field Body"},
    };
    const std::string data = Twice(MachineID());
    for (const auto& c : cases) {
        std::vector<Bytes> trusted;
        for (const char* t : c.trusted) trusted.push_back(CertDER(t));
        auto r = VerifySignInfo(trusted, Blob(c.blob), data);
        if (!c.error) {
            EXPECT_TRUE(r) << c.blob << ": " << r.error().Text();
        } else {
            ASSERT_FALSE(r) << c.blob << " verified";
            EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.blob << ": " << r.error().Text();
        }
    }
}

TEST(SignInfoVerify, MissingInputsAreInvalidArguments) {
    Bytes blob = Blob("valid");
    std::vector<Bytes> trusted = {CertDER("ca")};
    std::string data = Twice(MachineID());
    for (auto r : {VerifySignInfo({}, blob, data), VerifySignInfo(trusted, {}, data), VerifySignInfo(trusted, blob, "")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), "invalid arguments");
    }
}

TEST(SignInfoVerify, UnparsableTrustedCertificatesAreSkippedButNeverTrusted) {
    Bytes blob = Blob("valid");
    std::string data = Twice(MachineID());
    Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_TRUE(VerifySignInfo({junk, CertDER("ca")}, blob, data));
    auto r = VerifySignInfo({junk}, blob, data);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("x509:")) << r.error().Text();
}

TEST(SignInfoVerify, EveryTruncationFailsToDecode) {
    Bytes blob = Blob("valid");
    for (size_t n = 0; n < blob.size(); ++n) {
        Bytes cut(blob.begin(), blob.begin() + n);
        EXPECT_FALSE(DecodeSignInfo(cut)) << "prefix of " << n << " bytes decoded";
    }
}

bool SameInfo(const SignInfo& a, const SignInfo& b) {
    if (a.Body != b.Body || a.Header.has_value() != b.Header.has_value()) return false;
    if (!a.Header) return true;
    if (a.Header->Subjects.size() != b.Header->Subjects.size()) return false;
    for (size_t i = 0; i < a.Header->Subjects.size(); ++i) {
        const auto &x = a.Header->Subjects[i], &y = b.Header->Subjects[i];
        if (x.Name != y.Name || x.Offset != y.Offset || x.Size != y.Size) return false;
    }
    return true;
}

TEST(SignInfoVerify, CorruptionIsDetectedOrImmaterial) {
    // A changed byte may only pass where it does not change what is decoded (type names
    // are not examined); everything else must be refused.
    Bytes blob = Blob("valid");
    auto original = DecodeSignInfo(blob);
    ASSERT_TRUE(original);
    std::vector<Bytes> trusted = {CertDER("ca")};
    std::string data = Twice(MachineID());
    int refused = 0;
    for (size_t i = 0; i < blob.size(); ++i) {
        for (uint8_t mask : {0x01, 0x80, 0xff}) {
            Bytes bad = blob;
            bad[i] ^= mask;
            if (!VerifySignInfo(trusted, bad, data)) {
                ++refused;
                continue;
            }
            auto decoded = DecodeSignInfo(bad);
            ASSERT_TRUE(decoded);
            EXPECT_TRUE(SameInfo(*decoded, *original)) << "byte " << i << " ^ " << int(mask) << " verified";
        }
    }
    EXPECT_GT(refused, 0);
}

// A minimal writer of the encoding for shapes no well-behaved encoder produces.
struct Enc {
    Bytes b;
    Enc& U(uint64_t v) {
        if (v < 0x80) {
            b.push_back(static_cast<uint8_t>(v));
            return *this;
        }
        Bytes tmp;
        for (; v; v >>= 8) tmp.insert(tmp.begin(), static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(-static_cast<int>(tmp.size())));
        b.insert(b.end(), tmp.begin(), tmp.end());
        return *this;
    }
    Enc& I(int64_t v) { return U(v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1); }
    Enc& S(const std::string& s) {
        U(s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Enc& Raw(const Bytes& r) {
        b.insert(b.end(), r.begin(), r.end());
        return *this;
    }
};

// A message: its byte count, then the type id and body.
Bytes Msg(int64_t type, const Bytes& body) {
    Enc inner;
    inner.I(type).Raw(body);
    Enc out;
    out.U(inner.b.size()).Raw(inner.b);
    return out.b;
}

// The definition body of a record type with the given fields.
Bytes RecordDef(const std::string& name, const std::vector<std::pair<std::string, int64_t>>& fields) {
    Enc e;
    e.U(3);                        // the record kind (field 2 of the definition)
    e.U(1).U(1).S(name).U(0);      // its common part: name (id left out)
    e.U(1).U(fields.size());       // its field list
    for (auto& [n, t] : fields) e.U(1).S(n).U(1).I(t).U(0);
    e.U(0).U(0);
    return e.b;
}

Bytes ListDef(const std::string& name, int64_t elem) {
    Enc e;
    e.U(2).U(1).U(1).S(name).U(0).U(1).I(elem).U(0).U(0);
    return e.b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// SignInfo 65 {Header 66, Body}, Header 66 {Subjects 67}, 67 = list of 68,
// HeaderSubject 68 {Name, Offset, Size}.
Bytes Definitions() {
    return Cat({Msg(-65, RecordDef("SignInfo", {{"Header", 66}, {"Body", kTypeBytes}})),
                Msg(-66, RecordDef("Header", {{"Subjects", 67}})), Msg(-67, ListDef("", 68)),
                Msg(-68, RecordDef("HeaderSubject", {{"Name", kTypeString}, {"Offset", kTypeInt}, {"Size", kTypeInt}}))});
}

TEST(SignInfoDecode, HandMadeBlobRoundTrips) {
    // The writer above agrees with the fixtures, so the hostile cases below are built right.
    Enc v;
    v.U(1).U(1).U(1).U(1).S("certificate").U(1).I(3).U(1).I(4).U(0).U(0).U(1).S("abcdefghijk").U(0);
    auto info = DecodeSignInfo(Cat({Definitions(), Msg(65, v.b)}));
    ASSERT_TRUE(info) << info.error().Text();
    ASSERT_TRUE(info->Header);
    ASSERT_EQ(info->Header->Subjects.size(), 1u);
    EXPECT_EQ(info->Header->Subjects[0].Offset, 3);
    EXPECT_EQ(info->Header->Subjects[0].Size, 4);
    EXPECT_EQ(std::string(info->Body.begin(), info->Body.end()), "abcdefghijk");
    auto part = SubjectBytes(*info, info->Header->Subjects[0]);
    ASSERT_TRUE(part);
    EXPECT_EQ(std::string(part->begin(), part->end()), "defg");
}

TEST(SignInfoDecode, HostileBlobsAreRefused) {
    const uint64_t huge = uint64_t{1} << 60;
    // Recursive record: Node 70 {Next 70}; nested far deeper than allowed.
    Enc deep;
    for (int i = 0; i < 200; ++i) deep.U(1);
    for (int i = 0; i < 201; ++i) deep.U(0);
    struct Case {
        const char* what;
        Bytes blob;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"message longer than the blob", Enc().U(huge).Raw({1, 2, 3}).b, "unexpected end of blob"},
        {"nine-byte integer", Enc().Raw({0xf7, 1, 2, 3, 4, 5, 6, 7, 8, 9}).b, "integer too large"},
        {"empty message", Enc().U(0).b, "empty message"},
        {"type id 0", Msg(0, {}), "type id 0"},
        {"reserved type id", Msg(-5, RecordDef("x", {})), "type id 5 is reserved"},
        {"duplicate definition", Cat({Msg(-65, RecordDef("a", {})), Msg(-65, RecordDef("b", {}))}), "duplicate type 65"},
        {"definition of no kind", Msg(-65, Enc().U(0).b), "invalid type definition"},
        {"definition of two kinds", Msg(-65, Enc().U(2).U(0).U(1).U(0).U(0).b), "invalid type definition"},
        {"field count beyond the bytes",
         Msg(-65, Enc().U(3).U(1).U(0).U(1).U(huge).b), "unexpected end of blob"},
        {"no value", Definitions(), "no value in blob"},
        {"value of an undefined type", Msg(99, Enc().U(0).b), "value is not a record"},
        {"value of a built-in type", Msg(kTypeString, Enc().S("x").b), "value is not a record"},
        {"data after the value", Cat({Definitions(), Msg(65, Enc().U(0).b), Msg(65, Enc().U(0).b)}),
         "data after the value"},
        {"extra bytes in the value message", Cat({Definitions(), Msg(65, Enc().U(0).U(7).b)}),
         "extra data after the value"},
        {"field number past the record", Cat({Definitions(), Msg(65, Enc().U(3).U(0).b)}), "field number out of range"},
        {"list count beyond the bytes", Cat({Definitions(), Msg(65, Enc().U(1).U(1).U(huge).b)}),
         "unexpected end of blob"},
        {"byte list longer than the blob", Cat({Definitions(), Msg(65, Enc().U(2).U(huge).b)}),
         "unexpected end of blob"},
        {"string longer than the blob", Cat({Definitions(), Msg(65, Enc().U(1).U(1).U(1).U(1).U(huge).b)}),
         "unexpected end of blob"},
        {"recursion without end",
         Cat({Msg(-70, RecordDef("Node", {{"Next", 70}})), Msg(-65, RecordDef("SignInfo", {{"Skip", 70}})),
              Msg(65, deep.b)}),
         "nesting too deep"},
        {"header of a built-in type", Cat({Msg(-65, RecordDef("SignInfo", {{"Header", kTypeInt}})), Msg(65, Enc().U(1).I(1).U(0).b)}),
         "type mismatch for field Header"},
        {"subjects that are not a list of records",
         Cat({Msg(-65, RecordDef("SignInfo", {{"Header", 66}})), Msg(-66, RecordDef("Header", {{"Subjects", 67}})),
              Msg(-67, ListDef("", kTypeString)), Msg(65, Enc().U(1).U(1).U(1).S("x").U(0).U(0).b)}),
         "type mismatch for field Subjects"},
        {"interface field", Cat({Msg(-65, RecordDef("SignInfo", {{"Any", kTypeInterface}})), Msg(65, Enc().U(1).S("x").U(0).b)}),
         "unknown type 8"},
    };
    for (const auto& c : cases) {
        auto r = DecodeSignInfo(c.blob);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.what << ": " << r.error().Text();
    }
}

}  // namespace
}  // namespace tavrin::helper::devmode
