// The cloud service's login lifecycle on the real daemon: private buses, a real keyring,
// the web stand-in and the login-client stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "lib/cloud_service_routes.h"
#include "lib/cloud_session_routes.h"
#include "lib/web_server.h"
#include "support/bus_client.h"
#include "support/daemon_harness.h"
#include "support/test_env.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::BusAnswer;

// Each test drives a daemon process over D-Bus and checks what comes out on five sides: bus
// replies and signals, keyring entries, HTTP requests seen by the local web server, helper process
// output, and files. The fixture builds the servers, home directory, session bus and keyring
// first; the daemon and login client start only when a test asks. Logging in takes two steps:
// Login is called on the daemon, then the client calls OnAuthorized back, and only that callback
// completes it. Signal recorders have to exist before the action they observe, since D-Bus does
// not replay signals to late subscribers.
constexpr const char* kName = "com.tavrin.ovcloud.Daemon";
constexpr const char* kPath = "/com/tavrin/ovcloud/Daemon";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // Only the first match is replaced. If the text is missing, find gives npos and replace throws
    // std::out_of_range, so a changed settings template stops the test instead of leaving the
    // daemon with the original value.
    text.replace(text.find(from), from.size(), to);
    return text;
}
std::string SettingsFor(const std::string& url, const std::string& cache) {
    std::string ini = test::ReadFile(test::SourceDir() + "/data/settings.ini");
    ini = Replace(ini, "https://cloud.tavrin.com", url);
    // The path is inserted right after the equals sign and the rest of that line stays behind it,
    // so this relies on the template having no value there.
    return Replace(ini, "CacheDir =", "CacheDir = " + cache);
}

// One daemon with everything it talks to.
class OVCloudLogin : public ::testing::Test {
protected:
    // Declaration order matters from here on, because members are built top to bottom: the harness
    // settings need the web address and the home directory, and the keyring needs the harness's
    // session bus. Destruction runs in reverse, so both processes go before the bus and servers
    // they use.
    sim::WebServer web;
    sim::CloudSessionService cloud {web};
    sim::CloudServiceRoutes routes {web};
    test::TempDir home {"tavrin-home"};
    test::DaemonHarness h {SettingsFor(web.url(), home / "cache")};
    test::Keyring keyring {h.session.address()};
    std::unique_ptr<test::Process> daemon, client;

    std::map<std::string, std::string> Env() {
        auto env = h.Env();
        // Later assignments win: keyring variables override the harness's, and the two lines below
        // override both, which keeps the daemon's home in the temporary directory and its OAuth
        // traffic on the local server.
        for (auto& [k, v] : keyring.Env()) env[k] = v;
        env["HOME"] = home.path();
        env["TAVRINID_OAUTH_URI"] = web.url();
        return env;
    }

    void SetUp() override {
        // Written before a test starts the daemon. The edition and the two version numbers come
        // back in the whitelist request, where 20 and 9 are expected as "20.9".
        h.root.Write("/etc/os-version", "[Version]\nEditionName=Professional\nMajorVersion=20\nMinorVersion=9\n");
        routes.SetWhiteList(nlohmann::json::array({sim::CloudServiceRoutes::App(
            "notes", "app-notes", "/usr/bin/notes", "com.example.Notes", "/com/example/Notes", "com.example.Notes.OnMessage")}));
    }

