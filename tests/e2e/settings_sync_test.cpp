// Settings synchronisation end to end: real daemons (each with its own buses, keyring,
// home and machine identity), the settings-daemon stand-in, the web stand-in and a real
// S3-compatible store. Two machines of one account take turns, the way a user moves from
// one desk to the other.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/web/http_client.h"
#include "lib/cloud_service_routes.h"
#include "lib/cloud_session_routes.h"
#include "lib/sync_store_routes.h"
#include "lib/web_server.h"
#include "support/bus_client.h"
#include "support/sync_machines.h"
#include "support/daemon_harness.h"
#include "support/ovcloud_fixture.h"
#include "support/test_env.h"
#include "sync/store/blob_util.h"
#include "sync/store/s3/s3_bucket.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace sync_e2e;


const std::string kDockA = R"({"version":"1.0","icon_size":36,"position":"bottom","docked_apps":["files"]})";
const std::string kDockB = R"({"version":"1.0","icon_size":48,"position":"left","docked_apps":["term"]})";
const std::string kPower = R"({"version":"1.0","screen_black_lock":true,"sleep_lock":false})";
const std::string kNetA = R"({"version":"1.0","connections":[{"type":"wifi","filename":"home","contents":"AQ=="}]})";
const std::string kNetB = R"({"version":"1.0","connections":[{"type":"wifi","filename":"office","contents":"Ag=="}]})";

void EnableModules(Machine& m) {
    for (const char* name : {"dock", "power", "network"}) m.Switch(name, true);
}

