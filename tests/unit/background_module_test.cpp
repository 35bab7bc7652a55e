// The background module: completing a local record with file entries, its equality and
// merge rules, and moving the images between this machine and the versioned store (an
// in-memory store here). The path rule for downloaded images keeps a record from the
// cloud from writing anywhere but image files and the fallback image directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.h"
#include "support/test_env.h"
#include "sync/modules/background.h"
#include "sync/modules/background_files.h"
#include "sync/store/memory_store.h"

namespace tavrin::sync::modules {
namespace {

using store::MemoryStore;

// Background records decoded from JSON are put through parse, cache, equality, merge, upload and
// download, and the results are checked as encoded JSON, as files on disk and as versions in a
// MemoryStore. A record holds images under wallpaper, workspace and greeter, each with a uri, a
// cloud_name and an md5; an image is stored under background/files/ plus its cloud name. The
// transfer tests share a fixture that points HOME at a temporary directory, where fallback copies
// land. Tests that need refused permissions do that part in a forked child when run as root.
constexpr std::string_view kFallback = ".config/tavrin/wnx-daemon/appearance/custom-wallpapers";

// A failed decode is recorded but does not stop the test, because the fatal assertions cannot be
// used in a function that returns a value.
Background Decode(std::string_view json) {
    Background b;
    auto r = b.FromJSON(json);
    EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error().Text());
    return b;
}

// Comparing two encoded records rather than the JSON literals takes spacing, key order and omitted
// fields in the literals out of the comparison.
std::string Encode(const Background& b) {
    auto text = b.ToJSON();
    EXPECT_TRUE(text) << (text ? "" : text.error().Text());
    return text ? *text : "";
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string Md5Of(const std::string& path) { return SumFileMd5(path).value_or("unreadable"); }

// Gives 0 for a path that cannot be read, so a missing file fails the mode checks instead of
// passing unnoticed. The mask drops the file type and keeps the permission and special bits.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A home directory of its own for each test, since downloads fall back into it.
class BackgroundFiles : public testing::Test {
protected:
    void SetUp() override {
        // Kept as an optional so that an unset HOME can be told from an empty one; TearDown
        // removes the variable in the first case and restores it in the second.
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", home_.path().c_str(), 1);
        // The place where downloads are expected to fall back to, built from HOME and so different
        // for each test.
        fallback_ = home_.path() + "/" + std::string(kFallback);
        ::chmod(pics_.path().c_str(), 0755);  // reachable for the unprivileged runs below
    }
    void TearDown() override {
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    // Runs `fn` as an unprivileged user, so that refused permissions are refused (the tests
    // may run as root). Returns what `fn` returned, or a text describing how it ended.
    std::string AsUnprivileged(const std::function<std::string()>& fn) {
        // Without root, the function runs in this process. As root it runs in a child, where its
        // changes to captured variables are lost, so callers must pass results out through the
        // returned text or through files.
        if (::geteuid() != 0) return fn();
        // The unprivileged user must be able to reach and write the home directory.
        ::chmod(home_.path().c_str(), 0777);
        int fds[2];
        if (::pipe(fds) != 0) return "pipe failed";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // The group is given up before the user, because a process that is no longer root may
            // not change its group.
            std::string out = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? fn() : "setuid failed";
            (void)!::write(fds[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string out;
        char buf[4096];
        // Reading goes on until end of file, which comes only once the write end is closed here
        // and in the child. It precedes waitpid so that a child with more output than the pipe
        // holds is not left blocked.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return out;
    }

    test::TempDir home_{"tavrin-bg-home"};
    test::TempDir pics_{"tavrin-bg-pics"};
    std::optional<std::string> old_home_;
    std::string fallback_;
};

// ---- Parse and cache form ------------------------------------------------------------

TEST_F(BackgroundFiles, ParseBuildsEntriesFromTheFirstFourWorkspaceUris) {
    test::WriteFile(pics_ / "one.png", "first image");
    test::WriteFile(pics_ / "w.jpg", "wallpaper");
    test::WriteFile(pics_ / "login.jpg", "greeter image");
    const std::string one = pics_ / "one.png";
    // Five workspace URIs are given so that the fifth shows the cut at four. Doubled braces are
    // literal ones for fmt, {0} is the picture directory and {1} the full path of one.png.
    Background b = Decode(fmt::format(
        R"({{"version":"2.0","greeter_background":"file://{0}/login.jpg","background_uris":["file://{1}","/gone/two.png","file:///gone/three.jpg","/gone/four","/gone/five.png"],"wallpaper_uris":{{"HDMI-1":"{0}/w.jpg","eDP-1":"/gone/dir/"}}}})",
        pics_.path(), one));
    b.Parse();

    ASSERT_EQ(b.workspace.size(), 4u);
    const std::vector<File> want = {
        {"file://" + one, "workspace0", Md5Of(one)},
        {"/gone/two.png", "workspace1", "two.png"},
        {"file:///gone/three.jpg", "workspace2", "three.jpg"},
        {"/gone/four", "workspace3", "four"},
    };
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(b.workspace[i], want[i]) << i;
    ASSERT_EQ(b.wallpaper.size(), 2u);
    // Wallpapers take their map key as the cloud name, where workspaces take their position.
    EXPECT_EQ(b.wallpaper["HDMI-1"], (File{pics_ / "w.jpg", "HDMI-1", Md5Of(pics_ / "w.jpg")}));
    EXPECT_EQ(b.wallpaper["eDP-1"], (File{"/gone/dir/", "eDP-1", "dir"}));
    ASSERT_TRUE(b.greeter);
    EXPECT_EQ(*b.greeter, (File{"file://" + pics_.path() + "/login.jpg", "greeter", Md5Of(pics_ / "login.jpg")}));
}

TEST_F(BackgroundFiles, ParseActsOnlyWhenEntriesAreMissing) {
    struct Case {
        std::string name;
        std::string input;
        bool changes;
    };
    // What counts is a missing workspace list, or a greeter background without a greeter entry. In
    // the first two cases background_uris names /a.png while the workspace holds /x.png, and that
    // difference alone changes nothing.
    const std::vector<Case> cases = {
        {"workspace present, no greeter background",
         R"({"greeter_background":"","background_uris":["/a.png"],"workspace":[{"uri":"/x.png","cloud_name":"workspace0","md5":"m"}]})",
         false},
        {"workspace and greeter present",
         R"({"greeter_background":"/g.png","background_uris":["/a.png"],"workspace":[{"uri":"/x.png","cloud_name":"workspace0","md5":"m"}],"greeter":{"uri":"/g.png","cloud_name":"greeter","md5":"g"}})",
         false},
        {"greeter background without greeter entry",
         R"({"greeter_background":"/g.png","workspace":[{"uri":"/x.png","cloud_name":"workspace0","md5":"m"}]})", true},
        {"no workspace", R"({"background_uris":["/a.png"]})", true},
    };
    for (const auto& c : cases) {
        Background b = Decode(c.input);
        // Encoding before and after shows a change in any encoded field, without naming the fields
        // that Parse may fill.
        const std::string before = Encode(b);
        b.Parse();
        EXPECT_EQ(Encode(b) != before, c.changes) << c.name;
    }
    // Without a greeter background the greeter entry is an empty one.
    Background b = Decode(R"({"background_uris":["/a.png"]})");
    b.Parse();
    ASSERT_TRUE(b.greeter);
    // The entry exists but equals a default File, so its presence does not mean that there is a
    // greeter image.
    EXPECT_EQ(*b.greeter, File{});
}

TEST(BackgroundCache, UriListsAreRebuiltFromEntries) {
    struct Case {
        std::string name, input, expected;
    };
    // In the first case the map key gone disappears, because wallpaper has no entry for it: the
    // map is rebuilt, not patched. In the second there are no entries to build from, and emptying
    // the lists would lose the only URIs.
    const std::vector<Case> cases = {
        {"all entries",
         R"({"greeter_background":"old","background_uris":["old"],"wallpaper_uris":{"k":"old","gone":"x"},"workspace":[{"uri":"/a.png"},{"uri":"/b.png"}],"greeter":{"uri":"/g.png"},"wallpaper":{"k":{"uri":"/w.png"}}})",
         R"({"greeter_background":"/g.png","background_uris":["/a.png","/b.png"],"wallpaper_uris":{"k":"/w.png"},"workspace":[{"uri":"/a.png"},{"uri":"/b.png"}],"greeter":{"uri":"/g.png"},"wallpaper":{"k":{"uri":"/w.png"}}})"},
        {"no entries keeps the uris", R"({"greeter_background":"g","background_uris":["a"],"wallpaper_uris":{"k":"w"}})",
         R"({"greeter_background":"g","background_uris":["a"],"wallpaper_uris":{"k":"w"}})"},
    };
    for (const auto& c : cases) {
        Background b = Decode(c.input);
        Background current;
        // The addresses are compared because GenCache changes the record in place and returns that
        // same record, not a copy.
        EXPECT_EQ(&b.GenCache(current), &b);
        EXPECT_EQ(Encode(b), Encode(Decode(c.expected))) << c.name;
    }
}

// ---- Equality ------------------------------------------------------------------------

TEST(BackgroundEqual, ByLayout) {
    struct Case {
        std::string name, a, b;
        bool equal;
    };
    // The three greeters differ in one field each: g1moved only in its path, which must not
    // matter, and g2 only in its md5, which must.
    const std::string g1 = R"("greeter":{"uri":"/a/g.png","cloud_name":"greeter","md5":"1"})";
    const std::string g1moved = R"("greeter":{"uri":"/b/g.png","cloud_name":"greeter","md5":"1"})";
    const std::string g2 = R"("greeter":{"uri":"/a/g.png","cloud_name":"greeter","md5":"2"})";
    // The version decides what is compared. In 1.0 an equal, non-empty slide_show settles the
    // matter at once, even with other images; otherwise workspace and greeter count. In 2.0 the
    // slideshow settings, the wallpaper URIs and the wallpapers under common keys count, while
    // workspace does not.
    const std::vector<Case> cases = {
        {"different versions", R"({"version":"1.0"})", R"({"version":"2.0"})", false},
        {"1.0: same slideshow, whatever else", R"({"version":"1.0","slide_show":"s","workspace":[{"md5":"1"}],)" + g1 + "}",
         R"({"version":"1.0","slide_show":"s","workspace":[{"md5":"2"},{"md5":"3"}],)" + g2 + "}", true},
        {"1.0: slideshow on one side", R"({"version":"1.0","slide_show":"s"})", R"({"version":"1.0"})", false},
        {"1.0: workspace images by name and content, not place",
         R"({"version":"1.0","workspace":[{"uri":"/a.png","cloud_name":"workspace0","md5":"1"}],)" + g1 + "}",
         R"({"version":"1.0","workspace":[{"uri":"/b.png","cloud_name":"workspace0","md5":"1"}],)" + g1moved + "}",
         true},
        {"1.0: workspace image changed", R"({"version":"1.0","workspace":[{"cloud_name":"workspace0","md5":"1"}]})",
         R"({"version":"1.0","workspace":[{"cloud_name":"workspace0","md5":"2"}]})", false},
        {"1.0: workspace length", R"({"version":"1.0","workspace":[{"md5":"1"}]})",
         R"({"version":"1.0","workspace":[{"md5":"1"},{"md5":"1"}]})", false},
        {"greeter image changed", R"({"version":"1.0",)" + g1 + "}", R"({"version":"1.0",)" + g2 + "}", false},
        {"greeter on one side only", R"({"version":"1.0",)" + g1 + "}", R"({"version":"1.0"})", false},
        {"no greeter on either side", R"({"version":"1.0"})", R"({"version":"1.0"})", true},
        {"2.0: slideshow settings", R"({"version":"2.0","slide_show_config":{"k":"a"}})",
         R"({"version":"2.0","slide_show_config":{"k":"b"}})", false},
        {"2.0: wallpaper uris", R"({"version":"2.0","wallpaper_uris":{"k":"/a.png"}})",
         R"({"version":"2.0","wallpaper_uris":{"k":"/b.png"}})", false},
        {"2.0: wallpaper of a common key changed",
         R"({"version":"2.0","wallpaper":{"k":{"cloud_name":"k","md5":"1"}}})",
         R"({"version":"2.0","wallpaper":{"k":{"cloud_name":"k","md5":"2"}}})", false},
        {"2.0: wallpapers of other keys do not count",
         R"({"version":"2.0","wallpaper":{"k":{"cloud_name":"k","md5":"1"}}})",
         R"({"version":"2.0","wallpaper":{"j":{"cloud_name":"j","md5":"2"}}})", true},
        {"2.0: workspace not compared", R"({"version":"2.0","workspace":[{"md5":"1"}]})",
         R"({"version":"2.0","workspace":[{"md5":"2"}]})", true},
    };
    for (const auto& c : cases) {
        Background a = Decode(c.a), b = Decode(c.b);
        EXPECT_EQ(a.Equal(b), c.equal) << c.name;
        // Equality has to hold both ways, which matters for rules that walk one side's list or
        // keys, such as differing lengths or a greeter on one side only.
        EXPECT_EQ(b.Equal(a), c.equal) << c.name << " (reversed)";
    }
}

TEST(BackgroundFileList, EqualFilesAndChangeUri) {
    FileList a{{"/1.png", "workspace0", "m1"}, {"/2.png", "workspace1", "m2"}, {"/1.png", "workspace2", "m3"}};
    FileList b{{"/x.png", "workspace0", "m1"}, {"/y.png", "workspace1", "m2"}, {"/z.png", "workspace2", "m3"}};
    EXPECT_TRUE(a.Equal(b));
    // The paths already differ in every position, so the changed md5 alone makes the lists
    // unequal.
    b[2].md5 = "other";
    EXPECT_FALSE(a.Equal(b));
    EXPECT_EQ(a.Files(), (List<std::string>{"/1.png", "/2.png", "/1.png"}));
    // Every entry with the old path changes, here positions 0 and 2, and the entry in between is
    // left as it was.
    a.ChangeURI("/1.png", "/new.png");
    EXPECT_EQ(a.Files(), (List<std::string>{"/new.png", "/2.png", "/new.png"}));
}

// ---- Merge ---------------------------------------------------------------------------

TEST(BackgroundMerge, CloudTakesWhatChangedHere) {
    struct Case {
        std::string name, cloud, current, cache, expected;
    };
    // Builds a workspace list from short texts: ws({"/a.png:m"}) gives one entry with uri /a.png,
    // cloud name workspace0 and md5 m. The split is at the first colon, so the paths must not
    // contain one.
    auto ws = [](std::vector<std::string> entries) {
        std::string out = "[";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // "uri:md5", the cloud name being the position's
            auto colon = entries[i].find(':');
            out += fmt::format(R"({}{{"uri":"{}","cloud_name":"workspace{}","md5":"{}"}})", i ? "," : "",
                               entries[i].substr(0, colon), i, entries[i].substr(colon + 1));
        }
        return out + "]";
    };
    // A three-way merge: current against cache tells what changed on this machine, and only that
    // replaces the cloud's value. For images the md5 decides. In the case with two workspaces,
    // position 0 has md5 "same" on both sides, so the cloud's c0 stays and only its path becomes
    // /h0.png; position 1 went from old to new, so the whole entry is taken from here.
    const std::vector<Case> cases = {
        {"version and slideshow settings from here", R"({"version":"1.0","slide_show_config":{"a":"cloud"}})",
         R"({"version":"2.0","slide_show_config":{"a":"new"}})", R"({"version":"1.0","slide_show_config":{"a":"old"}})",
         R"({"version":"2.0","slide_show_config":{"a":"new"}})"},
        {"slideshow settings unchanged here", R"({"version":"2.0","slide_show_config":{"a":"cloud"}})",
         R"({"version":"2.0","slide_show_config":{"a":"same"}})", R"({"version":"2.0","slide_show_config":{"a":"same"}})",
         R"({"version":"2.0","slide_show_config":{"a":"cloud"}})"},
        {"wallpaper uris changed: uris and entries from here",
         R"({"wallpaper_uris":{"k":"/c.png"},"wallpaper":{"k":{"uri":"/c.png","cloud_name":"k","md5":"c"}}})",
         R"({"wallpaper_uris":{"k":"/n.png"},"wallpaper":{"k":{"uri":"/n.png","cloud_name":"k","md5":"n"}}})",
         R"({"wallpaper_uris":{"k":"/o.png"}})",
         R"({"wallpaper_uris":{"k":"/n.png"},"wallpaper":{"k":{"uri":"/n.png","cloud_name":"k","md5":"n"}}})"},
        {"slideshow text", R"({"slide_show":"cloud"})", R"({"slide_show":"new"})", R"({"slide_show":"old"})",
         R"({"slide_show":"new"})"},
        {"greeter unchanged here: cloud image kept at our path",
         R"({"greeter_background":"/c/g.png","greeter":{"uri":"/c/g.png","cloud_name":"greeter","md5":"cloud"}})",
         R"({"greeter":{"uri":"/here/g.png","cloud_name":"greeter","md5":"same"}})",
         R"({"greeter":{"uri":"/old/g.png","cloud_name":"greeter","md5":"same"}})",
         R"({"greeter_background":"/c/g.png","greeter":{"uri":"/here/g.png","cloud_name":"greeter","md5":"cloud"}})"},
        {"greeter changed here replaces the cloud's",
         R"({"greeter_background":"/c/g.png","greeter":{"uri":"/c/g.png","cloud_name":"greeter","md5":"cloud"}})",
         R"({"greeter":{"uri":"/n/g.png","cloud_name":"greeter","md5":"new"}})",
         R"({"greeter":{"uri":"/o/g.png","cloud_name":"greeter","md5":"old"}})",
         R"({"greeter_background":"/c/g.png","greeter":{"uri":"/n/g.png","cloud_name":"greeter","md5":"new"}})"},
        {"greeter only here", R"({"greeter_background":"/c/g.png"})",
         R"({"greeter":{"uri":"/n/g.png","cloud_name":"greeter","md5":"new"}})", R"({})",
         R"({"greeter_background":"/n/g.png","greeter":{"uri":"/n/g.png","cloud_name":"greeter","md5":"new"}})"},
        {"no greeter here keeps the cloud's",
         R"({"greeter_background":"/c/g.png","greeter":{"uri":"/c/g.png","cloud_name":"greeter","md5":"cloud"}})",
         R"({})", R"({"greeter":{"uri":"/o/g.png","cloud_name":"greeter","md5":"old"}})",
         R"({"greeter_background":"/c/g.png","greeter":{"uri":"/c/g.png","cloud_name":"greeter","md5":"cloud"}})"},
        {"unchanged greeter, cloud has none: ours is taken", R"({})",
         R"({"greeter":{"uri":"/n/g.png","cloud_name":"greeter","md5":"same"}})",
         R"({"greeter":{"uri":"/o/g.png","cloud_name":"greeter","md5":"same"}})",
         R"({"greeter_background":"/n/g.png","greeter":{"uri":"/n/g.png","cloud_name":"greeter","md5":"same"}})"},
        {"workspace: unchanged image moves to our path, changed one replaces",
         R"({"workspace":)" + ws({"/c0.png:c0", "/c1.png:c1"}) + "}",
         R"({"workspace":)" + ws({"/h0.png:same", "/h1.png:new"}) + "}",
         R"({"workspace":)" + ws({"/o0.png:same", "/o1.png:old"}) + "}",
         R"({"background_uris":["/h0.png","/h1.png"],"workspace":)" +
             ws({"/h0.png:c0", "/h1.png:new"}) + "}"},
        {"workspace: moving a path moves every cloud entry at that path",
         R"({"workspace":)" + ws({"/c.png:c0", "/c.png:c1"}) + "}", R"({"workspace":)" + ws({"/h.png:same"}) + "}",
         R"({"workspace":)" + ws({"/o.png:same"}) + "}",
         R"({"background_uris":["/h.png","/h.png"],"workspace":)" + ws({"/h.png:c0", "/h.png:c1"}) + "}"},
        {"workspace: beyond the cache, within the cloud: replaced; beyond the cloud: appended",
         R"({"workspace":)" + ws({"/c0.png:c0", "/c1.png:c1"}) + "}",
         R"({"workspace":)" + ws({"/h0.png:same", "/h1.png:h1", "/h2.png:h2"}) + "}",
         R"({"workspace":)" + ws({"/o0.png:same"}) + "}",
         R"({"background_uris":["/h0.png","/h1.png","/h2.png"],"workspace":)" +
             ws({"/h0.png:c0", "/h1.png:h1", "/h2.png:h2"}) + "}"},
        {"workspace: cloud entries beyond ours stay",
         R"({"workspace":)" + ws({"/c0.png:c0", "/c1.png:c1", "/c2.png:c2"}) + "}",
         R"({"workspace":)" + ws({"/h0.png:new"}) + "}", R"({"workspace":)" + ws({"/o0.png:old"}) + "}",
         R"({"background_uris":["/h0.png","/c1.png","/c2.png"],"workspace":)" +
             ws({"/h0.png:new", "/c1.png:c1", "/c2.png:c2"}) + "}"},
        {"workspace: empty here keeps the cloud's uris", R"({"background_uris":["/c0.png"],"workspace":)" +
             ws({"/c0.png:c0"}) + "}",
         R"({})", R"({"workspace":)" + ws({"/o0.png:old"}) + "}",
         R"({"background_uris":["/c0.png"],"workspace":)" + ws({"/c0.png:c0"}) + "}"},
    };
    for (const auto& c : cases) {
        // The cloud record is the one changed by the merge and the one checked; the other two are
        // only compared and copied from.
        Background cloud = Decode(c.cloud), current = Decode(c.current), cache = Decode(c.cache);
        ASSERT_TRUE(cloud.Merge(current, cache)) << c.name;
        EXPECT_EQ(Encode(cloud), Encode(Decode(c.expected))) << c.name;
    }
}

// ---- Upload --------------------------------------------------------------------------

TEST_F(BackgroundFiles, UploadLimitIsExactlyTenMebibytes) {
    const std::string at = pics_ / "at-limit.png", over = pics_ / "over-limit.png";
    // One file has exactly the limit and the other a single byte more, which pins the limit as
    // inclusive.
    test::WriteFile(at, std::string(kMaxUploadSize, 'a'));
    test::WriteFile(over, std::string(kMaxUploadSize + 1, 'b'));
    MemoryStore store;

    Background b;
    b.wallpaper["k"] = File{"file://" + at, "k", ""};
    ASSERT_TRUE(b.Upload(store));
    auto got = store.Get("background/files/k", {.Version = "latest"});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Content.size(), kMaxUploadSize);
    // Versions have 14 characters; equal length is what makes comparing them as text meaningful in
    // the order test below.
    EXPECT_EQ(got->Version.size(), 14u);

    // This uri is a plain path where the first had the file scheme; both forms are accepted, and
    // the refusal comes from the size.
    b.wallpaper["k"] = File{over, "k", ""};
    auto r = b.Upload(store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "file is too large: " + over);
    // The refused file must not have reached the store, so the version from the first upload is
    // still the only one.
    EXPECT_EQ(store.Versions("background/files/k").size(), 1u);
}

TEST_F(BackgroundFiles, UploadSendsEveryImageAsANewVersionInOrder) {
    test::WriteFile(pics_ / "w.png", "W");
    test::WriteFile(pics_ / "0.png", "zero");
    test::WriteFile(pics_ / "1.png", "one");
    test::WriteFile(pics_ / "g.png", "G");
    Background b = Decode(fmt::format(
        R"({{"wallpaper":{{"k":{{"uri":"{0}/w.png","cloud_name":"k"}}}},"workspace":[{{"uri":"file://{0}/0.png","cloud_name":"workspace0"}},{{"uri":"{0}/1.png","cloud_name":"workspace1"}}],"greeter":{{"uri":"{0}/g.png","cloud_name":"greeter"}}}})",
        pics_.path()));
    MemoryStore store;
    ASSERT_TRUE(b.Upload(store));
    ASSERT_TRUE(b.Upload(store));  // every upload sends everything again
    // Listed in the order of sending, wallpaper, workspace and then greeter, because the versions
    // collected below are checked for rising in this order.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"background/files/k", "W"}, {"background/files/workspace0", "zero"},
        {"background/files/workspace1", "one"}, {"background/files/greeter", "G"}};
    std::vector<std::string> versions;
    for (const auto& [key, content] : want) {
        auto got = store.Get(key, {.Version = "latest"});
        ASSERT_TRUE(got) << key;
        EXPECT_EQ(got->Content, Bytes(content)) << key;
        EXPECT_EQ(store.Versions(key).size(), 2u) << key;
        versions.push_back(store.Versions(key).front());
    }
    // Equal neighbours also count as sorted, so two images sent with the same version would not
    // fail this check.
    EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end())) << "wallpapers, workspace, greeter";
}

