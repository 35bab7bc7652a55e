// The test environment itself: each component starts, answers and goes away, and nothing
// a test program starts outlives it, however the program ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "support/bus_client.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TestEnv, PrivateBusKeyringAndSecretToolRoundTrip) {
    DBusDaemon bus;
    Keyring keyring(bus.address());
    auto env = keyring.Env();
    // printf adds no newline, so the stored secret is exactly the six bytes the lookup below is
    // compared with. Both commands need the keyring's environment to reach this bus and not the
    // user's own.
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
    // The body is thrown away and -w prints the response code, so the command's whole output is
    // that code.
    auto out = RunCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", s3.endpoint() + "/bucket"});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "200");
}

namespace {

// Gone, or a zombie that nobody here can wait for any more.
bool Gone(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The proc entry disappears once a process has been reaped, so an empty read counts as gone.
    if (stat.empty()) return true;
    // The command name stands in parentheses and may itself hold spaces or brackets, so the search
    // runs from the end. In "4711 (sh) Z 1" the last bracket is at index 8 and the state letter at
    // index 10.
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// Takes what follows "name=" up to the newline, so "SLEEPER=812\n" gives "812". A line whose
// newline has not arrived does not match, and no match gives an empty string, which atoi in the
// callers turns into 0.
std::string Printed(const std::string& out, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(name + "=([^\n]*)\n"))) return "";
    return m[1];
}

}  // namespace

// Run only as a child of LeftoversEndWithTheProgram: keeps its world in objects that are
// never destroyed, like a program-wide fixture made with new, then ends as it is told.
TEST(TestEnvChild, DISABLED_LeaveEverythingBehind) {
    const char* how = std::getenv("TAVRIN_TEST_END");
    ASSERT_NE(how, nullptr);
    auto* bus = new DBusDaemon();
    // A grandchild in the process group of a child that is still running.
    auto* shell = new Process({.argv = {"sh", "-c", "sleep 300 & echo SLEEPER=$!; wait"}});
    ASSERT_TRUE(shell->WaitOutput("SLEEPER=", 10s));
    auto* dir = new TempDir("tavrin-leftover");
    // The bus directory is the socket's parent: "unix:path=/tmp/a/bus" loses its ten-character
    // prefix and then its last component, leaving "/tmp/a".
    std::printf("BUS=%d\nBUS_DIR=%s\nSLEEPER=%s\nDIR=%s\n", bus->pid(),
                fs::path(bus->address().substr(std::string("unix:path=").size())).parent_path().c_str(),
                Printed(shell->Stdout(), "SLEEPER").c_str(), dir->path().c_str());
    // Neither abort nor SIGKILL flushes stdio, so without this the parent could find no pids or
    // paths to check.
    std::fflush(stdout);
    const std::string end = how;
    if (end == "exit") std::exit(3);
    if (end == "abort") std::abort();
    // SIGKILL cannot be caught, so no handler or destructor in this program gets to run; the
    // cleanup has to come from outside it.
    if (end == "kill") ::raise(SIGKILL);
    // "return": the test passes and the program ends normally.
}

// Runs this same binary again once per way of ending, reads the pids and paths the child printed,
// then checks that they vanish. An end by signal is expected as 128 plus the signal number: 134
// for abort, 137 for kill.
TEST(TestEnv, LeftoversEndWithTheProgram) {
    struct Case {
        std::string end;
        int status;
    } cases[] = {{"return", 0}, {"exit", 3}, {"abort", 128 + SIGABRT}, {"kill", 128 + SIGKILL}};
    const std::string self = fs::canonical("/proc/self/exe");
    for (const auto& c : cases) {
        // The filter keeps the child from running this test again and so recursing; the second
        // flag is needed because the DISABLED_ prefix would otherwise skip the one test selected.
        Process child({.argv = {self, "--gtest_filter=TestEnvChild.DISABLED_LeaveEverythingBehind",
                                "--gtest_also_run_disabled_tests"},
                       .env = {{"TAVRIN_TEST_END", c.end}}});
        auto status = child.Wait(60s);
        ASSERT_TRUE(status) << c.end;
        EXPECT_EQ(*status, c.status) << c.end << "\n" << child.Stdout() << child.Stderr();
        const std::string out = child.Stdout();
        const pid_t bus = std::atoi(Printed(out, "BUS").c_str());
        const pid_t sleeper = std::atoi(Printed(out, "SLEEPER").c_str());
        const std::string bus_dir = Printed(out, "BUS_DIR"), dir = Printed(out, "DIR");
        // A missing pid would read as 0, which has no proc entry and so would pass as gone. The
        // guards on the two paths serve the same end, since an empty path does not exist either.
        ASSERT_GT(bus, 0) << c.end << "\n" << out << child.Stderr();
        ASSERT_GT(sleeper, 0) << c.end << "\n" << out;
        ASSERT_FALSE(bus_dir.empty());
        ASSERT_FALSE(dir.empty());
        // Polled, because the processes may finish dying only after the child's own status has
        // been collected.
        EXPECT_TRUE(WaitFor([&] { return Gone(bus) && Gone(sleeper); }, 10s))
            << c.end << ": bus " << bus << " or grandchild " << sleeper << " still runs";
        EXPECT_TRUE(WaitFor([&] { return !fs::exists(bus_dir) && !fs::exists(dir); }, 10s))
            << c.end << ": " << bus_dir << " or " << dir << " still exists";
    }
}

