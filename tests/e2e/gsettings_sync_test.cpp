// Settings synchronisation with stock GNOME desktops: real daemons, the GSettings bridge on
// each GNOME desk (dconf on the desk's private session bus), the web stand-in and a real
// S3-compatible store. Two GNOME desks of one account carry a theme, the wallpaper with its
// image, natural scrolling and favourite apps to each other; beside the vendor's desktop
// (the settings-daemon stand-in) a GNOME desk changes only what the person changed there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/gnome_desk.h"
#include "support/sync_machines.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
using namespace sync_e2e;

constexpr const char* kIface = "org.gnome.desktop.interface";
constexpr const char* kBackground = "org.gnome.desktop.background";
constexpr const char* kMouse = "org.gnome.desktop.peripherals.mouse";
constexpr const char* kShell = "org.gnome.shell";
const char* const kBridged[] = {"appearance", "background", "peripherals", "screensaver", "audio", "dock"};

// A GNOME desk of the account: the machine's daemon and the bridge on its session bus.
struct GnomeMachine {
    Machine m;
    GnomeDesk desk;
    std::unique_ptr<Process> bridge;

    GnomeMachine(Cloud& c, const std::string& machine_id) : m(c, machine_id), desk(m.h.session) {
        bridge = desk.StartBridge();
        EXPECT_TRUE(bridge->WaitOutput("ready", 10s)) << bridge->Stdout() << bridge->Stderr();
    }
    ~GnomeMachine() {
        if (bridge) bridge->Signal(SIGTERM);
    }
    std::size_t Registrations() {
        const std::string out = bridge->Stdout();
        std::size_t n = 0;
        for (auto p = out.find("registered module "); p != std::string::npos; p = out.find("registered module ", p + 1)) ++n;
        return n;
    }
    // Starts the daemon and waits until the bridge has registered its modules with it.
    void Start() {
        const std::size_t before = Registrations();
        ASSERT_NO_FATAL_FAILURE(m.Start());
        ASSERT_TRUE(WaitFor([&] { return Registrations() >= before + 6; }, 20s)) << bridge->Stdout();
    }
    void Restart() {
        m.Stop();
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    void Join() {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(m.LogIn());
        for (const char* module : kBridged) ASSERT_NO_FATAL_FAILURE(m.Switch(module, true));
    }
};

TEST(GSettingsSync, TwoGnomeDesksCarryTheirSettingsBothWays) {
    Cloud cloud;
    TempDir pictures {"tavrin-pictures"};
    GnomeMachine a(cloud, "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");
    GnomeMachine b(cloud, "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2");

    // A's first run: its settings as they are, with an image of its own as wallpaper.
    WriteFile(pictures / "first.png", "the first image");
    ASSERT_TRUE(a.desk.Set(kBackground, "picture-uri", "'file://" + pictures / "first.png'"));
    ASSERT_NO_FATAL_FAILURE(a.Join());
    ASSERT_NO_FATAL_FAILURE(a.m.RunSync());
    ASSERT_EQ(cloud.Versions("appearance"), 1u) << a.m.h.Log();
    ASSERT_EQ(cloud.Versions("background/files/workspace0"), 1u);

    // The person changes things on A with GNOME's own tools; the bridge asks for the run.
    ASSERT_NO_FATAL_FAILURE(a.Restart());  // a fresh daemon: no throttle left from the first run
    const int64_t before = a.m.LastSyncTime();
    WriteFile(pictures / "sea.png", "waves, sand and a boat");
    ASSERT_TRUE(a.desk.Set(kIface, "gtk-theme", "'HighContrast'"));
    ASSERT_TRUE(a.desk.Set(kBackground, "picture-uri", "'file://" + pictures / "sea.png'"));
    ASSERT_TRUE(a.desk.Set(kMouse, "natural-scroll", "true"));
    ASSERT_TRUE(a.desk.Set(kShell, "favorite-apps", "['org.gnome.Terminal.desktop', 'firefox-esr.desktop']"));
    // The burst may be split over two runs when a slow machine lets the bridge's pause pass
    // between two changes; the second then waits out the throttle. The last change is the
    // dock's, so a run that carries it carries everything.
    ASSERT_TRUE(WaitFor(
        [&] {
            return cloud.Versions("dock") == 2u && a.m.LastSyncTime() > before && a.m.State().first == 200;
        },
        90s))
        << a.bridge->Stdout() << a.m.h.Log();
    EXPECT_EQ(cloud.Versions("appearance"), 2u);
    EXPECT_EQ(cloud.Versions("background/files/workspace0"), 2u);
    EXPECT_EQ(cloud.Versions("dock"), 2u);

    // B has no copy of the image where A keeps it: it comes from the cloud.
    std::filesystem::remove(pictures / "sea.png");
    ASSERT_NO_FATAL_FAILURE(b.Join());
    ASSERT_NO_FATAL_FAILURE(b.m.RunSync());
    EXPECT_EQ(b.desk.Get(kIface, "gtk-theme"), "'HighContrast'");
    EXPECT_EQ(b.desk.Get(kBackground, "picture-uri"), "'file://" + pictures / "sea.png'");
    EXPECT_EQ(b.desk.Get(kBackground, "picture-uri-dark"), "'file://" + pictures / "sea.png'");
    EXPECT_EQ(ReadFile(pictures / "sea.png"), "waves, sand and a boat");
    EXPECT_EQ(b.desk.Get(kMouse, "natural-scroll"), "true");
    EXPECT_EQ(b.desk.Get(kShell, "favorite-apps"), "['org.gnome.Terminal.desktop', 'firefox-esr.desktop']");
    EXPECT_EQ(cloud.Versions("appearance"), 2u) << "applying uploads nothing";

    // B's change goes back to A. B ran a moment ago, so the sync service holds the bridge's
    // request back; the bridge asks again until the run is let through.
    const int64_t b_before = b.m.LastSyncTime();
    ASSERT_TRUE(b.desk.Set(kIface, "gtk-theme", "'Adwaita-dark'"));
    ASSERT_TRUE(WaitFor([&] { return b.m.LastSyncTime() > b_before && b.m.State().first == 200; }, 60s))
        << b.bridge->Stdout();
    EXPECT_NE(b.bridge->Stdout().find("sync run not started"), std::string::npos) << "held back at first";
    EXPECT_EQ(cloud.Versions("appearance"), 3u);
    ASSERT_NO_FATAL_FAILURE(a.Restart());
    ASSERT_NO_FATAL_FAILURE(a.m.RunSync());
    EXPECT_EQ(a.desk.Get(kIface, "gtk-theme"), "'Adwaita-dark'");
    EXPECT_EQ(a.desk.Get(kMouse, "natural-scroll"), "true");
}

// The vendor's desktop (the settings-daemon stand-in) and a GNOME desk. The records carry
// fields GNOME has no key for; a change made on GNOME reaches the vendor's desktop with
// every other byte of its records as they were.
TEST(GSettingsSync, VendorDesktopKeepsWhatGnomeCannotHold) {
    const std::string appearance =
        R"({"font_size":10.5,"gtk":"Vendor","icon":"VendorIcons","cursor":"VendorCursor","font_standard":"Vendor Sans",)"
        R"("font_monospace":"Vendor Mono","version":"1.0"})";
    const std::string screensaver =
        R"({"version":"1.0","battery_delay":120,"line_power_delay":600,"lock_screen_at_awake":true,"current":"flurry"})";
    const std::string dock =
        R"({"version":"1.0","icon_size":48,"window_size_efficient":40,"window_size_fashion":60,"display_mode":"fashion",)"
        R"("hide_mode":"smart-hide","position":"bottom","docked_apps":["/usr/share/applications/org.gnome.Nautilus.desktop",)"
        R"("/usr/share/applications/firefox-esr.desktop"],"plugins":{"trash":{"size":3}}})";
    const std::string audio =
        R"({"version":"1.0","soundeffect":{"enabled":true,"audio_volume_change":true,"camera_shutter":false,)"
        R"("complete_copy":true,"complete_print":false,"desktop_login":true,"desktop_logout":false,"device_added":true,)"
        R"("device_removed":false,"dialog_error_critical":true,"dialog_error":false,"dialog_error_serious":true,)"
        R"("message":false,"power_plug":true,"power_unplug":false,"power_unplug_battery_low":true,)"
        R"("screen_capture_complete":false,"screen_capture":true,"suspend_resume":false,"system_shutdown":true,)"
        R"("trash_empty":false,"x_tavrin_app_sent_to_desktop":true}})";

    Cloud cloud;
    Machine v(cloud, "c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3");
    v.Settings({{"appearance", appearance}, {"screensaver", screensaver}, {"dock", dock}, {"audio", audio}});
    v.Start();
    v.LogIn();
    for (const char* module : {"appearance", "screensaver", "dock", "audio"}) v.Switch(module, true);
    ASSERT_NO_FATAL_FAILURE(v.RunSync());

    GnomeMachine g(cloud, "d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4");
    ASSERT_NO_FATAL_FAILURE(g.Join());
    ASSERT_NO_FATAL_FAILURE(g.m.RunSync());
    EXPECT_EQ(g.desk.Get(kIface, "gtk-theme"), "'Vendor'");
    EXPECT_EQ(g.desk.Get(kIface, "font-name"), "'Vendor Sans 10.5'");
    EXPECT_EQ(g.desk.Get(kShell, "favorite-apps"), "['org.gnome.Nautilus.desktop', 'firefox-esr.desktop']");
    EXPECT_EQ(g.desk.Get("org.gnome.desktop.session", "idle-delay"), "uint32 600");
    EXPECT_EQ(g.desk.Kept("1001", "dock"), dock) << "kept whole, for the account the sync service names";

    // On GNOME: another theme and a longer idle delay.
    ASSERT_TRUE(g.desk.Set(kIface, "gtk-theme", "'HighContrast'"));
    ASSERT_TRUE(g.desk.Set("org.gnome.desktop.session", "idle-delay", "uint32 900"));
    ASSERT_NO_FATAL_FAILURE(g.Restart());
    ASSERT_NO_FATAL_FAILURE(g.m.RunSync());
    v.Stop();
    v.Start();
    ASSERT_NO_FATAL_FAILURE(v.RunSync());

    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const auto p = text.find(from);
        EXPECT_NE(p, std::string::npos) << from;
        if (p != std::string::npos) text.replace(p, from.size(), to);
        return text;
    };
    EXPECT_EQ(ReadFile(v.conf / "appearance.json"), replaced(appearance, R"("gtk":"Vendor")", R"("gtk":"HighContrast")"));
    EXPECT_EQ(ReadFile(v.conf / "screensaver.json"),
              replaced(screensaver, R"("line_power_delay":600)", R"("line_power_delay":900)"));
    EXPECT_EQ(ReadFile(v.conf / "dock.json"), dock);
    EXPECT_EQ(ReadFile(v.conf / "audio.json"), audio);
}

}  // namespace
}  // namespace tavrin::test