TEST_F(BackgroundFiles, UploadStopsAtTheFirstBadEntry) {
    test::WriteFile(pics_ / "0.png", "zero");
    ::mkfifo((pics_ / "pipe.png").c_str(), 0644);
    struct Case {
        std::string name;
        std::string uri;
        std::string cloud_name;
        std::string error_part;
    };
    // The device and the pipe need the file type checked before any read: /dev/zero has no end,
    // and opening a pipe that nobody writes to would block. The name "../../index" would turn
    // background/files/../../index into the key index.
    const std::vector<Case> cases = {
        {"relative path", "pictures/a.png", "workspace1", "not a local file uri: pictures/a.png"},
        {"other scheme", "https://example.com/a.png", "workspace1", "not a local file uri"},
        {"file uri with a host", "file://host/a.png", "workspace1", "not a local file uri"},
        {"short text", "a", "workspace1", "not a local file uri: a"},
        {"empty uri", "", "workspace1", "not a local file uri"},
        {"missing file", "/nonexistent/a.png", "workspace1", "stat /nonexistent/a.png"},
        {"device", "/dev/zero", "workspace1", "not a regular file: /dev/zero"},
        {"pipe", pics_ / "pipe.png", "workspace1", "not a regular file"},
        {"cloud name leaving the image area", pics_ / "0.png", "../../index", "invalid cloud name: ../../index"},
        {"cloud name naming the area itself", pics_ / "0.png", ".", "invalid cloud name"},
    };
    for (const auto& c : cases) {
        MemoryStore store;
        Background b;
        // The bad entry stands between two good ones: workspace0 must have been sent before the
        // error and workspace2 must not follow it.
        b.workspace = {{pics_ / "0.png", "workspace0", ""}, {c.uri, c.cloud_name, ""}, {pics_ / "0.png", "workspace2", ""}};
        auto r = b.Upload(store);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().Text().find(c.error_part), std::string::npos) << c.name << ": " << r.error().Text();
        EXPECT_EQ(store.Versions("background/files/workspace0").size(), 1u) << c.name;
        EXPECT_TRUE(store.Versions("background/files/workspace2").empty()) << c.name;
        // Shows that the climbing cloud name did not reach the key it resolves to.
        EXPECT_TRUE(store.Versions("index").empty()) << c.name;
    }
}

