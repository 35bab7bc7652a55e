// The cloud service keeping the session on the real daemon: expiry and the daily renewal
// (with the daemon's wall clock moved by libfaketime), the clean-up of a half-filled
// record at start, a keyring that never answers, and the master switch handed on to the
// sync service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/keyring.h"
#include "support/fake_wall_clock.h"
#include "support/ovcloud_fixture.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::BusAnswer;
using test::BusRecorder;

constexpr const char* kStatusRule = "type='signal',path='/com/tavrin/ovcloud/Daemon',member='LoginStatus'";
constexpr const char* kStateRule = "type='signal',path='/com/tavrin/tavrinid',interface='com.tavrin.tavrinid',member='LoginState'";

std::vector<std::string> Bodies(const BusRecorder& r) {
    std::vector<std::string> out;
    for (const auto& m : r.Messages()) out.push_back(test::PrintVariant(g_dbus_message_get_body(m.get())));
    return out;
}

class OVCloudUpkeep : public test::OVCloudFixture {
protected:
    void SetUp() override {
        test::OVCloudFixture::SetUp();
        if (test::FakeWallClock::Library().empty()) GTEST_SKIP() << "libfaketime is not installed (Debian package faketime)";
    }
    test::FakeWallClock clock {home.path()};

    size_t Renewals() { return web.Requests("/api/v0/refresh").size(); }
    // Logs in with the daemon's clock at `wall` (Unix seconds, UTC) and waits for the first
    // renewal, which follows every login.
    void LogInAt(int64_t wall) {
        clock.Set(wall - static_cast<int64_t>(clock.Now() - clock.offset()));
        StartDaemon(clock.Env());
        LogIn();
        ASSERT_TRUE(test::WaitFor([&] { return Renewals() == 1; }, 15s)) << daemon->Stdout();
    }
};

// The start of the UTC day after the machine's today, plus `sec`.
int64_t TomorrowAt(int64_t sec) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return (now / 86400 + 1) * 86400 + sec;
}

// A login in the last hour of the day is renewed at the midnight that follows, not a day
// later.
TEST_F(OVCloudUpkeep, ALoginLateInTheEveningIsRenewedAtTheNextMidnight) {
    const int64_t midnight = TomorrowAt(0);
    ASSERT_NO_FATAL_FAILURE(LogInAt(midnight - 45));
    ASSERT_LT(clock.Now(), midnight - 5) << "the login took too long to show the renewal at midnight";
    double seen = 0;
    ASSERT_TRUE(test::WaitFor(
        [&] {
            seen = clock.Now();
            return Renewals() >= 2;
        },
        75s))
        << daemon->Stdout();
    EXPECT_GE(seen, midnight) << "renewed before midnight";
    EXPECT_LT(seen, midnight + 5) << "renewed late";
    EXPECT_TRUE(web.Requests("/api/v0/logout").empty());
}

// Moved a day and more forward (a night in suspend, a corrected clock), the watcher renews
// at its next look; and a session about to expire is logged out before it does, whatever the
// clock did on the way there.
TEST_F(OVCloudUpkeep, AfterTheClockJumpsTheSessionIsRenewedAndLoggedOutOnTime) {
    // Tokens expire around noon, three days on, so that no new day (and with it a renewal
    // that would push the expiry away) begins between the jumps below.
    const int64_t noon = TomorrowAt(12 * 3600) + 2 * 86400;
    const auto lifetime = std::chrono::seconds(noon - static_cast<int64_t>(clock.Now() - clock.offset()));
    sim::CloudAccount account;
    account.lifetime = lifetime;
    cloud.SetAccount(account);
    ASSERT_NO_FATAL_FAILURE(LogInAt(noon - 28 * 3600));

    clock.Set(clock.offset() + 26 * 3600);
    // The machine's clock did not move, so nothing tells the kernel's timer: the watcher sees
    // the new time at its next look, which the fake clock's setting makes come every 5 s.
    ASSERT_TRUE(test::WaitFor([&] { return Renewals() >= 2; }, 65s)) << daemon->Stdout();
    const double renewed_real = clock.Now() - clock.offset();
    const double expiry = renewed_real + static_cast<double>(lifetime.count());  // of the renewed token
    EXPECT_TRUE(web.Requests("/api/v0/logout").empty());

    // 75 seconds before expiry on the daemon's clock.
    clock.Set(static_cast<int64_t>(expiry - 75 - renewed_real));
    double seen = 0;
    ASSERT_TRUE(test::WaitFor(
        [&] {
            seen = clock.Now();
            return !web.Requests("/api/v0/logout").empty();
        },
        80s))
        << daemon->Stdout();
    EXPECT_LT(seen, expiry) << "logged out " << seen - expiry << " s after the session expired\n" << daemon->Stdout();
    EXPECT_GE(seen, expiry - 15) << "logged out long before the expiry";
    EXPECT_EQ(web.Requests("/api/v0/logout")[0].Header("Token"), cloud.CurrentToken());
    EXPECT_TRUE(test::WaitFor([&] { return !Stored("ovcloud_session").has_value(); }, 10s));
}

