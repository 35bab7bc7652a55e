// The account server's key: the referrer the fetch names, and the reading of its answer.
#include <gtest/gtest.h>

#include "common/bind_core.h"
#include "common/base64.h"
#include "support/test_env.h"

namespace tavrin {
namespace {

// Runs two string helpers over literal inputs: RefererOf cuts a base address down to scheme and
// host, and DecodeRSAKeyAnswer turns a quoted base64 answer back into the key text.
TEST(RSAKeyFetch, RefererIsSchemeAndHost) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://login.example.com", "https://login.example.com"},
        {"https://login.example.com/", "https://login.example.com"},
        {"https://login.example.com:8443/base/path", "https://login.example.com:8443"},
        {"http://127.0.0.1:1234", "http://127.0.0.1:1234"},
        {"//host/x", "//host"},
    };
    for (const auto& [base, referer] : cases) {
        auto r = RefererOf(base);
        ASSERT_TRUE(r) << base;
        EXPECT_EQ(*r, referer) << base;
    }
    // None of these holds "//", which even the scheme-less "//host/x" above has. Each must give no
    // value at all, not an empty referrer.
    for (const char* bad : {"", "login.example.com", "https:/login.example.com"}) EXPECT_FALSE(RefererOf(bad)) << bad;
}

TEST(RSAKeyFetch, AnswerQuotesAreDroppedWhereverTheyAre) {
    std::string pem = test::ReadFile(test::SourceDir() + "/tests/fixtures/zelid/server.pub");
    std::string b64 = Base64Encode(std::vector<uint8_t>(pem.begin(), pem.end()));
    // The third form closes and reopens the quotes after ten characters, so removing only the
    // outer pair would leave two quotes inside the base64.
    for (const std::string& data : {"\"" + b64 + "\"", b64, "\"" + b64.substr(0, 10) + "\"\"" + b64.substr(10) + "\""}) {
        auto key = DecodeRSAKeyAnswer(data);
        ASSERT_TRUE(key) << data;
        EXPECT_EQ(*key, pem);
    }
    EXPECT_FALSE(DecodeRSAKeyAnswer("\"not base64\""));
}

}  // namespace
}  // namespace tavrin
