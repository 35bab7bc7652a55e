// The session record against a Secret Service that never answers: every keyring call
// runs into its one-second deadline. A logout must still empty the record and try both
// deletions. A program of its own, because the keyring client keeps its bus connection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "daemon/keyring.h"
#include "daemon/session_data.h"
#include "support/test_env.h"

namespace tavrin {
namespace {

using namespace ::tavrin::daemon;

using namespace std::chrono_literals;

class StalledKeyringSession : public ::testing::Test {
protected:
    // One bus for the program: the keyring client keeps its connection to the first one.
    static void SetUpTestSuite() {
        bus_ = new test::DBusDaemon();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        secrets_ = new test::SilentService(bus_->address(), "org.freedesktop.secrets");
    }
    // With the bus gone the abandoned keyring calls fail and end.
    static void TearDownTestSuite() {
        delete secrets_;
        delete bus_;
        EXPECT_TRUE(test::WaitFor([] { return keyring::detail::CallsInFlight().load() == 0; }, 30s));
    }

    static SessionRecord LoggedIn() {
        return {.UnionID = "union-1",
                .OpenID = "open-1",
                .UID = "1001",
                .OVCloudToken = "tok-1",
                .Expiry = Timestamp::Now().AddNanos(3600'000000000),
                .SessionID = "sid-1",
                .HardwareID = "hw-1"};
    }

    static inline test::DBusDaemon* bus_ = nullptr;
    static inline test::SilentService* secrets_ = nullptr;
};

TEST_F(StalledKeyringSession, LogoutEmptiesTheRecordAndTriesBothDeletions) {
    SessionData sd;
    sd.Update([](SessionRecord& r) { r = LoggedIn(); });
    const int calls_before = secrets_->Calls();
    const auto start = std::chrono::steady_clock::now();
    auto r = sd.Clear("tok-1");
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(keyring::kTimeoutTag)) << r.error().Text();
    EXPECT_EQ(sd.Snapshot(), SessionRecord {});
    // Two deadlines: the second deletion was tried after the first had timed out.
    EXPECT_GE(took, 1900ms);
    EXPECT_GE(secrets_->Calls() - calls_before, 2);
}

TEST_F(StalledKeyringSession, LoadAndSaveReportTheTimeout) {
    SessionData sd("hw-1");
    auto loaded = sd.Load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Is(keyring::kTimeoutTag)) << loaded.error().Text();
    SessionRecord want;
    want.HardwareID = "hw-1";
    EXPECT_EQ(sd.Snapshot(), want);

    const SessionRecord rec = LoggedIn();
    sd.Update([&](SessionRecord& r) { r = rec; });
    auto saved = sd.Save();
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Is(keyring::kTimeoutTag)) << saved.error().Text();
    EXPECT_EQ(sd.Snapshot(), rec);
}

}  // namespace
}  // namespace tavrin
