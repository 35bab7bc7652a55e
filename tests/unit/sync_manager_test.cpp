// The module manager's run against an in-memory store, settings daemons and local caches:
// one or two "machines" (each its own daemons, cache and switch file) share one store, so
// a test reads as what happens when a user changes a setting on one machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/keyring.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "sync/manager.h"
#include "sync/modules/network.h"
#include "sync/modules/registry.h"
#include "sync/store/memory_store.h"

namespace tavrin::sync {
namespace {

using store::MemoryStore;

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }
std::string S(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The settings daemons of one machine, by module name (the bus path is "/m/<name>").
class FakeConfig final : public ConfigSource {
public:
    std::map<std::string, std::string> data;
    std::map<std::string, Error> get_fails, set_fails;
    std::vector<std::pair<std::string, std::string>> sets;  // module, data as applied
    std::function<void(const std::string&)> on_get;  // runs as a module's data is read

    static std::string Module(const ModuleBusInfo& w) { return w.Path.substr(3); }

    Result<std::vector<uint8_t>> Get(const ModuleBusInfo& where) override {
        const std::string m = Module(where);
        if (on_get) on_get(m);
        if (auto it = get_fails.find(m); it != get_fails.end()) return Fail(it->second);
        return B(data[m]);
    }
    Result<> Set(const ModuleBusInfo& where, const std::vector<uint8_t>& d) override {
        const std::string m = Module(where);
        if (auto it = set_fails.find(m); it != set_fails.end()) return Fail(it->second);
        data[m] = S(d);
        sets.emplace_back(m, S(d));
        return {};
    }
};

class FakeCache final : public CacheStore {
public:
    std::map<std::string, sync::LocalCache> entries;  // "<module>/<uid>"
    std::optional<Error> save_fails, load_fails;
    std::function<void()> on_save;  // runs once the entry is stored
    int loads = 0;

    Result<sync::LocalCache> Load(const std::string& module, int64_t uid) override {
        ++loads;
        if (load_fails) return Fail(*load_fails);
        auto it = entries.find(module + "/" + std::to_string(uid));
        if (it == entries.end()) return Fail(Error(daemon::keyring::kNotFoundText, daemon::keyring::kNotFoundTag));
        return it->second;
    }
    Result<> Save(const std::string& module, int64_t uid, const sync::LocalCache& c) override {
        if (save_fails) return Fail(*save_fails);
        entries[module + "/" + std::to_string(uid)] = c;
        if (on_save) on_save();
        return {};
    }
    std::string Version(const std::string& module) const {
        auto it = entries.find(module + "/42");
        return it == entries.end() ? "" : it->second.Version;
    }
};

// One machine of the account with UID 42.
struct Machine {
    test::TempDir home {"tavrin-sync-home"};
    std::shared_ptr<FakeConfig> config = std::make_shared<FakeConfig>();
    std::shared_ptr<FakeCache> cache = std::make_shared<FakeCache>();
    std::shared_ptr<MemoryStore> store;
    std::optional<Error> connect_fails;
    int connects = 0;
    int64_t uid = 42;
    std::unique_ptr<Manager> m;

    explicit Machine(std::shared_ptr<MemoryStore> st, const std::map<std::string, std::string>& modules = {})
        : store(std::move(st)) {
        m = std::make_unique<Manager>(ManagerDeps {
            .config = config,
            .cache = cache,
            .connect = [this]() -> Result<std::shared_ptr<store::VersionedStore>> {
                ++connects;
                if (connect_fails) return Fail(*connect_fails);
                return std::shared_ptr<store::VersionedStore>(store);
            },
            .uid = [this] { return uid; },
            .home = home.path()});
        EXPECT_TRUE(m->SwitcherSet("enabled", true));
        for (const auto& [name, json] : modules) Add(name, json);
    }
    void Add(const std::string& name, const std::string& json) {
        config->data[name] = json;
        EXPECT_TRUE(m->SwitcherSet(name, true));
        m->Register(name, ModuleBusInfo {":1.7", "/m/" + name});
    }
    bool Run() {
        auto r = m->Sync();
        EXPECT_TRUE(r) << (r ? "" : r.error().JSON());
        return r && *r;
    }
};

nlohmann::json Index(MemoryStore& st) {
    auto got = st.Get("index", {.Version = "latest"});
    if (!got) return nullptr;
    return nlohmann::json::parse(S(got->Content));
}
nlohmann::json Latest(MemoryStore& st, const std::string& key) {
    auto got = st.Get(key, {.Version = "latest"});
    if (!got) return nullptr;
    return nlohmann::json::parse(S(got->Content));
}

// The record of the version the index names.
nlohmann::json Indexed(MemoryStore& st, const std::string& key) {
    auto idx = Index(st);
    if (!idx.is_object() || !idx.contains(key)) return nullptr;
    auto got = st.Get(key, {.Version = idx[key].get<std::string>()});
    if (!got) return nullptr;
    return nlohmann::json::parse(S(got->Content));
}

const std::string kDockA = R"({"version":"1.0","icon_size":36,"position":"bottom","docked_apps":["files"]})";
const std::string kDockB = R"({"version":"1.0","icon_size":48,"position":"left","docked_apps":["term"]})";
const std::string kPower = R"({"version":"1.0","screen_black_lock":true,"sleep_lock":false})";

// ---- runs across machines ----------------------------------------------------------------

TEST(SyncRun, FirstRunUploadsEveryEnabledRegisteredModuleAndWritesOneIndex) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}, {"power", kPower}});
    a.config->data["launcher"] = R"({"version":"1.0"})";
    a.m->Register("launcher", {":1.7", "/m/launcher"});  // registered, switch off
    a.m->Register("wallpaper", {":1.7", "/m/wallpaper"});  // not a module

    ASSERT_TRUE(a.Run());

    EXPECT_EQ(st->Versions("dock").size(), 1u);
    EXPECT_EQ(st->Versions("power").size(), 1u);
    EXPECT_TRUE(st->Versions("launcher").empty());
    ASSERT_EQ(st->Versions("index").size(), 1u);
    auto idx = Index(*st);
    EXPECT_EQ(idx["dock"], st->Versions("dock")[0]);
    EXPECT_EQ(idx["power"], st->Versions("power")[0]);
    EXPECT_EQ(idx["launcher"], "");
    EXPECT_EQ(idx.size(), 11u) << "every module key is present";
    EXPECT_EQ(Latest(*st, "dock")["icon_size"], 36);
    // The cache belongs to the uploaded version.
    EXPECT_EQ(a.cache->Version("dock"), st->Versions("dock")[0]);
    EXPECT_EQ(a.cache->Version("launcher"), "");
    EXPECT_EQ(a.m->Registered(), (std::vector<std::string> {"dock", "power", "launcher"}));
    EXPECT_TRUE(a.m->BusInfo("wallpaper")) << "an unsupported module keeps its bus record";
}