    void StartDaemon() {
        daemon = std::make_unique<test::Process>(test::Process::Options {
            .argv = {test::BinaryDir() + "/tavrin-tavrinid-daemon"}, .env = Env()});
        // Owning the bus name is the sign that calls can be made. A failed assertion in a helper
        // like this returns from the helper only, not from the test that called it.
        ASSERT_TRUE(test::WaitForName(h.session.address(), kName, 20s)) << daemon->Stdout();
    }
    void StartClient(std::vector<std::string> args = {}) {
        // The program path has to be the first argument, so the caller's options are shifted
        // behind it.
        args.insert(args.begin(), test::BinaryDir() + "/sim/sim-login_client");
        client = std::make_unique<test::Process>(test::Process::Options {.argv = args, .env = Env()});
        ASSERT_TRUE(client->WaitOutput("READY", 10s)) << client->Stderr();
    }
    BusAnswer Call(const std::string& method, GVariant* args = nullptr) {
        // The same string serves as bus name and as interface. Properties are read through the
        // standard Properties interface instead, so those reads use CallAt directly.
        return test::CallAt(h.session.address(), kName, kPath, kName, method, args);
    }
    // Looks the entry up with the keyring's own environment, from outside the daemon. The tests
    // take an empty result to mean that no such entry exists.
    std::optional<std::string> Stored(const std::string& service) {
        return test::RunCommand({"secret-tool", "lookup", "service", service, "username", "tavrinid-sync-daemon"},
                                keyring.Env());
    }
    // Logs in through the stand-in login client.
    void LogIn() {
        StartClient();
        BusAnswer a = Call("Login");
        ASSERT_TRUE(a.ok()) << a.Describe();
        // A successful Login reply does not mean the session exists, only that the request was
        // taken. The client prints this line once its OnAuthorized call has succeeded, so waiting
        // for it is what makes later checks valid.
        ASSERT_TRUE(client->WaitOutput("CALLBACK OnAuthorized ok", 20s)) << client->Stdout() << daemon->Stdout();
    }
};

