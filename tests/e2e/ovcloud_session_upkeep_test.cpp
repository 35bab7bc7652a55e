// The cloud service keeping the session on the real daemon: expiry and the daily renewal
// (with the watcher's clock shifted under the test root), the clean-up of a half-filled
// record at start, a keyring that never answers, and the master switch handed on to the
// sync service.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/keyring.h"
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
    void ShiftClock(int64_t seconds) { h.root.Write("/.test-clock-offset", std::to_string(seconds)); }
};

// One session through a quiet day, the first tick of the next day, and the day after its
// expiry. The watcher looks every 5 seconds while its clock is shifted.
TEST_F(OVCloudUpkeep, TheWatcherRenewsOnANewDayAndLogsOutBeforeExpiry) {
    sim::CloudAccount account;
    account.lifetime = std::chrono::hours(72);
    cloud.SetAccount(account);
    ShiftClock(0);
    StartDaemon();
    BusRecorder status(h.session.address(), {kStatusRule});
    LogIn();
    ASSERT_TRUE(test::WaitFor([&] { return Stored("ovcloud_session").has_value(); }, 5s));

    // A login is not a renewal: the first tick renews, with the login's token.
    const std::string login_token = cloud.CurrentToken();
    ASSERT_TRUE(test::WaitFor([&] { return web.Requests("/api/v0/refresh").size() == 1; }, 10s)) << daemon->Stdout();
    EXPECT_EQ(web.Requests("/api/v0/refresh")[0].Header("Token"), login_token);
    const std::string renewed = cloud.CurrentToken();
    EXPECT_NE(renewed, login_token);
    ASSERT_TRUE(test::WaitFor(
        [&] {
            auto s = Stored("ovcloud_session");
            return s && s->find(renewed) != std::string::npos;
        },
        10s))
        << "the renewed token was not saved";

    // Renewed today: the next tick leaves it alone.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(web.Requests("/api/v0/refresh").size(), 1u);

    // On the next day the first tick renews again and the login stays.
    ShiftClock(86400);
    ASSERT_TRUE(test::WaitFor([&] { return web.Requests("/api/v0/refresh").size() >= 2; }, 10s)) << daemon->Stdout();
    EXPECT_EQ(web.Requests("/api/v0/refresh")[1].Header("Token"), renewed);
    EXPECT_TRUE(web.Requests("/api/v0/logout").empty());

    // Three days on, the renewed token is less than 10 seconds from expiry: logged out,
    // and the cloud-side logout carries the token of the moment.
    ShiftClock(3 * 86400);
    ASSERT_TRUE(test::WaitFor([&] { return !web.Requests("/api/v0/logout").empty(); }, 15s)) << daemon->Stdout();
    EXPECT_EQ(web.Requests("/api/v0/logout")[0].Header("Token"), cloud.CurrentToken());
    EXPECT_TRUE(test::WaitFor([&] { return !Stored("ovcloud_session").has_value(); }, 10s));
    // (4, the switches refreshed, may come in between: it is announced from its own task.)
    auto has = [&](const char* body) {
        auto b = Bodies(status);
        return std::find(b.begin(), b.end(), body) != b.end();
    };
    EXPECT_TRUE(test::WaitFor([&] { return has("([<3>],)"); }, 10s));
    EXPECT_TRUE(has("([<1>],)"));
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