TEST(SyncRun, SecondMachineAppliesTheCloudWithoutUploading) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}, {"power", kPower}});
    ASSERT_TRUE(a.Run());

    Machine b(st, {{"dock", kDockB}, {"power", R"({"version":"1.0"})"}});
    ASSERT_TRUE(b.Run());

    EXPECT_EQ(st->Versions("dock").size(), 1u);
    EXPECT_EQ(st->Versions("power").size(), 1u);
    EXPECT_EQ(st->Versions("index").size(), 1u) << "nothing changed in the cloud";
    auto dock = nlohmann::json::parse(b.config->data["dock"]);
    EXPECT_EQ(dock["icon_size"], 36);
    EXPECT_EQ(dock["position"], "bottom");
    EXPECT_EQ(b.cache->Version("dock"), st->Versions("dock")[0]);
}

TEST(SyncRun, ChangeOnOneMachineReachesTheOtherAndBothSidesMerge) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}});
    ASSERT_TRUE(a.Run());
    Machine b(st, {{"dock", kDockB}});
    ASSERT_TRUE(b.Run());

    // B moves the dock; A's next run takes it over.
    b.config->data["dock"] = R"({"version":"1.0","icon_size":36,"position":"top","docked_apps":["files"]})";
    ASSERT_TRUE(b.Run());
    EXPECT_EQ(st->Versions("dock").size(), 2u);
    EXPECT_EQ(st->Versions("index").size(), 2u);
    ASSERT_TRUE(a.Run());
    EXPECT_EQ(nlohmann::json::parse(a.config->data["dock"])["position"], "top");
    EXPECT_EQ(st->Versions("dock").size(), 2u) << "applying does not upload";

    // Both change different settings: B first, then A merges its own into B's.
    b.config->data["dock"] = R"({"version":"1.0","icon_size":64,"position":"top","docked_apps":["files"]})";
    a.config->data["dock"] = R"({"version":"1.0","icon_size":36,"position":"right","docked_apps":["files"]})";
    ASSERT_TRUE(b.Run());
    ASSERT_TRUE(a.Run());
    auto cloud = Latest(*st, "dock");
    EXPECT_EQ(cloud["icon_size"], 64);
    EXPECT_EQ(cloud["position"], "right");
    EXPECT_EQ(nlohmann::json::parse(a.config->data["dock"])["icon_size"], 64) << "the merge is applied locally too";
    EXPECT_EQ(Index(*st)["dock"], st->Versions("dock").back());
    ASSERT_TRUE(b.Run());
    EXPECT_EQ(nlohmann::json::parse(b.config->data["dock"])["position"], "right");
}

TEST(SyncRun, NoChangeWritesNothing) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}, {"power", kPower}});
    ASSERT_TRUE(a.Run());
    const int calls = st->Calls();
    a.config->sets.clear();
    test::LogCapture log;

    ASSERT_TRUE(a.Run());

    EXPECT_EQ(st->Calls() - calls, 3) << "index read and one read per module";
    EXPECT_EQ(st->Versions("index").size(), 1u);
    EXPECT_TRUE(a.config->sets.empty());
    EXPECT_TRUE(log.Contains("[Sync Module] cloudVersion cache:")) << log.Text();
    EXPECT_TRUE(log.Contains("[Modules] no changes"));
}

