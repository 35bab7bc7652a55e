// The app file store on the real daemon: private buses, a real keyring, the web stand-in
// with the cloud service's file routes and the object store stand-in. The test program
// itself is the whitelisted application; gdbus is a caller outside the whitelist.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "lib/cloud_service_routes.h"
#include "lib/cloud_session_routes.h"
#include "lib/file_storage_routes.h"
#include "lib/web_server.h"
#include "support/bus_client.h"
#include "support/daemon_harness.h"
#include "support/test_env.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::BusAnswer;
namespace fs = std::filesystem;

constexpr const char* kName = "com.tavrin.ovcloud.Daemon";
constexpr const char* kPath = "/com/tavrin/ovcloud/Daemon";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}
std::string SettingsFor(const std::string& url, const std::string& cache) {
    std::string ini = test::ReadFile(test::SourceDir() + "/data/settings.ini");
    ini = Replace(ini, "https://cloud.tavrin.com", url);
    return cache.empty() ? ini : Replace(ini, "CacheDir =", "CacheDir = " + cache);
}
std::string SelfExe() { return fs::read_symlink("/proc/self/exe").string(); }

// The numbered code in a numbered error reply, -1 for any other answer.
int Code(const BusAnswer& a) {
    if (a.ok() || a.error_name != "org.freedesktop.DBus.Error.Failed") return -1;
    auto j = nlohmann::json::parse(a.error_text, nullptr, false);
    return j.is_object() && j.contains("code") ? j["code"].get<int>() : -1;
}
std::string Bytes(const BusAnswer& a) {
    if (!a.ok()) return "";
    GVariantPtr v(g_variant_get_child_value(a.reply.get(), 0));
    gsize n = 0;
    auto* p = static_cast<const char*>(g_variant_get_fixed_array(v.get(), &n, 1));
    return std::string(p, n);
}

class OVCloudFiles : public ::testing::Test {
protected:
    sim::WebServer web;
    sim::CloudSessionService cloud {web};
    sim::CloudServiceRoutes routes {web};
    sim::FileStorageRoutes files {web, [this](const std::string& t) { return t == cloud.CurrentToken(); }};
    test::TempDir home {"tavrin-home"};
    test::DaemonHarness h {SettingsFor(web.url(), home / "cache")};
    test::Keyring keyring {h.session.address()};
    std::unique_ptr<test::Process> daemon, client;
    const std::string exe = SelfExe();

    static constexpr int64_t kMax = 4096;
    virtual std::string Region() { return "CN"; }
    // The settings' cache directory; "" keeps the shipped one (the user's XDG cache).
    virtual std::string CacheSetting() { return home / "cache"; }
    virtual std::vector<std::string> DaemonArgv() { return {test::BinaryDir() + "/tavrin-tavrinid-daemon"}; }

    std::map<std::string, std::string> Env() {
        auto env = h.Env();
        for (auto& [k, v] : keyring.Env()) env[k] = v;
        env["HOME"] = home.path();
        env["TAVRINID_OAUTH_URI"] = web.url();
        env["XDG_CACHE_HOME"] = home / "xdg-cache";
        return env;
    }
    BusAnswer Call(const std::string& method, GVariant* args = nullptr) {
        return test::CallAt(h.session.address(), kName, kPath, kName, method, args);
    }
    // The same call from gdbus, a program outside the whitelist: its error name and text.
    std::string Outsider(const std::string& program, const std::string& method, std::vector<std::string> args) {
        std::vector<std::string> argv {"sh", "-c", "\"$@\" 2>&1; true", "sh", program, "call", "--address", h.session.address(), "--dest", kName,
                                       "--object-path", kPath, "--method", std::string(kName) + "." + method};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunCommand(argv, {}).value_or("");
    }

