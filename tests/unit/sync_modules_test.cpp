// The ten plain settings modules and the contract: what two records must agree on to count
// as equal, and what a merge of this machine's changes does to the cloud record. The
// records are written as JSON, the form in which they travel, so every case reads as the
// data a settings daemon or another machine would send.
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/log_capture.h"
#include "support/test_env.h"
#include "sync/modules/appearance.h"
#include "sync/modules/audio.h"
#include "sync/modules/dock.h"
#include "sync/modules/network.h"
#include "sync/modules/registry.h"

namespace tavrin::sync::modules {
namespace {

// Builds an empty record for the named module and fills it from the text. A refused text only
// marks the test as failed, and the record still comes back with whatever was read. An unknown
// module name gives a null pointer, which most callers dereference unchecked, so the names in the
// case tables must be ones NewRecord knows.
std::unique_ptr<DataIFC> Decode(std::string_view module, std::string_view json) {
    auto rec = NewRecord(module);
    EXPECT_NE(rec, nullptr) << module;
    if (!rec) return nullptr;
    auto r = rec->FromJSON(json);
    EXPECT_TRUE(r) << module << ": " << json << ": " << (r ? "" : r.error().Text());
    return rec;
}

// A record that cannot be written gives an empty string as well as a failed expectation, so a
// caller's text comparison still runs and fails on its own instead of reading an absent value.
std::string Encode(const DataIFC& rec) {
    auto text = rec.ToJSON();
    EXPECT_TRUE(text) << (text ? "" : text.error().Text());
    return text ? *text : "";
}

// ---- Contract -----------------------------------------------------------------------

TEST(ModuleContract, EveryModuleNamesItselfAndMakesFreshRecordsOfItsOwnKind) {
    for (auto name : kModuleNames) {
        auto rec = NewRecord(name);
        // This has to be an assertion: every later step of the loop goes through the record, and a
        // null one would crash the whole test program.
        ASSERT_NE(rec, nullptr) << name;
        EXPECT_EQ(rec->Name(), name);
        auto fresh = rec->Model();
        EXPECT_EQ(fresh->Name(), name);
        // ToIFC hands back the very object it was given when the kind matches, so the pointers are
        // compared and a copy would fail. For a record of another kind it returns null, as the
        // check further down shows.
        EXPECT_EQ(rec->ToIFC(fresh.get()), fresh.get()) << name;
        EXPECT_TRUE(rec->Equal(*fresh)) << name;
        // Another module's record is refused everywhere.
        auto other = NewRecord(name == "dock" ? "power" : "dock");
        // The foreign record is a dock for every module except dock itself, which gets power.
        // Without that switch the dock round would compare two docks and the refusals below would
        // fail.
        EXPECT_EQ(rec->ToIFC(other.get()), nullptr) << name;
        EXPECT_FALSE(rec->Equal(*other)) << name;
        auto merged = rec->Merge(*other, *fresh);
        // Must stop the test if the merge went through, because the next line reads the error,
        // which exists only on failure. The error text names the module that refused the record,
        // not the one the record came from.
        ASSERT_FALSE(merged) << name;
        EXPECT_NE(merged.error().Text().find("given to module " + std::string(name)), std::string::npos);
        // Here the foreign record sits in the second position, the cache. Both arguments of Merge
        // are checked for their kind, so a proper current record does not excuse a wrong cache.
        EXPECT_FALSE(rec->Merge(*fresh, *other)) << name;
    }
    // An unknown name is answered with null, not with an exception or a default record. Decode's
    // null check depends on this.
    EXPECT_EQ(NewRecord("wallpaper"), nullptr);
}

TEST(ModuleContract, PlainCacheFormIsTheRecordItself) {
    for (auto name : kModuleNames) {
        // Only the plain modules promise that their cache form is the record itself, so background
        // is left out and nothing is claimed about it here.
        if (name == "background") continue;
        auto rec = NewRecord(name);
        auto current = NewRecord(name);
        // GenCache returns a reference, and comparing addresses proves that no copy is made. What
        // a plain module returns is therefore valid only while the record lives, and changes along
        // with it.
        EXPECT_EQ(&rec->GenCache(*current), rec.get()) << name;
    }
    auto dock = Decode("dock", R"({"version":"1","docked_apps":["a"]})");
    const std::string before = Encode(*dock);
    auto other = Decode("dock", R"({"version":"2","docked_apps":["b"]})");
    // The argument differs from the dock record in both version and apps, yet the text stays as it
    // was. A plain module neither takes values from the current record nor alters itself while
    // making the cache form.
    EXPECT_EQ(Encode(dock->GenCache(*other)), before);
}

TEST(ModuleContract, ListKeepsFirstRegistrationAndFindsByName) {
    DataIFCList list;
    std::shared_ptr<DataIFC> dock1 = NewRecord("dock");
    std::shared_ptr<DataIFC> dock2 = NewRecord("dock");
    std::shared_ptr<DataIFC> power = NewRecord("power");
    // Append returns the list so that calls can be chained. The second dock is dropped without an
    // error because the name is already taken: three calls leave two entries.
    list.Append("dock", dock1).Append("power", power).Append("dock", dock2);
    ASSERT_EQ(list.size(), 2u);
    // Both dock records are empty and would compare equal by value, so only the pointer tells
    // which one was kept. A list that overwrote on a repeated name would return dock2 here.
    EXPECT_EQ(list.Get("dock"), dock1);
    EXPECT_EQ(list.Get("power"), power);
    EXPECT_EQ(list.Get("audio"), nullptr);
    std::vector<std::string> order;
    for (const auto& item : list) order.push_back(std::string(item.record->Name()));
    EXPECT_EQ(order, (std::vector<std::string>{"dock", "power"}));
}

// ---- JSON keys, types and order ------------------------------------------------------

TEST(ModuleJson, FreshRecordsWriteEveryKeyInOrder) {
    struct Case {
        std::string_view module;
        std::string json;
    };
    // The texts pin the key order, which is not the same everywhere: appearance writes its version
    // last, the others write it first. They also pin how unset values look: empty strings, zeros
    // and false for plain values, null for lists, maps and sub-objects.
    const std::vector<Case> cases = {
        {"appearance",
         R"({"font_size":0,"gtk":"","icon":"","cursor":"","font_standard":"","font_monospace":"","version":""})"},
        {"audio", R"({"version":"","soundeffect":null})"},
        {"dock",
         R"({"version":"","icon_size":0,"window_size_efficient":0,"window_size_fashion":0,"display_mode":"","hide_mode":"","position":"","docked_apps":null,"plugins":null})"},
        {"launcher", R"({"version":"","display_mode":"","fullscreen":false})"},
        {"network", R"({"version":"","connections":null})"},
        {"peripherals", R"({"version":"","mouse":null,"touchpad":null})"},
        {"power", R"({"version":"","screen_black_lock":false,"sleep_lock":false})"},
        {"screen_edge", R"({"version":"","left_bottom":"","left_top":"","right_bottom":"","right_top":""})"},
        {"screensaver",
         R"({"version":"","battery_delay":0,"line_power_delay":0,"lock_screen_at_awake":false,"current":""})"},
        {"updater",
         R"({"version":"","auto_clean":false,"auto_check_updates":false,"auto_download_updates":false,"smart_mirror_enabled":false,"source_check_enabled":false})"},
        {"background",
         R"({"version":"","greeter_background":"","background_uris":null,"slide_show":"","slide_show_config":null,"wallpaper_uris":null,"workspace":null,"greeter":null,"wallpaper":null})"},
    };
    // Ties the table to the registry: a module added to kModuleNames without a line here changes
    // the count and fails the test before any text is compared.
    ASSERT_EQ(cases.size(), kModuleNames.size());
    for (const auto& c : cases) EXPECT_EQ(Encode(*NewRecord(c.module)), c.json) << c.module;
}

TEST(ModuleJson, SoundEffectFlagsInTheirFixedOrder) {
    // The flag written last comes first in this input, and enabled comes second. The output below
    // has them the other way round, so the order comes from the record and not from the text that
    // was read. Flags not given are written as false.
    auto audio = Decode("audio", R"({"soundeffect":{"x_tavrin_app_sent_to_desktop":true,"enabled":true}})");
    EXPECT_EQ(Encode(*audio),
              R"({"version":"","soundeffect":{"enabled":true,"audio_volume_change":false,"camera_shutter":false,)"
              R"("complete_copy":false,"complete_print":false,"desktop_login":false,"desktop_logout":false,)"
              R"("device_added":false,"device_removed":false,"dialog_error_critical":false,"dialog_error":false,)"
              R"("dialog_error_serious":false,"message":false,"power_plug":false,"power_unplug":false,)"
              R"("power_unplug_battery_low":false,"screen_capture_complete":false,"screen_capture":false,)"
              R"("suspend_resume":false,"system_shutdown":false,"trash_empty":false,"x_tavrin_app_sent_to_desktop":true}})");
}

// Texts that read back into the same record and are written back byte for byte.
TEST(ModuleJson, WrittenFormsReadBackUnchanged) {
    struct Case {
        std::string_view module;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"appearance",
         R"({"font_size":10.5,"gtk":"dark","icon":"\u003cicons\u0026\u003e","cursor":"c","font_standard":"Sans","font_monospace":"Mono","version":"1.0"})"},
        {"appearance", R"({"font_size":12,"gtk":"","icon":"","cursor":"","font_standard":"","font_monospace":"","version":""})"},
        {"appearance", R"({"font_size":1e-7,"gtk":"","icon":"","cursor":"","font_standard":"","font_monospace":"","version":""})"},
        {"appearance", R"({"font_size":1e+21,"gtk":"","icon":"","cursor":"","font_standard":"","font_monospace":"","version":""})"},
        {"appearance", R"({"font_size":100000000000000000000,"gtk":"","icon":"","cursor":"","font_standard":"","font_monospace":"","version":""})"},
        {"dock",
         R"({"version":"1.0","icon_size":4294967295,"window_size_efficient":1,"window_size_fashion":2,"display_mode":"d","hide_mode":"h","position":"bottom","docked_apps":[],"plugins":{"a":null,"b":{},"c":{"n":1.5,"o":{"x":[1,"s",true,null]},"z":12345678901234567000}}})"},
        {"dock",
         R"({"version":"","icon_size":0,"window_size_efficient":0,"window_size_fashion":0,"display_mode":"","hide_mode":"","position":"","docked_apps":["b.desktop","a.desktop"],"plugins":{}})"},
        {"network",
         R"({"version":"1.0","connections":[{"type":"wifi","filename":"home","contents":"AAEC/w=="},{"type":"vpn","filename":"x","contents":""},{"type":"eth","filename":"y","contents":null}]})"},
        {"network", R"({"version":"1.0","connections":[]})"},
        {"peripherals", R"({"version":"1","mouse":{"natural_scroll":true},"touchpad":null})"},
        {"screensaver",
         R"({"version":"1","battery_delay":-9223372036854775808,"line_power_delay":9223372036854775807,"lock_screen_at_awake":true,"current":"flurry"})"},
    };
    for (const auto& c : cases) {
        auto rec = Decode(c.module, c.json);
        // Compares bytes and not records, because Equal treats a null list and an empty one as the
        // same and would hide a change between them.
        EXPECT_EQ(Encode(*rec), c.json) << c.module;
    }
}

TEST(ModuleJson, ReadsWhatEarlierWritersAccepted) {
    struct Case {
        std::string name;
        std::string_view module;
        std::string input;
        std::string output;
    };
    // Plugin numbers are held as doubles, so 12345678901234567891 keeps about 17 digits and is
    // written as 12345678901234567000, and 1e2 becomes 100. Plugin keys come out sorted: big, e,
    // one. The invalid byte is written as two adjacent literals because "\xffb" would be read as a
    // single hex escape, b being a hex digit.
    const std::vector<Case> cases = {
        {"unknown keys skipped, case of keys ignored", "launcher",
         R"({"extra":{"a":[1]},"DISPLAY_MODE":"m","Fullscreen":true})",
         R"({"version":"","display_mode":"m","fullscreen":true})"},
        {"of two spellings the later wins", "launcher", R"({"display_mode":"exact","Display_Mode":"folded"})",
         R"({"version":"","display_mode":"folded","fullscreen":false})"},
        {"of two spellings the later wins, exact last", "launcher", R"({"Display_Mode":"folded","display_mode":"exact"})",
         R"({"version":"","display_mode":"exact","fullscreen":false})"},
        {"null leaves values unset", "screensaver", R"({"version":null,"battery_delay":null,"current":null})",
         R"({"version":"","battery_delay":0,"line_power_delay":0,"lock_screen_at_awake":false,"current":""})"},
        {"whole float into double", "appearance", R"({"font_size":1.20e1})",
         R"({"font_size":12,"gtk":"","icon":"","cursor":"","font_standard":"","font_monospace":"","version":""})"},
        {"minus zero integer", "screensaver", R"({"battery_delay":-0})",
         R"({"version":"","battery_delay":0,"line_power_delay":0,"lock_screen_at_awake":false,"current":""})"},
        {"plugin numbers as doubles", "dock", R"({"plugins":{"p":{"big":12345678901234567891,"one":1.0,"e":1e2}}})",
         R"({"version":"","icon_size":0,"window_size_efficient":0,"window_size_fashion":0,"display_mode":"","hide_mode":"","position":"","docked_apps":null,"plugins":{"p":{"big":12345678901234567000,"e":100,"one":1}}})"},
        {"invalid UTF-8 read as replacement", "launcher", "{\"display_mode\":\"a\xff" "b\"}",
         R"({"version":"","display_mode":"a)" "\xEF\xBF\xBD" R"(b","fullscreen":false})"},
        {"null document is an empty record", "power", "null",
         R"({"version":"","screen_black_lock":false,"sleep_lock":false})"},
        {"base64 with line breaks", "network", R"({"connections":[{"type":"t","filename":"f","contents":"AAEC\n/w=="}]})",
         R"({"version":"","connections":[{"type":"t","filename":"f","contents":"AAEC/w=="}]})"},
    };
    for (const auto& c : cases) {
        auto rec = Decode(c.module, c.input);
        EXPECT_EQ(Encode(*rec), c.output) << c.name;
    }
}

TEST(ModuleJson, WrongTypesAndBrokenTextFailTheRecord) {
    struct Case {
        std::string_view module;
        std::string input;
    };
    // Integer fields take integer spelling only: 1.0 and 1e2 are refused for icon_size although
    // both are whole, while a double such as font_size accepts 1.20e1. The range cases lie just
    // outside the limits, 4294967296 being one above the largest 32-bit value. The last case nests
    // 20000 arrays and must come back as an error, not run the parser out of stack.
    const std::vector<Case> cases = {
        {"appearance", R"({"gtk":1})"},
        {"appearance", R"({"font_size":"12"})"},
        {"appearance", R"({"font_size":1e400})"},
        {"launcher", R"({"fullscreen":"true"})"},
        {"launcher", R"({"fullscreen":1})"},
        {"dock", R"({"icon_size":-1})"},
        {"dock", R"({"icon_size":4294967296})"},
        {"dock", R"({"icon_size":1.0})"},
        {"dock", R"({"icon_size":1e2})"},
        {"dock", R"({"docked_apps":"a"})"},
        {"dock", R"({"docked_apps":[1]})"},
        {"dock", R"({"plugins":{"p":[1]}})"},
        {"dock", R"({"plugins":[]})"},
        {"screensaver", R"({"battery_delay":9223372036854775808})"},
        {"audio", R"({"soundeffect":true})"},
        {"audio", R"({"soundeffect":{"enabled":"yes"}})"},
        {"peripherals", R"({"mouse":[]})"},
        {"network", R"({"connections":{}})"},
        {"network", R"({"connections":[{"contents":"not base64!"}]})"},
        {"network", R"({"connections":[{"contents":"AAE"}]})"},
        {"network", R"({"connections":[{"contents":[256]}]})"},
        {"network", R"({"connections":[{"type":7}]})"},
        {"background", R"({"workspace":[{"uri":1}]})"},
        {"background", R"({"wallpaper":{"k":"v"}})"},
        {"background", R"({"greeter":"g"})"},
        {"background", R"({"slide_show_config":{"k":1}})"},
        {"power", R"([])"},
        {"power", R"("text")"},
        {"power", R"({"sleep_lock":true} trailing)"},
        {"power", R"({"sleep_lock":true)"},
        {"power", ""},
        {"dock", std::string(20000, '[') + std::string(20000, ']')},
    };
    for (const auto& c : cases) {
        // Uses NewRecord directly, since Decode would report the expected refusal as a test
        // failure.
        auto rec = NewRecord(c.module);
        // The message shows at most 80 characters because the nested case is 40000 characters
        // long. Taking that part of the empty input is allowed and gives an empty string.
        EXPECT_FALSE(rec->FromJSON(c.input)) << c.module << ": " << c.input.substr(0, 80);
    }
}

TEST(ModuleJson, NumbersJsonCannotCarryAreRefusedOnWriting) {
    Appearance a;
    // The field is set directly because JSON has no spelling for NaN or infinity, so no text could
    // bring a record into this state. ToJSON must return an error, as any text it wrote would not
    // be valid JSON.
    a.font_size = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(a.ToJSON());
    a.font_size = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(a.ToJSON());
}

TEST(ModuleJson, HugeListsDecodeAndCompareInLinearTime) {
    constexpr int kCount = 100000;
    std::string cons = R"({"version":"1","connections":[)";
    // Doubled braces are how fmt writes literal ones; the single pairs take the comma and the
    // number. Each file name is unique, so all 100000 connections have their own identity and a
    // lookup cannot end early on a duplicate.
    for (int i = 0; i < kCount; ++i) cons += fmt::format(R"({}{{"type":"wifi","filename":"f{}","contents":"AA=="}})", i ? "," : "", i);
    cons += "]}";
    // Counted in this thread's processor time, which other programs on a busy machine do
    // not inflate the way they inflate the wall clock.
    const auto cpu_now = [] {
        timespec ts {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        // Adding seconds to nanoseconds gives a duration in nanoseconds, so the later subtraction
        // loses nothing. Only this thread is counted: work that decoding or merging handed to
        // another thread would escape the limit.
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    // The measured span covers three decodes, one comparison and one merge, so a quadratic step in
    // any of them breaks the limit.
    const auto start = cpu_now();
    auto a = Decode("network", cons);
    auto b = Decode("network", cons);
    auto cache = Decode("network", cons);
    EXPECT_TRUE(a->Equal(*b));
    // All three records hold the same connections, so the merge finds no change, yet it still has
    // to match each entry across three lists. That is where a nested search would cost 10^10
    // steps.
    ASSERT_TRUE(b->Merge(*a, *cache));
    // The cast to a reference throws if the record is not a Network, so no null check is needed.
    // The size shows that the merge neither dropped nor doubled an entry.
    EXPECT_EQ(dynamic_cast<Network&>(*b).connections.size(), static_cast<size_t>(kCount));
    // A quadratic walk over 10^5 connections takes minutes; linear ones take well under
    // this (about 1 s, and 13 s in the unoptimised sanitizer build, which slows both alike).
    EXPECT_LT(cpu_now() - start, std::chrono::seconds(test::kSanitizerBuild ? 120 : 20));
}

// ---- Equality ------------------------------------------------------------------------

TEST(ModuleEqual, DeepEqualityOfWholeRecords) {
    struct Case {
        std::string name;
        std::string_view module;
        std::string a, b;
        bool equal;
    };
    // An unset list equals an empty one, but an unset sub-object does not equal an empty one: a
    // soundeffect of {} differs from none at all. Plugin values compare by JSON value, so 2 equals
    // 2.0 while 1 and "1" differ. In these modules the version counts, unlike in network.
    const std::vector<Case> cases = {
        {"same values", "power", R"({"version":"1","sleep_lock":true})", R"({"version":"1","sleep_lock":true})", true},
        {"version counts", "power", R"({"version":"1"})", R"({"version":"2"})", false},
        {"one flag", "updater", R"({"auto_clean":true})", R"({"auto_clean":false})", false},
        {"appearance float", "appearance", R"({"font_size":10.5})", R"({"font_size":10.50})", true},
        {"appearance string", "appearance", R"({"cursor":"a"})", R"({"cursor":"b"})", false},
        {"unset and empty list alike", "dock", R"({"docked_apps":null,"plugins":null})",
         R"({"docked_apps":[],"plugins":{}})", true},
        {"docked apps order counts", "dock", R"({"docked_apps":["a","b"]})", R"({"docked_apps":["b","a"]})", false},
        {"plugin values deep", "dock", R"({"plugins":{"p":{"k":{"x":[1,2]}}}})", R"({"plugins":{"p":{"k":{"x":[1,2.0]}}}})",
         true},
        {"plugin values differ", "dock", R"({"plugins":{"p":{"k":1}}})", R"({"plugins":{"p":{"k":"1"}}})", false},
        {"sound flag", "audio", R"({"soundeffect":{"message":true}})", R"({"soundeffect":{"message":false}})", false},
        {"sound object missing on one side", "audio", R"({"soundeffect":{}})", R"({})", false},
        {"sound object missing on both", "audio", R"({"version":"1"})", R"({"version":"1"})", true},
        {"touchpad", "peripherals", R"({"touchpad":{"natural_scroll":true}})", R"({"touchpad":{"natural_scroll":false}})",
         false},
        {"screensaver delay", "screensaver", R"({"battery_delay":60})", R"({"battery_delay":61})", false},
        {"screen edge", "screen_edge", R"({"left_top":"a","right_top":"b"})", R"({"left_top":"a","right_top":"b"})", true},
        {"launcher", "launcher", R"({"fullscreen":true})", R"({"fullscreen":false})", false},
    };
    for (const auto& c : cases) {
        auto a = Decode(c.module, c.a);
        auto b = Decode(c.module, c.b);
        EXPECT_EQ(a->Equal(*b), c.equal) << c.name;
        // Equality must hold both ways. For the case with soundeffect on one side only, the
        // reversed call puts the absent object on the side whose Equal runs, which is a different
        // path from the first call.
        EXPECT_EQ(b->Equal(*a), c.equal) << c.name << " (reversed)";
    }
}

TEST(ModuleEqual, AppearanceLogsBothRecordsAtDebugLevel) {
    // The capture has to exist before Equal is called and be set to debug level, or the lines
    // would not be recorded. The record whose Equal runs is logged as core, its argument as
    // target.
    test::LogCapture log(spdlog::level::debug);
    auto a = Decode("appearance", R"({"font_size":11,"gtk":"light","version":"1.0"})");
    auto b = Decode("appearance", R"({"font_size":11,"gtk":"dark","version":"1.0"})");
    EXPECT_FALSE(a->Equal(*b));
    EXPECT_TRUE(log.Contains(
        R"([Appearance Equal] core: &modules.Appearance{FontSize:11, Gtk:"light", Icon:"", Cursor:"", FontStandard:"", FontMonospace:"", Version:"1.0"})"))
        << log.Text();
    EXPECT_TRUE(log.Contains(R"([Appearance Equal] target: &modules.Appearance{FontSize:11, Gtk:"dark")")) << log.Text();
}

TEST(NetworkEqual, ConnectionListsCompareByIdentityAndContents) {
    struct Case {
        std::string name;
        std::string a, b;
        bool equal;
        // The line goes to standard error and not to the log. It stays empty for different
        // lengths, where the answer is known before any connection is compared.
        std::string stderr_line;  // expected on standard error when not equal by content
    };
    const std::string x = R"({"type":"wifi","filename":"home","contents":"AQ=="})";
    const std::string y = R"({"type":"vpn","filename":"work","contents":"Ag=="})";
    const std::string y2 = R"({"type":"vpn","filename":"work","contents":"Aw=="})";
    // Shares the file name and contents with y and differs only in type. It shows that identity is
    // the pair of type and file name: matching by file name alone would find y and call the lists
    // equal.
    const std::string z = R"({"type":"wifi","filename":"work","contents":"Ag=="})";
    auto list = [](std::vector<std::string> items, std::string version = "1") {
        std::string out = R"({"version":")" + version + R"(","connections":[)";
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
        return out + "]}";
    };
    // Order and version do not count here. In the last case the first list holds vpn work and the
    // second wifi work, and the line names wifi work: the reported connection is the one from the
    // argument that found no equal partner.
    const std::vector<Case> cases = {
        {"same order", list({x, y}), list({x, y}), true, ""},
        {"other order", list({x, y}), list({y, x}), true, ""},
        {"version ignored", list({x}, "1"), list({x}, "2"), true, ""},
        {"empty and unset", R"({"connections":[]})", R"({})", true, ""},
        {"different length", list({x, y}), list({x}), false, ""},
        {"contents differ", list({x, y}), list({x, y2}), false, "[Network] not equal: vpn work\n"},
        {"same file name, other type", list({x, y}), list({x, z}), false, "[Network] not equal: wifi work\n"},
    };
    for (const auto& c : cases) {
        auto a = Decode("network", c.a);
        auto b = Decode("network", c.b);
        // Starts after both decodes, so anything they print stays out of the comparison. The
        // capture must be ended by GetCapturedStderr before the next round, as gtest allows only
        // one at a time.
        testing::internal::CaptureStderr();
        const bool equal = a->Equal(*b);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(equal, c.equal) << c.name;
        EXPECT_EQ(err, c.stderr_line) << c.name;
    }
}

TEST(NetworkList, GetAndDeleteByTypeAndFileName) {
    // Two entries share the identity wifi a, with contents of byte 1 and byte 3. The vpn entry has
    // the same file name and the last one the same type, so matching on either half alone would
    // give wrong results.
    auto rec = Decode("network", R"({"connections":[
        {"type":"wifi","filename":"a","contents":"AQ=="},
        {"type":"vpn","filename":"a","contents":"Ag=="},
        {"type":"wifi","filename":"a","contents":"Aw=="},
        {"type":"wifi","filename":"b","contents":"BA=="}]})");
    const auto& list = dynamic_cast<Network&>(*rec).connections;
    // Of two entries with the same identity the first is returned, so the contents are byte 1 and
    // not 3. An identity that is not in the list gives null.
    const Connection* first = list.Get("wifi", "a");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->contents, (Bytes{1}));
    EXPECT_EQ(list.Get("eth", "a"), nullptr);
    // Both wifi a entries go, taking the list from four to two, and the other two keep their
    // order. The result is a new list, so a caller who ignores it has deleted nothing.
    const ConnectionList rest = list.Delete("wifi", "a");
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].type, "vpn");
    EXPECT_EQ(rest[1].filename, "b");
    EXPECT_EQ(list.size(), 4u);  // the original is unchanged
}

