// The installation-identity request payload.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "helper/zelid/zelid_payload.h"

namespace tavrin::helper::zelid {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point At(int64_t t) { return system_clock::time_point(seconds(t)); }

TEST(ZELIdPayload, TimeFieldCountsFromNewYear2021InShanghai) {
    EXPECT_EQ(SecondsSinceEpoch(At(1609430400)), 0u);               // 2021-01-01 00:00:00 +08:00
    EXPECT_EQ(SecondsSinceEpoch(At(1609430400 + 86400)), 86400u);   // one day later
    EXPECT_EQ(SecondsSinceEpoch(At(1609430400) + std::chrono::milliseconds(1999)), 1u);  // towards zero
    // One second before the epoch clamps to 0 instead of wrapping to a huge unsigned value.
    EXPECT_EQ(SecondsSinceEpoch(At(1609430399)), 0u);               // a clock before it
    // The offset 2^32 + 5 would wrap to 5 in 32 bits, so the result must saturate.
    EXPECT_EQ(SecondsSinceEpoch(At(1609430400 + (int64_t{1} << 32) + 5)), UINT32_MAX);  // year 2157
}

TEST(ZELIdPayload, Layout) {
    UUID u{};
    // Bytes 1 to 16 all differ, so a reordered UUID fails the comparison.
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i + 1);
    std::string id(64, 'f');
    std::string p = ZELIdPayload(u, 86400, id);
    ASSERT_EQ(p.size(), 86u);
    EXPECT_EQ(p.substr(0, 16), std::string(u.begin(), u.end()));
    // The middle four bytes are 86400 = 0x00015180, big-endian. The explicit length 6 keeps the
    // string from ending at the embedded zero byte.
    EXPECT_EQ(p.substr(16, 6), std::string("\x40\x00\x01\x51\x80\x40", 6));
    EXPECT_EQ(p.substr(22), id);
}

TEST(ZELIdPayload, UUIDsAreVersion4AndFresh) {
    std::set<UUID> seen;
    for (int i = 0; i < 100; ++i) {
        UUID u = NewUUIDv4();
        EXPECT_EQ(u[6] >> 4, 4);
        // The top two bits must be binary 10, the RFC variant, so this byte lies in 0x80 to 0xBF.
        EXPECT_EQ(u[8] >> 6, 2);
        seen.insert(u);
    }
    // The set drops duplicates, so any repeat leaves fewer than 100.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tavrin::helper::zelid