    void SetUp() override {
        h.root.Write("/usr/share/tavrin-tavrinid-daemon/settings/settings.ini", SettingsFor(web.url(), CacheSetting()));
        h.root.Write("/etc/os-version", "[Version]\nEditionName=Professional\nMajorVersion=20\nMinorVersion=9\n");
        auto account = cloud.Account();
        account.file_size_max = kMax;
        account.region = Region();
        cloud.SetAccount(account);
        routes.SetWhiteList(nlohmann::json::array({sim::CloudServiceRoutes::App("self", "app-self", exe, "", "", "")}));
        daemon = std::make_unique<test::Process>(test::Process::Options {.argv = DaemonArgv(), .env = Env()});
        ASSERT_TRUE(test::WaitForName(h.session.address(), kName, 20s)) << daemon->Stdout();
        client = std::make_unique<test::Process>(
            test::Process::Options {.argv = {test::BinaryDir() + "/sim/sim-login_client"}, .env = Env()});
        ASSERT_TRUE(client->WaitOutput("READY", 10s)) << client->Stderr();
        ASSERT_TRUE(Call("Login").ok());
        ASSERT_TRUE(client->WaitOutput("CALLBACK OnAuthorized ok", 20s)) << client->Stdout() << daemon->Stdout();
        ASSERT_TRUE(Call("SwitcherSet", g_variant_new("(sb)", "enabled", TRUE)).ok());
        // The app's switch exists once the whitelist fetched at login has been taken over.
        ASSERT_TRUE(test::WaitFor([&] { return Call("SwitcherSet", g_variant_new("(sb)", exe.c_str(), TRUE)).ok() &&
                                                 test::ReplyBool(Call("SwitcherGet", g_variant_new("(s)", exe.c_str()))); },
                                  10s))
            << daemon->Stdout();
    }

    BusAnswer Upload(const std::string& path) { return Call("Upload", g_variant_new("(s)", path.c_str())); }
    BusAnswer Download(const std::string& key, const std::string& target) {
        return Call("Download", g_variant_new("(ss)", key.c_str(), target.c_str()));
    }
    BusAnswer Metadata(const std::string& key) { return Call("Metadata", g_variant_new("(s)", key.c_str())); }
    BusAnswer Delete(const std::string& key) { return Call("Delete", g_variant_new("(s)", key.c_str())); }

    // What the daemon logged must never carry a signed address's query.
    void ExpectNoSignedQueryInLog() {
        const std::string log = daemon->Stdout() + h.Log();
        EXPECT_EQ(log.find("Signature="), std::string::npos);
        EXPECT_EQ(log.find("Expires="), std::string::npos);
    }
    // Files in the download cache, hidden ones included.
    std::vector<std::string> CacheFiles() {
        std::vector<std::string> out;
        if (!fs::exists(home / "cache-" + std::to_string(::getuid()))) return out;
        for (const auto& e : fs::recursive_directory_iterator(home / ("cache-" + std::to_string(::getuid()))))
            if (e.is_regular_file()) out.push_back(e.path());
        return out;
    }
};

