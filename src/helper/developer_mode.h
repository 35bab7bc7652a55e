// Developer mode: the state is recomputed from the files below on every question.
#pragma once

#include <string>

namespace tavrin::helper::developermode {

inline constexpr const char* kEnabledFile = "/var/lib/tavrin/developer-mode/enabled";
inline constexpr const char* kSignatureFile = "/var/lib/tavrin/developer-mode/signature";
// Systems without the executable-verification device are always in developer mode.
inline constexpr const char* kElfVerifier = "/dev/elf_verifier";

// Whether the enabled file holds exactly "1".
bool ReadEnabledConf();
// Whether the stored authorisation verifies for `machine_id`.
bool VerifySignatureConf(const std::string& machine_id);
// Replaces the signature file (immutable attribute cleared around the write). Failures are
// logged only.
void SaveSignatureConf(const std::string& blob);
// Creates an empty signature file when there is none.
void InitSignatureConf();

// The developer-mode state for the machine, computed afresh.
bool IsEnabled(const std::string& machine_id);

}  // namespace tavrin::helper::developermode
