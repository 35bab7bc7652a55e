// The GSettings bridge against real GSettings: a private session bus per test with dconf
// on it, the desk's own XDG directories, and a stand-in sync service that records the
// registrations and the runs asked for. Every mapped field goes both ways through Get and
// Set; what GNOME has no key for comes back as it was given; bad input changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bus/connection.h"
#include "common/bus/control_names.h"
#include "common/bus/names.h"
#include "common/bus/object.h"
#include "support/bus_client.h"
#include "support/gnome_desk.h"
#include "support/test_env.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
// Records keep their key order, so that texts can be compared byte for byte.
using json = nlohmann::ordered_json;
namespace names = bus::names;

constexpr const char* kIface = "org.gnome.desktop.interface";

// The sync service's part the bridge uses: Register and SyncNow, counted.
class SyncStandIn {
public:
    explicit SyncStandIn(const std::string& address) : conn_(ConnectBus(address)) {
        bus::StartMainLoop();
        bus::ObjectSpec desc {.path = names::kSyncPath, .node_name = names::kSyncName};
        desc.interfaces.push_back({.name = names::kSyncIface,
                                   .methods = {bus::Method("Register", [this](std::string module, std::string path) -> Result<> {
                                       std::lock_guard lk(mu_);
                                       registered_.push_back(module + " " + path);
                                       return {};
                                   })}});
        desc.interfaces.push_back({.name = names::kSyncControlIface, .methods = {bus::Method("SyncNow", [this]() -> Result<> {
                                       ++runs_;
                                       return {};
                                   })}});
        EXPECT_TRUE(obj_.Export(conn_.get(), std::move(desc)).has_value());
        BusAnswer a = CallOn(conn_.get(), names::kBusName, names::kBusPath, names::kBusIface, "RequestName",
                             g_variant_new("(su)", names::kSyncName, 4u));
        EXPECT_TRUE(a.ok()) << a.Describe();
    }
    std::vector<std::string> Registered() {
        std::lock_guard lk(mu_);
        return registered_;
    }
    int Runs() const { return runs_; }

private:
    GObjectPtr<GDBusConnection> conn_;
    bus::Object obj_;
    std::mutex mu_;
    std::vector<std::string> registered_;
    std::atomic<int> runs_ {0};
};

std::string PathOf(const std::string& module) { return "/com/tavrin/sync/GSettingsBridge/" + module; }

class GSettingsBridge : public ::testing::Test {
protected:
    DBusDaemon bus;
    std::unique_ptr<SyncStandIn> sync;
    std::unique_ptr<GnomeDesk> desk;
    std::unique_ptr<Process> bridge;

    void SetUp() override { desk = std::make_unique<GnomeDesk>(bus); }

    void Start(const std::map<std::string, std::string>& extra = {}) {
        bridge = desk->StartBridge(extra);
        ASSERT_TRUE(bridge->WaitOutput("ready", 10s)) << bridge->Stdout() << bridge->Stderr();
    }
    BusAnswer Call(const std::string& module, const std::string& method, GVariant* args = nullptr) {
        // By the name the bridge owns: its process has a second connection (GSettings' own).
        return CallAt(bus.address(), "com.tavrin.sync.GSettingsBridge", PathOf(module), names::kSyncConfigIface, method,
                      args);
    }
    json Get(const std::string& module) {
        BusAnswer a = Call(module, "Get");
        EXPECT_TRUE(a.ok()) << module << ": " << a.Describe() << "\nbridge " << (bridge->Running() ? "running" : "gone")
                            << ":\n" << bridge->Stdout() << bridge->Stderr();
        if (!a.ok()) return nullptr;
        GVariantPtr bytes(g_variant_get_child_value(a.reply.get(), 0));
        gsize n = 0;
        const auto* p = static_cast<const char*>(g_variant_get_fixed_array(bytes.get(), &n, 1));
        return json::parse(std::string(p, n), nullptr, false);
    }
    BusAnswer Set(const std::string& module, const std::string& text) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
        return Call(module, "Set", g_variant_new_tuple(&bytes, 1));
    }
    BusAnswer SetRecord(const std::string& module, const json& rec) { return Set(module, rec.dump()); }
};