// ---- Merge ---------------------------------------------------------------------------

struct MergeCase {
    std::string name;
    std::string_view module;
    // The merge writes into cloud. A value counts as changed here when current differs from cache,
    // and only then does it reach the cloud record.
    std::string cloud, current, cache, expected;
};

// The expected text goes through the same decoding and encoding as the result, so a case may leave
// out keys and both sides fill them with the same defaults.
void RunMergeCases(const std::vector<MergeCase>& cases) {
    for (const auto& c : cases) {
        auto cloud = Decode(c.module, c.cloud);
        auto current = Decode(c.module, c.current);
        auto cache = Decode(c.module, c.cache);
        auto expected = Decode(c.module, c.expected);
        // A failed assertion leaves only this function, so the remaining cases of the table are
        // skipped while the calling test carries on. Such assertions need a function that returns
        // void.
        ASSERT_TRUE(cloud->Merge(*current, *cache)) << c.name;
        // Compares the written text because Equal on network records ignores version and order,
        // both of which the merge has to keep.
        EXPECT_EQ(Encode(*cloud), Encode(*expected)) << c.name;
    }
}

TEST(PlainMerge, CloudTakesOnlyWhatChangedHere) {
    // With font size 10 in the cache, a current 11.5 replaces the cloud's 14, while a current 10
    // leaves 14 alone. Turning a flag off counts as a change too, as screen_black_lock shows.
    // Lists and maps are one value each: changing plugin p from a:1 to a:5 replaces the whole map,
    // and the cloud's b and q are lost.
    RunMergeCases({
        {"appearance: only gtk changed here", "appearance",
         R"({"font_size":14,"gtk":"cloud-gtk","icon":"ci","cursor":"cc","font_standard":"cs","font_monospace":"cm","version":"c"})",
         R"({"font_size":10,"gtk":"new-gtk","icon":"i","cursor":"k","font_standard":"s","font_monospace":"m","version":"cur"})",
         R"({"font_size":10,"gtk":"old-gtk","icon":"i","cursor":"k","font_standard":"s","font_monospace":"m","version":"cache"})",
         R"({"font_size":14,"gtk":"new-gtk","icon":"ci","cursor":"cc","font_standard":"cs","font_monospace":"cm","version":"c"})"},
        {"appearance: font size changed here", "appearance", R"({"font_size":14,"version":"c"})",
         R"({"font_size":11.5})", R"({"font_size":10})", R"({"font_size":11.5,"version":"c"})"},
        {"appearance: nothing changed here", "appearance", R"({"font_size":14,"gtk":"g"})",
         R"({"font_size":10,"gtk":"x"})", R"({"font_size":10,"gtk":"x"})", R"({"font_size":14,"gtk":"g"})"},
        {"dock: reordered apps taken whole", "dock", R"({"docked_apps":["c","a"],"icon_size":40})",
         R"({"docked_apps":["b","a"],"icon_size":36})", R"({"docked_apps":["a","b"],"icon_size":36})",
         R"({"docked_apps":["b","a"],"icon_size":40})"},
        {"dock: apps unchanged here keep the cloud's", "dock", R"({"docked_apps":["c"]})", R"({"docked_apps":["a"]})",
         R"({"docked_apps":["a"]})", R"({"docked_apps":["c"]})"},
        {"dock: plugins taken whole", "dock", R"({"plugins":{"p":{"a":1,"b":2},"q":{}}})",
         R"({"plugins":{"p":{"a":5}}})", R"({"plugins":{"p":{"a":1}}})", R"({"plugins":{"p":{"a":5}}})"},
        {"dock: sizes and modes", "dock",
         R"({"window_size_efficient":1,"window_size_fashion":2,"display_mode":"x","hide_mode":"y","position":"top"})",
         R"({"window_size_efficient":9,"window_size_fashion":2,"display_mode":"x","hide_mode":"z","position":"left"})",
         R"({"window_size_efficient":1,"window_size_fashion":2,"display_mode":"x","hide_mode":"y","position":"left"})",
         R"({"window_size_efficient":9,"window_size_fashion":2,"display_mode":"x","hide_mode":"z","position":"top"})"},
        {"launcher", "launcher", R"({"display_mode":"cloud","fullscreen":false})",
         R"({"display_mode":"a","fullscreen":true})", R"({"display_mode":"a","fullscreen":false})",
         R"({"display_mode":"cloud","fullscreen":true})"},
        {"power", "power", R"({"screen_black_lock":true,"sleep_lock":true})",
         R"({"screen_black_lock":false,"sleep_lock":false})", R"({"screen_black_lock":true,"sleep_lock":false})",
         R"({"screen_black_lock":false,"sleep_lock":true})"},
        {"screen edge", "screen_edge", R"({"left_bottom":"c1","left_top":"c2","right_bottom":"c3","right_top":"c4"})",
         R"({"left_bottom":"n","left_top":"o","right_bottom":"o","right_top":"n"})",
         R"({"left_bottom":"o","left_top":"o","right_bottom":"o","right_top":"o"})",
         R"({"left_bottom":"n","left_top":"c2","right_bottom":"c3","right_top":"n"})"},
        {"screensaver", "screensaver", R"({"battery_delay":1,"line_power_delay":2,"lock_screen_at_awake":true,"current":"c"})",
         R"({"battery_delay":300,"line_power_delay":0,"lock_screen_at_awake":true,"current":"new"})",
         R"({"battery_delay":60,"line_power_delay":0,"lock_screen_at_awake":true,"current":"old"})",
         R"({"battery_delay":300,"line_power_delay":2,"lock_screen_at_awake":true,"current":"new"})"},
        {"updater", "updater",
         R"({"auto_clean":true,"auto_check_updates":true,"auto_download_updates":true,"smart_mirror_enabled":true,"source_check_enabled":true})",
         R"({"auto_clean":false,"auto_check_updates":true,"auto_download_updates":false,"smart_mirror_enabled":true,"source_check_enabled":false})",
         R"({"auto_clean":false,"auto_check_updates":false,"auto_download_updates":false,"smart_mirror_enabled":false,"source_check_enabled":true})",
         R"({"auto_clean":true,"auto_check_updates":true,"auto_download_updates":true,"smart_mirror_enabled":true,"source_check_enabled":false})"},
        {"version always the cloud's", "power", R"({"version":"cloud"})", R"({"version":"cur"})",
         R"({"version":"cache"})", R"({"version":"cloud"})"},
    });
}

