// tavrinctl end to end: the real session daemon and system helper on private buses, the
// login-client, settings-daemon and web stand-ins and an S3-compatible store, driven by
// the client as a person or a script would, exit statuses included.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/sync_store_routes.h"
#include "support/ovcloud_fixture.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Ran {
    int status = -1;
    std::string out, err;
};

Ran RunCtl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv {BinaryDir() + "/src/ctl/tavrinctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(Process::Options {.argv = argv, .env = env});
    Ran r;
    r.status = p.Wait(120s).value_or(-1);
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
}

std::string Describe(const Ran& r) { return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "err:\n" + r.err; }

json Parsed(const Ran& r) {
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << Describe(r);
    return j;
}

class Tavrinctl : public OVCloudFixture {
protected:
    S3Store s3 {"tavrin-sync"};
    sim::SyncStoreService store {web};
    TempDir conf {"tavrin-settings"};
    std::unique_ptr<Process> settings;

    void SetUp() override {
        OVCloudFixture::SetUp();
        for (int i = 1; i <= 50; ++i)
            store.AddAccount(sim::CloudSessionService::kTokenPrefix + std::to_string(i),
                             {.service = "minio", .bucket = "tavrin-sync", .path_prefix = "users/1001",
                              .minio_url = s3.endpoint()});
    }
    void TearDown() override {
        if (settings) settings->Signal(SIGTERM);
    }
    // Settings daemons serving the modules, with their current settings.
    void Settings(const std::map<std::string, std::string>& modules) {
        settings = StartSettingsDaemon(conf.path(), modules, Env());
        ASSERT_TRUE(settings);
    }
    Ran Ctl(const std::vector<std::string>& args) { return RunCtl(args, Env()); }
};

