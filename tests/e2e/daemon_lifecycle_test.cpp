// The session daemon as a process: log output, the instance lock, options, signals, the
// idle exit and the user-data watcher.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support/bus_client.h"
#include "support/daemon_harness.h"

using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

const std::string kDebugSettings = "[ovcloud]\nServer = http://127.0.0.1:9\nLogLevel = DEBUG\n";
// 300 ticks of 10 ms: the idle exit comes after about three seconds.
const std::map<std::string, std::string> kFastTick = {{"TAVRIN_TEST_IDLE_TICK_MS", "10"}};

// The unique name of the daemon's main connection, the owner of its service names. Found
// by its process id, a name could be one of the connections its debug-level bus monitors
// open, which take no calls.
std::string MainNameOf(const DaemonHarness& h) {
    const char* service = "com.tavrin.ovcloud.Daemon";
    if (!WaitForName(h.session.address(), service, 10s)) return "";
    BusAnswer owner = CallAt(h.session.address(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", service));
    return ReplyValue<std::string>(owner).value_or("");
}

bool Ping(const DaemonHarness& h, const std::string& name) { return PingName(h.session.address(), name); }

// From a connection registered with the bus (an unregistered one would not be routed).
void EmitPropertiesChanged(const DaemonHarness& h, const std::string& key) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", key.c_str(), g_variant_new_string("v"));
    EmitSignal(h.session.address(), "/x", "org.freedesktop.DBus.Properties", "PropertiesChanged",
               g_variant_new("(sa{sv}as)", "com.x", &changed, nullptr));
}

}  // namespace

TEST(DaemonLifecycle, LogsToItsFileAndStdoutThenExitsWhenIdleWithoutASession) {
    DaemonHarness h(kDebugSettings);
    auto d = h.Start({}, kFastTick);
    auto status = d->Wait(30s);
    ASSERT_TRUE(status) << "did not exit when idle";
    EXPECT_EQ(*status, 0);

    std::string out = d->Stdout();
    EXPECT_TRUE(out.starts_with("=================logFileName=" + h.LogPath() + ",cfg level=DEBUG\n\n")) << out;
    std::string log = h.Log();
    std::regex line(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{4}\t(DEBUG|INFO|WARN|ERROR|FATAL)\t[\w.-]+/[\w.-]+:\d+\t.*)");
    std::istringstream in(log);
    int lines = 0;
    for (std::string l; std::getline(in, l); ++lines) {
        // One message ends in a newline of its own, which leaves an empty line behind it.
        if (!l.empty()) {
            EXPECT_TRUE(std::regex_match(l, line)) << l;
        }
    }
    EXPECT_GT(lines, 0);
    auto gone = log.find("ovDaemon session 不存在");
    ASSERT_NE(gone, std::string::npos);
    EXPECT_NE(log.find("退出前...", gone), std::string::npos);
    // Every entry reaches standard output as well.
    EXPECT_NE(out.find("ovDaemon session 不存在"), std::string::npos);

    // The idle exit leaves its lock file; that stale file does not block the next start.
    EXPECT_TRUE(std::filesystem::exists(h.LockPath()));
    auto again = h.Start({}, kFastTick);
    auto st = again->Wait(30s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
    EXPECT_EQ(again->Stderr().find("quit with another process running"), std::string::npos);
}

TEST(DaemonLifecycle, SecondInstanceOfTheSameUserExitsWithStatusOne) {
    DaemonHarness h;
    auto first = h.Start();
    ASSERT_TRUE(WaitFor([&] { return h.Log().find("所有dbus 导出完毕") != std::string::npos; }, 10s));
    auto second = h.Start();
    auto st = second->Wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 1);
    EXPECT_NE(second->Stdout().find("FATAL"), std::string::npos);
    EXPECT_NE(second->Stdout().find("quit with another process running"), std::string::npos);
    EXPECT_TRUE(first->Running());
}

