// The session daemon's start-up asks the helper for the hardware record: without a
// helper it stops cleanly.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/daemon_harness.h"

using namespace tavrin::test;

namespace {

// Starts the session daemon in three surroundings: with a helper that can be started on demand,
// without one, and without a system bus. The first must keep running; the others must exit with
// status 0 and log the reason.
TEST(DaemonStartup, GetsTheHardwareRecordFromTheHelper) {
    DaemonHarness h;
    auto d = h.Start({}, {{"USER", "alice"}});
    ASSERT_TRUE(d->WaitOutput("所有dbus 导出完毕....", std::chrono::seconds(20))) << d->Stdout();
    EXPECT_TRUE(d->Running());
    EXPECT_TRUE(NameHasOwner(h.system.address(), "com.tavrin.sync.Helper"));  // started on demand
    EXPECT_EQ(d->Stdout().find("failed to get hardware info:"), std::string::npos);
}

TEST(DaemonStartup, StopsCleanlyWithoutAHelper) {
    DaemonHarness h("", false);
    auto d = h.Start();
    EXPECT_EQ(d->Wait(std::chrono::seconds(30)), 0);
    EXPECT_NE(h.Log().find("failed to get hardware info:"), std::string::npos) << d->Stdout();
    // Status 0 alone would not show that the instance lock was removed on the way out.
    EXPECT_FALSE(std::filesystem::exists(h.LockPath()));
}

TEST(DaemonStartup, StopsCleanlyWithoutASystemBus) {
    DaemonHarness h("", false);
    // A fresh directory holds no socket, so connecting to this address fails.
    TempDir nowhere;
    auto d = h.Start({}, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere / "missing")}});
    EXPECT_EQ(d->Wait(std::chrono::seconds(30)), 0);
    EXPECT_NE(h.Log().find("failed to init helper:"), std::string::npos) << d->Stdout();
    EXPECT_FALSE(std::filesystem::exists(h.LockPath()));
}

}  // namespace
