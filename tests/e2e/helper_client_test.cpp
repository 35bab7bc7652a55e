// The session daemon's client of the helper, against the real helper started on demand
// on a private system bus.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "daemon/helper_client.h"
#include "support/helper_env.h"

using namespace tavrin;
using namespace tavrin::daemon;
using namespace tavrin::test;

namespace {

// One helper for the program: the client's connection is made once per process.
class HelperClient : public testing::Test {
protected:
    static void SetUpTestSuite() {
        env_ = new HelperEnv({.fixture = "disk"});
        env_->root().Write("/dev/elf_verifier", "");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", env_->address().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete env_;
        env_ = nullptr;
    }
    static HelperEnv* env_;
};
HelperEnv* HelperClient::env_ = nullptr;

// Runs first: nothing has called Init yet in this process.
TEST_F(HelperClient, EveryCallFailsBeforeInit) {
    EXPECT_EQ(helper_client::HasConfirmPrivacy("id").error().Text(), "uninitialized connection");
    EXPECT_EQ(helper_client::GetHardware().error().Text(), "uninitialized connection");
    EXPECT_EQ(helper_client::ConfirmPrivacy("id").error().Text(), "uninitialized connection");
    EXPECT_EQ(helper_client::IsDeveloperMode().error().Text(), "uninitialized connection");
    EXPECT_EQ(helper_client::EnableDeveloperMode({}).error().Text(), "uninitialized connection");
    // Nothing went over the bus, so the helper was never started.
    EXPECT_FALSE(NameHasOwner(env_->address(), "com.tavrin.sync.Helper"));
}

TEST_F(HelperClient, HardwareRecordCarriesTheUser) {
    ASSERT_TRUE(helper_client::Init());
    ::setenv("USER", "alice", 1);
    auto hw = helper_client::GetHardware();
    ASSERT_TRUE(hw) << hw.error().Text();
    EXPECT_EQ(hw->Username, "alice");
    auto expected = nlohmann::json::parse(ReadFile(HardwareFixtures() + "/expected.json"));
    EXPECT_EQ(hw->ID, expected["cases"]["disk"]["id"].get<std::string>());
    EXPECT_EQ(hw->DMI.ProductSerial, "None");
}

TEST_F(HelperClient, AnswersAndErrorsPassThroughUnchanged) {
    ASSERT_TRUE(helper_client::Init());
    env_->root().Write("/var/lib/tavrin/developer-mode/enabled", "1");
    EXPECT_EQ(helper_client::IsDeveloperMode().value_or(false), true);
    EXPECT_TRUE(helper_client::EnableDeveloperMode({}));  // already on

    env_->root().Write("/var/lib/tavrin/developer-mode/enabled", "0");
    EXPECT_EQ(helper_client::IsDeveloperMode().value_or(true), false);
    auto refused = helper_client::EnableDeveloperMode({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "1001: invalid arguments");
    EXPECT_TRUE(refused.error().Is("com.tavrin.sync.Helper.EnableDeveloperMode"));

    auto privacy = helper_client::HasConfirmPrivacy("id");
    ASSERT_FALSE(privacy);
    EXPECT_TRUE(privacy.error().Is("com.tavrin.sync.Helper.HasConfirmPrivacy"));
}

}  // namespace