// Follows one login through each place it leaves a trace, then uses the session for account
// requests. The steps share one daemon, so request counts depend on their order.
TEST_F(OVCloudLogin, LoginThroughTheClientStoresTheSessionAndAnnouncesIt) {
    StartDaemon();
    test::BusRecorder state(h.session.address(), {"type='signal',path='/com/tavrin/tavrinid',interface='com.tavrin.tavrinid',member='LoginState'"});
    test::BusRecorder status(h.session.address(), {"type='signal',path='/com/tavrin/ovcloud/Daemon',member='LoginStatus'"});

    // A callback that is not the login client's answer changes nothing and sends nothing.
    BusAnswer forged = Call("OnAuthorized", g_variant_new("(ss)", "auth-code-1", "tavrinid"));
    EXPECT_EQ(forged.error_name, "com.tavrin.ovcloud.Daemon.OnAuthorized");
    EXPECT_TRUE(web.Requests("/api/v0/login").empty());

    LogIn();
    const std::string url = web.url();
    // LogIn has already seen the callback, which comes after registration and authorization, so a
    // short wait is enough for these two lines.
    EXPECT_TRUE(client->WaitOutput(
        R"(REGISTER ["tavrin-tavrinid-daemon","com.tavrin.ovcloud.Daemon","/com/tavrin/ovcloud/Daemon","com.tavrin.ovcloud.Daemon"])", 1s));
    EXPECT_TRUE(client->WaitOutput(
        R"(AUTHORIZE ["tavrin-tavrinid-daemon",["base","user","sync"],")" + url + R"(/oauth/callback","tavrinid"])", 1s))
        << client->Stdout();

    auto stored = Stored("ovcloud_session");
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->find(R"("unionid":"union-1")"), std::string::npos) << *stored;

    // LoginStatus 4 (switches refreshed) is announced from a task of its own and may come first.
    EXPECT_TRUE(test::WaitFor(
        [&] {
            // Searches all recorded messages instead of taking the first, so the order of
            // announcements does not matter. The expected body is a tuple holding an array with
            // the single variant 1.
            for (const auto& m : status.Messages())
                if (test::PrintVariant(g_dbus_message_get_body(m.get())) == "([<1>],)") return true;
            return false;
        },
        10s));
    ASSERT_TRUE(state.WaitForCount(1, 10s));
    // The body pairs state 1 with the union id and the uid, the same values that UserData shows
    // below.
    EXPECT_EQ(test::PrintVariant(g_dbus_message_get_body(state.Messages()[0].get())), "(1, 'union-1', '1001')");

    BusAnswer ud = test::CallAt(h.session.address(), kName, kPath, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", kName, "UserData"));
    ASSERT_TRUE(ud.ok()) << ud.Describe();
    const std::string printed = test::PrintVariant(ud.reply);
    // Entries with a value are matched whole; for the picture, mail and phone only the key has to
    // be present.
    for (const char* key : {"'unionid': <'union-1'>", "'openid': <'open-1'>", "'uid': <'1001'>", "'username': <'tester'>",
                            "'nickname': <'Tester'>", "'region': <'CN'>", "'profile_image'", "'email'", "'phone'",
                            "'wechat_nickname': <'wx-tester'>"})
        EXPECT_NE(printed.find(key), std::string::npos) << key << " in " << printed;
    // Matches the word anywhere in the printed reply, so it covers keys as well as values.
    EXPECT_EQ(printed.find("token"), std::string::npos);

    // The whitelist fetched at login asked for this system and went to the keyring cache.
    auto lists = web.Requests("/api/v0/access/list");
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(lists.back().Query("os_edition"), "Professional");
    EXPECT_EQ(lists.back().Query("os_version"), "20.9");
    auto cached = Stored("ovcloud_whitelist");
    ASSERT_TRUE(cached);
    EXPECT_NE(cached->find("/usr/bin/notes"), std::string::npos);

    // Account requests of the logged-in session.
    EXPECT_EQ(test::ReplyString(Call("UnionLoginToken")), sim::CloudServiceRoutes::kLoginKey);
    EXPECT_TRUE(test::ReplyBool(Call("Available")));
    // Three spaces are refused with code 7501 before a request is made, which the empty request
    // list confirms. This has to come before the valid rename, which adds the one request counted
    // afterwards.
    BusAnswer blank = Call("SetNickname", g_variant_new("(s)", "   "));
    EXPECT_EQ(blank.error_name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_NE(blank.error_text.find("7501"), std::string::npos) << blank.Describe();
    EXPECT_TRUE(web.Requests("/api/daemon/userinfo").empty());
    EXPECT_TRUE(test::ReplyBool(Call("SetNickname", g_variant_new("(s)", " New Name "))));
    auto nick = web.Requests("/api/daemon/userinfo");
    ASSERT_EQ(nick.size(), 1u);
    // The outer spaces are trimmed and the inner one is kept: " New Name " is sent as "New Name".
    EXPECT_EQ(nick[0].body, R"({"nickname":"New Name"})");

    // No secret reached the log.
    EXPECT_EQ(daemon->Stdout().find(sim::CloudSessionService::kTokenPrefix), std::string::npos);
    EXPECT_EQ(daemon->Stdout().find("sim-secret-sid"), std::string::npos);
    EXPECT_EQ(daemon->Stdout().find(sim::CloudServiceRoutes::kLoginKey), std::string::npos);
}

// The account's last sync time is taken over from its switch file at login without a
// change announcement; the login itself is what is announced.
TEST_F(OVCloudLogin, TheLastSyncTimeIsTakenOverQuietlyAtLogin) {
    // The file name ends in the union id of the account that logs in, and the file has to be there
    // before login for its 12345 to be picked up.
    test::WriteFile(home / ".config/tavrin/tavrin-sync-daemon/ovcloud-switcher-union-1.json",
                    R"({"lastSyncTime":12345,"enabled":false})");
    StartDaemon();
    test::BusRecorder changed(h.session.address(),
                              {"type='signal',path='/com/tavrin/ovcloud/Daemon',member='PropertiesChanged'"});
    LogIn();
    auto last_sync = [&] {
        return test::VariantReplyValue<int64_t>(test::CallAt(h.session.address(), kName, kPath,
                                                             "org.freedesktop.DBus.Properties", "Get",
                                                             g_variant_new("(ss)", kName, "LastSyncTime")))
            .value_or(-1);
    };
    EXPECT_EQ(last_sync(), 12345);
    // Waiting for one change first shows that the recorder receives this signal at all; without
    // it, finding no LastSyncTime would prove nothing. The extra second lets late signals arrive.
    ASSERT_TRUE(changed.WaitForCount(1, 5s));  // UserData
    std::this_thread::sleep_for(1s);
    for (const auto& m : changed.Messages())
        EXPECT_EQ(test::PrintVariant(g_dbus_message_get_body(m.get())).find("LastSyncTime"), std::string::npos)
            << test::PrintVariant(g_dbus_message_get_body(m.get()));
}

// Runs the cases against one daemon, so each must leave it able to take the next login. An empty
// expectation means Login itself fails; otherwise Login succeeds and the refusal shows up in the
// client's callback.
TEST_F(OVCloudLogin, CallbacksThatAreNotOursAreRefused) {
    struct Case {
        std::vector<std::string> client_args;
        std::string expect;
    } cases[] = {
        {{"--state", "someone-elses"}, "CALLBACK OnAuthorized error com.tavrin.ovcloud.Daemon.OnAuthorized"},
        {{"--code", "wrong-code"}, "CALLBACK OnAuthorized error com.tavrin.ovcloud.Daemon.OnAuthorized"},
        {{"--fail", "authorize"}, ""},
    };
    StartDaemon();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client_args[0] + " " + c.client_args[1]);
        // Requests from an earlier case would otherwise spoil the check that nothing was sent.
        web.ClearRequests();
        StartClient(c.client_args);
        BusAnswer a = Call("Login");
        if (c.expect.empty()) {
            EXPECT_EQ(a.error_name, "com.tavrin.ovcloud.Daemon.Login");
        } else {
            EXPECT_TRUE(a.ok()) << a.Describe();
            EXPECT_TRUE(client->WaitOutput(c.expect, 20s)) << client->Stdout();
        }
        // A foreign state has to be refused before the code goes to the server. The wrong-code
        // case makes no such claim about requests.
        if (c.client_args[0] == "--state") {
            EXPECT_TRUE(web.Requests("/api/v0/login").empty());
        }
        EXPECT_FALSE(Stored("ovcloud_session"));
        // Ends this client before the next one starts, and after the last case leaves none running
        // for the check below the loop.
        client.reset();
    }
    // Without a login client at all, Login fails and the daemon keeps serving.
    EXPECT_EQ(Call("Login").error_name, "com.tavrin.ovcloud.Daemon.Login");
    EXPECT_TRUE(test::ReplyBool(Call("Available")));
}