TEST(PlainMerge, FlagsChangeInsideTheCloudsOwnSubObjects) {
    // Here each flag is compared by itself. With message going from true to false, the cloud loses
    // message and keeps trash_empty. A sub-object absent from current means no change, not a
    // removal. One absent from the cache leaves nothing to compare with, so the cloud's stays even
    // where current has other flags.
    RunMergeCases({
        {"audio: one flag changed here", "audio",
         R"({"version":"c","soundeffect":{"enabled":true,"message":true,"trash_empty":true}})",
         R"({"soundeffect":{"enabled":true,"message":false}})", R"({"soundeffect":{"enabled":true,"message":true}})",
         R"({"version":"c","soundeffect":{"enabled":true,"message":false,"trash_empty":true}})"},
        {"audio: current without sound effects offers nothing", "audio", R"({"soundeffect":{"message":true}})",
         R"({})", R"({"soundeffect":{"message":false}})", R"({"soundeffect":{"message":true}})"},
        {"audio: cloud without sound effects takes ours", "audio", R"({"version":"c"})",
         R"({"soundeffect":{"camera_shutter":true}})", R"({"soundeffect":{}})",
         R"({"version":"c","soundeffect":{"camera_shutter":true}})"},
        {"audio: no cached sound effects keeps the cloud's", "audio", R"({"soundeffect":{"message":true}})",
         R"({"soundeffect":{"message":false,"enabled":true}})", R"({})", R"({"soundeffect":{"message":true}})"},
        {"peripherals: mouse changed, touchpad not", "peripherals",
         R"({"mouse":{"natural_scroll":false},"touchpad":{"natural_scroll":true}})",
         R"({"mouse":{"natural_scroll":true},"touchpad":{"natural_scroll":false}})",
         R"({"mouse":{"natural_scroll":false},"touchpad":{"natural_scroll":false}})",
         R"({"mouse":{"natural_scroll":true},"touchpad":{"natural_scroll":true}})"},
        {"peripherals: missing parts on each side", "peripherals", R"({"touchpad":{"natural_scroll":true}})",
         R"({"mouse":{"natural_scroll":true},"touchpad":{"natural_scroll":false}})", R"({"mouse":{"natural_scroll":false}})",
         R"({"mouse":{"natural_scroll":true},"touchpad":{"natural_scroll":true}})"},
    });
}

