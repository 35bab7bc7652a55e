// Texts of the developer-mode error codes.
#include <gtest/gtest.h>

#include "common/devmode_error_code.h"

namespace tavrin {
namespace {

// Compares the text String gives for the codes 1001 to 1008, and for three numbers outside that
// range, with a literal table.
TEST(ErrCodeText, EveryCodeAndUnknownNumbers) {
    const std::vector<std::pair<int, std::string>> cases = {
        {1001, "1001: invalid arguments"},
        {1002, "1002: not login"},
        {1003, "1003: failed to get hardware info"},
        {1004, "1004: failed to send network request"},
        {1005, "1005: failed to load certificates"},
        {1006, "1006: failed to verify signature"},
        {1007, "1007: failed to save file"},
        {1008, "1008: no permission"},
        {999, "0: unknown error"},
        {0, "0: unknown error"},
        {1009, "0: unknown error"},
    };
    // The cast lets the table pass numbers that are not listed codes. Those print as 0 and lose
    // their own number, as 1009 does.
    for (auto& [code, text] : cases) EXPECT_EQ(String(static_cast<ErrCode>(code)), text) << code;
}

}  // namespace
}  // namespace tavrin
