// Module records against the texts an independent JSON implementation wrote for the same
// values (tests/fixtures/sync_modules, made by generate.go there): other machines' daemons
// read what this one writes, and this one reads what they wrote.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/test_env.h"
#include "sync/modules/appearance.h"
#include "sync/modules/audio.h"
#include "sync/modules/background.h"
#include "sync/modules/dock.h"
#include "sync/modules/launcher.h"
#include "sync/modules/network.h"
#include "sync/modules/peripherals.h"
#include "sync/modules/power.h"
#include "sync/modules/registry.h"
#include "sync/modules/screen_edge.h"
#include "sync/modules/screensaver.h"
#include "sync/modules/updater.h"

namespace tavrin::sync::modules {
namespace {

// Compares the JSON text of the sync module records with stored fixtures, in both directions.
// Fixture loads an expected text, Encode turns a record into text, and Filled builds by hand the
// record that a module's filled fixture describes. The tests walk kModuleNames to check writing of
// fresh and filled records, then reading back, and last run a table of decode cases that holds its
// own inputs and outputs. Comparison is by exact text, so key order, escaping and number format
// count as well as the values.
std::string Fixture(const std::string& name) {
    const std::string text = test::ReadFile(test::SourceDir() + "/tests/fixtures/sync_modules/" + name);
    // An empty text is reported here under the fixture's name. It is an EXPECT because the fatal
    // ASSERT macros cannot be used in a function that returns a value.
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

// A failed encoding is recorded as a test failure and gives an empty string, so callers can
// compare the result without checking for an error first.
std::string Encode(const DataIFC& rec) {
    auto text = rec.ToJSON();
    EXPECT_TRUE(text) << (text ? "" : text.error().Text());
    return text ? *text : "";
}

// The same values as the generator's filled records.
const std::string kTricky = "a<b>&c \"q\" \\ é 小 😀 \u2028\u2029 \t\n\x01 bad\xff";

// The values must stay equal to those behind the .filled.json fixtures: changing one here without
// the other breaks the comparison. A module without a branch gives nullptr, which the caller has
// to check.
std::unique_ptr<DataIFC> Filled(std::string_view module) {
    if (module == "appearance") {
        auto r = std::make_unique<Appearance>();
        r->font_size = 10.5;
        r->gtk = "dark";
        r->icon = "icons";
        r->cursor = "cursor";
        r->font_standard = "Sans 11";
        // kTricky puts the hard cases for escaping in one field: HTML characters, quotes, a
        // backslash, the U+2028 and U+2029 separators, control characters and, at its end, a byte
        // that is not valid UTF-8.
        r->font_monospace = kTricky;
        r->version = "1.0";
        return r;
    }
    if (module == "audio") {
        auto r = std::make_unique<Audio>();
        r->version = "1.0";
        // soundeffect is empty until emplace creates it; the fields below can be set only after
        // that.
        r->soundeffect.emplace();
        r->soundeffect->enabled = true;
        r->soundeffect->camera_shutter = true;
        r->soundeffect->dialog_error_serious = true;
        r->soundeffect->x_tavrin_app_sent_to_desktop = true;
        return r;
    }
    if (module == "background") {
        auto r = std::make_unique<Background>();
        r->version = "2.0";
        r->greeter_background = "file:///usr/share/g.jpg";
        r->background_uris = {"file:///p/1.png", "/p/2.png"};
        // The keys are given with b before a, so the text comparison also covers the order in
        // which they are written.
        r->slide_show_config = {{"b", "600"}, {"a", "login"}};
        r->wallpaper_uris = {{"HDMI-1", "/p/w.png"}};
        r->workspace = {{"file:///p/1.png", "workspace0", "0123456789abcdef0123456789abcdef"},
                        {"/p/2.png", "workspace1", "2.png"}};
        r->greeter = File{"file:///usr/share/g.jpg", "greeter", "g.jpg"};
        r->wallpaper = {{"HDMI-1", File{"/p/w.png", "HDMI-1", "ffffffffffffffffffffffffffffffff"}}};
        return r;
    }
    if (module == "dock") {
        auto r = std::make_unique<Dock>();
        r->version = "1.0";
        r->icon_size = 48;
        r->window_size_efficient = 40;
        // This is the largest 32-bit unsigned value; passing through a signed 32-bit integer would
        // turn it into -1.
        r->window_size_fashion = 4294967295u;
        r->display_mode = "efficient";
        r->hide_mode = "smart";
        r->position = "bottom";
        r->docked_apps = {"b.desktop", "a.desktop", kTricky};
        // Mixes the number forms that writers tend to format differently: a whole number held as a
        // floating value, a fraction, and 1e21, which is too large for a 64-bit integer.
        r->plugins["tray"] = {{"enabled", true}, {"order", Json::array({3.0, "x", nullptr})}, {"scale", 1.25}, {"big", 1e21}};
        r->plugins["clock"] = {{"format", "<24h>"}, {"nested", Json{{"z", 1.0}, {"a", false}}}};
        // Indexing creates the entry, and keep_empty marks it as present though it has no members.
        r->plugins["empty"].keep_empty = true;
        return r;
    }
    if (module == "launcher") {
        auto r = std::make_unique<Launcher>();
        r->version = "1.0";
        r->display_mode = "category";
        r->fullscreen = true;
        return r;
    }
    if (module == "network") {
        auto r = std::make_unique<Network>();
        r->version = "1.0";
        const char raw[] = "[connection]\nid=home\n\0\xff";
        // The profile holds a zero byte, so its length is given explicitly: sizeof is 24 and
        // dropping the closing terminator leaves 23 bytes. Built from the pointer alone, the
        // string would end after 21.
        const std::string profile(raw, sizeof raw - 1);
        Connection home{"wifi", "home.nmconnection", Bytes(profile.begin(), profile.end())};
        Connection work{"vpn", "work", {}};
        work.contents.keep_empty = true;
        // Two connections have no content, but only work sets keep_empty, so the fixture covers
        // both kinds of empty content side by side.
        r->connections = {home, work, Connection{"eth", "wired", {}}};
        return r;
    }
    if (module == "peripherals") {
        auto r = std::make_unique<Peripherals>();
        r->version = "1.0";
        r->mouse = ScrollSetting{true};
        return r;
    }
    if (module == "power") {
        auto r = std::make_unique<Power>();
        r->version = "1.0";
        r->screen_black_lock = true;
        return r;
    }
    if (module == "screen_edge") {
        auto r = std::make_unique<ScreenEdge>();
        r->version = "1.0";
        r->left_bottom = "launcher";
        r->right_bottom = "desktop";
        r->right_top = kTricky;
        return r;
    }
    if (module == "screensaver") {
        auto r = std::make_unique<Screensaver>();
        r->version = "1.0";
        // The two ends of the 64-bit range show that no digits are lost; a double, for one, cannot
        // hold the maximum exactly.
        r->battery_delay = std::numeric_limits<int64_t>::min();
        r->line_power_delay = std::numeric_limits<int64_t>::max();
        r->lock_screen_at_awake = true;
        r->current = "flurry";
        return r;
    }
    if (module == "updater") {
        auto r = std::make_unique<Updater>();
        r->version = "1.0";
        r->auto_clean = true;
        r->auto_download_updates = true;
        r->source_check_enabled = true;
        return r;
    }
    return nullptr;
}

TEST(ModuleFixtures, FreshRecordsAreWrittenAsEarlierWritersDid) {
    for (auto module : kModuleNames)
        EXPECT_EQ(Encode(*NewRecord(module)), Fixture(std::string(module) + ".empty.json")) << module;
}

// A module added to kModuleNames needs a branch in Filled and both of its fixtures before these
// loops pass.
TEST(ModuleFixtures, FilledRecordsAreWrittenAsEarlierWritersDid) {
    for (auto module : kModuleNames) {
        auto rec = Filled(module);
        ASSERT_NE(rec, nullptr) << module;
        EXPECT_EQ(Encode(*rec), Fixture(std::string(module) + ".filled.json")) << module;
    }
}

// Reads each fixture into a new record and writes it out again, so a field that is lost in either
// direction shows up as a text difference. The filled kind is also compared as a record, through
// Equal.
TEST(ModuleFixtures, WrittenTextsReadBackIntoTheSameRecords) {
    for (auto module : kModuleNames) {
        for (const std::string kind : {".empty.json", ".filled.json"}) {
            const std::string text = Fixture(std::string(module) + kind);
            auto rec = NewRecord(module);
            auto r = rec->FromJSON(text);
            ASSERT_TRUE(r) << module << kind << ": " << r.error().Text();
            // An invalid byte was written as the escape \ufffd; read back, it is the
            // character U+FFFD, which is written as itself (as the earlier writer does too,
            // see the "invalid UTF-8" decode case).
            std::string want_text = text;
            // Each pass turns the six characters of the escape into the three UTF-8 bytes of
            // U+FFFD. The replacement does not contain the searched text, so the loop comes to an
            // end.
            for (std::size_t at; (at = want_text.find("\\ufffd")) != std::string::npos;)
                want_text.replace(at, 6, "\xEF\xBF\xBD");
            EXPECT_EQ(Encode(*rec), want_text) << module << kind;
            if (kind == ".filled.json") {
                // The invalid byte came back as U+FFFD, so compare with the text that holds it.
                auto want = Filled(module);
                ASSERT_TRUE(want->FromJSON(Encode(*want)));
                EXPECT_TRUE(rec->Equal(*want)) << module;
            }
        }
    }
}

TEST(ModuleFixtures, TextsAreReadAsEarlierReadersDid) {
    const auto cases = nlohmann::json::parse(Fixture("decode_cases.json"));
    // With an empty table the loop below would check nothing and the test would still pass.
    ASSERT_GT(cases.size(), 0u);
    for (const auto& c : cases) {
        const std::string name = c["name"].get<std::string>();
        // Every case starts from a new record, so nothing read by one case can show up in the
        // output of the next.
        auto rec = NewRecord(c["module"].get<std::string>());
        ASSERT_NE(rec, nullptr) << name;
        auto r = rec->FromJSON(c["input"].get<std::string>());
        // For a case marked as an error only the refusal is checked; what the record then holds is
        // not compared, and "output" is not looked at.
        if (c["error"].get<bool>()) {
            EXPECT_FALSE(r) << name << ": read as " << Encode(*rec);
            continue;
        }
        ASSERT_TRUE(r) << name << ": " << r.error().Text();
        EXPECT_EQ(Encode(*rec), c["output"].get<std::string>()) << name;
    }
}

}  // namespace
}  // namespace tavrin::sync::modules
