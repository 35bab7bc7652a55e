// The cloud service's account-facing behaviours on the real daemon: the union access token
// behind the developer unlock, explicit message pulls and the last-sync time they move, the
// switch refresh as the control centre sees it, the master switch in front of the file
// store, a cancelled login and a logout after the session ran out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/digests.h"
#include "lib/file_storage_routes.h"
#include "support/fake_wall_clock.h"
#include "support/ovcloud_fixture.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::BusAnswer;
using test::BusRecorder;

constexpr const char* kStatusRule = "type='signal',path='/com/tavrin/ovcloud/Daemon',member='LoginStatus'";

std::vector<std::string> Bodies(const BusRecorder& r) {
    std::vector<std::string> out;
    for (const auto& m : r.Messages()) out.push_back(test::PrintVariant(g_dbus_message_get_body(m.get())));
    return out;
}
long Count(const std::vector<std::string>& v, const std::string& s) { return std::count(v.begin(), v.end(), s); }
bool Has(const std::vector<std::string>& v, const std::string& s) { return Count(v, s) > 0; }

int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The numbered code in an error-code reply, -1 for any other answer.
int Code(const BusAnswer& a) {
    if (a.ok() || a.error_name != "org.freedesktop.DBus.Error.Failed") return -1;
    auto j = json::parse(a.error_text, nullptr, false);
    return j.is_object() && j.contains("code") && j["code"].is_number_integer() ? j["code"].get<int>() : -1;
}

class OVCloudBehaviours : public test::OVCloudFixture {
protected:
    std::string SwitchFile() const { return home / ".config/tavrin/tavrin-sync-daemon/ovcloud-switcher-union-1.json"; }
    json SwitchRecord() const {
        auto j = json::parse(test::ReadFile(SwitchFile()), nullptr, false);
        return j.is_discarded() ? json() : j;
    }
    int64_t LastSyncTime() {
        return test::VariantReplyValue<int64_t>(test::CallAt(h.session.address(), test::kOVName, test::kOVPath,
                                                             "org.freedesktop.DBus.Properties", "Get",
                                                             g_variant_new("(ss)", test::kOVName, "LastSyncTime")))
            .value_or(-1);
    }
    bool Switch(const std::string& name, bool on) {
        return Call("SwitcherSet", g_variant_new("(sb)", name.c_str(), on)).ok();
    }
    json Dump() {
        auto j = json::parse(test::ReplyString(Call("SwitcherDump")), nullptr, false);
        return j.is_discarded() ? json() : j;
    }
};

// ---- union access token ------------------------------------------------------------------------

// The token reaches the outside only through the developer unlock, which sends it to the
// open API as "Access-Token"; the stand-in answers it only for the right key.
class OVCloudAccessToken : public OVCloudBehaviours {
protected:
    void SetUp() override {
        OVCloudBehaviours::SetUp();
        web.Script("/unlock/v1", sim::Reply::Raw(R"({"code":403,"msg":"refused by the test"})", 403));
        // A machine that enforces verified executables: not in developer mode, so the unlock
        // goes ahead.
        h.root.Write("/dev/elf_verifier", "");
        StartDaemon({{"OPENAPI_ZEL_API", web.url()}});
        LogIn();
    }
    // Asks for the unlock and waits for its request to the open API.
    sim::Received Unlock(std::chrono::seconds limit) {
        const std::size_t before = web.Requests("/unlock/v1").size();
        BusAnswer a = test::CallAt(h.session.address(), "com.tavrin.tavrinid", "/com/tavrin/tavrinid", "com.tavrin.tavrinid",
                                   "UnlockDevice", nullptr);
        EXPECT_TRUE(a.ok()) << a.Describe();
        EXPECT_TRUE(test::WaitFor([&] { return web.Requests("/unlock/v1").size() > before; }, limit)) << daemon->Stdout();
        auto reqs = web.Requests("/unlock/v1");
        return reqs.size() > before ? reqs.back() : sim::Received {};
    }
};