TEST_F(Tavrinctl, LoginStatusSwitchesSyncAndLogout) {
    Settings({{"dock", R"({"version":"1.0","icon_size":36,"position":"bottom","docked_apps":["files"]})"},
              {"power", R"({"version":"1.0","screen_black_lock":true,"sleep_lock":false})"},
              {"network", R"({"version":"1.0","connections":[]})"}});
    StartDaemon({{"TAVRIN_SYNC_SERVER_API", web.url() + "/api/v1"}});
    ASSERT_TRUE(settings->WaitOutput("REGISTERED network", 10s));

    // Logged out: status reads, the account's commands say why they cannot act.
    Ran st = Ctl({"status"});
    EXPECT_EQ(st.status, 0) << Describe(st);
    EXPECT_NE(st.out.find("not logged in"), std::string::npos) << st.out;
    for (const auto& args : std::vector<std::vector<std::string>> {{"logout"}, {"sync"}}) {
        Ran r = Ctl(args);
        EXPECT_EQ(r.status, 3) << args[0] << ": " << Describe(r);
        EXPECT_NE(r.err.find("not logged in"), std::string::npos) << r.err;
    }

    StartClient();
    Ran in = Ctl({"login", "--timeout", "60"});
    ASSERT_EQ(in.status, 0) << Describe(in) << daemon->Stdout();
    EXPECT_NE(in.out.find("logged in as"), std::string::npos) << in.out;
    EXPECT_NE(in.out.find("uid 1001"), std::string::npos) << in.out;

    // The sync service follows the login on its own; its state is there a moment later.
    json status;
    EXPECT_TRUE(WaitFor([&] { return (status = Parsed(Ctl({"status", "--json"})))["sync"]["state"] == 200; }, 10s))
        << status.dump();
    EXPECT_EQ(status["account"]["logged_in"], true);
    EXPECT_EQ(status["account"]["uid"], 1001);
    EXPECT_EQ(status["account"]["region"], "CN");
    EXPECT_EQ(status["sync"]["enabled"], false);
    EXPECT_TRUE(status["sync"]["modules_on"].empty());
    EXPECT_FALSE(status["hardware_id"].get<std::string>().empty());

    // Off, synchronisation refuses a run with its own status line.
    Ran off = Ctl({"sync"});
    EXPECT_EQ(off.status, 1) << Describe(off);
    EXPECT_NE(off.err.find("switched off"), std::string::npos) << off.err;

    // An unknown name changes nothing, even next to a known one, and lists the known ones.
    Ran bad = Ctl({"switch", "on", "dock", "wallpaper"});
    EXPECT_EQ(bad.status, 2) << Describe(bad);
    EXPECT_NE(bad.err.find("unknown switch: wallpaper"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("screen_edge"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("/usr/bin/notes"), std::string::npos) << "apps are listed too: " << bad.err;
    EXPECT_EQ(Parsed(Ctl({"switches", "--json"}))["modules"]["dock"], false);

    Ran on = Ctl({"switch", "on", "enabled", "dock", "power"});
    ASSERT_EQ(on.status, 0) << Describe(on);
    json sw = Parsed(Ctl({"switches", "--json"}));
    EXPECT_EQ(sw["enabled"], true);
    EXPECT_EQ(sw["modules"]["dock"], true);
    EXPECT_EQ(sw["modules"]["power"], true);
    EXPECT_EQ(sw["modules"]["network"], false);
    ASSERT_EQ(sw["apps"].size(), 1u) << sw.dump();
    EXPECT_EQ(sw["apps"][0]["path"], "/usr/bin/notes");

    // An app by its name.
    Ran app = Ctl({"switch", "on", "notes"});
    EXPECT_EQ(app.status, 0) << Describe(app);
    EXPECT_EQ(Parsed(Ctl({"switches", "--json"}))["apps"][0]["enabled"], true);

    // Turning the master switch on ran once, with both modules (they were switched first).
    ASSERT_TRUE(WaitFor([&] { return Parsed(Ctl({"status", "--json"}))["sync"]["last_sync_time"] > 0; }, 60s))
        << daemon->Stdout();
    // The next run, after the 30 s throttle: a changed module is uploaded with its new
    // version, the others are accounted for one by one.
    WriteFile(conf / "dock.json", R"({"version":"1.0","icon_size":48,"position":"left","docked_apps":["files"]})");
    std::this_thread::sleep_for(31s);
    Ran run = Ctl({"sync", "--json", "--timeout", "60"});
    ASSERT_EQ(run.status, 0) << Describe(run) << daemon->Stdout();
    json report = Parsed(run);
    EXPECT_EQ(report["state"]["code"], 200);
    EXPECT_GE(report["end"].get<int64_t>(), report["start"].get<int64_t>());
    EXPECT_GT(report["start"].get<int64_t>(), 0);
    EXPECT_EQ(report["modules"]["dock"]["outcome"], "uploaded") << report.dump();
    EXPECT_EQ(report["modules"]["dock"]["version"].get<std::string>().size(), 14u) << report.dump();
    EXPECT_EQ(report["modules"]["power"]["outcome"], "unchanged") << report.dump();
    EXPECT_EQ(report["modules"]["network"]["outcome"], "switched-off") << report.dump();
    EXPECT_EQ(report["modules"]["appearance"]["outcome"], "not-registered") << report.dump();
    EXPECT_EQ(report["modules"].size(), 11u) << report.dump();

    // The same state as a person reads it.
    Ran human = Ctl({"status"});
    EXPECT_EQ(human.status, 0) << Describe(human);
    EXPECT_NE(human.out.find("dock, power"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("(just now)"), std::string::npos) << human.out;
    EXPECT_EQ(human.out.find("\033["), std::string::npos) << "no colour off a terminal";

    // At once after a successful run the throttle holds the next one back, and says so.
    Ran held = Ctl({"sync"});
    EXPECT_EQ(held.status, 1) << Describe(held);
    EXPECT_NE(held.err.find("try again in"), std::string::npos) << held.err;

    Ran out = Ctl({"logout"});
    EXPECT_EQ(out.status, 0) << Describe(out);
    ASSERT_TRUE(WaitFor([&] { return Parsed(Ctl({"status", "--json"}))["account"]["logged_in"] == false; }, 10s));
}

// The control interface stands beside the sync service's own, which keeps its methods.
TEST_F(Tavrinctl, SyncObjectKeepsItsInterfaceAndGainsTheControlOne) {
    StartDaemon();
    // The daemon takes its names one after another; the fixture waits for the first only.
    ASSERT_TRUE(WaitForName(h.session.address(), "com.tavrin.sync.Daemon", std::chrono::seconds(20)));
    BusAnswer a = CallAt(h.session.address(), "com.tavrin.sync.Daemon", "/com/tavrin/sync/Daemon",
                         "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    ASSERT_TRUE(a.ok()) << a.Describe();
    const gchar* xml_c = nullptr;
    g_variant_get(a.reply.get(), "(&s)", &xml_c);
    const std::string xml = xml_c;
    auto section = [&](const std::string& iface) {
        const auto from = xml.find("<interface name=\"" + iface + "\">");
        if (from == std::string::npos) return std::string();
        return xml.substr(from, xml.find("</interface>", from) - from);
    };
    auto methods = [](const std::string& part) {
        std::vector<std::string> out;
        static const std::regex re("<method name=\"([A-Za-z]+)\"");
        for (auto it = std::sregex_iterator(part.begin(), part.end(), re); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    };
    EXPECT_EQ(methods(section("com.tavrin.sync.Daemon")),
              (std::vector<std::string> {"Register", "SwitcherSet", "SwitcherGet", "SwitcherDump", "Login", "Logout",
                                         "IsOnline", "OnCancel", "OnMessage"}))
        << xml;
    EXPECT_EQ(methods(section("com.tavrin.sync.Control")), (std::vector<std::string> {"SyncNow", "LastRunReport"}))
        << xml;
    // Before any run the report is an empty document, not an error.
    BusAnswer r = CallAt(h.session.address(), "com.tavrin.sync.Daemon", "/com/tavrin/sync/Daemon",
                         "com.tavrin.sync.Control", "LastRunReport", nullptr);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(PrintVariant(r.reply), "('{}',)");
}

TEST_F(Tavrinctl, LoginCancelledExitsNonZero) {
    StartDaemon();
    StartClient({"--cancel"});
    Ran in = Ctl({"login", "--timeout", "30"});
    EXPECT_EQ(in.status, 1) << Describe(in);
    EXPECT_NE(in.err.find("cancelled"), std::string::npos) << in.err;
}

TEST_F(Tavrinctl, UsageErrorsAndHelp) {
    const std::vector<std::pair<std::vector<std::string>, int>> cases {
        {{}, 2}, {{"frobnicate"}, 2}, {{"switch", "maybe", "dock"}, 2}, {{"sync", "--timeout", "-1"}, 2},
        {{"--help"}, 0}, {{"sync", "--help"}, 0}, {{"--version"}, 0}};
    for (const auto& [args, want] : cases) {
        Ran r = Ctl(args);
        EXPECT_EQ(r.status, want) << (args.empty() ? "(none)" : args[0]) << ": " << Describe(r);
    }
}

// Nothing owns the daemon's names and nothing can start it; no helper on the system bus.
TEST(TavrinctlAbsent, ServicesNotRunningExitFour) {
    DaemonHarness h("", /*with_helper=*/false);
    for (const auto& args : std::vector<std::vector<std::string>> {{"status"}, {"switches", "--json"}, {"hardware"}, {"devmode"}}) {
        Ran r = RunCtl(args, h.Env());
        EXPECT_EQ(r.status, 4) << args[0] << ": " << Describe(r);
        EXPECT_NE(r.err.find("is not running"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(TavrinctlHelper, HardwareAsLinesAndJson) {
    DaemonHarness h;
    Ran lines = RunCtl({"hardware"}, h.Env());
    ASSERT_EQ(lines.status, 0) << Describe(lines);
    EXPECT_NE(lines.out.find("machine ID:"), std::string::npos) << lines.out;
    EXPECT_NE(lines.out.find("firmware:"), std::string::npos) << lines.out;
    Ran doc = RunCtl({"hardware", "--json"}, h.Env());
    ASSERT_EQ(doc.status, 0) << Describe(doc);
    json rec = Parsed(doc);
    EXPECT_FALSE(rec["id"].get<std::string>().empty()) << doc.out;
    EXPECT_NE(lines.out.find(rec["id"].get<std::string>()), std::string::npos) << "the same record both ways";
    EXPECT_TRUE(rec["dmi"].is_object());
    Ran dev = RunCtl({"devmode", "--json"}, h.Env());
    ASSERT_EQ(dev.status, 0) << Describe(dev);
    EXPECT_TRUE(Parsed(dev)["developer_mode"].is_boolean());
}

}  // namespace
}  // namespace tavrin::test