TEST(SyncRun, NetworkJoinAddsLocalConnectionsToTheCloud) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"network", R"({"version":"1.0","connections":[{"type":"wifi","filename":"home","contents":"AQ=="}]})"}});
    ASSERT_TRUE(a.Run());
    Machine b(st, {{"network", R"({"version":"1.0","connections":[{"type":"wifi","filename":"office","contents":"Ag=="}]})"}});
    ASSERT_TRUE(b.Run());

    ASSERT_EQ(st->Versions("network").size(), 2u);
    auto cloud = Latest(*st, "network");
    ASSERT_EQ(cloud["connections"].size(), 2u);
    EXPECT_EQ(cloud["connections"][0]["filename"], "home");
    EXPECT_EQ(cloud["connections"][1]["filename"], "office");
    EXPECT_EQ(Index(*st)["network"], st->Versions("network")[1]);
}

TEST(SyncRun, MasterSwitchOffAndModuleSwitchOff) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}, {"power", kPower}});
    ASSERT_TRUE(a.m->SwitcherSet("power", false));
    ASSERT_TRUE(a.Run());
    EXPECT_TRUE(st->Versions("power").empty());
    EXPECT_EQ(st->Versions("dock").size(), 1u);

    ASSERT_TRUE(a.m->SwitcherSet("enabled", false));
    const int connects = a.connects;
    auto r = a.m->Sync();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "not done";
    EXPECT_EQ(a.connects, connects) << "the store is not opened";
}

// ---- failures --------------------------------------------------------------------------

TEST(SyncRunFailure, RunEndingErrorsCarryTheirRecord) {
    struct Case {
        const char* name;
        std::function<void(Machine&, MemoryStore&)> arrange;
        SyncError want;
    };
    const std::vector<Case> cases = {
        {"store cannot be opened",
         [](Machine& m, MemoryStore&) { m.connect_fails = Error("dial tcp: refused"); },
         {1004, "", "dial tcp: refused"}},
        // index read, dock upload, index read before the write succeed; the write fails
        {"index write refused", [](Machine&, MemoryStore& st) { st.FailAfter(3, Error("503 slow down")); },
         {1005, "index", "503 slow down"}},
        {"index read before the write fails", [](Machine&, MemoryStore& st) { st.FailAfter(2, Error("timeout")); },
         {1006, "index", "timeout"}},
        {"index read fails", [](Machine&, MemoryStore& st) { st.FailAfter(0, Error("signature refused")); },
         {1006, "index", "signature refused"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = std::make_shared<MemoryStore>();
        Machine a(st, {{"dock", kDockA}});
        c.arrange(a, *st);
        auto r = a.m->Sync();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
    }
}

TEST(SyncRunFailure, FailedIndexReadLeavesTheCloudUntouched) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}, {"power", kPower}});
    ASSERT_TRUE(a.Run());
    Machine b(st, {{"dock", kDockB}, {"power", kPower}});
    const auto before = Index(*st);
    st->FailAfter(0, Error("connection reset"));

    auto r = b.m->Sync();

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, 1006);
    st->FailAfter(1000000, Error());
    EXPECT_EQ(st->Versions("dock").size(), 1u);
    EXPECT_EQ(Index(*st), before);
    EXPECT_TRUE(b.config->sets.empty());
    EXPECT_TRUE(b.cache->entries.empty());
}

TEST(SyncRunFailure, IndexThatDoesNotDecodeIsRepaired) {
    auto st = std::make_shared<MemoryStore>();
    st->Put("index", "17000000000000", B(R"({"dock":7})"));
    Machine a(st, {{"dock", kDockA}});
    test::LogCapture log;
    ASSERT_TRUE(a.Run());
    EXPECT_TRUE(log.Contains("第一次同步没取到idxInfo"));
    EXPECT_EQ(Index(*st)["dock"], st->Versions("dock")[0]);
}

TEST(SyncRunFailure, ModuleFailuresStayWithTheirModule) {
    struct Case {
        const char* name;
        std::function<void(Machine&)> arrange;
        int code;
    };
    const std::vector<Case> cases = {
        {"daemon does not answer", [](Machine& m) { m.config->get_fails["dock"] = Error("Timeout was reached"); }, 1011},
        {"daemon answers garbage", [](Machine& m) { m.config->data["dock"] = "<html>"; }, 1012},
        {"daemon answers the wrong types", [](Machine& m) { m.config->data["dock"] = R"({"icon_size":"big"})"; }, 1012},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = std::make_shared<MemoryStore>();
        Machine a(st, {{"dock", kDockA}, {"power", kPower}});
        c.arrange(a);
        test::LogCapture log;
        ASSERT_TRUE(a.Run());
        EXPECT_TRUE(log.Contains(fmt::format("[Modules] [Sync] Failed:dock {{\"code\":{},\"module\":\"dock\"", c.code)))
            << log.Text();
        EXPECT_TRUE(st->Versions("dock").empty());
        EXPECT_EQ(st->Versions("power").size(), 1u) << "the other modules go on";
        EXPECT_EQ(Index(*st)["dock"], "");
    }
}

TEST(SyncRunFailure, RefusedUploadKeepsIndexEntryAndCache) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}});
    ASSERT_TRUE(a.Run());
    const auto cached = a.cache->entries;
    const std::string ver = st->Versions("dock")[0];
    a.config->data["dock"] = kDockB;
    st->FailAfter(1, Error("403 quota"));  // the cloud read succeeds, the upload fails

    auto r = a.m->SyncModule(*st, *modules::NewRecord("dock"), ver);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (SyncError {1008, "dock", "403 quota"}));
    EXPECT_EQ(a.cache->entries, cached);
}