// One mapped field: the value a record gives and what GNOME then holds; a value set in
// GNOME and what the record then says.
struct FieldCase {
    const char* module;
    const char* field;  // JSON pointer into the record
    json given;
    const char* schema;
    const char* key;
    std::string gnome_then;
    std::string gnome_set;
    json field_then;
};

TEST_F(GSettingsBridge, EveryMappedFieldBothWays) {
    TempDir images {"tavrin-images"};
    WriteFile(images / "a.png", "first image");
    const std::string uri = "file://" + images / "a.png";
    const std::vector<FieldCase> cases {
        {"appearance", "/gtk", "Adwaita-dark", kIface, "gtk-theme", "'Adwaita-dark'", "'HighContrast'", "HighContrast"},
        {"appearance", "/icon", "Papirus", kIface, "icon-theme", "'Papirus'", "'Adwaita'", "Adwaita"},
        {"appearance", "/cursor", "DMZ-White", kIface, "cursor-theme", "'DMZ-White'", "'Adwaita'", "Adwaita"},
        {"appearance", "/font_standard", "Noto Sans", kIface, "font-name", "'Noto Sans 11'", "'DejaVu Serif Bold 13'",
         "DejaVu Serif"},
        {"appearance", "/font_size", 10.5, kIface, "font-name", "'DejaVu Serif Bold 10.5'", "'Cantarell 14'", 14},
        {"appearance", "/font_monospace", "Fira Mono", kIface, "monospace-font-name", "'Fira Mono 11'",
         "'DejaVu Sans Mono Oblique 9'", "DejaVu Sans Mono"},
        {"background", "/background_uris/0", uri, "org.gnome.desktop.background", "picture-uri", "'" + uri + "'",
         "'file:///usr/share/backgrounds/b.png'", "file:///usr/share/backgrounds/b.png"},
        {"peripherals", "/mouse/natural_scroll", true, "org.gnome.desktop.peripherals.mouse", "natural-scroll", "true",
         "false", false},
        {"peripherals", "/touchpad/natural_scroll", false, "org.gnome.desktop.peripherals.touchpad", "natural-scroll",
         "false", "true", true},
        {"screensaver", "/lock_screen_at_awake", false, "org.gnome.desktop.screensaver", "lock-enabled", "false", "true",
         true},
        {"screensaver", "/line_power_delay", 600, "org.gnome.desktop.session", "idle-delay", "uint32 600", "uint32 900",
         900},
        {"audio", "/soundeffect/enabled", false, "org.gnome.desktop.sound", "event-sounds", "false", "true", true},
        {"dock", "/docked_apps",
         json {"org.gnome.Nautilus.desktop", "/usr/share/applications/firefox-esr.desktop",
               "/usr/share/applications/kde4/kate.desktop", "/opt/tools/editor.desktop", "files", "apps/x.desktop"},
         "org.gnome.shell", "favorite-apps",
         "['org.gnome.Nautilus.desktop', 'firefox-esr.desktop', 'kde4-kate.desktop', 'editor.desktop']",
         "['org.gnome.Terminal.desktop']", json {"org.gnome.Terminal.desktop"}},
    };
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module) + c.field);
        const json::json_pointer ptr(c.field);
        json rec = Get(c.module);
        ASSERT_TRUE(rec.is_object());
        rec[ptr] = c.given;
        BusAnswer a = SetRecord(c.module, rec);
        ASSERT_TRUE(a.ok()) << a.Describe();
        EXPECT_EQ(desk->Get(c.schema, c.key), c.gnome_then);
        // What went in comes out: the record reads back as given (paths in the dock too).
        EXPECT_EQ(Get(c.module)[ptr], c.given);

        ASSERT_TRUE(desk->Set(c.schema, c.key, c.gnome_set));
        EXPECT_EQ(Get(c.module)[ptr], c.field_then);
    }
    // Workspace 0 follows the wallpaper, the dark variant too, and its entry carries the
    // image's sum so the sync service can tell a new image from an old one.
    ASSERT_TRUE(desk->Set("org.gnome.desktop.background", "picture-uri", "'" + uri + "'"));
    json bg = Get("background");
    EXPECT_EQ(bg["workspace"][0], (json {{"uri", uri}, {"cloud_name", "workspace0"}, {"md5", "4267fc8d1f686c805196d298e5f9c733"}}))
        << bg.dump();
    json rec = Get("background");
    rec["background_uris"] = json {"/srv/img/b.png"};
    ASSERT_TRUE(SetRecord("background", rec).ok());
    EXPECT_EQ(desk->Get("org.gnome.desktop.background", "picture-uri-dark"), "'file:///srv/img/b.png'");
    // A bare path is the same place as its file:// URI: the record keeps the form it came in.
    bg = Get("background");
    EXPECT_EQ(bg["background_uris"][0], "/srv/img/b.png");
    EXPECT_EQ(bg["workspace"][0]["uri"], "/srv/img/b.png");
}