TEST(PlainMerge, CloudSubObjectIsChangedInPlaceNotReplaced) {
    // A flag the cloud has set and that is unchanged here survives the merge of another
    // flag: the cloud's own sub-object is edited, not swapped for the current one.
    Audio cloud, current, cache;
    cloud.soundeffect.emplace();
    cloud.soundeffect->power_plug = true;
    current.soundeffect.emplace();
    current.soundeffect->screen_capture = true;
    // An empty cached object is needed for the change to be seen: screen_capture goes from false
    // here to true in current. With no cached object at all the merge would keep the cloud's flags
    // as they are.
    cache.soundeffect.emplace();
    ASSERT_TRUE(cloud.Merge(current, cache));
    ASSERT_TRUE(cloud.soundeffect);
    // power_plug is false in both current and cache, so it did not change here. Had current's
    // sub-object been copied over the cloud's, this flag would now be false.
    EXPECT_TRUE(cloud.soundeffect->power_plug);
    EXPECT_TRUE(cloud.soundeffect->screen_capture);
}

TEST(NetworkMerge, ConnectionsChangedAddedAndRemovedHere) {
    // The letter stands for an identity and the digit for the byte in its contents, so a1, a2 and
    // a3 are three states of the same connection.
    const std::string a1 = R"({"type":"wifi","filename":"a","contents":"AQ=="})";
    const std::string a2 = R"({"type":"wifi","filename":"a","contents":"Ag=="})";
    const std::string a3 = R"({"type":"wifi","filename":"a","contents":"Aw=="})";
    const std::string b1 = R"({"type":"vpn","filename":"b","contents":"AQ=="})";
    const std::string b2 = R"({"type":"vpn","filename":"b","contents":"Ag=="})";
    const std::string c1 = R"({"type":"eth","filename":"c","contents":"AQ=="})";
    const std::string d1 = R"({"type":"wifi","filename":"d","contents":"AQ=="})";
    auto rec = [](std::vector<std::string> items, std::string version = "") {
        std::string out = R"({"version":")" + version + R"(","connections":[)";
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
        return out + "]}";
    };
    // A connection in the cache but not in current was removed here. One that is new or changed
    // replaces the cloud's entry in its place, or is appended if there is none. In the combined
    // case the cloud's d1, a1, b1, c1 loses c1 and has b1 replaced by b2, giving d1, a1, b2;
    // current's own order is not taken over. Entries known only to the cloud, such as d1 in the
    // removal case, stay.
    RunMergeCases({
        {"removed here leaves the cloud", "network", rec({a1, b1, c1}, "c"), rec({a1, c1}), rec({a1, b1, c1}),
         rec({a1, c1}, "c")},
        {"changed here and in the cloud: ours wins", "network", rec({a3, b1}), rec({a2, b1}), rec({a1, b1}),
         rec({a2, b1})},
        {"unchanged here, changed in the cloud: cloud's stays", "network", rec({a3, b1}), rec({a1, b1}),
         rec({a1, b1}), rec({a3, b1})},
        {"new here is appended", "network", rec({a1, b1}), rec({a1, b1, c1}), rec({a1, b1}), rec({a1, b1, c1})},
        {"changed here, unknown to the cloud: appended", "network", rec({c1}), rec({b2}), rec({b1}), rec({c1, b2})},
        {"removal drops every cloud entry of that identity", "network", rec({a1, c1, a3, d1}), rec({c1}),
         rec({a1, c1}), rec({c1, d1})},
        {"all at once, order kept", "network", rec({d1, a1, b1, c1}), rec({b2, a1, d1}), rec({a1, b1, c1, d1}),
         rec({d1, a1, b2})},
        {"empty cache: every current one counts as new", "network", rec({a3}), rec({a1, b1}), R"({})",
         rec({a1, b1})},
    });
}