TEST_F(OVCloudAccessToken, TheKeyIsTheDigestOfClientKeyAndTokenSentWithTheTokenCookieAndReferer) {
    const sim::Received unlock = Unlock(20s);
    EXPECT_EQ(unlock.Header("Access-Token"), sim::CloudServiceRoutes::kAccessToken);

    auto asks = web.Requests("/api/v0/unionAccessToken");
    ASSERT_FALSE(asks.empty());
    const std::string token = cloud.CurrentToken();
    ASSERT_FALSE(token.empty());
    for (const auto& r : asks) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.Query("key"), Md5Hex(std::string(sim::CloudServiceRoutes::kClientKey) + token));
        EXPECT_EQ(r.Query("key").size(), 32u);
        EXPECT_EQ(r.cookies.count("token") ? r.cookies.at("token") : "", token);
        EXPECT_EQ(r.Header("Referer"), web.url());
    }
    // The key is a digest: neither the token nor the client key travels in the query.
    EXPECT_EQ(asks[0].target.find(token), std::string::npos) << asks[0].target;
    EXPECT_EQ(asks[0].target.find(sim::CloudServiceRoutes::kClientKey), std::string::npos);
    EXPECT_EQ(daemon->Stdout().find(sim::CloudServiceRoutes::kAccessToken), std::string::npos) << "the access token was logged";
}