// A record from the vendor's desktop carries fields GNOME has no key for; they come back
// from Get exactly as given, and the record is kept whole in the desk's state directory.
TEST_F(GSettingsBridge, UnmappedFieldsComeBackAsGiven) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string dock =
        R"({"version":"1.0","icon_size":48,"window_size_efficient":40,"window_size_fashion":60,"display_mode":"fashion",)"
        R"("hide_mode":"smart-hide","position":"left","docked_apps":["/usr/share/applications/org.gnome.Nautilus.desktop"],)"
        R"("plugins":{"trash":{"size":3,"ratio":0.25,"tags":["a","é"],"deep":{"x":null}}},"future_field":[1,2.5,"three"]})";
    ASSERT_TRUE(Set("dock", dock).ok());
    EXPECT_EQ(desk->Get("org.gnome.shell", "favorite-apps"), "['org.gnome.Nautilus.desktop']");
    EXPECT_EQ(Get("dock").dump(), dock) << "nothing changed in GNOME: the record as given, byte for byte";
    EXPECT_EQ(desk->Kept("0", "dock"), dock);

    // A change in GNOME changes its field only.
    ASSERT_TRUE(desk->Set("org.gnome.shell", "favorite-apps", "['org.gnome.Terminal.desktop']"));
    json want = json::parse(dock);
    want["docked_apps"] = json {"org.gnome.Terminal.desktop"};
    EXPECT_EQ(Get("dock"), want);

    const std::string audio = R"({"version":"1.0","soundeffect":{"enabled":true,"message":true,"trash_empty":false}})";
    ASSERT_TRUE(Set("audio", audio).ok());
    ASSERT_TRUE(desk->Set("org.gnome.desktop.sound", "event-sounds", "false"));
    EXPECT_EQ(Get("audio").dump(), R"({"version":"1.0","soundeffect":{"enabled":false,"message":true,"trash_empty":false}})");
}