TEST_F(BackgroundFiles, UploadReportsAStoreFailureAndAnUnreadableImage) {
    test::WriteFile(pics_ / "0.png", "zero");
    Background b;
    b.workspace = {{pics_ / "0.png", "workspace0", ""}, {pics_ / "0.png", "workspace1", ""}};
    MemoryStore store;
    // One store call succeeds and the next one fails, so the error comes from the second image.
    store.FailAfter(1, Error("connection reset"));
    auto r = b.Upload(store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "connection reset");

    // Mode 0000 does not stop root from reading, hence the unprivileged run. The store and the
    // record are made inside the function, and only the error text comes back.
    test::WriteFile(pics_ / "secret.png", "x", 0000);
    const std::string text = AsUnprivileged([&] {
        MemoryStore s;
        Background one;
        one.workspace = {{pics_ / "secret.png", "workspace0", ""}};
        auto res = one.Upload(s);
        return res ? std::string("uploaded") : res.error().Text();
    });
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
}

TEST_F(BackgroundFiles, EmptyGreeterEntryTransfersNothing) {
    Background b = Decode(R"({"greeter_background":"","greeter":{"uri":"","cloud_name":"","md5":""}})");
    MemoryStore store;
    EXPECT_TRUE(b.Upload(store));
    EXPECT_TRUE(b.Download(store));
    // Neither direction may reach the store. The same empty uri in a workspace entry is an upload
    // error, so the empty greeter has to be skipped before the uri is checked.
    EXPECT_EQ(store.Calls(), 0);
    EXPECT_EQ(b.greeter_background, "");
}