TEST(NetworkWorkaround, FirstSyncKeepsLocalConnections) {
    struct Case {
        std::string name;
        std::string cloud, current, expected;
        // The expected return value: true only when connections were added to the cloud record.
        bool changed;
    };
    // Differs from a merge with an empty cache, where the local contents would win. Here a
    // connection the cloud already knows keeps the cloud's contents: a stays at byte 1 although
    // the local one holds 3. Type is part of the identity, so u a is appended beside t a.
    const std::vector<Case> cases = {
        {"cloud without connections takes ours", R"({"version":"c"})",
         R"({"connections":[{"type":"t","filename":"a","contents":"AQ=="}]})",
         R"({"version":"c","connections":[{"type":"t","filename":"a","contents":"AQ=="}]})", true},
        {"nothing local", R"({"connections":[{"type":"t","filename":"a"}]})", R"({"connections":[]})",
         R"({"connections":[{"type":"t","filename":"a"}]})", false},
        {"local ones missing in the cloud are appended, known ones untouched",
         R"({"connections":[{"type":"t","filename":"a","contents":"AQ=="}]})",
         R"({"connections":[{"type":"t","filename":"b","contents":"Ag=="},{"type":"t","filename":"a","contents":"Aw=="},{"type":"u","filename":"a"}]})",
         R"({"connections":[{"type":"t","filename":"a","contents":"AQ=="},{"type":"t","filename":"b","contents":"Ag=="},{"type":"u","filename":"a"}]})",
         true},
        {"all known", R"({"connections":[{"type":"t","filename":"a"}]})",
         R"({"connections":[{"type":"t","filename":"a","contents":"AQ=="}]})",
         R"({"connections":[{"type":"t","filename":"a"}]})", false},
    };
    for (const auto& c : cases) {
        auto cloud = Decode("network", c.cloud);
        auto current = Decode("network", c.current);
        // The call edits the cloud record in place, so the comparison on the next line must come
        // after it.
        EXPECT_EQ(workaroundNetwork(*cloud, *current), c.changed) << c.name;
        EXPECT_EQ(Encode(*cloud), Encode(*Decode("network", c.expected))) << c.name;
    }
    auto dock = NewRecord("dock");
    // Records of another module are answered with false and no error, so the function can be
    // called without checking the module first.
    EXPECT_FALSE(workaroundNetwork(*dock, *NewRecord("dock")));
}

}  // namespace
}  // namespace tavrin::sync::modules
