// The test environment itself: each component starts, answers and goes away.
#include <gtest/gtest.h>

#include "support/test_env.h"

using namespace tavrin::test;

TEST(TestEnv, PrivateBusKeyringAndSecretToolRoundTrip) {
    DBusDaemon bus;
    Keyring keyring(bus.address());
    auto env = keyring.Env();
    ASSERT_TRUE(RunCommand({"sh", "-c", "printf secret | secret-tool store --label=probe service probe username u"}, env));
    EXPECT_EQ(RunCommand({"secret-tool", "lookup", "service", "probe", "username", "u"}, env), "secret");
}

TEST(TestEnv, PolkitStandInAnswers) {
    DBusDaemon sys("system");
    PolkitMock polkit(sys.address());
    polkit.SetAllowed({"com.tavrin.daemon.accounts.user-administration"});
    EXPECT_TRUE(NameHasOwner(sys.address(), "org.freedesktop.PolicyKit1"));
}

TEST(TestEnv, S3StoreListens) {
    S3Store s3("bucket");
    EXPECT_GT(s3.port(), 0);
    auto out = RunCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", s3.endpoint() + "/bucket"});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "200");
}