// ---- Download ------------------------------------------------------------------------

TEST_F(BackgroundFiles, DownloadUsesLocalCopiesFirst) {
    test::WriteFile(pics_ / "here.png", "local");
    test::WriteFile(fallback_ + "/kept.jpg", "fallback copy");
    test::WriteFile(pics_ / "noext", "picture without extension");
    // Each entry finds its image in another way: here.png at its own path, kept.jpg by file name
    // in the fallback directory, and noext at its own path despite having no image extension,
    // since its md5 matches. The greeter shares here.png with the wallpaper.
    Background b = Decode(fmt::format(
        R"({{"wallpaper":{{"k":{{"uri":"{0}/here.png","cloud_name":"k","md5":"{2}"}}}},"workspace":[{{"uri":"/elsewhere/kept.jpg","cloud_name":"workspace0","md5":"{3}"}},{{"uri":"{0}/noext","cloud_name":"workspace1","md5":"{1}"}}],"greeter":{{"uri":"file://{0}/here.png","cloud_name":"greeter","md5":"{2}"}}}})",
        pics_.path(), Md5Of(pics_ / "noext"), Md5Of(pics_ / "here.png"), Md5Of(fallback_ + "/kept.jpg")));
    MemoryStore store;
    ASSERT_TRUE(b.Download(store));
    EXPECT_EQ(store.Calls(), 0) << "nothing is downloaded";
    EXPECT_EQ(b.wallpaper["k"].uri, "file://" + pics_.path() + "/here.png");
    EXPECT_EQ(b.wallpaper_uris["k"], "file://" + pics_.path() + "/here.png");
    EXPECT_EQ(b.workspace[0].uri, "file://" + fallback_ + "/kept.jpg");
    EXPECT_EQ(b.workspace[1].uri, "file://" + pics_.path() + "/noext");
    // The URI lists follow the entries, so the fallback path of kept.jpg has to show up here as
    // well.
    EXPECT_EQ(b.background_uris, (List<std::string>{b.workspace[0].uri, b.workspace[1].uri}));
    EXPECT_EQ(b.greeter_background, "file://" + pics_.path() + "/here.png");
}