TEST_F(OVCloudFiles, UploadMetadataDownloadAndDeleteRoundTrip) {
    const std::string key = home / "docs/notes & <draft>.txt";
    test::WriteFile(key, "hello app store");
    auto last_sync = [&] {
        return test::VariantReplyValue<int64_t>(test::CallAt(h.session.address(), kName, kPath,
                                                             "org.freedesktop.DBus.Properties", "Get",
                                                             g_variant_new("(ss)", kName, "LastSyncTime")))
            .value_or(-1);
    };
    // The time counts whole seconds: the upload must come in a later second than any
    // time already set to show as a change.
    const int64_t before = last_sync();
    while (std::time(nullptr) <= before) std::this_thread::sleep_for(50ms);

    BusAnswer up = Upload(key);
    ASSERT_TRUE(up.ok()) << up.Describe() << daemon->Stdout();
    auto reply = nlohmann::json::parse(Bytes(up));
    EXPECT_EQ(reply["version"], "1.0");
    EXPECT_EQ(reply["data"]["key"], key);
    EXPECT_EQ(reply["data"]["size"], 15);
    auto stored = files.Store().Get(sim::FileStorageRoutes::ObjectName(exe, key));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data, "hello app store");
    // The upload carried the digest the store checked.
    EXPECT_EQ(files.Store().Requests().back().content_md5, stored->md5_b64);
    auto acl = web.Requests("/api/v0/app/acl");
    ASSERT_EQ(acl.size(), 1u);
    EXPECT_EQ(acl[0].Query("method"), "put");
    EXPECT_EQ(acl[0].Query("bin_path"), exe);
    EXPECT_EQ(reply["data"]["md5"], acl[0].Query("md5"));
    // The last-sync time moved on (set by the dispatcher, which may be slow on a busy machine).
    EXPECT_TRUE(test::WaitFor([&] { return last_sync() > before; }, 20s)) << before;

    BusAnswer meta = Metadata(key);
    ASSERT_TRUE(meta.ok()) << meta.Describe();
    const std::string mtext = Bytes(meta);
    EXPECT_TRUE(mtext.starts_with(R"({"version":"1.0","data":{"id":"meta-1","appid":"app-)")) << mtext;
    EXPECT_NE(mtext.find(R"(\u0026 \u003cdraft\u003e)"), std::string::npos) << mtext;
    EXPECT_NE(mtext.find(R"("size":15,"uss":4})"), std::string::npos) << mtext;

    // Empty target: the temporary path under the cache, whole.
    BusAnswer tmp = Download(key, "");
    ASSERT_TRUE(tmp.ok()) << tmp.Describe() << daemon->Stdout();
    const std::string tpath = test::ReplyString(tmp);
    const std::string cache = home / ("cache-" + std::to_string(::getuid())) + "/open-1/" + fs::path(exe).filename().string() + "_";
    EXPECT_TRUE(tpath.starts_with(cache)) << tpath;
    EXPECT_NE(fs::path(tpath).filename().string().find("_notes & <draft>.txt."), std::string::npos) << tpath;
    EXPECT_EQ(test::ReadFile(tpath), "hello app store");

    struct Case {
        const char* name;
        std::string target;
        std::string expect_path;  // where the file ends up; "" for the temporary path
    } cases[] = {
        {"target in a missing directory", home / "out/new/file.txt", home / "out/new/file.txt"},
        {"existing directory", home / "docs", ""},
        {"existing file is replaced", home / "docs/notes & <draft>.txt", home / "docs/notes & <draft>.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BusAnswer d = Download(key, c.target);
        ASSERT_TRUE(d.ok()) << d.Describe();
        EXPECT_EQ(test::ReplyString(d), c.target);
        if (!c.expect_path.empty()) {
            EXPECT_EQ(test::ReadFile(c.expect_path), "hello app store");
        }
    }
    // The directory got the file under its temporary name.
    int in_docs = 0;
    for (const auto& e : fs::directory_iterator(home / "docs"))
        if (e.path().filename().string().ends_with(".txt") == false) ++in_docs;
    EXPECT_EQ(in_docs, 1);

    BusAnswer del = Delete(key);
    ASSERT_TRUE(del.ok()) << del.Describe();
    EXPECT_EQ(test::ReplyString(del), key);
    EXPECT_EQ(files.Store().Count(), 0u);
    EXPECT_EQ(Code(Metadata(key)), 7504);
    EXPECT_EQ(Code(Download(key, "")), 7504);
    ExpectNoSignedQueryInLog();
    EXPECT_EQ(daemon->Stdout().find(sim::CloudSessionService::kTokenPrefix), std::string::npos);
}

TEST_F(OVCloudFiles, UploadRefusalsAtTheLimits) {
    test::WriteFile(home / "max", std::string(kMax, 'm'));
    test::WriteFile(home / "over", std::string(kMax + 1, 'o'));
    test::WriteFile(home / "empty", "");
    test::WriteFile(home / "small", std::string(100, 's'));
    fs::create_directory(home / "adir");
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string path;
        int code;  // 0: uploads
    } cases[] = {
        {"exactly the maximum", [] {}, home / "max", 0},
        {"one byte over", [] {}, home / "over", 7510},
        {"empty file", [] {}, home / "empty", 7510},
        {"a directory", [] {}, home / "adir", 7512},
        {"missing file", [] {}, home / "absent", 7505},
        // The maximum file is stored now (kMax bytes used).
        {"quota equal to the size", [&] { files.SetQuota(kMax + 100, {{"/usr/bin/other", 0}}); }, home / "small", 0},
        {"one byte short", [&] { files.SetQuota(kMax + 100 + 99, {{"/usr/bin/other", 100}}); }, home / "small", 7508},
        {"store refuses", [&] {
             files.SetQuota(int64_t {1} << 30);
             files.Store().SetFault({.kind = sim::PresignedStore::FaultKind::Refuse}, 1);
         }, home / "small", 7507},
        {"expired address", [&] { files.SetLinkLifetime(-5s); }, home / "small", 7507},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        BusAnswer a = Upload(c.path);
        if (c.code == 0) EXPECT_TRUE(a.ok()) << a.Describe();
        else EXPECT_EQ(Code(a), c.code) << a.Describe();
    }
    files.SetLinkLifetime(900s);
    // A storage type the transfer does not speak.
    files.SetUss(3);
    BusAnswer uss = Upload(home / "small");
    EXPECT_EQ(uss.error_name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_NE(uss.error_text.find("not supported storage type:[3]"), std::string::npos) << uss.Describe();
    ExpectNoSignedQueryInLog();
}

TEST_F(OVCloudFiles, BrokenDownloadsLeaveNoPartialFile) {
    const std::string key = home / "big.bin";
    test::WriteFile(key, std::string(3000, 'b'));
    ASSERT_TRUE(Upload(key).ok());
    using K = sim::PresignedStore::FaultKind;
    struct Case {
        const char* name;
        sim::PresignedStore::Fault fault;
        int code;
    } cases[] = {
        {"cut short", {.kind = K::Cut, .after = 1000}, 7507},
        {"wrong digest", {.kind = K::WrongMd5}, 7507},
        {"refused", {.kind = K::Refuse, .status = 500, .code = "InternalError"}, 7507},
        // Only 200 carries the whole object. (No 204 case: the stand-in would send its
        // error body with it, which a client never reads, and the reused connection would
        // hand it to the next request.)
        {"partial content", {.kind = K::Refuse, .status = 206, .code = "Partial"}, 7507},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files.Store().SetFault(c.fault, 1);
        EXPECT_EQ(Code(Download(key, home / "target.bin")), c.code);
        EXPECT_FALSE(fs::exists(home / "target.bin"));
        EXPECT_TRUE(CacheFiles().empty()) << CacheFiles()[0];
    }
    // Slow but complete is fine.
    files.Store().SetFault({.kind = K::Slow, .delay = 1500ms}, 1);
    BusAnswer slow = Download(key, home / "target.bin");
    ASSERT_TRUE(slow.ok()) << slow.Describe();
    EXPECT_EQ(test::ReadFile(home / "target.bin"), std::string(3000, 'b'));
    ExpectNoSignedQueryInLog();
}

TEST_F(OVCloudFiles, CallerAndSwitchChecks) {
    const std::string key = home / "k.txt";
    test::WriteFile(key, "x");
    // Outside the whitelist: refused by every method, Empty included.
    for (auto [method, args] : std::vector<std::pair<std::string, std::vector<std::string>>> {
             {"Upload", {key}}, {"Download", {key, ""}}, {"Metadata", {key}}, {"Delete", {key}}, {"Empty", {}}}) {
        SCOPED_TRACE(method);
        const std::string out = Outsider("gdbus", method, args);
        EXPECT_NE(out.find("7503"), std::string::npos) << out;
    }
    EXPECT_TRUE(web.Requests("/api/v1/yun/empty").empty());

    // The control centre may empty the store; the signal carries a 64-bit 1.
    ASSERT_TRUE(Upload(key).ok());
    h.root.Write("/usr/bin/wnx-control-center", test::ReadFile("/usr/bin/gdbus"), 0755);
    test::BusRecorder emptied(h.session.address(), {"type='signal',path='/com/tavrin/ovcloud/Daemon',member='CloudStorageEmpty'"});
    const std::string cc = Outsider(h.root / "/usr/bin/wnx-control-center", "Empty", {});
    EXPECT_EQ(cc.find("Error"), std::string::npos) << cc;
    ASSERT_TRUE(emptied.WaitForCount(1, 5s));
    EXPECT_EQ(test::PrintVariant(g_dbus_message_get_body(emptied.Messages()[0].get())), "([<int64 1>],)");
    EXPECT_EQ(files.Store().Count(), 0u);
    // And so may a whitelisted application.
    ASSERT_TRUE(Call("Empty").ok());
    ASSERT_TRUE(emptied.WaitForCount(2, 5s));

    // The app's switch off: every method but Empty refuses with 7516.
    ASSERT_TRUE(Call("SwitcherSet", g_variant_new("(sb)", exe.c_str(), FALSE)).ok());
    EXPECT_EQ(Code(Upload(key)), 7516);
    EXPECT_EQ(Code(Download(key, "")), 7516);
    EXPECT_EQ(Code(Metadata(key)), 7516);
    EXPECT_EQ(Code(Delete(key)), 7516);
    EXPECT_TRUE(Call("Empty").ok());
}

class OVCloudFilesOutsideRegion : public OVCloudFiles {
protected:
    std::string Region() override { return "cn"; }
};

TEST_F(OVCloudFilesOutsideRegion, TransfersAreRefusedByRegionBeforeTheCaller) {
    const std::string key = home / "k.txt";
    test::WriteFile(key, "x");
    BusAnswer up = Upload(key);
    EXPECT_EQ(up.error_name, "com.tavrin.ovcloud.Daemon.Upload") << up.Describe();
    EXPECT_NE(up.error_text.find("7517"), std::string::npos) << up.Describe();
    EXPECT_EQ(Download(key, "").error_name, "com.tavrin.ovcloud.Daemon.Download");
    // Even for a caller outside the whitelist, the region comes first.
    EXPECT_NE(Outsider("gdbus", "Upload", {key}).find("com.tavrin.ovcloud.Daemon.Upload"), std::string::npos);
    // Metadata is not bound to the region.
    EXPECT_EQ(Code(Metadata(key)), 7504);
    EXPECT_TRUE(web.Requests("/api/v0/app/acl").empty());
}

// With the shipped settings the download cache is the user's own: under XDG_CACHE_HOME,
// a directory only the user can enter, files only the user can read.
class OVCloudPrivateCache : public OVCloudFiles {
protected:
    std::string CacheSetting() override { return ""; }
    const std::string cache = home / "xdg-cache/tavrin/ovcloud";
};

mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(OVCloudPrivateCache, DownloadsArePrivateUntilPlaced) {
    const std::string key = home / "k.txt";
    test::WriteFile(key, "private bytes");
    ASSERT_TRUE(Upload(key).ok());
    BusAnswer tmp = Download(key, "");
    ASSERT_TRUE(tmp.ok()) << tmp.Describe() << daemon->Stdout();
    const std::string tpath = test::ReplyString(tmp);
    EXPECT_TRUE(tpath.starts_with(cache + "/open-1/")) << tpath;
    EXPECT_EQ(Mode(cache), 0700u);
    EXPECT_EQ(Mode(tpath), 0600u);
    EXPECT_EQ(Mode(fs::path(tpath).parent_path()), 0700u);

    // Placed where the app asked, it is an ordinary new file of the user's.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    BusAnswer placed = Download(key, home / "placed.txt");
    ASSERT_TRUE(placed.ok()) << placed.Describe();
    EXPECT_EQ(test::ReplyString(placed), home / "placed.txt");
    EXPECT_EQ(Mode(home / "placed.txt"), 0666u & ~mask);
}

// A cache directory that is not the user's own is refused: the download fails with the
// storage error and nothing is written into it.
TEST_F(OVCloudPrivateCache, ACacheDirectoryOthersControlIsRefused) {
    const std::string key = home / "k.txt";
    test::WriteFile(key, "secret");
    ASSERT_TRUE(Upload(key).ok());
    const std::string elsewhere = home / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* name;
        std::function<bool()> make;  // false: cannot be set up here
    } cases[] = {
        {"writable by everyone", [&] { fs::create_directories(cache); return ::chmod(cache.c_str(), 0777) == 0; }},
        {"writable by the group", [&] { fs::create_directories(cache); return ::chmod(cache.c_str(), 0770) == 0; }},
        {"a symbolic link", [&] {
             fs::create_directories(fs::path(cache).parent_path());
             return ::symlink(elsewhere.c_str(), cache.c_str()) == 0;
         }},
        {"owned by another user", [&] {
             fs::create_directories(cache);
             ::chmod(cache.c_str(), 0700);
             return ::getuid() == 0 && ::chown(cache.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        if (!c.make()) {
            std::cout << "skipped case (needs root): " << c.name << std::endl;
            continue;
        }
        EXPECT_EQ(Code(Download(key, "")), 7505);
        EXPECT_EQ(Code(Download(key, home / "target.txt")), 7505);
        EXPECT_FALSE(fs::exists(home / "target.txt"));
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_TRUE(test::WaitFor([&] { return (daemon->Stdout() + h.Log()).find("download cache directory refused") != std::string::npos; }, 2s));
    }
    // Put right, it is used again.
    fs::remove_all(cache);
    BusAnswer ok = Download(key, "");
    ASSERT_TRUE(ok.ok()) << ok.Describe();
    EXPECT_EQ(Mode(cache), 0700u);
}

// The daemon in a mount namespace of its own, with a tmpfs over home/mnt: a target there is
// on another file system than the cache.
class OVCloudFilesAcrossMounts : public OVCloudFiles {
protected:
    void SetUp() override {
        if (::getuid() != 0) GTEST_SKIP() << "mounting a tmpfs in a private mount namespace needs root";
        fs::create_directories(home / "mnt");
        OVCloudFiles::SetUp();
    }
    std::vector<std::string> DaemonArgv() override {
        return {"unshare", "-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs tmpfs \"$1\" && exec \"$2\"",
                "sh", home / "mnt", test::BinaryDir() + "/tavrin-tavrinid-daemon"};
    }
    // A path as the daemon sees it.
    std::string Inside(const std::string& path) { return "/proc/" + std::to_string(daemon->pid()) + "/root" + path; }
};

TEST_F(OVCloudFilesAcrossMounts, ADownloadIsPlacedOnAnotherFileSystem) {
    const std::string key = home / "k.txt";
    test::WriteFile(key, "across file systems");
    ASSERT_TRUE(Upload(key).ok());
    const std::string target = home / "mnt/sub/placed.txt";
    BusAnswer d = Download(key, target);
    ASSERT_TRUE(d.ok()) << d.Describe() << daemon->Stdout();
    EXPECT_EQ(test::ReplyString(d), target);
    EXPECT_EQ(test::ReadFile(Inside(target)), "across file systems");
    EXPECT_FALSE(fs::exists(target)) << "the target is not on the tmpfs";
    // Moved, not copied: nothing is left in the cache, and no partial copy beside the target.
    EXPECT_TRUE(CacheFiles().empty()) << CacheFiles()[0];
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(Inside(home / "mnt/sub"))) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string> {"placed.txt"});
}

}  // namespace
}  // namespace tavrin