// Logout has effects in several places that finish at different times, so the server requests and
// the signals are waited for before their contents are read.
TEST_F(OVCloudLogin, LogoutClearsEverythingAndTellsBothServers) {
    StartDaemon();
    LogIn();
    // Makes sure the entry was there, so that its absence after Logout means it was removed.
    ASSERT_TRUE(test::WaitFor([&] { return Stored("ovcloud_session").has_value(); }, 5s));
    test::BusRecorder state(h.session.address(), {"type='signal',path='/com/tavrin/tavrinid',member='LoginState'"});
    test::BusRecorder status(h.session.address(), {"type='signal',path='/com/tavrin/ovcloud/Daemon',member='LoginStatus'"});
    // Read while the session is live, to compare with the token sent in the logout request.
    const std::string token = cloud.CurrentToken();

    BusAnswer out = Call("Logout");
    ASSERT_TRUE(out.ok()) << out.Describe();
    ASSERT_TRUE(test::WaitFor([&] { return !web.Requests("/api/v0/logout").empty(); }, 10s)) << daemon->Stdout();
    ASSERT_TRUE(test::WaitFor([&] { return !web.Requests("/oauth2/logout").empty(); }, 10s));
    EXPECT_EQ(web.Requests("/api/v0/logout")[0].Header("Token"), token);
    EXPECT_EQ(web.Requests("/oauth2/logout")[0].cookies["iuegqnjuh"], "sim-secret-sid-1");
    EXPECT_EQ(web.Requests("/oauth2/logout")[0].Header("Referer"), web.url());
    EXPECT_FALSE(Stored("ovcloud_session"));

    ASSERT_TRUE(status.WaitForCount(1, 10s));
    EXPECT_EQ(test::PrintVariant(g_dbus_message_get_body(status.Messages()[0].get())), "([<3>],)");
    ASSERT_TRUE(state.WaitForCount(1, 10s));
    EXPECT_EQ(test::PrintVariant(g_dbus_message_get_body(state.Messages()[0].get())), "(2, '')");

    BusAnswer ud = test::CallAt(h.session.address(), kName, kPath, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", kName, "UserData"));
    // The full text is compared: all ten keys stay in the map with empty values, so clients
    // reading a field after logout still find it.
    EXPECT_EQ(test::PrintVariant(ud.reply),
              "(<{'email': <''>, 'nickname': <''>, 'openid': <''>, 'phone': <''>, 'profile_image': <''>, 'region': <''>, "
              "'uid': <''>, 'unionid': <''>, 'username': <''>, 'wechat_nickname': <''>}>,)");

    // A second logout has no token left to give.
    EXPECT_EQ(Call("Logout").error_name, "com.tavrin.ovcloud.Daemon.Logout");
}

TEST_F(OVCloudLogin, MessagesAfterLoginReachTheAppAndAPasswordChangeLogsOut) {
    // Number 10 is a file message for the notes app. Number 11 names the logged-in union id and
    // ends the session, so it comes second, after the app's message.
    routes.SetMessages(nlohmann::json::array({
        {{"msgid", "10"}, {"to_uid", "open-1"}, {"content_type", 2},
         {"content", {{"appid", "app-notes"}, {"optType", 1}, {"fileName", "f.txt"}, {"deviceid", "other-machine"}}}},
        {{"msgid", "11"}, {"to_uid", "open-1"}, {"content_type", 1},
         {"content", {{"unionid", "union-1"}, {"optType", 1}}}},
    }));
    // Both receivers must report READY before the daemon starts, so that they are on the bus when
    // the first pull delivers.
    test::Process app({.argv = {test::BinaryDir() + "/sim/sim-app_callback", "com.example.Notes", "/com/example/Notes",
                                "com.example.Notes.OnMessage"},
                       .env = Env()});
    test::Process notify({.argv = {test::BinaryDir() + "/sim/sim-notify"}, .env = Env()});
    ASSERT_TRUE(app.WaitOutput("READY", 10s));
    ASSERT_TRUE(notify.WaitOutput("READY", 10s));
    // Started by hand instead of through StartDaemon because the language has to differ; zh_TW
    // selects the Traditional Chinese text expected in the notification.
    daemon = std::make_unique<test::Process>(test::Process::Options {
        .argv = {test::BinaryDir() + "/tavrin-tavrinid-daemon"}, .env = [&] {
            auto e = Env();
            e["LANGUAGE"] = "zh_TW";
            return e;
        }()});
    ASSERT_TRUE(test::WaitForName(h.session.address(), kName, 20s));
    LogIn();

    // The app gets a reduced message: optType 1 arrives as msgType 1 beside the file name, without
    // the app id or device id.
    EXPECT_TRUE(app.WaitOutput(R"(MSG {"msgType":1,"fileName":"f.txt"})", 20s)) << app.Stdout() << daemon->Stdout();
    EXPECT_TRUE(notify.WaitOutput(R"(NOTIFY ["ZEL ID",0,"zel-id","","您的ZEL ID密碼已被修改，需要重新登入以確保帳號安全。",[],0,-1])", 20s))
        << notify.Stdout();
    EXPECT_TRUE(test::WaitFor([&] { return !Stored("ovcloud_session").has_value(); }, 10s));
    auto pulls = web.Requests("/api/v0/msg/client");
    ASSERT_FALSE(pulls.empty());
    // No number is stored for this account yet, so the first pull starts from 0.
    EXPECT_EQ(pulls[0].Query("seqid"), "0");
    // Both numbers were recorded for the account.
    const std::string seq = ::getuid() == 0 ? h.root / "/var/log/tavrin-tavrinid-daemon/id"
                                            : home / ".cache/tavrin/tavrin-tavrinid-daemon/seqid/id";
    // One number is kept per account, keyed by the message's to_uid. After 10 and 11 it must read
    // 11; a file still at 10 would mean the message that logs out was not recorded.
    EXPECT_TRUE(test::WaitFor([&] { return test::ReadFile(seq) == R"({"open-1":11})"; }, 10s)) << test::ReadFile(seq);
}

}  // namespace
}  // namespace tavrin
