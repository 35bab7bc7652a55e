// The session daemon's start-up asks the helper for the hardware record: without a
// helper it stops cleanly.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/helper_env.h"

using namespace tavrin::test;

namespace {

struct Daemon {
    HelperEnv& helper;
    DBusDaemon session;
    TempDir tmp;
    std::unique_ptr<Process> proc;

    explicit Daemon(HelperEnv& h, std::map<std::string, std::string> extra = {}) : helper(h) {
        auto env = helper.Env();
        env["DBUS_SESSION_BUS_ADDRESS"] = session.address();
        env["TMPDIR"] = tmp.path();
        env["USER"] = "alice";
        for (auto& [k, v] : extra) env[k] = v;
        proc = std::make_unique<Process>(
            Process::Options {.argv = {BinaryDir() + "/tavrin-tavrinid-daemon"}, .env = env});
    }
    std::string LockFile() const { return tmp / ("tavrin-tavrinid-daemon-" + std::to_string(::getuid()) + ".lock"); }
};

TEST(DaemonStartup, GetsTheHardwareRecordFromTheHelper) {
    HelperEnv helper({.fixture = "disk"});
    Daemon d(helper);
    ASSERT_TRUE(d.proc->WaitOutput("所有dbus 导出完毕....", std::chrono::seconds(20))) << d.proc->Stdout();
    EXPECT_TRUE(d.proc->Running());
    EXPECT_TRUE(NameHasOwner(helper.address(), "com.tavrin.sync.Helper"));  // started on demand
    EXPECT_EQ(d.proc->Stdout().find("failed to get hardware info:"), std::string::npos);
}

TEST(DaemonStartup, StopsCleanlyWithoutAHelper) {
    HelperEnv helper({.activatable = false});
    Daemon d(helper);
    EXPECT_EQ(d.proc->Wait(std::chrono::seconds(30)), 0);
    EXPECT_NE(d.proc->Stdout().find("failed to get hardware info:"), std::string::npos) << d.proc->Stdout();
    EXPECT_FALSE(std::filesystem::exists(d.LockFile()));
}

TEST(DaemonStartup, StopsCleanlyWithoutASystemBus) {
    HelperEnv helper({.activatable = false});
    TempDir nowhere;
    Daemon d(helper, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere / "missing")}});
    EXPECT_EQ(d.proc->Wait(std::chrono::seconds(30)), 0);
    EXPECT_NE(d.proc->Stdout().find("failed to init helper:"), std::string::npos) << d.proc->Stdout();
    EXPECT_FALSE(std::filesystem::exists(d.LockFile()));
}

}  // namespace