TEST(SyncRunFailure, ApplyFailureLeavesCacheAndIndex) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}});
    ASSERT_TRUE(a.Run());
    Machine b(st, {{"dock", kDockB}});
    b.config->set_fails["dock"] = Error("settings daemon refused");
    const std::string ver = st->Versions("dock")[0];

    auto r = b.m->SyncModule(*st, *modules::NewRecord("dock"), ver);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (SyncError {1010, "dock", "settings daemon refused"}));
    EXPECT_TRUE(b.cache->entries.empty()) << "the cache changes only after the desktop took the data";

    // A cloud version that cannot be read is the module's failure too.
    st->FailAfter(0, Error("500"));
    auto r2 = b.m->SyncModule(*st, *modules::NewRecord("dock"), ver);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().Code, 1009);
}

TEST(SyncRunFailure, CacheSaveFailureAfterUploadStillEntersIndex) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}});
    a.cache->save_fails = Error("keyring locked");
    ASSERT_TRUE(a.Run());
    EXPECT_EQ(Index(*st)["dock"], st->Versions("dock")[0]);
    EXPECT_TRUE(a.cache->entries.empty());
}

// ---- versions that reach the cloud but not its index ----------------------------------

std::string Field(Machine& m, const std::string& module, const std::string& key) {
    return nlohmann::json::parse(m.config->data[module])[key].dump();
}

// The index write fails after this machine's upload: the cache keeps the version this
// machine had, so the next run merges the change again and enters it, and another
// machine's later change is merged onto it instead of reverting it.
TEST(SyncIndexRepair, ChangeWhoseIndexWriteFailedIsEnteredByTheNextRun) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}});
    ASSERT_TRUE(a.Run());
    Machine b(st, {{"dock", kDockB}});
    ASSERT_TRUE(b.Run());
    const std::string before = a.cache->Version("dock");

    a.config->data["dock"] = R"({"version":"1.0","icon_size":36,"position":"left","docked_apps":["files"]})";
    st->FailAfter(3, Error("connection reset"));  // index read, dock read, upload; then nothing
    auto failed = a.m->Sync();
    ASSERT_FALSE(failed);
    st->FailAfter(1000000, Error());
    ASSERT_EQ(st->Versions("dock").size(), 2u) << "the upload happened";
    ASSERT_NE(Index(*st)["dock"], st->Versions("dock")[1]);
    EXPECT_EQ(a.cache->Version("dock"), before) << "an unindexed upload does not count as synchronised";

    ASSERT_TRUE(a.Run());
    EXPECT_EQ(Index(*st)["dock"], st->Versions("dock").back());
    EXPECT_EQ(Indexed(*st, "dock")["position"], "left") << "the change is in the indexed version";

    b.config->data["dock"] = R"({"version":"1.0","icon_size":64,"position":"bottom","docked_apps":["files"]})";
    ASSERT_TRUE(b.Run());
    ASSERT_TRUE(a.Run());
    for (Machine* m : {&a, &b}) {
        EXPECT_EQ(Field(*m, "dock", "position"), "\"left\"");
        EXPECT_EQ(Field(*m, "dock", "icon_size"), "64");
    }
}

// Earlier installations saved the cache before the index write: a cache that names a
// version newer than the index's entry is entered again, and nothing is uploaded for it.
TEST(SyncIndexRepair, CacheNewerThanTheIndexIsEnteredAgain) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}});
    ASSERT_TRUE(a.Run());
    a.config->data["dock"] = R"({"version":"1.0","icon_size":36,"position":"left","docked_apps":["files"]})";
    // The module alone, as such a run did before its index write.
    auto up = a.m->SyncModule(*st, *modules::NewRecord("dock"), Index(*st)["dock"].get<std::string>(), a.uid);
    ASSERT_TRUE(up && !up->empty());
    ASSERT_EQ(a.cache->Version("dock"), *up);
    ASSERT_NE(Index(*st)["dock"], *up);

    ASSERT_TRUE(a.Run());
    EXPECT_EQ(Index(*st)["dock"], *up) << "the version is back in the index";
    EXPECT_EQ(st->Versions("dock").size(), 2u) << "nothing uploaded again";
}

// An upload whose index write failed, then another machine's change of another field of
// the same module, entered from the older version: neither change is lost.
TEST(SyncIndexRepair, UnindexedChangeSurvivesAnotherMachinesLaterVersion) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}});
    ASSERT_TRUE(a.Run());
    Machine b(st, {{"dock", kDockA}});
    ASSERT_TRUE(b.Run());

    a.config->data["dock"] = R"({"version":"1.0","icon_size":36,"position":"left","docked_apps":["files"]})";
    st->FailAfter(3, Error("connection reset"));
    ASSERT_FALSE(a.m->Sync());
    st->FailAfter(1000000, Error());
    b.config->data["dock"] = R"({"version":"1.0","icon_size":64,"position":"bottom","docked_apps":["files"]})";
    ASSERT_TRUE(b.Run());

    ASSERT_TRUE(a.Run());
    ASSERT_TRUE(b.Run());
    for (Machine* m : {&a, &b}) {
        SCOPED_TRACE(m == &a ? "a" : "b");
        EXPECT_EQ(Field(*m, "dock", "position"), "\"left\"");
        EXPECT_EQ(Field(*m, "dock", "icon_size"), "64");
    }
}

