// The cloud service's pieces that need no bus: the switch file, desktop entries, check
// commands, the sequence-number file, server messages and the cache clean-up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "cloud/check_command.h"
#include "cloud/desktop_entry.h"
#include "cloud/messages.h"
#include "cloud/switcher.h"
#include "cloud/whitelist.h"
#include "support/test_env.h"

namespace tavrin::cloud {
namespace {

using namespace std::chrono_literals;

// HOME is read once per process, so the whole program shares one.
struct Home {
    test::TempDir dir {"tavrin-cloud-home"};
    Home() {
        ::setenv("HOME", dir.path().c_str(), 1);
        // Run as the superuser the sequence numbers go to a system path: keep it below a
        // test root.
        test::ProcessSysRoot();
    }
};
Home& TheHome() {
    static Home* h = new Home();
    return *h;
}

TEST(SwitchFile, BytesMatchTheFormatOtherProgramsRead) {
    const std::string dir = test::SourceDir() + "/tests/fixtures/ovcloud/";
    SwitcherRecord full {.LastSyncTm = 1700000000, .Enabled = true};
    full.AppEnabled["/usr/bin/zeta"] = {.DisplayName = "Zeta <&>", .Name = "zeta", .Enable = true, .Show = true, .Icon = "/icons/z.png"};
    full.AppEnabled["/opt/app/alpha"] = {.DisplayName = "Alpha", .Name = "alpha"};
    EXPECT_EQ(EncodeSwitcher(full), test::ReadFile(dir + "switcher_full.json"));
    EXPECT_EQ(EncodeSwitcher({}), test::ReadFile(dir + "switcher_empty.json"));

    SwitcherRecord back;
    ASSERT_TRUE(DecodeSwitcher(test::ReadFile(dir + "switcher_full.json"), back));
    EXPECT_EQ(back, full);
}

TEST(SwitchFile, DamagedFilesDecodeToWhatCanBeRead) {
    struct Case {
        const char* text;
        bool ok;
        bool enabled;
    } cases[] = {
        {R"({"lastSyncTime":5,"enabled":true})", true, true},
        {R"({"lastSyncTime":5,"enabled":tr)", false, false},  // truncated: nothing taken
        {"not json", false, false},
        {R"({"enabled":true,"lastSyncTime":"x"})", false, true},  // wrong type: the rest kept
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SwitcherRecord r;
        EXPECT_EQ(DecodeSwitcher(c.text, r).has_value(), c.ok);
        EXPECT_EQ(r.Enabled, c.enabled);
    }
}

TEST(Switches, MasterSwitchGatesAppsAndChangesAreStored) {
    TheHome();
    AppSwitches sw("u-switch");
    sw.ReplaceApps([](const auto&) { return std::map<std::string, AppState> {{"/usr/bin/a", {.Name = "a", .Show = true}}}; }, false);

    auto off = sw.Enable("/usr/bin/a", true);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().Text(), kMainSwitchOff);
    EXPECT_EQ(sw.Enable("enabled", true), true);
    EXPECT_EQ(sw.Enable("enabled", true), false);  // no change the second time
    EXPECT_EQ(sw.Enable("/usr/bin/a", true), true);
    EXPECT_TRUE(sw.IsEnabled("/usr/bin/a"));
    EXPECT_FALSE(sw.IsEnabled("/usr/bin/unknown"));
    EXPECT_EQ(sw.Enable("enabled", false), true);
    EXPECT_FALSE(sw.IsEnabled("/usr/bin/a"));  // off with the master switch, whatever its own