// Without a "wait" the shell exits at once while its sleep has 300 seconds left. The sleeper must
// be gone within 5 seconds while the Process object is still in scope, so its destructor cannot be
// what ends it.
TEST(TestEnv, WhatAChildLeftInItsGroupEndsWithIt) {
    Process shell({.argv = {"sh", "-c", "sleep 300 & echo SLEEPER=$!"}});
    ASSERT_EQ(shell.Wait(10s), 0);
    const pid_t sleeper = std::atoi(Printed(shell.Stdout(), "SLEEPER").c_str());
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(WaitFor([&] { return Gone(sleeper); }, 5s));
}

TEST(TestEnv, CallsAnswerRepliesAndErrorsAndDecodersCheckTheType) {
    DBusDaemon bus;
    BusAnswer names = CallAt(bus.address(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", g_variant_new("(s)", "org.freedesktop.DBus"));
    ASSERT_TRUE(names.ok()) << names.Describe();
    EXPECT_EQ(ReplyValue<bool>(names), true);
    EXPECT_EQ(ReplyValue<std::string>(names), std::nullopt) << "a (b) reply is no string";
    EXPECT_EQ(VariantReplyValue<bool>(names), std::nullopt) << "nor a variant";

    // An unowned name makes the bus itself answer with an error, which gives a known error name
    // and text to check.
    BusAnswer missing = CallAt(bus.address(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", g_variant_new("(s)", "com.tavrin.Nobody"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_name, "org.freedesktop.DBus.Error.NameHasNoOwner");
    EXPECT_TRUE(missing.error_has_body);
    EXPECT_NE(missing.error_text.find("com.tavrin.Nobody"), std::string::npos) << missing.error_text;
    // Decoding an error answer gives no value, just as a reply of the wrong type does.
    EXPECT_EQ(ReplyValue<std::string>(missing), std::nullopt);

    TempDir nowhere;
    // Nothing listens in a fresh directory, so the connection fails before any call is made. The
    // answer then carries a marker in place of a D-Bus error name.
    BusAnswer unreachable = CallAt("unix:path=" + (nowhere / "socket"), "org.freedesktop.DBus", "/", "x.y", "Z",
                                   g_variant_new("(s)", "dropped"));
    EXPECT_EQ(unreachable.error_name, "(no connection)");

    // Kept open to the end of the test: its unique name lasts only as long as the connection, and
    // the lookup by pid needs a connection of this process to find.
    auto conn = ConnectBus(bus.address());
    const std::string me = g_dbus_connection_get_unique_name(conn.get());
    EXPECT_EQ(UniqueNameOfPid(bus.address(), ::getpid(), 5s).empty(), false);
    EXPECT_TRUE(PingName(bus.address(), me));
    EXPECT_FALSE(PingName(bus.address(), "com.tavrin.Nobody"));
}

TEST(TestEnv, SignalRecorderSeesSignalsOnItsOwnOrABorrowedConnection) {
    DBusDaemon bus;
    auto shared = ConnectBus(bus.address());
    // Subscribed before the first signal and kept through the inner scope, so it counts the Ticks
    // 1, 3 and 4, while the borrowed recorder sees just 1 and 3.
    SignalRecorder own(bus.address(), "com.tavrin.test.Probe", "Tick");
    {
        SignalRecorder borrowed(shared.get(), "com.tavrin.test.Probe", "Tick");
        EmitSignal(bus.address(), "/p", "com.tavrin.test.Probe", "Tick", g_variant_new("(i)", 1));
        // Same path and interface but another member, so neither recorder may count it.
        EmitSignal(bus.address(), "/p", "com.tavrin.test.Probe", "Other", g_variant_new("(i)", 2));
        EmitSignal(bus.address(), "/p", "com.tavrin.test.Probe", "Tick", g_variant_new("(i)", 3));
        ASSERT_TRUE(borrowed.WaitCount(2, 5s));
        auto bodies = borrowed.Bodies();
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(PrintVariant(bodies[0]), "(1,)");
        EXPECT_EQ(PrintVariant(bodies[1]), "(3,)");
    }
    // The borrowed connection lives on after its recorder and still works.
    EmitSignal(bus.address(), "/p", "com.tavrin.test.Probe", "Tick", g_variant_new("(i)", 4));
    ASSERT_TRUE(own.WaitCount(3, 5s));
    EXPECT_EQ(own.Count(), 3u);
    // A round trip to the bus shows that the shared connection was not closed along with the
    // recorder that borrowed it.
    EXPECT_TRUE(CallOn(shared.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetId", nullptr)
                    .ok());
}
