// The developer-mode authorisation: a blob holding a signing certificate and a signature
// over the machine ID, and its verification against the vendor's trusted certificates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin::helper::devmode {

// One part of the body: `Size` bytes from `Offset`.
struct HeaderSubject {
    std::string Name;
    int64_t Offset = 0;
    int64_t Size = 0;
};

struct Header {
    std::vector<HeaderSubject> Subjects;
};

struct SignInfo {
    std::optional<devmode::Header> Header;  // absent when the blob leaves it out
    std::vector<uint8_t> Body;
};

// The subjects the verification looks for.
inline constexpr std::string_view kSubjectCertificate = "certificate";
inline constexpr std::string_view kSubjectSignature = "signature";

// Decodes a blob by the field lists it defines itself. Fields of other names are read
// past; a field of a known name with another type is an error.
Result<SignInfo> DecodeSignInfo(std::span<const uint8_t> blob);

// The first subject of that name, or nullptr.
const HeaderSubject* FindSubject(const devmode::Header& h, std::string_view name);

// The subject's bytes, or an error when they do not lie within the body.
Result<std::span<const uint8_t>> SubjectBytes(const SignInfo& info, const HeaderSubject& s);

// Verifies that `blob` carries a SHA-256/RSA signature over `data` made with a
// certificate that one of `trusted` (DER) signed. Validity dates are not examined: an
// authorisation stays good after its certificate expires.
Result<> VerifySignInfo(const std::vector<std::vector<uint8_t>>& trusted, std::span<const uint8_t> blob,
                            std::string_view data);

}  // namespace tavrin::helper::devmode