    SwitcherRecord stored;
    ASSERT_TRUE(DecodeSwitcher(test::ReadFile(SwitcherFilePath("u-switch").value()), stored));
    EXPECT_FALSE(stored.Enabled);
    EXPECT_TRUE(stored.AppEnabled["/usr/bin/a"].Enable);
    EXPECT_EQ(SwitcherFilePath("u-switch").value(), TheHome().dir.path() + "/.config/tavrin/tavrin-sync-daemon/ovcloud-switcher-u-switch.json");
    EXPECT_EQ(sw.Dump(), R"({"enabled":false,"apps":{"/usr/bin/a":{"display_name":"","name":"a","enable":true,"show":true,"icon":""}}})");
}

// A refresh leaves the record to be written; setting the master switch to the value it has
// must still answer "no change", or the caller announces and forwards a change that is none.
TEST(Switches, OnlyAChangedValueCountsAsAChange) {
    TheHome();
    AppSwitches sw("u-unchanged", SwitcherRecord {.Enabled = true});
    auto apps = [](const auto&) { return std::map<std::string, AppState> {{"/usr/bin/a", {.Name = "a"}}}; };
    ASSERT_TRUE(sw.ReplaceApps(apps, true));
    EXPECT_EQ(sw.Enable("enabled", true), false);
    ASSERT_TRUE(sw.SetLastSyncTime(42));
    EXPECT_EQ(sw.Enable("/usr/bin/a", false), false);
    EXPECT_EQ(sw.Enable("/usr/bin/unknown", true), false);
    EXPECT_EQ(sw.Enable("/usr/bin/a", true), true);
    SwitcherRecord stored;
    ASSERT_TRUE(DecodeSwitcher(test::ReadFile(SwitcherFilePath("u-unchanged").value()), stored));
    EXPECT_EQ(stored.LastSyncTm, 42);
    EXPECT_TRUE(stored.AppEnabled["/usr/bin/a"].Enable);
}

// The UnionID comes from the server and names the file: one that is not a plain name
// writes nothing anywhere.
TEST(Switches, AUnionIDThatIsNotAPlainNameHasNoFile) {
    const std::string home = TheHome().dir.path();
    EXPECT_TRUE(SwitcherFilePath(""));  // no account: the file without a name part
    for (const char* bad : {"/../../../escaped", "a/b", "..", "x\nlog", "tab\there"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(SwitcherFilePath(bad));
        AppSwitches sw(bad, SwitcherRecord {.Enabled = true});
        EXPECT_FALSE(sw.ReplaceApps([](const auto&) { return std::map<std::string, AppState> {}; }, true));
        EXPECT_FALSE(sw.SetLastSyncTime(7));
    }
    EXPECT_FALSE(std::filesystem::exists(home + "/.config/escaped.json"));
    EXPECT_FALSE(std::filesystem::exists(home + "/escaped.json"));
}

TEST(DesktopEntry, OnlyTranslatedNamesWithOneEqualsSignCount) {
    const auto got = DecodeDeskTopText(
        "[Desktop Entry]\n  Name[fr]=Notes  \nName[de]=a=b\nGenericName[fr]=Bloc\nName=Plain\n"
        "Comment[fr]=x\nName[es]\n=\nName[it]=Ultima");  // last line without a newline
    const std::map<std::string, std::string> want {{"Name[fr]", "Notes"}, {"GenericName[fr]", "Bloc"}, {"Name[it]", "Ultima"}};
    EXPECT_EQ(got, want);

    test::TempDir d;
    test::WriteFile(d / "a.desktop", "Name[fr]=Notes\nGenericName[de]=Notizen\nName[de]=Notizbuch\n");
    EXPECT_EQ(Lang(d / "a.desktop", "fr"), "Notes");
    EXPECT_EQ(Lang(d / "a.desktop", "de"), "Notizen");  // the generic name comes first
    EXPECT_EQ(Lang(d / "a.desktop", "ja"), "");
    EXPECT_EQ(Lang(d / "missing.desktop", "fr"), "");
}

TEST(CheckCommand, PassesOnlyOnExactlyTrueAndIsStoppedAfterItsLimit) {
    struct Case {
        const char* cmd;
        bool pass;
    } cases[] = {
        {"", true},
        {"echo true", true},
        {"printf true", true},
        {"echo 'true '", false},
        {"echo false", false},
        {"echo true; exit 3", false},
        {"printf 'true\\n\\n'", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DoCheck(c.cmd), c.pass) << c.cmd;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DoCheck("sleep 30 & echo true; wait", 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The limit holds after the output closes, and endless output ends the command at once
// instead of filling memory until the limit.
TEST(CheckCommand, TheLimitCoversTheExitAndTheOutputIsCapped) {
    struct Case {
        const char* cmd;
        std::chrono::milliseconds limit;
    } cases[] = {
        {"echo true; exec >&-; sleep 600", 500ms},
        {"echo true; exec >&- 2>&-; sleep 600 & wait", 500ms},
        {"yes", kCheckLimit},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(DoCheck(c.cmd, c.limit)) << c.cmd;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.cmd;
    }
    // Output just under the cap is read whole (and is not "true").
    EXPECT_FALSE(DoCheck("head -c 60000 /dev/zero | tr '\\0' x"));
    EXPECT_TRUE(DoCheck("sleep 0.2; echo true"));
}

TEST(SequenceNumbers, SavedPerAccountAndReplacedWhole) {
    TheHome();
    const std::string path = SeqIDFilePath();
    if (::getuid() == 0) EXPECT_EQ(path, test::ProcessSysRoot() / "/var/log/tavrin-tavrinid-daemon/id");
    else EXPECT_EQ(path, TheHome().dir.path() + "/.cache/tavrin/tavrin-tavrinid-daemon/seqid/id");
    EXPECT_EQ(SeqID("open-a"), 0);
    EXPECT_EQ(test::ReadFile(path), "");  // created empty
    ASSERT_TRUE(SeqIDSave("open-a", 41));
    ASSERT_TRUE(SeqIDSave("open-b", 7));
    ASSERT_TRUE(SeqIDSave("open-a", 42));
    EXPECT_EQ(SeqID("open-a"), 42);
    EXPECT_EQ(SeqID("open-b"), 7);
    EXPECT_EQ(test::ReadFile(path), R"({"open-a":42,"open-b":7})");
    // Nothing but the file itself is left beside it (no half-written sibling).
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(path.substr(0, path.rfind('/')))) (void)e, ++entries;
    EXPECT_EQ(entries, 1);

    test::WriteFile(path, R"({"open-a":"x"})");
    EXPECT_FALSE(SeqID("open-a"));
    EXPECT_FALSE(SeqIDSave("open-a", 1));
    EXPECT_EQ(test::ReadFile(path), R"({"open-a":"x"})");  // left as it was
    test::WriteFile(path, "");
}

TEST(ServerMessages, ListsDecodeWholeOrNotAtAll) {
    auto ok = DecodeClientMsgs(R"([{"msgid":"5","to_uid":"o","content_type":2,"content":{"APPID":"a","fileName":"f","optType":3}}])");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 1u);
    auto c = DecodeCloudContent((*ok)[0].ContentData);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Appid, "a");  // keys matched without regard to case
    EXPECT_EQ(EncodeAppMsg(*c), R"({"msgType":3,"fileName":"f"})");
    EXPECT_EQ(EncodeAppMsg({.OptType = 1, .FileName = "a<b", .FileSign = "s"}), R"({"msgType":1,"fileName":"a\u003cb","fileSign":"s"})");

    for (const char* bad : {R"([{"msgid":5}])", R"([{"content_type":300}])", R"([{"msgid":"1"},7])", "{", R"({"a":1})"})
        EXPECT_FALSE(DecodeClientMsgs(bad)) << bad;
    EXPECT_FALSE(DecodeUserContent(nlohmann::json::parse(R"({"optType":"1"})")));
}

// Timed pulls move the last-sync time once a quarter of an hour: with the period at 60 s
// that is the 14th tick (the count starts at 1), then every 14th.
TEST(PullCounter, AQuarterOfAnHourOfPullsClaimsTheMarkOnce) {
    struct Case {
        int64_t period;
        int first;  // the tick that first claims the mark
        int every;  // ticks between later claims
    } cases[] = {{60, 14, 14}, {300, 2, 2}, {1, 899, 899}, {899, 1, 1}, {900, 1, 1}, {3600, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period);
        PullCounter pulls;
        std::vector<int> claimed;
        for (int tick = 1; tick <= c.first + 2 * c.every; ++tick)
            if (pulls.Claim(pulls.Tick(), c.period)) claimed.push_back(tick);
        EXPECT_EQ(claimed, (std::vector<int> {c.first, c.first + c.every, c.first + 2 * c.every}));
    }

    // Ticks whose pull failed count towards the mark; the first pull through after it claims.
    PullCounter pulls;
    for (int i = 0; i < 20; ++i) pulls.Tick();
    EXPECT_TRUE(pulls.Claim(pulls.Tick(), 60));
    EXPECT_FALSE(pulls.Claim(pulls.Tick(), 60)) << "the claim started the count again";

    // Two ticks past the mark at once: exactly one claims it, whichever asks first.
    for (bool later_first : {false, true}) {
        PullCounter racing;
        for (int i = 0; i < 13; ++i) racing.Tick();
        const int64_t a = racing.Tick(), b = racing.Tick();
        const bool first = later_first ? racing.Claim(b, 60) : racing.Claim(a, 60);
        const bool second = later_first ? racing.Claim(a, 60) : racing.Claim(b, 60);
        EXPECT_EQ(int(first) + int(second), 1) << later_first;
    }
}

TEST(ServerMessages, NotificationTextFollowsTheLanguage) {
    EXPECT_EQ(NotifyBody("zh_CN"), "您的ZEL ID密码已被修改，需要重新登录以确保帐号安全。");
    EXPECT_EQ(NotifyBody("zh_HK"), "您的ZEL ID密碼已被修改，需要重新登錄以確保帳號安全。");
    EXPECT_EQ(NotifyBody("zh_TW"), "您的ZEL ID密碼已被修改，需要重新登入以確保帳號安全。");
    for (const char* other : {"en_US", "", "zh_CN.UTF-8"})
        EXPECT_EQ(NotifyBody(other), "Your ZEL ID password has been modified. Log in again to ensure account security.");
}

TEST(CacheCleanUp, RemovesOnlyFilesWithAnOldNanosecondSuffix) {
    test::TempDir d;
    const int64_t now = 1'700'000'000'000'000'000;
    const int64_t hour = 3600'000'000'000;
    const std::string old_file = d / ("sub/deep/a.txt." + std::to_string(now - 25 * hour));
    const std::string young = d / ("b.txt." + std::to_string(now - 23 * hour));
    const std::string plain = d / "c.txt";
    const std::string word = d / "d.tmp.abc";
    for (const auto& f : {old_file, young, plain, word}) test::WriteFile(f, "x");
    DoClear(d.path(), 24, now);
    EXPECT_FALSE(std::filesystem::exists(old_file));
    for (const auto& f : {young, plain, word}) EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

void SetMtime(const std::string& path, int64_t ns) {
    const timespec t[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

// Partial transfers a crash left behind go once nobody has written them for an hour.
TEST(CacheCleanUp, RemovesLeftoversOfInterruptedTransfers) {
    test::TempDir d;
    const int64_t now = 1'700'000'000'000'000'000;
    const int64_t minute = 60'000'000'000;
    struct Case {
        std::string name;
        int64_t age;
        bool kept;
    } cases[] = {
        {"open-1/app_x/.download-0123456789abcdef", 2 * 60 * minute, false},
        {".move-fedcba9876543210", 61 * minute, false},
        {"open-1/app_x/.download-aaaaaaaaaaaaaaaa", 10 * minute, true},  // may still be written
        {"open-1/download-1", 2 * 60 * minute, true},                     // not a leftover's name
    };
    for (const auto& c : cases) {
        test::WriteFile(d / c.name, "partial");
        SetMtime(d / c.name, now - c.age);
    }
    DoClear(d.path(), 24, now);
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(d / c.name), c.kept) << c.name;
}

// A cache directory another user could write to is not walked, let alone cleaned.
TEST(CacheCleanUp, LeavesADirectoryThatIsNotPrivateAlone) {
    test::TempDir d;
    const int64_t now = 1'700'000'000'000'000'000;
    const std::string old_file = d / ("cache/a.txt." + std::to_string(now - 48 * 3600'000'000'000));
    test::WriteFile(old_file, "x");
    ASSERT_EQ(::chmod((d / "cache").c_str(), 0777), 0);
    DoClear(d / "cache", 24, now);
    EXPECT_TRUE(std::filesystem::exists(old_file));
    ASSERT_EQ(::chmod((d / "cache").c_str(), 0700), 0);
    DoClear(d / "cache", 24, now);
    EXPECT_FALSE(std::filesystem::exists(old_file));
}

TEST(WhiteListData, CacheRoundTripAndCallbackLookup) {
    WhiteItem notes {.Name = "notes", .AppID = "app-notes", .BinPath = "/usr/bin/notes",
                     .MsgCallBack = R"({"dbus_name":"com.example.Notes","dbus_path":"/n","dbus_method":"com.example.Notes.On"})",
                     .ShowSwitcher = true};
    WhiteItem broken {.Name = "b", .AppID = "app-b", .BinPath = "/usr/bin/b", .MsgCallBack = R"({"dbus_name":"x"})"};
    WhiteListData wl = BuildWhiteList({notes, broken});
    const std::string text = EncodeWhiteList(wl);
    EXPECT_EQ(text.find("icon_path"), std::string::npos);  // empty optional fields left out
    WhiteListData back;
    ASSERT_TRUE(DecodeWhiteList(text, back));
    EXPECT_EQ(back.List, wl.List);
    EXPECT_EQ(back.Path, wl.Path);

    WhiteList list;
    list.Replace(std::move(wl));
    auto cb = list.GetAppidCallBackInfo("app-notes");
    ASSERT_TRUE(cb);
    EXPECT_EQ(cb->method, "com.example.Notes.On");
    EXPECT_FALSE(list.GetAppidCallBackInfo("app-b"));
    EXPECT_FALSE(list.GetAppidCallBackInfo("app-none"));
    EXPECT_FALSE(DecodeWhiteItems(R"([{"name":1}])"));
    EXPECT_FALSE(DecodeWhiteItems(""));
}

}  // namespace
}  // namespace tavrin::cloud