// A record left with a user name but no token is emptied at start, in memory only.
TEST_F(OVCloudUpkeep, AHalfFilledRecordIsClearedAtStart) {
    struct Case {
        const char* name;
        const char* record;
        bool cleared;
    } cases[] = {
        {"user name without token", R"({"unionid":"union-1","openid":"open-1","username":"tester","token":""})", true},
        {"no user name", R"({"unionid":"union-1","openid":"open-1","username":"","token":""})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store("ovcloud_session", c.record);
        BusRecorder status(h.session.address(), {kStatusRule});
        BusRecorder state(h.session.address(), {kStateRule});
        web.ClearRequests();
        StartDaemon();
        ASSERT_TRUE(daemon->WaitOutput("所有dbus 导出完毕", 10s)) << daemon->Stdout();
        if (c.cleared) {
            ASSERT_TRUE(status.WaitForCount(1, 10s));
            EXPECT_EQ(Bodies(status), std::vector<std::string> {"([<3>],)"});
            ASSERT_TRUE(state.WaitForCount(1, 10s));
            EXPECT_EQ(Bodies(state), std::vector<std::string> {"(2, '')"});
            EXPECT_NE(UserData().find("'username': <''>"), std::string::npos) << UserData();
        } else {
            EXPECT_TRUE(test::ReplyBool(Call("Available")));
            std::this_thread::sleep_for(500ms);
            EXPECT_TRUE(status.Messages().empty());
            EXPECT_TRUE(state.Messages().empty());
        }
        // Neither the keyring nor a server is touched.
        EXPECT_EQ(Stored("ovcloud_session"), std::optional<std::string>(c.record));
        EXPECT_TRUE(web.Requests("/api/v0/logout").empty());
        EXPECT_TRUE(web.Requests("/oauth2/logout").empty());
        daemon.reset();
    }
}

// A Secret Service that owns its name and never answers: every keyring call gives up
// after one second, the failure is logged, and the daemon keeps serving.
TEST_F(OVCloudUpkeep, AStalledKeyringDelaysButNeverStopsTheService) {
    test::DBusDaemon bus;  // a session bus of its own, where the keyring is the stand-in
    test::SilentService secrets(bus.address(), "org.freedesktop.secrets");
    auto env = Env({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    const auto started = std::chrono::steady_clock::now();
    daemon = std::make_unique<test::Process>(
        test::Process::Options {.argv = {test::BinaryDir() + "/tavrin-tavrinid-daemon"}, .env = env});
    ASSERT_TRUE(test::WaitForName(bus.address(), test::kOVName, 20s)) << daemon->Stdout();
    auto call = [&](const char* method, GVariant* args = nullptr) {
        return test::CallAt(bus.address(), test::kOVName, test::kOVPath, test::kOVName, method, args, 10s);
    };
    EXPECT_TRUE(test::ReplyBool(call("Available")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_GE(secrets.Calls(), 1);

    // A login whose session cannot be stored reports it; the service goes on serving.
    auto client_env = env;
    client = std::make_unique<test::Process>(
        test::Process::Options {.argv = {test::BinaryDir() + "/sim/sim-login_client"}, .env = client_env});
    ASSERT_TRUE(client->WaitOutput("READY", 10s));
    EXPECT_TRUE(call("Login").ok());
    ASSERT_TRUE(client->WaitOutput("CALLBACK OnAuthorized", 30s)) << client->Stdout() << daemon->Stdout();
    EXPECT_TRUE(test::ReplyBool(call("Available")));
    BusAnswer dump = call("SwitcherDump");
    EXPECT_TRUE(dump.ok()) << dump.Describe();
    // Both the start (reading) and the login (storing) ran into the deadline and said so.
    EXPECT_TRUE(test::WaitFor([&] { return daemon->Stdout().find(daemon::keyring::kSetTimeoutText) != std::string::npos; }, 5s))
        << daemon->Stdout();
    EXPECT_NE(daemon->Stdout().find(daemon::keyring::kGetTimeoutText), std::string::npos);
    EXPECT_TRUE(daemon->Running());
}

// The master switch is one value with the daemon's own sync service, which announces each
// change before the cloud service does; an app switch stays the cloud service's.
TEST_F(OVCloudUpkeep, TheMasterSwitchIsSharedWithTheSyncService) {
    StartDaemon();
    LogIn();
    BusRecorder changes(h.session.address(), {"type='signal',member='SwitcherChange'"});

    struct Step {
        const char* name;
        bool on;
        bool shared;
    } steps[] = {{"enabled", true, true}, {"/usr/bin/notes", true, false}, {"enabled", false, true}};
    std::vector<std::string> want;
    for (const auto& s : steps) {
        BusAnswer a = Call("SwitcherSet", g_variant_new("(sb)", s.name, s.on));
        ASSERT_TRUE(a.ok()) << s.name << " " << a.Describe();
        const std::string body = fmt::format("('{}', {})", s.name, s.on ? "true" : "false");
        const std::string cloud_body = fmt::format("([<'{}'>, <{}>],)", s.name, s.on ? "true" : "false");
        if (s.shared) want.push_back("/com/tavrin/sync/Daemon " + body);
        want.push_back("/com/tavrin/ovcloud/Daemon " + cloud_body);
    }
    ASSERT_TRUE(changes.WaitForCount(want.size(), 5s));
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> got;
    for (const auto& m : changes.Messages())
        got.push_back(std::string(g_dbus_message_get_path(m.get())) + " " +
                      test::PrintVariant(g_dbus_message_get_body(m.get())));
    EXPECT_EQ(got, want);
    EXPECT_FALSE(test::ReplyBool(Call("SwitcherGet", g_variant_new("(s)", "enabled"))));
    BusAnswer sync = test::CallAt(h.session.address(), "com.tavrin.sync.Daemon", "/com/tavrin/sync/Daemon",
                                  "com.tavrin.sync.Daemon", "SwitcherGet", g_variant_new("(s)", "enabled"));
    ASSERT_TRUE(sync.ok()) << sync.Describe();
    EXPECT_FALSE(test::ReplyBool(sync));
}

}  // namespace
}  // namespace tavrin