// A record that does not decode, a field of the wrong shape or a value GSettings cannot
// hold fails Set with a clear error, and neither GNOME's keys nor the kept record change:
// the keys of a module change together or not at all.
TEST_F(GSettingsBridge, BadRecordsAndRefusedValuesChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string kept = R"({"version":"1.0","battery_delay":120,"line_power_delay":300,"lock_screen_at_awake":true,"current":"flurry"})";
    ASSERT_TRUE(Set("screensaver", kept).ok());
    const std::string appearance = Get("appearance").dump();
    struct Bad {
        const char* module;
        std::string record;
        const char* error_part;
    };
    const std::vector<Bad> bads {
        {"screensaver", "garbage", "not a JSON object"},
        {"screensaver", "[1,2]", "not a JSON object"},
        {"screensaver", R"({"lock_screen_at_awake":false,"line_power_delay":4294967296})", "out of range"},
        {"screensaver", R"({"lock_screen_at_awake":false,"line_power_delay":-1})", "out of range"},
        {"screensaver", R"({"lock_screen_at_awake":false,"line_power_delay":"600"})", "line_power_delay"},
        {"screensaver", R"({"lock_screen_at_awake":"no","line_power_delay":60})", "lock_screen_at_awake"},
        {"appearance", R"({"gtk":"HighContrast","font_size":-3})", "out of range"},
        {"appearance", R"({"gtk":"HighContrast","icon":7})", "\"icon\" is not a string"},
        {"dock", R"({"docked_apps":["org.gnome.Nautilus.desktop",7]})", "not a string"},
        {"dock", R"({"docked_apps":"org.gnome.Nautilus.desktop"})", "not a list"},
        {"peripherals", R"({"mouse":{"natural_scroll":true},"touchpad":{"natural_scroll":1}})", "touchpad.natural_scroll"},
        {"background", R"({"background_uris":[5]})", "not a string"},
    };
    const std::string before_dock = desk->Get("org.gnome.shell", "favorite-apps");
    const std::string before_mouse = desk->Get("org.gnome.desktop.peripherals.mouse", "natural-scroll");
    for (const auto& b : bads) {
        SCOPED_TRACE(b.record);
        BusAnswer a = Set(b.module, b.record);
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.error_name, "com.tavrin.sync.Config.Set");
        EXPECT_NE(a.error_text.find(b.error_part), std::string::npos) << a.error_text;
    }
    EXPECT_EQ(desk->Get("org.gnome.desktop.screensaver", "lock-enabled"), "true");
    EXPECT_EQ(desk->Get("org.gnome.desktop.session", "idle-delay"), "uint32 300");
    EXPECT_EQ(desk->Get(kIface, "gtk-theme"), "'Adwaita'");
    EXPECT_EQ(desk->Get("org.gnome.shell", "favorite-apps"), before_dock);
    EXPECT_EQ(desk->Get("org.gnome.desktop.peripherals.mouse", "natural-scroll"), before_mouse);
    EXPECT_EQ(desk->Kept("0", "screensaver"), kept);
    EXPECT_EQ(Get("appearance").dump(), appearance);
    EXPECT_EQ(desk->Kept("0", "dock"), "");
}

// Without gnome-shell's schema the dock is not served and not registered (one log line);
// the other modules are.
TEST_F(GSettingsBridge, MissingSchemaLeavesItsModuleOut) {
    TempDir schemas {"tavrin-schemas"};
    GnomeDesk::CompileSchemasWithout(schemas.path(), {"org.gnome.shell"});
    desk = std::make_unique<GnomeDesk>(bus, GnomeDesk::Options {.schema_dir = schemas.path()});
    sync = std::make_unique<SyncStandIn>(bus.address());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return sync->Registered().size() >= 5; }, 10s));
    std::this_thread::sleep_for(300ms);
    // The service may take the calls on several threads, so only the set of them counts.
    auto reg = sync->Registered();
    std::sort(reg.begin(), reg.end());
    EXPECT_EQ(reg, (std::vector<std::string> {"appearance " + PathOf("appearance"), "audio " + PathOf("audio"),
                                              "background " + PathOf("background"), "peripherals " + PathOf("peripherals"),
                                              "screensaver " + PathOf("screensaver")}));
    const std::string out = bridge->Stdout();
    std::size_t lines = 0;
    for (auto p = out.find("module dock not served"); p != std::string::npos; p = out.find("module dock not served", p + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << out;
    EXPECT_NE(out.find("module dock not served: schema org.gnome.shell is not installed"), std::string::npos) << out;
    BusAnswer a = Set("dock", R"({"docked_apps":["a.desktop"]})");
    EXPECT_FALSE(a.ok());
    EXPECT_TRUE(Get("appearance").is_object());
}

// Registration follows the sync service: it is made again whenever the service's name gets
// a new owner.
TEST_F(GSettingsBridge, RegistersAgainWhenTheSyncServiceComesBack) {
    ASSERT_NO_FATAL_FAILURE(Start());
    sync = std::make_unique<SyncStandIn>(bus.address());
    ASSERT_TRUE(WaitFor([&] { return sync->Registered().size() == 6; }, 10s));
    sync.reset();
    ASSERT_TRUE(WaitFor([&] { return !NameHasOwner(bus.address(), names::kSyncName); }, 5s));
    sync = std::make_unique<SyncStandIn>(bus.address());
    ASSERT_TRUE(WaitFor([&] { return sync->Registered().size() == 6; }, 10s)) << bridge->Stdout();
}

// A burst of changes in GNOME asks for one run, two seconds after its last change; what Set
// wrote asks for none.
TEST_F(GSettingsBridge, ChangesAskForOneRunAfterTheBurst) {
    sync = std::make_unique<SyncStandIn>(bus.address());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return sync->Registered().size() == 6; }, 10s));

    json rec = Get("appearance");
    rec["gtk"] = "HighContrast";
    rec["font_standard"] = "Noto Sans";
    ASSERT_TRUE(SetRecord("appearance", rec).ok());
    ASSERT_TRUE(Set("peripherals", R"({"mouse":{"natural_scroll":true}})").ok());
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(sync->Runs(), 0) << bridge->Stdout();

    const auto start = std::chrono::steady_clock::now();
    for (const char* theme : {"'Adwaita-dark'", "'Adwaita'", "'HighContrast'"}) {
        ASSERT_TRUE(desk->Set(kIface, "gtk-theme", theme));
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(desk->Set("org.gnome.desktop.peripherals.touchpad", "natural-scroll", "false"));
    const auto last = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return sync->Runs() == 1; }, 10s)) << bridge->Stdout();
    EXPECT_GE(std::chrono::steady_clock::now() - last, 1500ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3000ms);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(sync->Runs(), 1);
}