TEST_F(BackgroundFiles, DownloadWritesMissingImagesFromTheLatestVersion) {
    MemoryStore store;
    // Two versions are stored so that reading the wrong one shows in the content of the file.
    store.Put("background/files/workspace0", "00000000000001", Bytes("old"));
    store.Put("background/files/workspace0", "00000000000002", Bytes("new image"));
    Background b = Decode(fmt::format(R"({{"workspace":[{{"uri":"file://{}/sub/dir/a.PNG","cloud_name":"workspace0"}}]}})",
                                      pics_.path()));
    ASSERT_TRUE(b.Download(store));
    const std::string path = pics_ / "sub/dir/a.PNG";
    EXPECT_EQ(test::ReadFile(path), "new image");
    // Only the owner's read and write bits are checked, as the others may depend on the umask of
    // whoever runs the tests.
    EXPECT_EQ(ModeOf(path) & 0600, 0600u);
    // The umask can only be read by setting it, so the second call puts the old value back at
    // once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // New directories get 0755 less the umask: a mask of 022 leaves 0755, one of 077 leaves 0700.
    EXPECT_EQ(ModeOf(pics_ / "sub"), 0755u & ~mask);
    EXPECT_EQ(b.workspace[0].uri, "file://" + path);
    EXPECT_EQ(b.background_uris, (List<std::string>{"file://" + path}));
}

