// Developer mode of the machine: the two files that record it, the verification of the
// stored authorisation, and the state computed from them and the executable-verification
// device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin::helper::devmode {

inline constexpr std::string_view kEnabledFile = "/var/lib/tavrin/developer-mode/enabled";
inline constexpr std::string_view kSignatureFile = "/var/lib/tavrin/developer-mode/signature";
inline constexpr std::string_view kTrustedCertDir = "/usr/share/ca-certificates/tavrin/certs";
inline constexpr std::string_view kElfVerifier = "/dev/elf_verifier";

// The trusted certificates (DER), in name order: regular files whose name ends in "crt",
// first PEM block of each. Unreadable or undecodable files are reported and skipped;
// only an unreadable directory is an error.
Result<std::vector<std::vector<uint8_t>>> LoadTrustedCertificates();

// Whether `blob` authorises developer mode on the machine `machine_id`.
Result<> VerifySignature(std::string_view blob, std::string_view machine_id);

// The signature file (a read error counts as empty).
std::string ReadSignatureConf();
// Writes never report failure: they are logged, and the state is computed from disk.
void SaveSignatureConf(std::string_view blob);
// Creates an empty signature file when there is none.
void InitSignatureConf();
// Whether the enabled file holds exactly "1".
bool ReadEnabledConf();
void SaveEnabledConf();

struct SignatureConfCheck {
    bool ok = false;
    std::string blob;
};
// Whether the stored authorisation verifies for `machine_id`.
SignatureConfCheck VerifySignatureConf(std::string_view machine_id);

// The developer-mode state, computed afresh on construction.
class DeveloperModeInfo {
public:
    bool IsEnabled() const;
    bool enabled() const { return enabled_; }

private:
    friend DeveloperModeInfo NewDeveloperModeInfo(std::string_view machine_id);
    bool enabled_ = false;
};
DeveloperModeInfo NewDeveloperModeInfo(std::string_view machine_id);

}  // namespace tavrin::helper::devmode
