// Server messages and the periodic work of the cloud service on the real daemon: the
// whitelist kept in the keyring for a server that is down, messages already seen or for
// another region, an application that never answers, and the pull timer replaced on
// every new period setting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cloud/whitelist.h"
#include "support/ovcloud_fixture.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json CloudMsg(const std::string& id, const std::string& appid, const std::string& file) {
    return {{"msgid", id}, {"to_uid", "open-1"}, {"content_type", 2},
            {"content", {{"appid", appid}, {"optType", 1}, {"fileName", file}, {"deviceid", "other-machine"}}}};
}

class OVCloudMessages : public test::OVCloudFixture {
protected:
    std::string Seq() { return test::ReadFile(SeqPath()); }
};

TEST_F(OVCloudMessages, TheWhitelistComesFromTheKeyringWhenTheServerAnswersGarbage) {
    cloud::WhiteItem notes {.Name = "notes",
                            .AppID = "app-notes",
                            .BinPath = "/usr/bin/notes",
                            .MsgCallBack = json({{"dbus_name", kAppName}, {"dbus_path", kAppPath}, {"dbus_method", kAppMethod}}).dump(),
                            .ShowSwitcher = true};
    const std::string cached = cloud::EncodeWhiteList(cloud::BuildWhiteList({notes}));
    Store("ovcloud_whitelist", cached);
    web.Script("/api/v0/access/list", sim::Reply::Raw("<html>busy</html>"));
    routes.SetMessages(json::array({CloudMsg("3", "app-notes", "from-cache.txt")}));
    auto app = StartApp();
    StartDaemon();
    LogIn();

    EXPECT_TRUE(app->WaitOutput(R"(MSG {"msgType":1,"fileName":"from-cache.txt"})", 20s)) << daemon->Stdout();
    EXPECT_NE(test::ReplyString(Call("SwitcherDump")).find("/usr/bin/notes"), std::string::npos);
    EXPECT_FALSE(web.Requests("/api/v0/access/list").empty());
    // The failed fetch neither replaced nor emptied the copy.
    EXPECT_EQ(Stored("ovcloud_whitelist"), std::optional<std::string>(cached));
    EXPECT_TRUE(test::ReplyBool(Call("Available")));
}

// Messages the client must not act on: numbers already handled (a server resending them),
// and application messages while the account is outside the region, which are not
// recorded either, so they come again once the region allows them.
TEST_F(OVCloudMessages, SeenNumbersAndOtherRegionsAreSkipped) {
    struct Case {
        const char* name;
        const char* region;
        const char* seq_before;  // nullptr: no file
        json messages;
        const char* delivered;   // nullptr: nothing reaches the app
        const char* seq_after;
        const char* log_line;    // a line that says the pull got to the skipped message (nullptr: the delivery says it)
    } cases[] = {
        {"already seen", "CN", R"({"open-1":10})",
         json::array({CloudMsg("9", "app-notes", "old-9"), CloudMsg("10", "app-notes", "old-10"),
                      CloudMsg("11", "app-notes", "new-11")}),
         R"(MSG {"msgType":1,"fileName":"new-11"})", R"({"open-1":11})", nullptr},
        {"other region", "HK", nullptr,
         json::array({{{"msgid", "4"}, {"to_uid", "open-1"}, {"content_type", 1},
                       {"content", {{"unionid", "someone-else"}, {"optType", 1}}}},
                      CloudMsg("5", "app-notes", "hk-5")}),
         nullptr, R"({"open-1":4})", "地区不是国内，不允许次操作"},
    };
    routes.SetResendSeen(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CloudAccount account;
        account.region = c.region;
        cloud.SetAccount(account);
        routes.SetMessages(c.messages);
        ::unlink(SeqPath().c_str());
        if (c.seq_before) test::WriteFile(SeqPath(), c.seq_before);
        auto app = StartApp();
        StartDaemon();
        LogIn();

        if (c.log_line) {
            ASSERT_TRUE(daemon->WaitOutput(c.log_line, 20s)) << daemon->Stdout();
        }
        EXPECT_TRUE(test::WaitFor([&] { return Seq() == c.seq_after; }, 10s)) << Seq();
        if (c.delivered) {
            EXPECT_TRUE(app->WaitOutput(c.delivered, 20s)) << app->Stdout();
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(app->Stdout().find("old-"), std::string::npos) << app->Stdout();
        EXPECT_EQ(app->Stdout().find("hk-"), std::string::npos) << app->Stdout();
        EXPECT_EQ(Seq(), c.seq_after);

        daemon.reset();
        client.reset();
        (void)test::RunCommand({"secret-tool", "clear", "service", "ovcloud_session", "username", test::kKeyringUser},
                               keyring.Env());
    }
}

// An application that takes the call and never answers holds its message for the bus
// call's time-out only; the pull then goes on to the next message and records both.
TEST_F(OVCloudMessages, AnAppThatNeverAnswersDoesNotStopThePull) {
    routes.SetWhiteList(json::array(
        {sim::CloudServiceRoutes::App("stuck", "app-stuck", "/usr/bin/stuck", "com.example.Stuck", "/com/example/Stuck",
                                      "com.example.Stuck.OnMessage"),
         sim::CloudServiceRoutes::App("notes", "app-notes", "/usr/bin/notes", kAppName, kAppPath, kAppMethod)}));
    routes.SetMessages(json::array({CloudMsg("20", "app-stuck", "stuck.txt"), CloudMsg("21", "app-notes", "after.txt")}));
    auto stuck = StartApp("com.example.Stuck", "/com/example/Stuck", "com.example.Stuck.OnMessage", true);
    auto notes = StartApp();
    StartDaemon();
    LogIn();

    ASSERT_TRUE(stuck->WaitOutput("stuck.txt", 20s)) << daemon->Stdout();
    // Waiting on the app ties up none of the service's other work.
    EXPECT_TRUE(test::ReplyBool(Call("Available", nullptr, 2s)));
    EXPECT_TRUE(notes->WaitOutput(R"(MSG {"msgType":1,"fileName":"after.txt"})", 40s)) << daemon->Stdout();
    EXPECT_TRUE(test::WaitFor([&] { return Seq() == R"({"open-1":21})"; }, 5s)) << Seq();
    EXPECT_NE(daemon->Stdout().find("Failed launch the method:[com.example.Stuck.OnMessage]"), std::string::npos);
}

// Every login and whitelist refresh sets the periods anew; the timers they replace must
// stop, or each login would add another pull per period.
TEST_F(OVCloudMessages, NewPeriodsReplaceThePullTimerInsteadOfAddingOne) {
    Settings({{"MsgPullCycle", "1"}});
    StartDaemon();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            ASSERT_TRUE(Call("Logout").ok());
            ASSERT_TRUE(test::WaitFor([&] { return !Stored("ovcloud_session").has_value(); }, 10s));
        }
        LogIn();
        client.reset();
    }
    ASSERT_TRUE(test::WaitFor([&] { return Stored("ovcloud_session").has_value(); }, 10s));
    std::this_thread::sleep_for(1500ms);
    const std::size_t before = web.Requests("/api/v0/msg/client").size();
    std::this_thread::sleep_for(4s);
    const std::size_t pulls = web.Requests("/api/v0/msg/client").size() - before;
    // One a second: four, give or take one for where the window falls.
    EXPECT_GE(pulls, 3u);
    EXPECT_LE(pulls, 5u);
}

}  // namespace
}  // namespace tavrin