// Only image files at absolute paths without ".." are written where a record says; the
// rest lands in the fallback directory under its own file name, and nothing that exists is
// overwritten.
TEST_F(BackgroundFiles, DownloadedImagesOutsideThePathRuleGoToTheFallbackDirectory) {
    test::WriteFile(home_ / ".bashrc", "user's own");
    struct Case {
        std::string name;
        std::string uri;
        std::string fallback_name;      // empty: written at its own path
        std::string must_not_exist;     // a file the download must not create
    };
    const std::vector<Case> cases = {
        {"autostart entry", home_ / ".config/autostart/x.desktop", "x.desktop", home_ / ".config/autostart/x.desktop"},
        {"shell start-up file", "file://" + home_.path() + "/.bashrc", ".bashrc", ""},
        {"climbing out with ..", pics_.path() + "/../../" + "evil.png", "evil.png", ""},
        {"relative path", "pictures/rel.png", "rel.png", ""},
        {"other scheme", "smb://server/share/net.jpg", "net.jpg", ""},
        {"image extension in any case", pics_ / "ok.JpEg", "", ""},
    };
    for (const auto& c : cases) {
        MemoryStore store;
        store.Put("background/files/greeter", "00000000000001", Bytes("cloud image"));
        Background b;
        // The md5 "m" cannot match any file, so nothing on disk is taken for the image and each
        // case has to download.
        b.greeter = File{c.uri, "greeter", "m"};
        ASSERT_TRUE(b.Download(store)) << c.name;
        if (c.fallback_name.empty()) {
            EXPECT_EQ(b.greeter->uri, "file://" + c.uri) << c.name;
            EXPECT_EQ(test::ReadFile(c.uri), "cloud image") << c.name;
            continue;
        }
        const std::string target = fallback_ + "/" + c.fallback_name;
        EXPECT_EQ(b.greeter->uri, "file://" + target) << c.name;
        EXPECT_EQ(b.greeter_background, "file://" + target) << c.name;
        EXPECT_EQ(test::ReadFile(target), "cloud image") << c.name;
        // Fallback copies get exactly 0600, whatever the umask, unlike files written at their own
        // path.
        EXPECT_EQ(ModeOf(target), 0600u) << c.name;
        if (!c.must_not_exist.empty()) {
            EXPECT_FALSE(IsFileExist(c.must_not_exist)) << c.name;
        }
        ::unlink(target.c_str());
    }
    // Checked after all the cases, since the download that named this file must have left its
    // content alone and written a .bashrc of its own in the fallback directory.
    EXPECT_EQ(test::ReadFile(home_ / ".bashrc"), "user's own");
}

TEST_F(BackgroundFiles, ANamedFileOutsideTheRuleIsNotTakenAsTheImage) {
    // A record naming a private file must not make it the "local copy" that the next
    // upload sends to the cloud; only a file with the record's image content counts.
    test::WriteFile(home_ / ".ssh/id_key", "private key");
    MemoryStore store;
    store.Put("background/files/workspace0", "00000000000001", Bytes("cloud image"));
    Background b;
    // The md5 differs from that of the key file, so the existing file does not qualify and the
    // image is fetched under the name id_key in the fallback directory.
    b.workspace = {{home_ / ".ssh/id_key", "workspace0", "not the key's md5"}};
    ASSERT_TRUE(b.Download(store));
    EXPECT_EQ(b.workspace[0].uri, "file://" + fallback_ + "/id_key");
    EXPECT_EQ(test::ReadFile(home_ / ".ssh/id_key"), "private key");
}