// A local change made after an upload whose index write failed is merged onto that
// upload, not onto the older version the index names.
TEST(SyncIndexRepair, LaterLocalChangeMergesOntoTheUnindexedVersion) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}});
    ASSERT_TRUE(a.Run());
    a.config->data["dock"] = R"({"version":"1.0","icon_size":36,"position":"left","docked_apps":["files"]})";
    st->FailAfter(3, Error("connection reset"));
    ASSERT_FALSE(a.m->Sync());
    st->FailAfter(1000000, Error());

    a.config->data["dock"] = R"({"version":"1.0","icon_size":48,"position":"left","docked_apps":["files"]})";
    ASSERT_TRUE(a.Run());
    auto cloud = Latest(*st, "dock");
    EXPECT_EQ(cloud["position"], "left");
    EXPECT_EQ(cloud["icon_size"], 48);
    EXPECT_EQ(Index(*st)["dock"], st->Versions("dock").back());
}

// Two machines' runs overlap: the one that writes the index last keeps the other's new
// versions of the modules it did not change.
TEST(SyncIndexRepair, OverlappingRunsKeepEachOthersIndexEntries) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}, {"power", kPower}});
    ASSERT_TRUE(a.Run());
    Machine b(st, {{"dock", kDockA}, {"power", kPower}});
    ASSERT_TRUE(b.Run());

    b.config->data["dock"] = kDockB;
    a.config->data["power"] = R"({"version":"1.0","screen_black_lock":false,"sleep_lock":false})";
    bool ran = false;
    // B's whole run happens while A's run is between its index read and its index write.
    a.config->on_get = [&](const std::string& m) {
        if (m != "power" || ran) return;
        ran = true;
        EXPECT_TRUE(b.Run());
    };
    ASSERT_TRUE(a.Run());
    ASSERT_TRUE(ran);

    auto idx = Index(*st);
    EXPECT_EQ(idx["dock"], st->Versions("dock").back()) << "B's dock entry survives A's index write";
    EXPECT_EQ(idx["power"], st->Versions("power").back());
    ASSERT_TRUE(a.Run());
    ASSERT_TRUE(b.Run());
    EXPECT_EQ(Field(a, "dock", "position"), "\"left\"");
    EXPECT_EQ(Field(b, "power", "screen_black_lock"), "false");
}

// Two machines change different fields of one module in overlapping runs: the run that
// writes the index second merged onto a version that is no longer the newest, so it does
// not enter its version; its next run merges its change onto the other's.
TEST(SyncIndexRepair, OverlappingRunsOnOneModuleKeepBothChanges) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}});
    ASSERT_TRUE(a.Run());
    Machine b(st, {{"dock", kDockA}});
    ASSERT_TRUE(b.Run());

    a.config->data["dock"] = R"({"version":"1.0","icon_size":36,"position":"left","docked_apps":["files"]})";
    b.config->data["dock"] = R"({"version":"1.0","icon_size":64,"position":"bottom","docked_apps":["files"]})";
    bool ran = false;
    // B's whole run happens after A read the index and before A merges.
    a.config->on_get = [&](const std::string&) {
        if (ran) return;
        ran = true;
        EXPECT_TRUE(b.Run());
    };
    ASSERT_TRUE(a.Run());
    ASSERT_TRUE(ran);
    a.config->on_get = nullptr;
    EXPECT_EQ(Indexed(*st, "dock")["icon_size"], 64) << "B's entry is not replaced by A's version merged onto the older one";

    ASSERT_TRUE(a.Run());
    ASSERT_TRUE(b.Run());
    for (Machine* m : {&a, &b}) {
        SCOPED_TRACE(m == &a ? "a" : "b");
        EXPECT_EQ(Field(*m, "dock", "position"), "\"left\"");
        EXPECT_EQ(Field(*m, "dock", "icon_size"), "64");
    }
}

