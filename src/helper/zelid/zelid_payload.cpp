/*
 * Makes the parts of the identity request's plaintext and joins them; the functions share no state
 * of their own.
 */
#include "helper/zelid/zelid_payload.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace tavrin::helper::zelid {

UUID NewUUIDv4() {
    UUID u{};
    // Without random bytes there is no identity worth sending; this cannot fail on Linux.
    if (RAND_bytes(u.data(), static_cast<int>(u.size())) != 1) std::abort();
    // Byte 6 keeps its low four bits, so 0xab becomes 0x4b; byte 8 keeps its low six, so 0xff
    // becomes 0xbf.
    u[6] = (u[6] & 0x0f) | 0x40;
    u[8] = (u[8] & 0x3f) | 0x80;
    return u;
}

uint32_t SecondsSinceEpoch(std::chrono::system_clock::time_point now) {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - kEpochUnix;
    if (since < 0) return 0;
    if (since > UINT32_MAX) return UINT32_MAX;
    return static_cast<uint32_t>(since);
}

std::string ZELIdPayload(const UUID& uuid, uint32_t seconds, std::string_view machine_id) {
    std::string p(uuid.begin(), uuid.end());
    p += '\x40';
    // Shifting gives the same order on any host: 0x01020304 is appended as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((seconds >> shift) & 0xff);
    p += '\x40';
    p += machine_id;
    return p;
}

}  // namespace tavrin::helper::zelid