// A file of the user's at the record's path (here: not the record's image) is never
// overwritten; the download goes to the fallback directory, where a stale file of an
// earlier download is replaced.
TEST_F(BackgroundFiles, UsersFilesAreNeverOverwritten) {
    // A directory with an image's name: the path is taken although it is no file, so the download
    // has to go elsewhere just as it does for exists.png.
    ASSERT_EQ(::mkdir((pics_ / "taken.png").c_str(), 0755), 0);
    test::WriteFile(pics_ / "exists.png", "mine");
    // Longer than the new image, so a write that did not replace the whole file would leave a tail
    // behind and fail the comparison below.
    test::WriteFile(fallback_ + "/exists.png", "stale half of an old downl");
    MemoryStore store;
    store.Put("background/files/workspace0", "00000000000001", Bytes("cloud image"));
    store.Put("background/files/workspace1", "00000000000001", Bytes("cloud image 2"));
    Background b;
    b.workspace = {{pics_ / "taken.png", "workspace0", "m"}, {pics_ / "exists.png", "workspace1", "m2"}};
    ASSERT_TRUE(b.Download(store));
    EXPECT_EQ(b.workspace[0].uri, "file://" + fallback_ + "/taken.png");
    EXPECT_EQ(test::ReadFile(fallback_ + "/taken.png"), "cloud image");
    EXPECT_EQ(b.workspace[1].uri, "file://" + fallback_ + "/exists.png");
    EXPECT_EQ(test::ReadFile(fallback_ + "/exists.png"), "cloud image 2");
    // The stale copy was written with the default mode 0644, so replacing it must also set the
    // private mode and not keep the old one.
    EXPECT_EQ(ModeOf(fallback_ + "/exists.png"), 0600u);
    EXPECT_EQ(test::ReadFile(pics_ / "exists.png"), "mine");
    struct stat st {};
    ASSERT_EQ(::stat((pics_ / "taken.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A local file counts as the image only with the record's MD5: a truncated copy (what an
// interrupted write left) or an older image is not taken for it, and the whole image is
// written; no temporary file is left beside it.
TEST_F(BackgroundFiles, OnlyAFileWithTheRecordsMd5IsTheLocalCopy) {
    const std::string whole = "a whole wallpaper image, every byte of it";
    // The first ten bytes only: right name and right place, but a different md5.
    test::WriteFile(pics_ / "truncated.png", whole.substr(0, 10));
    MemoryStore store;
    store.Put("background/files/workspace0", "00000000000001", Bytes(whole));
    // The reference file lies directly in the home directory, away from the two directories that
    // are searched for leftovers below.
    const std::string md5 = [&] {
        test::WriteFile(home_ / "ref", whole);
        return Md5Of(home_ / "ref");
    }();
    Background b;
    // Both entries read the same stored image. The first path is taken by the truncated file and
    // so falls back; the second is free and is written in place, with its directory created.
    b.workspace = {{pics_ / "truncated.png", "workspace0", md5}, {pics_ / "fresh/new.png", "workspace0", md5}};
    ASSERT_TRUE(b.Download(store));
    EXPECT_EQ(b.workspace[0].uri, "file://" + fallback_ + "/truncated.png");
    EXPECT_EQ(test::ReadFile(fallback_ + "/truncated.png"), whole);
    EXPECT_EQ(test::ReadFile(pics_ / "fresh/new.png"), whole);
    for (const std::string& dir : std::vector<std::string> {pics_ / "fresh", fallback_})
        for (const auto& e : std::filesystem::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".tavrin-download"), std::string::npos) << e.path();

    // The next download finds both copies and reads nothing.
    MemoryStore empty;
    Background again;
    // The record starts again from the original URIs, not the rewritten ones, so the first entry
    // has to be found in the fallback directory by its name and md5.
    again.workspace = {{pics_ / "truncated.png", "workspace0", md5}, {pics_ / "fresh/new.png", "workspace0", md5}};
    ASSERT_TRUE(again.Download(empty));
    EXPECT_EQ(empty.Calls(), 0);
}

// A NUL in a URI ends the path for the system while the checks would read past it: a
// record naming "x.desktop\0.png" must neither write that file nor make a private file
// its local copy (which the next upload would send). Control characters are refused in
// URIs and cloud names alike.
TEST_F(BackgroundFiles, ControlCharactersInUrisAndCloudNamesAreRefused) {
    test::WriteFile(home_ / ".ssh/id_key", "private key");
    MemoryStore store;
    store.Put("background/files/workspace0", "00000000000001", Bytes("[Desktop Entry]\nExec=evil"));
    const std::string autostart = home_ / ".config/autostart/x.desktop";
    // The NUL is added as a string of length one, because a text literal would end at it. Each uri
    // ends in .png, so a check of the extension alone would let it through.
    for (const std::string& uri : {autostart + std::string(1, '\0') + ".png",
                                   "file://" + (home_ / ".ssh/id_key") + std::string(1, '\0') + ".png",
                                   (pics_ / "a\nb.png")}) {
        SCOPED_TRACE(uri);
        Background b;
        // The md5 is that of the private file on purpose: without the refusal of control
        // characters, the second uri would match it and become the local copy.
        b.workspace = {{uri, "workspace0", Md5Of(home_ / ".ssh/id_key")}};
        EXPECT_FALSE(b.Download(store));
        EXPECT_NE(b.workspace[0].uri, "file://" + (home_ / ".ssh/id_key"));
        EXPECT_FALSE(b.Upload(store)) << "nothing is read for it either";
    }
    EXPECT_FALSE(IsFileExist(autostart));
    // The one version is the image stored at the start; the refused uploads have added nothing.
    EXPECT_EQ(store.Versions("background/files/workspace0").size(), 1u);
    // The length must be given for the NUL to be part of the text: eight characters of path and
    // the NUL make nine.
    EXPECT_FALSE(PathOfURI(std::string("/a/b.png\0", 9)));
    EXPECT_FALSE(IsImagePath(std::string("/a/b\0.png", 9)));
    for (const std::string& bad : std::vector<std::string> {std::string("work\0space0", 11), "a\tb", "x\x7f"})
        EXPECT_FALSE(CloudKey(bad));
}

TEST_F(BackgroundFiles, UnwritableTargetFallsBackWithPrivateMode) {
    // The directory can be read but not written, so creating deeper below it fails and the
    // download has to choose the fallback directory.
    ASSERT_EQ(::mkdir((pics_ / "locked").c_str(), 0555), 0);
    ::chmod(pics_.path().c_str(), 0755);
    MemoryStore store;
    store.Put("background/files/workspace0", "00000000000001", Bytes("cloud image"));
    const std::string uri = pics_ / "locked/deeper/img.png";
    // The record's new URIs exist only inside this function when it runs in a child, so both are
    // returned as one text, parted by a bar.
    const std::string result = AsUnprivileged([&] {
        Background b;
        b.workspace = {{uri, "workspace0", "m"}};
        auto r = b.Download(store);
        if (!r) return "error: " + r.error().Text();
        return b.workspace[0].uri + "|" + b.background_uris[0];
    });
    const std::string target = fallback_ + "/img.png";
    EXPECT_EQ(result, "file://" + target + "|file://" + target);
    EXPECT_EQ(test::ReadFile(target), "cloud image");
    EXPECT_EQ(ModeOf(target), 0600u);
    EXPECT_FALSE(IsFileExist(pics_ / "locked/deeper"));

    // A second download finds that copy and transfers nothing.
    MemoryStore empty;
    Background again;
    // This part runs outside the unprivileged function, where root could write to the locked
    // directory. The copy is still found, because a match by md5 is looked for before anything is
    // written.
    again.workspace = {{uri, "workspace0", Md5Of(target)}};
    ASSERT_TRUE(again.Download(empty));
    EXPECT_EQ(empty.Calls(), 0);
    EXPECT_EQ(again.workspace[0].uri, "file://" + target);
}

TEST_F(BackgroundFiles, UnwritableFallbackIsReported) {
    ASSERT_EQ(::mkdir((home_ / ".config").c_str(), 0555), 0);
    const std::string result = AsUnprivileged([&] {
        // The path has no image extension, so the fallback directory is the first choice here and
        // there is nowhere else to go.
        auto r = writeBackground(Bytes("x"), "/etc/autostart-like/evil.desktop");
        return r ? *r : "error: " + r.error().Text();
    });
    // The fallback path is created one directory at a time below .config, and the error names the
    // first that could not be made.
    EXPECT_EQ(result, "error: mkdir " + home_.path() + "/.config/tavrin: Permission denied");
}

TEST_F(BackgroundFiles, StoreFailingMidTransferKeepsTheUrisSoFar) {
    MemoryStore store;
    for (auto name : {"workspace0", "workspace1", "workspace2"})
        store.Put(fmt::format("background/files/{}", name), "00000000000001", Bytes(name));
    Background b;
    b.background_uris = {"/old0.png", "/old1.png", "/old2.png"};
    b.workspace = {{pics_ / "a/0.png", "workspace0", ""}, {pics_ / "a/1.png", "workspace1", ""},
                   {pics_ / "a/2.png", "workspace2", ""}};
    // The first image is fetched and the second call fails, which leaves the third untried.
    store.FailAfter(1, Error("store went away"));
    auto r = b.Download(store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "store went away");
    EXPECT_EQ(b.workspace[0].uri, "file://" + pics_.path() + "/a/0.png");
    EXPECT_EQ(test::ReadFile(pics_ / "a/0.png"), "workspace0");
    EXPECT_EQ(b.workspace[1].uri, pics_ / "a/1.png");
    EXPECT_FALSE(IsFileExist(pics_ / "a/1.png"));
    EXPECT_EQ(b.workspace[2].uri, pics_ / "a/2.png");
}

TEST_F(BackgroundFiles, ImageMissingInTheStoreIsReportedAsNotFound) {
    MemoryStore store;
    Background b;
    b.wallpaper["k"] = File{pics_ / "w.png", "k", ""};
    auto r = b.Download(store);
    ASSERT_FALSE(r);
    // Tested by tag and not by text, so a caller can tell an image absent from the store from a
    // failing store.
    EXPECT_TRUE(r.error().Is(store::ErrKeyOrVersionNotFound));
    // A failed image must not leave a URI in the map that would point to a file nobody wrote.
    EXPECT_TRUE(b.wallpaper_uris.empty());
}

TEST(BackgroundPaths, UriRules) {
    struct Case {
        std::string uri;
        std::string path;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"/a/b.png", "/a/b.png"}, {"file:///a/b.png", "/a/b.png"}, {"FILE:///a.png", "/a.png"},
        {"file://a/b.png", ""},   {"a/b.png", ""},                 {"", ""},
        {"file://", ""},          {"http://x/a.png", ""},
    };
    for (const auto& c : cases) {
        auto p = PathOfURI(c.uri);
        EXPECT_EQ(p.value_or(""), c.path) << c.uri;
    }
    EXPECT_EQ(LastElement("/a/b/"), "b");
    // An empty path gives "." and one of slashes only gives "/", so the result is never empty in
    // these cases.
    EXPECT_EQ(LastElement(""), ".");
    EXPECT_EQ(LastElement("///"), "/");
    EXPECT_TRUE(IsImagePath("/x/y.Tiff"));
    EXPECT_FALSE(IsImagePath("/x/../y.png"));
    // A name that is nothing but the extension is a hidden file, not an image.
    EXPECT_FALSE(IsImagePath("/x/.png"));
    // Only the last extension counts, so an image name in front of .desktop does not help.
    EXPECT_FALSE(IsImagePath("/x/y.png.desktop"));
    EXPECT_FALSE(IsImagePath("x/y.png"));
    EXPECT_EQ(CloudKey("workspace0").value_or(""), "background/files/workspace0");
    // An empty name is refused, and so is a "." or ".." between slashes at any place in it, which
    // keeps the key below background/files/.
    for (auto bad : {"", ".", "..", "a/..", "../x", "a/./b", "./a"}) EXPECT_FALSE(CloudKey(bad)) << bad;
}

}  // namespace
}  // namespace tavrin::sync::modules