// Another machine's whole run lands between this run's last index read and its index write,
// so this run's index covers what the other entered. The look at the index versions
// written meanwhile finds it: a module both changed is merged again onto the other's
// version, another module's entry is put back, before either machine runs again.
TEST(SyncIndexRepair, IndexWrittenBetweenReadAndWriteIsNotCovered) {
    const std::string dock_a = R"({"version":"1.0","icon_size":36,"position":"left","docked_apps":["files"]})";
    const std::string dock_b = R"({"version":"1.0","icon_size":64,"position":"bottom","docked_apps":["files"]})";
    const std::string power_b = R"({"version":"1.0","screen_black_lock":false,"sleep_lock":false})";
    struct Case {
        const char* what;
        std::string b_module, b_data;
    } cases[] = {{"same module", "dock", dock_b}, {"other module", "power", power_b}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto st = std::make_shared<MemoryStore>();
        Machine a(st, {{"dock", kDockA}, {"power", kPower}});
        ASSERT_TRUE(a.Run());
        Machine b(st, {{"dock", kDockA}, {"power", kPower}});
        ASSERT_TRUE(b.Run());

        a.config->data["dock"] = dock_a;
        b.config->data[c.b_module] = c.b_data;
        bool ran = false;
        st->BeforeSet([&](const std::string& key) {
            if (key != "index" || ran) return;
            ran = true;
            EXPECT_TRUE(b.Run());
        });
        ASSERT_TRUE(a.Run());
        st->BeforeSet(nullptr);
        ASSERT_TRUE(ran);

        // Before anyone runs again, the newest index holds both machines' changes.
        EXPECT_EQ(Indexed(*st, "dock")["position"], "left");
        if (c.b_module == "dock") EXPECT_EQ(Indexed(*st, "dock")["icon_size"], 64);
        else EXPECT_EQ(Indexed(*st, "power")["screen_black_lock"], false);

        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(b.Run());
            ASSERT_TRUE(a.Run());
        }
        for (Machine* m : {&a, &b}) {
            SCOPED_TRACE(m == &a ? "a" : "b");
            EXPECT_EQ(Field(*m, "dock", "position"), "\"left\"");
            if (c.b_module == "dock") EXPECT_EQ(Field(*m, "dock", "icon_size"), "64");
            else EXPECT_EQ(Field(*m, "power", "screen_black_lock"), "false");
        }
    }
}

// ---- the account of a run, and its local cache -------------------------------------------

// The account logs out, or another logs in, part-way through a run: the run goes on for
// the account it started for, so the later modules still find their cache (and keep the
// local change) and no cache is written under another account.
TEST(SyncRunAccount, RunKeepsTheAccountItStartedWith) {
    for (int64_t next : {int64_t {0}, int64_t {7}}) {
        SCOPED_TRACE(next);
        auto st = std::make_shared<MemoryStore>();
        Machine a(st, {{"dock", kDockA}, {"power", kPower}});
        ASSERT_TRUE(a.Run());
        Machine b(st, {{"dock", kDockA}, {"power", kPower}});
        ASSERT_TRUE(b.Run());
        b.config->data["power"] = R"({"version":"1.0","screen_black_lock":true,"sleep_lock":true})";
        ASSERT_TRUE(b.Run());

        a.config->data["power"] = R"({"version":"1.0","screen_black_lock":false,"sleep_lock":false})";
        a.config->on_get = [&](const std::string& m) {
            if (m == "dock") a.uid = next;
        };
        ASSERT_TRUE(a.Run());
        for (const auto& [key, entry] : a.cache->entries) EXPECT_TRUE(key.ends_with("/42")) << key;
        auto cloud = Latest(*st, "power");
        EXPECT_EQ(cloud["screen_black_lock"], false) << "A's own change is kept and uploaded";
        EXPECT_EQ(cloud["sleep_lock"], true) << "B's change is merged in";
    }
}

// Only a missing entry means this machine never synchronised a module. A keyring that
// times out or waits to be unlocked fails the module for this run; the cloud does not
// overwrite the local change, and the next run uploads it.
TEST(SyncRunAccount, CacheReadFailureOtherThanNotFoundFailsTheModule) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}});
    ASSERT_TRUE(a.Run());
    Machine b(st, {{"dock", kDockA}});
    ASSERT_TRUE(b.Run());
    b.config->data["dock"] = kDockB;
    const int versions = static_cast<int>(st->Versions("dock").size());

    for (const Error& e : {Error(daemon::keyring::kGetTimeoutText, daemon::keyring::kTimeoutTag),
                           Error("org.freedesktop.Secret.Error.IsLocked: prompt dismissed")}) {
        SCOPED_TRACE(e.Text());
        b.cache->load_fails = e;
        b.config->sets.clear();
        test::LogCapture log;
        ASSERT_TRUE(b.Run());
        EXPECT_TRUE(log.Contains("[Modules] [Sync] Failed:dock")) << log.Text();
        EXPECT_TRUE(b.config->sets.empty()) << "nothing applied over the local change";
        EXPECT_EQ(b.config->data["dock"], kDockB);
        EXPECT_EQ(static_cast<int>(st->Versions("dock").size()), versions);
    }
    b.cache->load_fails.reset();
    ASSERT_TRUE(b.Run());
    EXPECT_EQ(Latest(*st, "dock")["position"], "left");
}

// ---- what the cloud may name -------------------------------------------------------------

TEST(SyncCloudInput, IndexVersionsOutsideTheStoresFormAreRefused) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"dock", kDockA}});
    for (const std::string& v : std::vector<std::string> {"../index", "17000000000001/../../x", "1700000000000", "170000000000012",
                                std::string("17000000000001\0", 15), "1700000000000a", "17000000000001\n"}) {
        SCOPED_TRACE(v);
        const int calls = st->Calls();
        auto r = a.m->SyncModule(*st, *modules::NewRecord("dock"), v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Code, 1009);
        EXPECT_EQ(st->Calls(), calls) << "no store request names it";
    }
    EXPECT_TRUE(IsCloudVersion("17000000000001"));
}

// ---- what the log shows ------------------------------------------------------------------