TEST(SettingsSync, FirstRunThenTwoMachinesInTurn) {
    Cloud cloud;
    Machine a(cloud, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    a.Settings({{"dock", kDockA}, {"power", kPower}, {"network", kNetA}, {"wallpaper", "{}"}});
    a.Start();
    ASSERT_TRUE(a.settings->WaitOutput("REGISTERED network", 10s));
    a.LogIn();
    ASSERT_TRUE(WaitFor([&] { return a.State().first == 200; }, 10s)) << "logged in, nothing run yet";
    EnableModules(a);

    // First run of a new account: every enabled, registered module, one index version.
    SignalRecorder changes(a.h.session.address(), "org.freedesktop.DBus.Properties", "PropertiesChanged");
    a.RunSync();
    EXPECT_EQ(cloud.Versions("dock"), 1u);
    EXPECT_EQ(cloud.Versions("power"), 1u);
    EXPECT_EQ(cloud.Versions("network"), 1u);
    EXPECT_EQ(cloud.Versions("wallpaper"), 0u);
    EXPECT_EQ(cloud.Versions("index"), 1u);
    std::string states;
    for (const auto& b : changes.Bodies()) states += PrintVariant(b) + "\n";
    EXPECT_NE(states.find("(100, 'Synchronizing')"), std::string::npos) << states;
    EXPECT_NE(states.find("(200, 'Synchronized')"), std::string::npos) << states;
    EXPECT_EQ(ReadFile(a.home / ".cache/tavrin/tavrin-sync-daemon/1001_last_sync_time"),
              std::to_string(a.LastSyncTime()));
    EXPECT_NE(a.h.Log().find("Unspported module:wallpaper"), std::string::npos);

    // Machine B joins: it takes A's settings, uploads only the network list it adds.
    Machine b(cloud, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    b.Settings({{"dock", kDockB}, {"power", R"({"version":"1.0"})"}, {"network", kNetB}});
    b.Start();
    b.LogIn();
    EnableModules(b);
    b.RunSync();
    EXPECT_EQ(b.Local("dock")["icon_size"], 36);
    EXPECT_EQ(b.Local("dock")["position"], "bottom");
    EXPECT_EQ(b.Local("power")["screen_black_lock"], true);
    EXPECT_EQ(cloud.Versions("dock"), 1u) << "applying uploads nothing";
    EXPECT_EQ(cloud.Versions("power"), 1u);
    EXPECT_EQ(cloud.Versions("network"), 2u) << "the network workaround";
    EXPECT_EQ(b.Local("network")["connections"].size(), 2u);
    EXPECT_EQ(cloud.Versions("index"), 2u);

    // B moves the dock; A's next run takes it over. A fresh daemon has no throttle yet.
    WriteFile(b.conf / "dock.json", R"({"version":"1.0","icon_size":36,"position":"top","docked_apps":["files"]})");
    b.Stop();
    b.Start();
    b.RunSync();
    EXPECT_EQ(cloud.Versions("dock"), 2u);
    a.Stop();
    a.Start();
    a.RunSync();
    EXPECT_EQ(a.Local("dock")["position"], "top");
    EXPECT_EQ(a.Local("network")["connections"].size(), 2u) << "A learns B's connection";
    EXPECT_EQ(cloud.Versions("dock"), 2u);

    // Both change different settings of the dock: B runs first, A merges its own on top.
    WriteFile(b.conf / "dock.json", R"({"version":"1.0","icon_size":64,"position":"top","docked_apps":["files"]})");
    WriteFile(a.conf / "dock.json", R"({"version":"1.0","icon_size":36,"position":"right","docked_apps":["files"]})");
    b.Stop();
    b.Start();
    b.RunSync();
    a.Stop();
    a.Start();
    a.RunSync();
    EXPECT_EQ(a.Local("dock")["icon_size"], 64);
    EXPECT_EQ(a.Local("dock")["position"], "right");
    b.Stop();
    b.Start();
    b.RunSync();
    EXPECT_EQ(b.Local("dock")["position"], "right");

    // Nothing changed anywhere: nothing is written.
    const auto keys = cloud.Keys();
    a.Stop();
    a.Start();
    a.RunSync();
    EXPECT_EQ(cloud.Keys(), keys);
}

TEST(SettingsSync, FaultsStayWithTheirModuleAndARefusedStoreTouchesNothing) {
    Cloud cloud;
    Machine a(cloud, "cccccccccccccccccccccccccccccccc");
    a.Settings({{"dock", kDockA}, {"power", kPower}, {"network", kNetA}});
    WriteFile(a.conf / "dock.hang", "");
    WriteFile(a.conf / "network.json", "garbage");
    a.Start();
    ASSERT_TRUE(a.settings->WaitOutput("REGISTERED network", 10s));
    a.LogIn();
    EnableModules(a);
    a.RunSync();
    // The hanging daemon costs its own module only (the bus call's time-out), the garbage
    // one too; power goes on.
    EXPECT_EQ(cloud.Versions("dock"), 0u);
    EXPECT_EQ(cloud.Versions("network"), 0u);
    EXPECT_EQ(cloud.Versions("power"), 1u);
    const std::string log = a.h.Log();
    EXPECT_NE(log.find(R"([Modules] [Sync] Failed:dock {"code":1011)"), std::string::npos) << log;
    EXPECT_NE(log.find(R"([Modules] [Sync] Failed:network {"code":1012)"), std::string::npos);
    std::remove((a.conf / "dock.hang").c_str());

    // The store refuses the account's token: the run ends with the store's error (1004)
    // and the cloud stays as it was.
    const auto keys = cloud.Keys();
    for (int i = 1; i <= 50; ++i)
        cloud.store.AddAccount(sim::CloudSessionService::kTokenPrefix + std::to_string(i), {.service = "ftp"});
    a.Stop();
    a.Start();
    ASSERT_TRUE(WaitFor([&] { return a.LastSyncTime() > 0; }, 10s)) << "read back from the last-sync-time file";
    const int64_t before = a.LastSyncTime();
    a.Switch("enabled", false);
    a.Switch("enabled", true);
    ASSERT_TRUE(WaitFor([&] { return a.State().first == 1004; }, 30s)) << a.State().second;
    EXPECT_EQ(json::parse(a.State().second)["module"], "");
    EXPECT_EQ(a.LastSyncTime(), before);
    EXPECT_EQ(cloud.Keys(), keys);
}

TEST(SettingsSync, SwitchesMessagesAndOnlineState) {
    Cloud cloud;
    Machine a(cloud, "dddddddddddddddddddddddddddddddd");
    a.Settings({{"dock", kDockA}});
    a.Start();
    a.LogIn();

    // The master switch is mirrored with the cloud service once, in either direction.
    SignalRecorder sync_changes(a.h.session.address(), kSync, "SwitcherChange");
    SignalRecorder ov_changes(a.h.session.address(), kOVName, "SwitcherChange");
    a.Switch("enabled", true);
    ASSERT_TRUE(sync_changes.WaitCount(1, 10s));
    ASSERT_TRUE(ov_changes.WaitCount(1, 10s));
    BusAnswer ov = CallAt(a.h.session.address(), kOVName, kOVPath, kOVName, "SwitcherGet", g_variant_new("(s)", "enabled"));
    EXPECT_EQ(ReplyValue<bool>(ov), true);
    a.Switch("enabled", true);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sync_changes.Count(), 1u) << "an unchanged value is not announced";
    EXPECT_EQ(ov_changes.Count(), 1u);

    BusAnswer bad = a.Call("SwitcherSet", g_variant_new("(sb)", "wallpaper", true));
    EXPECT_EQ(bad.error_name, "com.tavrin.sync.Daemon.SwitcherSet");
    EXPECT_EQ(bad.error_text, "invalid Switcher name: wallpaper");
    BusAnswer dump = a.Call("SwitcherDump");
    ASSERT_TRUE(dump.ok());
    EXPECT_EQ(json::parse(*ReplyValue<std::string>(dump))["enabled"], true);

    // IsOnline: the server's answer, and its refusal text unchanged.
    GVariantPtr hwv;
    {
        BusAnswer id = CallAt(a.h.session.address(), "com.tavrin.tavrinid", "/com/tavrin/tavrinid",
                              "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "com.tavrin.tavrinid", "HardwareID"));
        ASSERT_TRUE(VariantReplyValue<std::string>(id)) << id.Describe();
        const std::string hw = *VariantReplyValue<std::string>(id);
        bool online = true;
        a.web.Route("GET", "/api/v1/machines/" + hw, [&online](const sim::Received&) {
            if (online) return sim::Reply::Raw(R"({"online":true})");
            return sim::Reply::Status(404, "machine 100% unknown %s");
        });
        EXPECT_EQ(ReplyValue<bool>(a.Call("IsOnline")), true);
        online = false;
        BusAnswer off = a.Call("IsOnline");
        EXPECT_EQ(off.error_name, "com.tavrin.sync.Daemon.IsOnline");
        EXPECT_EQ(off.error_text, "machine 100% unknown %s");
    }

    // OnMessage: only the exact action logs out, and the token is not logged.
    GVariantBuilder mb;
    g_variant_builder_init(&mb, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&mb, "{sv}", "action", g_variant_new_string("Logout"));
    g_variant_builder_add(&mb, "{sv}", "access_token", g_variant_new_string("secret-access-1"));
    ASSERT_TRUE(a.Call("OnMessage", g_variant_new("(@a{sv})", g_variant_builder_end(&mb))).ok());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(a.State().first, 200) << "still logged in";
    EXPECT_EQ(a.h.Log().find("secret-access-1"), std::string::npos);

    g_variant_builder_init(&mb, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&mb, "{sv}", "action", g_variant_new_string("logout"));
    ASSERT_TRUE(a.Call("OnMessage", g_variant_new("(@a{sv})", g_variant_builder_end(&mb))).ok());
    EXPECT_TRUE(WaitFor([&] { return a.State().first == 0 && a.LastSyncTime() == 0; }, 15s)) << a.h.Log();
}

// ---- a daemon killed at each step of a run ------------------------------------------------

std::string Md5(const std::string& path) { return SumFileMd5(path).value_or("missing"); }

// A fresh daemon (no throttle yet) and a run that succeeds.
void RunFresh(Machine& m) {
    m.Stop();
    m.Start();
    m.RunSync();
}

// Asks for a run (or, for the switch file, a switch change) and expects the daemon to kill
// itself at the crash point it was started with.
void ExpectKilled(Machine& m, bool by_switch) {
    if (by_switch) {
        m.Call("SwitcherSet", g_variant_new("(sb)", "enabled", false));  // no answer comes
    } else {
        m.Switch("enabled", false);
        m.Switch("enabled", true);
    }
    auto status = m.daemon->Wait(60s);
    ASSERT_TRUE(status) << "the daemon did not die\n" << m.h.Log();
    EXPECT_EQ(*status, 128 + SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return !NameHasOwner(m.h.session.address(), kSync); }, 10s));
}

