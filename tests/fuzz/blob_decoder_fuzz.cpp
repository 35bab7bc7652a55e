// The developer-mode authorisation blob is outside input: decoding and verifying it must
// fail cleanly on anything, never crash, read out of bounds or allocate what it claims.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "helper/devmode/sign_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    std::span<const uint8_t> blob(data, size);
    auto info = tavrin::helper::devmode::DecodeSignInfo(blob);
    if (info && info->Header) {
        for (const auto& s : info->Header->Subjects) {
            auto part = tavrin::helper::devmode::SubjectBytes(*info, s);
            if (part && !part->empty()) {
                volatile uint8_t first = (*part)[0];
                volatile uint8_t last = (*part)[part->size() - 1];
                (void)first;
                (void)last;
            }
        }
    }
    // The whole verification, with a trusted list that parses to nothing.
    static const std::vector<std::vector<uint8_t>> trusted = {{0x30, 0x00}};
    (void)tavrin::helper::devmode::VerifySignInfo(trusted, blob, "0123456789abcdef0123456789abcdef");
    return 0;
}
