// The payload of the installation-identity request, before encryption:
//   16 bytes  a fresh random version-4 UUID
//   0x40
//   4 bytes   seconds since 2021-01-01 00:00:00 UTC+08:00, most significant byte first
//   0x40
//   the machine ID text
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::helper::zelid {

// 2021-01-01 00:00:00 in Asia/Shanghai.
inline constexpr int64_t kEpochUnix = 1609430400;

using UUID = std::array<uint8_t, 16>;

// Random bytes with the version (4) and variant (RFC 4122) bits set.
UUID NewUUIDv4();

// Whole seconds since the epoch above, counted towards zero; a clock before the epoch
// gives 0 and one past the 32-bit range the largest value.
uint32_t SecondsSinceEpoch(std::chrono::system_clock::time_point now);

std::string ZELIdPayload(const UUID& uuid, uint32_t seconds, std::string_view machine_id);

}  // namespace tavrin::helper::zelid