// For every step of a run: machine A changes the dock (and, for the wallpaper, machine B
// must download A's new image), the daemon dies at that step, is started again without the
// crash point, and then both machines run until they hold the same settings. The change
// must survive on both, and no image may be left half written.
TEST(SettingsSyncKill, EveryStepOfARunRecovers) {
    const std::vector<std::string> steps = {"after-module-upload", "before-index-write", "after-index-write",
                                            "cache-save",          "wallpaper-write",    "switch-file-write",
                                            "last-sync-time-write"};
    int round = 0;
    for (const std::string& step : steps) {
        SCOPED_TRACE(step);
        ++round;
        Cloud cloud;
        Machine a(cloud, std::string(31, 'a') + std::to_string(round));
        Machine b(cloud, std::string(31, 'b') + std::to_string(round));
        WriteFile(a.home / "pics/first.png", std::string(40000, 'f'));
        const std::string first_uri = "file://" + a.home / "pics/first.png";
        const std::string bg = R"({"version":"1.0","slide_show":"","background_uris":[")" + first_uri + R"("]})";
        a.Settings({{"dock", kDockA}, {"power", kPower}, {"background", bg}});
        b.Settings({{"dock", kDockB}, {"power", kPower}, {"background", bg}});
        for (Machine* m : {&a, &b}) {
            m->Start();
            ASSERT_TRUE(m->settings->WaitOutput("REGISTERED background", 10s));
            m->LogIn();
            for (const char* name : {"dock", "power", "background"}) m->Switch(name, true);
            m->RunSync();
        }
        ASSERT_EQ(b.Local("dock")["position"], "bottom") << "B took A's settings";

        // A's change.
        WriteFile(a.conf / "dock.json", R"({"version":"1.0","icon_size":36,"position":"right","docked_apps":["files"]})");
        const std::string image = a.home / "pics/second.png";
        std::string bytes;
        for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>('A' + i % 26));
        WriteFile(image, bytes);
        const std::string want_md5 = Md5(image);
        WriteFile(a.conf / "background.json",
                  R"({"version":"1.0","slide_show":"","background_uris":["file://)" + image + R"("]})");

        Machine& dying = step == "wallpaper-write" ? b : a;
        if (step == "wallpaper-write") {
            RunFresh(a);  // the new image reaches the store
            ASSERT_EQ(std::rename(image.c_str(), (image + ".kept").c_str()), 0);  // B must download it
        }
        dying.Stop();
        dying.Start({}, {{"TAVRIN_FAULT_POINT", step}});
        ExpectKilled(dying, step == "switch-file-write");
        if (step == "wallpaper-write") {
            EXPECT_FALSE(IsFileExist(image)) << "no half image under the final name";
        }
        const std::string sw = ReadFile(dying.home / ".config/tavrin/tavrin-sync-daemon/switcher-1001.json");
        EXPECT_TRUE(json::accept(sw)) << "the switch file is whole: " << sw;
        dying.Start();

        // Both machines run until they agree, the one that died first.
        Machine& other = &dying == &a ? b : a;
        for (int i = 0; i < 2; ++i) {
            RunFresh(dying);
            RunFresh(other);
        }
        for (Machine* m : {&a, &b}) {
            EXPECT_EQ(m->Local("dock")["position"], "right") << "the change survives";
            EXPECT_EQ(m->Local("dock"), a.Local("dock"));
            EXPECT_EQ(m->Local("power"), a.Local("power"));
            EXPECT_EQ(m->Local("background")["background_uris"], a.Local("background")["background_uris"]);
            EXPECT_EQ(m->Local("background")["background_uris"][0], "file://" + image);
        }
        EXPECT_EQ(Md5(image), want_md5) << "the image is whole";
        EXPECT_EQ(a.State().first, 200);
        EXPECT_EQ(b.State().first, 200);
    }
}

TEST(SettingsSync, TimerPeriodComesFromTheCommandLine) {
    Cloud cloud;
    Machine a(cloud, "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
    a.h.root.Write("/usr/share/tavrin-tavrinid-daemon/settings/settings.ini",
                   std::regex_replace(OVCloudSettings(a.web.url(), a.home / "cache"), std::regex("LogLevel = info"),
                                      "LogLevel = debug"));
    a.Settings({{"dock", kDockA}});
    a.Start({"-d", "1"});
    a.LogIn();
    a.Switch("dock", true);
    a.RunSync();
    // Every second a tick; the runs within 30 s of the last one only log the throttle.
    ASSERT_TRUE(WaitFor([&] { return a.Count("每15分钟触发同步开始...") >= 3; }, 10s)) << a.h.Log();
    EXPECT_GE(a.Count("距离上一次同步时间不足30秒"), 2u);
    EXPECT_EQ(cloud.Versions("dock"), 1u);
}

}  // namespace
}  // namespace tavrin::test