// One bridge per session, and none on another desktop: the autostart entry and the user
// unit may both start it, and the vendor's desktop has settings daemons of its own.
TEST_F(GSettingsBridge, OneBridgePerGnomeSession) {
    ASSERT_NO_FATAL_FAILURE(Start({{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}));
    auto second = desk->StartBridge();
    EXPECT_EQ(second->Wait(10s), 0);
    EXPECT_NE(second->Stdout().find("another bridge already serves this session"), std::string::npos);
    EXPECT_TRUE(bridge->Running());

    auto elsewhere = desk->StartBridge({{"XDG_CURRENT_DESKTOP", "Vendor"}});
    EXPECT_EQ(elsewhere->Wait(10s), 0);
    EXPECT_NE(elsewhere->Stdout().find("not a GNOME session"), std::string::npos);
}

// A value outside the range the installed schema gives a key is refused by GSettings' own
// check: here a desk whose idle delay is limited to an hour. The module's other key stays.
TEST_F(GSettingsBridge, TheSchemasRangeIsRespected) {
    TempDir schemas {"tavrin-schemas"};
    GnomeDesk::CompileSchemasWithout(schemas.path(), {});
    const std::string file = schemas / "org.gnome.desktop.session.gschema.xml";
    const std::string xml = ReadFile(file);
    const std::string key = R"(<key name="idle-delay" type="u">)";
    ASSERT_NE(xml.find(key), std::string::npos);
    WriteFile(file, std::string(xml).replace(xml.find(key), key.size(), key + R"(<range min="0" max="3600"/>)"));
    ASSERT_TRUE(RunCommand({"glib-compile-schemas", schemas.path()}));
    desk = std::make_unique<GnomeDesk>(bus, GnomeDesk::Options {.schema_dir = schemas.path()});
    ASSERT_NO_FATAL_FAILURE(Start());

    BusAnswer a = Set("screensaver", R"({"lock_screen_at_awake":false,"line_power_delay":7200})");
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.error_text.find("org.gnome.desktop.session idle-delay: value uint32 7200 is out of range"),
              std::string::npos)
        << a.error_text;
    EXPECT_EQ(desk->Get("org.gnome.desktop.screensaver", "lock-enabled"), "true");
    EXPECT_EQ(desk->Get("org.gnome.desktop.session", "idle-delay"), "uint32 300");
    EXPECT_EQ(desk->Kept("0", "screensaver"), "");

    ASSERT_TRUE(Set("screensaver", R"({"lock_screen_at_awake":false,"line_power_delay":3600})").ok());
    EXPECT_EQ(desk->Get("org.gnome.desktop.screensaver", "lock-enabled"), "false");
    EXPECT_EQ(desk->Get("org.gnome.desktop.session", "idle-delay"), "uint32 3600");
}

}  // namespace
}  // namespace tavrin::test