TEST(DaemonLifecycle, OptionsHelpAndBadFlags) {
    DaemonHarness h;
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {{{"-h"}, 0}, {{"-x"}, 2}, {{"-d", "soon"}, 2}};
    for (auto& c : cases) {
        auto d = h.Start(c.args);
        auto st = d->Wait(10s);
        ASSERT_TRUE(st) << c.args[0];
        EXPECT_EQ(*st, c.status) << c.args[0];
        EXPECT_NE(d->Stderr().find("the timer interval"), std::string::npos) << c.args[0];
    }
}

TEST(DaemonLifecycle, MissingSettingsFileStopsTheProgram) {
    DaemonHarness h;
    std::filesystem::remove_all(h.root / "/usr/share/tavrin-tavrinid-daemon/settings");
    auto d = h.Start();
    auto st = d->Wait(10s);
    ASSERT_TRUE(st);
    EXPECT_NE(*st, 0);
    EXPECT_NE(d->Stderr().find("os info fetch error:["), std::string::npos) << d->Stderr();
}

TEST(DaemonLifecycle, NoSessionBusStopsTheProgramWithStatusOne) {
    DaemonHarness h;
    TempDir dir;
    auto d = h.Start({}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir / "no-bus"}});
    auto st = d->Wait(20s);
    ASSERT_TRUE(st) << d->Stdout();
    EXPECT_EQ(*st, 1);
    EXPECT_NE((d->Stdout() + d->Stderr()).find("failed to new daemon:"), std::string::npos) << d->Stdout() << d->Stderr();
}

TEST(DaemonLifecycle, WatchedSignalsEndCleanlyAndTermKeepsItsDefault) {
    DaemonHarness h(kDebugSettings);
    for (int sig : {SIGINT, SIGQUIT, SIGUSR1}) {
        auto d = h.Start();
        ASSERT_TRUE(WaitFor([&] { return d->Stdout().find("所有dbus 导出完毕") != std::string::npos; }, 10s));
        d->Signal(sig);
        auto st = d->Wait(10s);
        ASSERT_TRUE(st) << sig;
        EXPECT_EQ(*st, 0) << sig;
        EXPECT_NE(d->Stdout().find("end================="), std::string::npos) << sig;
    }
    auto d = h.Start();
    ASSERT_TRUE(WaitFor([&] { return d->Stdout().find("所有dbus 导出完毕") != std::string::npos; }, 10s));
    d->Signal(SIGTERM);
    auto st = d->Wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 128 + SIGTERM);
    EXPECT_EQ(d->Stdout().find("end================="), std::string::npos);
}

TEST(DaemonLifecycle, MethodCallsKeepItAliveAndSessionSignalsDoNot) {
    DaemonHarness h(kDebugSettings);
    auto d = h.Start({}, kFastTick);
    std::string name = MainNameOf(h);
    ASSERT_FALSE(name.empty());

    // Pings every half second for twice the run-down: it must still be there.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(Ping(h, name)) << "daemon left while being called\n" << d->Stdout() << d->Stderr();
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(d->Running());

    // Signals that reach its session connection do not count as traffic: it leaves while
    // they keep coming.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (d->Running() && std::chrono::steady_clock::now() < until) {
        EmitPropertiesChanged(h, "Other");
        std::this_thread::sleep_for(200ms);
    }
    auto st = d->Wait(1s);
    ASSERT_TRUE(st) << "signals kept the daemon alive";
    EXPECT_EQ(*st, 0);
}

TEST(DaemonLifecycle, UserDataSignalsOfOtherProgramsChangeNothing) {
    // The objects learn of a change of the user data from the cloud service inside the
    // process; a signal of that shape from any other program is not theirs to act on.
    DaemonHarness h(kDebugSettings);
    auto d = h.Start();
    ASSERT_TRUE(WaitFor([&] { return h.Log().find("所有dbus 导出完毕") != std::string::npos; }, 10s));
    EmitPropertiesChanged(h, "UserData");
    EmitPropertiesChanged(h, "Other");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(h.Log().find("session user info update"), std::string::npos) << h.Log();
    EXPECT_TRUE(d->Running());
}