// Whatever goes wrong, the caller gets no token: the unlock keeps asking for a while, then
// goes ahead without one, and the failure is logged.
TEST_F(OVCloudAccessToken, AFailedRequestGivesNoToken) {
    struct Case {
        const char* name;
        sim::Reply reply;
    } cases[] = {
        {"refused by the server", sim::Reply::Fail(10002, "key check failed")},
        {"an answer that is not an object", sim::Reply::Ok("just-a-text")},
        {"a token that is not a text", sim::Reply::Ok({{"access_token", 42}})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        web.ClearScripts();
        web.Script("/unlock/v1", sim::Reply::Raw(R"({"code":403,"msg":"refused by the test"})", 403));
        web.Script("/api/v0/unionAccessToken", c.reply);
        const std::size_t asked_before = web.Requests("/api/v0/unionAccessToken").size();
        const sim::Received unlock = Unlock(30s);
        EXPECT_FALSE(unlock.HasHeader("Access-Token")) << unlock.Header("Access-Token");
        EXPECT_GT(web.Requests("/api/v0/unionAccessToken").size(), asked_before + 1) << "asked again while it failed";
        EXPECT_NE(daemon->Stdout().find("get union access token error:["), std::string::npos) << daemon->Stdout();
    }
}

// ---- explicit pulls and the last-sync time ------------------------------------------------------

json Msg(const std::string& id, const std::string& to, const std::string& file) {
    return {{"msgid", id}, {"to_uid", to}, {"content_type", 2},
            {"content", {{"appid", "app-notes"}, {"optType", 1}, {"fileName", file}, {"deviceid", "other-machine"}}}};
}

// Errors come back in the method's own form; "no new messages" (including a message for
// someone else, which ends the pull the same way) is a successful pull.
TEST_F(OVCloudBehaviours, PullMessageReportsFailuresInItsOwnNameAndTakesNoRecordAsSuccess) {
    StartDaemon();
    BusAnswer out = Call("PullMessage");
    EXPECT_EQ(out.error_name, "com.tavrin.ovcloud.Daemon.PullMessage") << out.Describe();
    EXPECT_NE(out.error_text.find("param invalid"), std::string::npos) << out.Describe();
    EXPECT_TRUE(web.Requests("/api/v0/msg/client").empty());

    LogIn();
    ASSERT_TRUE(Switch("enabled", true));
    // The pull that follows the login is done before the cases count requests.
    ASSERT_TRUE(test::WaitFor([&] { return !web.Requests("/api/v0/msg/client").empty(); }, 10s));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* error;  // nullptr: a time comes back
    } cases[] = {
        {"no new messages", [&] { routes.SetMessages(json::array()); }, nullptr},
        {"a message for another account", [&] { routes.SetMessages(json::array({Msg("40", "open-2", "x")})); }, nullptr},
        {"a message number that is not a number", [&] { routes.SetMessages(json::array({Msg("4x", "open-1", "x")})); }, nullptr},
        {"a server error", [&] { web.Script("/api/v0/msg/client", sim::Reply::Status(500), 1); }, "7506"},
        {"an undecodable list", [&] { web.Script("/api/v0/msg/client", sim::Reply::Ok("not-a-list"), 1); }, "cannot unmarshal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        BusRecorder changed(h.session.address(), {"type='signal',path='/com/tavrin/ovcloud/Daemon',member='PropertiesChanged'"});
        const int64_t last = LastSyncTime();
        std::this_thread::sleep_for(1100ms);  // this case's pull falls in a later second than the last one
        web.ClearRequests();
        const int64_t before = UnixNow();
        BusAnswer a = Call("PullMessage");
        const int64_t after = UnixNow();
        EXPECT_EQ(web.Requests("/api/v0/msg/client").size(), 1u);
        if (c.error) {
            EXPECT_EQ(a.error_name, "com.tavrin.ovcloud.Daemon.PullMessage") << a.Describe();
            EXPECT_NE(a.error_text.find(c.error), std::string::npos) << a.Describe();
            // A failed pull is no sync.
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(LastSyncTime(), last);
            continue;
        }
        ASSERT_TRUE(a.ok()) << a.Describe();
        const auto t = test::ReplyValue<int64_t>(a);
        ASSERT_TRUE(t);
        EXPECT_GE(*t, before);
        EXPECT_LE(*t, after);
        // The time of the pull becomes the last-sync time, announced and recorded.
        EXPECT_TRUE(test::WaitFor([&] { return LastSyncTime() == *t; }, 5s)) << LastSyncTime() << " != " << *t;
        EXPECT_TRUE(test::WaitFor(
            [&] {
                for (const auto& b : Bodies(changed))
                    if (b.find(fmt::format("'LastSyncTime': <int64 {}>", *t)) != std::string::npos) return true;
                return false;
            },
            5s))
            << fmt::format("{}", fmt::join(Bodies(changed), "\n"));
        EXPECT_TRUE(test::WaitFor([&] { return SwitchRecord().value("lastSyncTime", int64_t {0}) == *t; }, 5s))
            << test::ReadFile(SwitchFile());
    }

    // Outside the region, nothing is asked of the server.
    auto account = cloud.Account();
    account.region = "HK";
    cloud.SetAccount(account);
    ASSERT_TRUE(Call("Logout").ok());
    ASSERT_TRUE(test::WaitFor([&] { return !Stored("ovcloud_session").has_value(); }, 10s));
    client.reset();
    LogIn();
    ASSERT_TRUE(test::WaitFor([&] { return UserData().find("'region': <'HK'>") != std::string::npos; }, 5s)) << UserData();
    web.ClearRequests();
    BusAnswer hk = Call("PullMessage");
    EXPECT_EQ(hk.error_name, "com.tavrin.ovcloud.Daemon.PullMessage") << hk.Describe();
    EXPECT_NE(hk.error_text.find("the region is not cn"), std::string::npos) << hk.Describe();
    EXPECT_TRUE(web.Requests("/api/v0/msg/client").empty());
}

// With the master switch off a pull still works, but the time it queues changes nothing,
// neither the property nor the account's file; switched on again, the next pull counts.
TEST_F(OVCloudBehaviours, ThePullTimeIsIgnoredWhileTheMasterSwitchIsOff) {
    test::WriteFile(SwitchFile(), R"({"lastSyncTime":12345,"enabled":false})");
    StartDaemon();
    LogIn();
    BusRecorder changed(h.session.address(), {"type='signal',path='/com/tavrin/ovcloud/Daemon',member='PropertiesChanged'"});
    BusAnswer a = Call("PullMessage");
    ASSERT_TRUE(a.ok()) << a.Describe();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(LastSyncTime(), 12345);
    EXPECT_EQ(SwitchRecord().value("lastSyncTime", int64_t {0}), 12345) << test::ReadFile(SwitchFile());
    for (const auto& b : Bodies(changed)) EXPECT_EQ(b.find("LastSyncTime"), std::string::npos) << b;

    ASSERT_TRUE(Switch("enabled", true));
    BusAnswer on = Call("PullMessage");
    ASSERT_TRUE(on.ok()) << on.Describe();
    const int64_t t = test::ReplyValue<int64_t>(on).value_or(-1);
    EXPECT_TRUE(test::WaitFor([&] { return LastSyncTime() == t; }, 5s)) << LastSyncTime();
    EXPECT_TRUE(test::WaitFor([&] { return SwitchRecord().value("lastSyncTime", int64_t {0}) == t; }, 5s));
}

// A time that is not after the epoch (a clock set back to 1970 or before) is no sync time:
// the pull reports it, and the last-sync time stays.
TEST_F(OVCloudBehaviours, APullTimeNotAfterTheEpochIsIgnored) {
    if (test::FakeWallClock::Library().empty()) GTEST_SKIP() << "libfaketime is not installed (Debian package faketime)";
    test::FakeWallClock clock(home.path());
    test::WriteFile(SwitchFile(), R"({"lastSyncTime":12345,"enabled":true})");
    StartDaemon(clock.Env());
    LogIn();
    // The login's own pull sets a time; the one below must leave it.
    ASSERT_TRUE(test::WaitFor([&] { return LastSyncTime() > 12345; }, 10s)) << LastSyncTime();
    const int64_t set = LastSyncTime();

    clock.Set(-static_cast<int64_t>(clock.Now()) - 30);
    BusAnswer a = Call("PullMessage");
    ASSERT_TRUE(a.ok()) << a.Describe();
    const auto t = test::ReplyValue<int64_t>(a);
    ASSERT_TRUE(t);
    EXPECT_LE(*t, 0);
    EXPECT_GE(*t, -60);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(LastSyncTime(), set);
    EXPECT_EQ(SwitchRecord().value("lastSyncTime", int64_t {0}), set) << test::ReadFile(SwitchFile());
}

// Timed pulls do not move the last-sync time by themselves: only a quarter of an hour of
// pulling does (the counter itself is covered where it lives). One pull a second for a few
// seconds must leave the time that the login's own pull set.
TEST_F(OVCloudBehaviours, TimedPullsLeaveTheLastSyncTimeUntilAQuarterOfAnHour) {
    test::WriteFile(SwitchFile(), R"({"lastSyncTime":12345,"enabled":true})");
    Settings({{"MsgPullCycle", "1"}});
    StartDaemon();
    const int64_t before = UnixNow();
    LogIn();
    // The pull after login counts.
    ASSERT_TRUE(test::WaitFor([&] { return LastSyncTime() >= before; }, 10s)) << LastSyncTime();
    const int64_t set = LastSyncTime();
    const std::size_t pulls = web.Requests("/api/v0/msg/client").size();
    std::this_thread::sleep_for(3500ms);
    EXPECT_GE(web.Requests("/api/v0/msg/client").size(), pulls + 2) << "the timer did not pull";
    EXPECT_EQ(LastSyncTime(), set);
    EXPECT_EQ(SwitchRecord().value("lastSyncTime", int64_t {0}), set);
}

// ---- switch refresh ------------------------------------------------------------------------------

json Item(const std::string& name, const std::string& bin, const std::string& lang, const std::string& check, bool show = true) {
    json j = sim::CloudServiceRoutes::App(name, "app-" + name, bin, "", "", "");
    j["lang_path"] = lang;
    if (!check.empty()) j["check_shell"] = check;
    j["show_switcher"] = show;
    j["icon_path"] = "/usr/share/icons/" + name + ".svg";
    return j;
}

// What the control centre is shown after login: only apps whose check prints exactly
// "true" and whose item asks for a switch, each under its translated or capitalised name.
TEST_F(OVCloudBehaviours, TheRefreshShowsCheckedAppsUnderTheirDisplayNames) {
    const std::string desktop = home / "notes.desktop";
    test::WriteFile(desktop,
                    "[Desktop Entry]\nName=Notes\nName[fr]=Bloc-notes\nGenericName[fr]=Éditeur de notes\n"
                    "Name[de]=Notizen\n  Name[it]=a=b\nName[es]=Notas");  // last line without newline
    struct Case {
        const char* name;
        const char* check;
        const char* lang;  // the item's desktop file, "" for none
        bool show;
        const char* shown_as;  // nullptr: left out of the dump
    } cases[] = {
        {"gen", "echo true", "notes", true, "Éditeur de notes"},  // GenericName before Name
        {"plain", "", "", true, "Plain"},
        {"bare", "printf true", "", true, "Bare"},
        {"nolang", "echo true", "missing", true, "Nolang"},  // a desktop file that does not exist
        {"falsy", "echo false", "", true, nullptr},
        {"failing", "echo true; exit 3", "", true, nullptr},
        {"twolines", "printf 'true\\n\\n'", "", true, nullptr},
        {"spaced", "echo ' true'", "", true, nullptr},
        {"hidden", "echo true", "", false, nullptr},
        {"broken", "no-such-command-anywhere", "", true, nullptr},
    };
    const std::map<std::string, std::string> lang_files {{"", ""}, {"notes", desktop}, {"missing", home / "none.desktop"}};
    json list = json::array();
    for (const auto& c : cases)
        list.push_back(Item(c.name, std::string("/usr/bin/") + c.name, lang_files.at(c.lang), c.check, c.show));
    routes.SetWhiteList(list);
    StartDaemon({{"LANGUAGE", "fr"}});
    LogIn();
    ASSERT_TRUE(Switch("enabled", true));

    const json dump = Dump();
    ASSERT_TRUE(dump.is_object()) << test::ReplyString(Call("SwitcherDump"));
    EXPECT_EQ(dump["enabled"], true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bin = std::string("/usr/bin/") + c.name;
        if (!c.shown_as) {
            EXPECT_FALSE(dump["apps"].contains(bin)) << dump.dump();
            continue;
        }
        ASSERT_TRUE(dump["apps"].contains(bin)) << dump.dump();
        const json& app = dump["apps"][bin];
        EXPECT_EQ(app.value("display_name", ""), c.shown_as);
        EXPECT_EQ(app.value("name", ""), c.name);
        EXPECT_EQ(app.value("show", false), true);
        EXPECT_EQ(app.value("enable", true), false) << "a new app starts switched off";
        EXPECT_EQ(app.value("icon", ""), std::string("/usr/share/icons/") + c.name + ".svg");
    }
    // Hidden apps still have their switch in the account's file.
    const json file = SwitchRecord();
    ASSERT_TRUE(file.is_object()) << test::ReadFile(SwitchFile());
    for (const auto& c : cases) EXPECT_TRUE(file["appEnabled"].contains(std::string("/usr/bin/") + c.name)) << c.name;
}

// Names in the desktop file go by the language exactly as given, one "=" only, Name when
// there is no GenericName; without a language every app shows its capitalised name.
TEST_F(OVCloudBehaviours, DisplayNamesFollowTheLanguage) {
    const std::string desktop = home / "notes.desktop";
    test::WriteFile(desktop,
                    "[Desktop Entry]\nName=Notes\nName[fr]=Bloc-notes\nGenericName[fr]=Éditeur de notes\n"
                    "Name[de]=Notizen\n  Name[it]=a=b\nName[es]=Notas");
    routes.SetWhiteList(json::array({Item("notes", "/usr/bin/notes", desktop, "")}));
    struct Case {
        const char* language;  // nullptr: unset
        const char* shown_as;
    } cases[] = {
        {"de", "Notizen"}, {"es", "Notas"}, {"it", "Notes"}, {"fr_FR", "Notes"}, {nullptr, "Notes"}, {"", "Notes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language ? c.language : "(unset)");
        std::map<std::string, std::string> env;
        if (c.language) env["LANGUAGE"] = c.language;
        auto full = Env(env);
        if (!c.language) full.erase("LANGUAGE");
        daemon = std::make_unique<test::Process>(
            test::Process::Options {.argv = {test::BinaryDir() + "/tavrin-tavrinid-daemon"}, .env = full});
        ASSERT_TRUE(test::WaitForName(h.session.address(), test::kOVName, 20s)) << daemon->Stdout();
        if (!Stored("ovcloud_session")) LogIn();
        ASSERT_TRUE(Switch("enabled", true));
        ASSERT_TRUE(test::WaitFor([&] { return Dump()["apps"].contains("/usr/bin/notes"); }, 5s)) << Dump().dump();
        EXPECT_EQ(Dump()["apps"]["/usr/bin/notes"].value("display_name", ""), c.shown_as);
        daemon.reset();
        client.reset();
    }
}

// An app the server no longer lists loses its switch, the user's choice with it: listed
// again later, it starts switched off. Each refresh with an account is announced as
// LoginStatus 4; the one at logout, which has no account, is not.
TEST_F(OVCloudBehaviours, ADelistedAppIsRemovedWithTheUsersChoice) {
    const json notes = Item("notes", "/usr/bin/notes", "", "");
    const json draw = Item("draw", "/usr/bin/draw", "", "");
    routes.SetWhiteList(json::array({notes, draw}));
    StartDaemon();
    BusRecorder status(h.session.address(), {kStatusRule});
    LogIn();
    ASSERT_TRUE(test::WaitFor([&] { return Has(Bodies(status), "([<4>],)"); }, 10s)) << fmt::format("{}", fmt::join(Bodies(status), " "));
    EXPECT_TRUE(Has(Bodies(status), "([<1>],)"));
    ASSERT_TRUE(Switch("enabled", true));
    ASSERT_TRUE(Switch("/usr/bin/notes", true));
    ASSERT_TRUE(Switch("/usr/bin/draw", true));
    ASSERT_TRUE(test::WaitFor([&] { return SwitchRecord()["appEnabled"]["/usr/bin/draw"].value("enable", false); }, 5s));

    // The next refresh (here the next login) sees a whitelist without "draw".
    routes.SetWhiteList(json::array({notes}));
    ASSERT_TRUE(Call("Logout").ok());
    ASSERT_TRUE(test::WaitFor([&] { return Has(Bodies(status), "([<3>],)"); }, 10s));
    std::this_thread::sleep_for(500ms);
    std::vector<std::string> after_logout = Bodies(status);
    EXPECT_EQ(Count(after_logout, "([<4>],)"), 1) << "a refresh without account was announced";
    // The file keeps the account's choices while nobody is logged in.
    EXPECT_TRUE(SwitchRecord()["appEnabled"].contains("/usr/bin/draw"));
    client.reset();
    LogIn();
    ASSERT_TRUE(test::WaitFor([&] { return Count(Bodies(status), "([<4>],)") == 2; }, 10s));
    EXPECT_FALSE(SwitchRecord()["appEnabled"].contains("/usr/bin/draw")) << test::ReadFile(SwitchFile());
    EXPECT_FALSE(Dump()["apps"].contains("/usr/bin/draw"));
    EXPECT_TRUE(test::ReplyBool(Call("SwitcherGet", g_variant_new("(s)", "/usr/bin/notes"))));
    EXPECT_FALSE(test::ReplyBool(Call("SwitcherGet", g_variant_new("(s)", "/usr/bin/draw"))));

    // Listed again, it is a new app.
    routes.SetWhiteList(json::array({notes, draw}));
    ASSERT_TRUE(Call("Logout").ok());
    ASSERT_TRUE(test::WaitFor([&] { return !Stored("ovcloud_session").has_value(); }, 10s));
    client.reset();
    LogIn();
    ASSERT_TRUE(test::WaitFor([&] { return Dump()["apps"].contains("/usr/bin/draw"); }, 5s));
    EXPECT_EQ(Dump()["apps"]["/usr/bin/draw"].value("enable", true), false);
    EXPECT_FALSE(test::ReplyBool(Call("SwitcherGet", g_variant_new("(s)", "/usr/bin/draw"))));
    EXPECT_TRUE(test::ReplyBool(Call("SwitcherGet", g_variant_new("(s)", "/usr/bin/notes"))));
}

// ---- the master switch in front of the file store ------------------------------------------------

// The test program is the whitelisted app; with its own switch on, the master switch alone
// decides.
class OVCloudMasterOff : public OVCloudBehaviours {
protected:
    sim::FileStorageRoutes files {web, [this](const std::string& t) { return t == cloud.CurrentToken(); }};
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();

    void SetUp() override {
        routes.SetWhiteList(json::array({sim::CloudServiceRoutes::App("self", "app-self", exe, "", "", "")}));
        StartDaemon();
        LogIn();
        ASSERT_TRUE(Switch("enabled", true));
        ASSERT_TRUE(test::WaitFor([&] { return Switch(exe, true) && test::ReplyBool(Call("SwitcherGet", g_variant_new("(s)", exe.c_str()))); }, 10s))
            << daemon->Stdout();
    }
};

TEST_F(OVCloudMasterOff, EveryFileMethodButEmptyRefusesWith7516) {
    const std::string key = home / "k.txt";
    test::WriteFile(key, "hello");
    ASSERT_TRUE(Call("Upload", g_variant_new("(s)", key.c_str())).ok());
    const std::string target = home / "out";
    struct Case {
        const char* method;
        std::function<GVariant*()> args;
    } cases[] = {
        {"Upload", [&] { return g_variant_new("(s)", key.c_str()); }},
        {"Download", [&] { return g_variant_new("(ss)", key.c_str(), target.c_str()); }},
        {"Metadata", [&] { return g_variant_new("(s)", key.c_str()); }},
        {"Delete", [&] { return g_variant_new("(s)", key.c_str()); }},
    };
    // With both switches on every call goes through: the refusal below is the master's.
    for (const auto& c : cases) {
        if (std::string(c.method) == "Delete") continue;  // keeps the record for the calls below
        EXPECT_TRUE(Call(c.method, c.args()).ok()) << c.method;
    }

    ASSERT_TRUE(Switch("enabled", false));
    EXPECT_FALSE(test::ReplyBool(Call("SwitcherGet", g_variant_new("(s)", exe.c_str()))));
    web.ClearRequests();
    const std::size_t stored = files.Store().Count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        BusAnswer a = Call(c.method, c.args());
        EXPECT_EQ(Code(a), 7516) << a.Describe();
        EXPECT_NE(a.error_text.find("the config switch is off"), std::string::npos) << a.Describe();
    }
    EXPECT_TRUE(web.Requests().empty()) << "a refused call reached the server";
    EXPECT_EQ(files.Store().Count(), stored);
    EXPECT_TRUE(Call("Empty").ok());
}

// ---- a cancelled login, a logout after expiry ----------------------------------------------------

TEST_F(OVCloudBehaviours, ACancelledLoginAnnouncesStatus2AndChangesNothing) {
    StartDaemon();
    BusRecorder status(h.session.address(), {kStatusRule});
    BusRecorder state(h.session.address(), {"type='signal',member='LoginState'"});
    StartClient({"--cancel"});
    ASSERT_TRUE(Call("Login").ok());
    ASSERT_TRUE(client->WaitOutput("CALLBACK OnCancel ok", 20s)) << client->Stdout() << daemon->Stdout();
    ASSERT_TRUE(status.WaitForCount(1, 5s));
    EXPECT_EQ(Bodies(status), std::vector<std::string> {"([<2>],)"});
    EXPECT_FALSE(Stored("ovcloud_session"));
    EXPECT_TRUE(web.Requests("/api/v0/login").empty());

    // While logged in, a cancel of a second login attempt leaves the session as it was.
    client.reset();
    LogIn();
    const std::string user = UserData();
    client.reset();
    StartClient({"--cancel"});
    ASSERT_TRUE(Call("Login").ok());
    ASSERT_TRUE(client->WaitOutput("CALLBACK OnCancel ok", 20s));
    ASSERT_TRUE(test::WaitFor([&] { return Count(Bodies(status), "([<2>],)") == 2; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(UserData(), user);
    EXPECT_TRUE(Stored("ovcloud_session").has_value());
    EXPECT_FALSE(Has(Bodies(status), "([<3>],)"));
    for (const auto& b : Bodies(state)) EXPECT_EQ(b.rfind("(2", 0), std::string::npos) << b;
}

// A Logout after the session ran out (the daemon's clock moved past its expiry, before the
// watcher's next look) is refused as expired, and the logout happens all the same: the
// session record itself asks for it.
TEST_F(OVCloudBehaviours, ALogoutAfterExpiryFailsWith7502AndStillLogsOut) {
    if (test::FakeWallClock::Library().empty()) GTEST_SKIP() << "libfaketime is not installed (Debian package faketime)";
    test::FakeWallClock clock(home.path());
    StartDaemon(clock.Env());
    LogIn();
    // The renewal that follows every login is done before the clock moves.
    ASSERT_TRUE(test::WaitFor([&] { return web.Requests("/api/v0/refresh").size() == 1; }, 15s)) << daemon->Stdout();
    ASSERT_TRUE(Stored("ovcloud_session").has_value());
    const std::string token = cloud.CurrentToken();
    BusRecorder status(h.session.address(), {kStatusRule});
    BusRecorder state(h.session.address(), {"type='signal',path='/com/tavrin/tavrinid',member='LoginState'"});

    clock.Set(cloud.Account().lifetime.count() + 3600);
    BusAnswer out = Call("Logout");
    EXPECT_EQ(out.error_name, "com.tavrin.ovcloud.Daemon.Logout") << out.Describe();
    EXPECT_NE(out.error_text.find("not login or login expired"), std::string::npos) << out.Describe();

    ASSERT_TRUE(test::WaitFor([&] { return !Stored("ovcloud_session").has_value(); }, 10s)) << daemon->Stdout();
    ASSERT_TRUE(status.WaitForCount(1, 10s));
    EXPECT_EQ(Bodies(status), std::vector<std::string> {"([<3>],)"});
    ASSERT_TRUE(state.WaitForCount(1, 10s));
    EXPECT_EQ(Bodies(state), std::vector<std::string> {"(2, '')"});
    EXPECT_NE(UserData().find("'unionid': <''>"), std::string::npos) << UserData();
    // Both servers are told, the cloud with the token that ran out.
    ASSERT_TRUE(test::WaitFor([&] { return !web.Requests("/api/v0/logout").empty() && !web.Requests("/oauth2/logout").empty(); }, 10s));
    EXPECT_EQ(web.Requests("/api/v0/logout")[0].Header("Token"), token);
    // Once out, a second logout has no token at all.
    BusAnswer again = Call("Logout");
    EXPECT_EQ(again.error_name, "com.tavrin.ovcloud.Daemon.Logout");
    EXPECT_NE(again.error_text.find("param invalid"), std::string::npos) << again.Describe();
}

}  // namespace
}  // namespace tavrin
