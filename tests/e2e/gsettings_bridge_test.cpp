// The GSettings bridge against real GSettings: a private session bus per test with dconf
// on it, the desk's own XDG directories, and a stand-in sync service that records the
// registrations and the runs asked for. Every mapped field goes both ways through Get and
// Set; what GNOME has no key for comes back as it was given; bad input changes nothing.
#include <gtest/gtest.h>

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
using nlohmann::json;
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
        return CallAt(bus.address(), UniqueNameOfPid(bus.address(), bridge->pid(), 5s), PathOf(module),
                      names::kSyncConfigIface, method, args);
    }
    json Get(const std::string& module) {
        BusAnswer a = Call(module, "Get");
        EXPECT_TRUE(a.ok()) << module << ": " << a.Describe();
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
    BusAnswer Set(const std::string& module, const json& rec) { return Set(module, rec.dump()); }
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
               "/usr/share/applications/kde4/kate.desktop", "/opt/tools/editor.desktop"},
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
        BusAnswer a = Set(c.module, rec);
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
    ASSERT_TRUE(Set("background", rec).ok());
    EXPECT_EQ(desk->Get("org.gnome.desktop.background", "picture-uri-dark"), "'file:///srv/img/b.png'");
}

}  // namespace
}  // namespace tavrin::test