TEST(SyncLog, NetworkRecordIsLoggedWithoutConnectionContents) {
    // "psk=hunter2-secret" in base64
    const std::string secret = "cHNrPWh1bnRlcjItc2VjcmV0";
    auto st = std::make_shared<MemoryStore>();
    Machine a(st, {{"network", R"({"version":"1.0","connections":[{"type":"wifi","filename":"home","contents":")" +
                                   secret + R"("},{"type":"vpn","filename":"work","Contents":")" + secret + R"("}]})"}});
    test::LogCapture log;
    ASSERT_TRUE(a.Run());
    EXPECT_TRUE(log.Contains("[Module] Get data:network")) << log.Text();
    EXPECT_TRUE(log.Contains("\"filename\":\"home\"")) << log.Text();
    EXPECT_FALSE(log.Contains(secret)) << log.Text();
    EXPECT_FALSE(log.Contains("hunter2")) << log.Text();

    EXPECT_EQ(modules::NetworkLogText(R"({"connections":[{"contents":"AQ=="}]})"),
              R"({"connections":[{"contents":"<hidden>"}]})");
    EXPECT_EQ(modules::NetworkLogText("not json: psk=x"), "<15 bytes, not JSON>");
}

// ---- switches, index, records ----------------------------------------------------------

TEST(SyncSwitcher, SetWritesTheWholeFileOnlyOnChange) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st);
    const std::string path = SwitcherPath(a.home.path(), 42);
    ASSERT_EQ(test::ReadFile(path),
              R"({"enabled":true,"appearance":false,"background":false,"dock":false,"launcher":false,"network":false,"peripherals":false,"power":false,"screen_edge":false,"screensaver":false,"audio":false,"updater":false})");

    auto first = a.m->SwitcherSet("dock", true);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto second = a.m->SwitcherSet("dock", true);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(test::ReadFile(path), "") << "an unchanged value writes nothing";

    auto bad = a.m->SwitcherSet("wallpaper", true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "invalid Switcher name: wallpaper");
    EXPECT_FALSE(a.m->SwitcherGet("wallpaper"));
}

// A switch-file write that fails changes nothing: the call fails, the value stays as the
// file has it, and the same call made again once the file can be written succeeds and
// writes it.
TEST(SyncSwitcher, FailedWriteRollsTheValueBack) {
    test::TempDir home;
    Manager m(ManagerDeps {.config = nullptr, .cache = nullptr, .connect = nullptr,
                           .uid = [] { return int64_t {42}; }, .home = home.path()});
    const std::string path = SwitcherPath(home.path(), 42);
    test::WriteFile(home.path() + "/.config", "a file where the directory should be");

    auto r = m.SwitcherSet("dock", true);
    ASSERT_FALSE(r);
    EXPECT_FALSE(m.SwitcherGet("dock"));
    EXPECT_EQ(m.SwitcherDump()->find(R"("dock":true)"), std::string::npos);

    ASSERT_EQ(::unlink((home.path() + "/.config").c_str()), 0);
    auto again = m.SwitcherSet("dock", true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again) << "the retry is a change";
    EXPECT_TRUE(m.SwitcherGet("dock"));
    EXPECT_NE(test::ReadFile(path).find(R"("dock":true)"), std::string::npos) << test::ReadFile(path);
}

TEST(SyncSwitcher, FileIsReadLeniently) {
    struct Case {
        const char* text;
        std::vector<std::string> on;
    };
    const std::vector<Case> cases = {
        {"not json", {}},
        {"[true]", {}},
        {R"({"enabled":true,"dock":"yes","power":true})", {"enabled", "power"}},
        {R"({"Enabled":true,"DOCK":true})", {"enabled", "dock"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::TempDir home;
        test::WriteFile(SwitcherPath(home.path(), 42), c.text);
        Manager m(ManagerDeps {.config = nullptr, .cache = nullptr, .connect = nullptr,
                               .uid = [] { return int64_t {42}; }, .home = home.path()});
        for (auto k : ModuleSwitches::Keys()) {
            const bool want = std::find(c.on.begin(), c.on.end(), k) != c.on.end();
            EXPECT_EQ(m.SwitcherGet(std::string(k)), want) << k;
        }
    }
}

TEST(SyncSwitcher, FileFollowsTheLoggedInAccount) {
    test::TempDir home;
    int64_t uid = 7;
    Manager m(ManagerDeps {.config = nullptr, .cache = nullptr, .connect = nullptr,
                           .uid = [&uid] { return uid; }, .home = home.path()});
    ASSERT_TRUE(m.SwitcherSet("dock", true));
    m.Register("dock", {":1.2", "/dock"});
    uid = 8;
    m.LoadSwitcher();
    EXPECT_FALSE(m.SwitcherGet("dock")) << "another account starts with its own file";
    EXPECT_EQ(m.Registered(), std::vector<std::string> {"dock"}) << "registrations stay";
    uid = 7;
    m.LoadSwitcher();
    EXPECT_TRUE(m.SwitcherGet("dock"));
    EXPECT_TRUE(test::ReadFile(SwitcherPath(home.path(), 8)).empty());
}

// The login signal reloads the switch file on its own thread while the control centre may
// already be turning modules on: a reload must never put back switches older than a change.
TEST(SyncSwitcher, AReloadNeverUndoesAChangeMadeMeanwhile) {
    for (int round = 0; round < 50; ++round) {
        test::TempDir home;
        Manager m(ManagerDeps {.config = nullptr, .cache = nullptr, .connect = nullptr,
                               .uid = [] { return int64_t {7}; }, .home = home.path()});
        std::atomic<bool> done {false};
        std::thread reloads([&] {
            while (!done) m.LoadSwitcher();
        });
        for (auto name : modules::kModuleNames) ASSERT_TRUE(m.SwitcherSet(std::string(name), true));
        done = true;
        reloads.join();
        m.LoadSwitcher();
        for (auto name : modules::kModuleNames)
            ASSERT_TRUE(m.SwitcherGet(std::string(name))) << name << " lost in round " << round;
    }
}

// The in-memory copy of the caches answers for the keyring only with what the keyring was
// last seen or made to hold.
TEST(SyncCacheMemory, CopyFollowsTheKeyring) {
    auto keyring = std::make_shared<FakeCache>();
    auto kept = MemoryCacheStore(keyring);
    const sync::LocalCache a {.Version = "20240101000000", .Data = {'a'}};
    const sync::LocalCache b {.Version = "20240102000000", .Data = {'b'}};
    const sync::LocalCache c {.Version = "20240103000000", .Data = {'c'}};
    auto load = [&](int64_t uid = 42) { return kept->Load("dock", uid); };

    // Not found and other errors are asked again; a read is kept.
    EXPECT_FALSE(load());
    keyring->load_fails = Error("timed out");
    EXPECT_FALSE(load());
    keyring->load_fails.reset();
    keyring->entries["dock/42"] = a;
    EXPECT_EQ(load(), a);
    EXPECT_EQ(load(), a);
    EXPECT_EQ(keyring->loads, 3);

    // A save writes through and is kept; another account has its own.
    ASSERT_TRUE(kept->Save("dock", 42, b));
    EXPECT_EQ(keyring->entries["dock/42"], b);
    EXPECT_EQ(load(), b);
    EXPECT_EQ(keyring->loads, 3);
    keyring->entries["dock/43"] = c;
    EXPECT_EQ(load(43), c);
    EXPECT_EQ(keyring->loads, 4);

    // A failed save leaves the keyring's content unknown: the copy is dropped.
    keyring->save_fails = Error("prompt dismissed");
    EXPECT_FALSE(kept->Save("dock", 42, c));
    keyring->save_fails.reset();
    EXPECT_EQ(load(), b);
    EXPECT_EQ(keyring->loads, 5);

    // A login change forgets every copy.
    keyring->entries["dock/42"] = a;
    kept->Forget();
    EXPECT_EQ(load(), a);
    EXPECT_EQ(keyring->loads, 6);
}

TEST(SyncRecords, ErrorAndIndexEncodings) {
    EXPECT_EQ((SyncError {1004, "", "a \"b\" <c>"}).JSON(),
              R"({"code":1004,"module":"","message":"a \"b\" \u003cc\u003e"})");
    ModuleIndex idx;
    EXPECT_TRUE(idx.Update("dock", "17000000000001"));
    EXPECT_FALSE(idx.Update("dock", "17000000000001"));
    EXPECT_FALSE(idx.Update("wallpaper", "1"));
    EXPECT_EQ(idx.Bytes(),
              R"({"appearance":"","audio":"","background":"","dock":"17000000000001","launcher":"","network":"","peripherals":"","power":"","screen_edge":"","screensaver":"","updater":""})");
    auto back = ModuleIndex::Decode(idx.Bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Get("dock"), "17000000000001");
    EXPECT_FALSE(ModuleIndex::Decode(R"({"dock":1})"));
    EXPECT_FALSE(ModuleIndex::Decode("{"));
    EXPECT_EQ(StateMessage(100), "Synchronizing");
    EXPECT_EQ(StateMessage(200), "Synchronized");
    EXPECT_EQ(StateMessage(1004), "");
}

TEST(SyncRecords, LastSyncTimeFromTheIndexVersion) {
    struct Case {
        std::string version;
        int64_t want;
    };
    for (const auto& c : std::vector<Case> {{"17100000001234", 1710000000}, {"1710000000123", 0}, {"", 0}}) {
        SCOPED_TRACE(c.version);
        auto st = std::make_shared<MemoryStore>();
        st->Put("index", c.version, B("{}"));
        Machine a(st);
        auto t = a.m->GetLastSyncTime();
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, c.want);
    }
}

TEST(SyncRecords, RegistrationKeepsFirstOrderAndLatestBusRecord) {
    auto st = std::make_shared<MemoryStore>();
    Machine a(st);
    test::LogCapture log;
    a.m->Register("power", {":1.5", "/a"});
    a.m->Register("dock", {":1.5", "/b"});
    a.m->Register("power", {":1.9", "/c"});
    a.m->Register("wallpaper", {":1.5", "/d"});
    EXPECT_EQ(a.m->Registered(), (std::vector<std::string> {"power", "dock"}));
    EXPECT_EQ(a.m->BusInfo("power")->ServiceName, ":1.9");
    EXPECT_EQ(a.m->BusInfo("power")->Path, "/c");
    EXPECT_TRUE(log.Contains("Unspported module:wallpaper"));
}

}  // namespace
}  // namespace tavrin::sync
