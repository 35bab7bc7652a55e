// One synchronisation run of all eleven modules through the real parts: the sync service's
// manager with its bus config calls to the settings-daemon stand-in, the keyring-backed
// cache (gnome-keyring on a private bus) and the versioned store over the S3 driver
// against s3rver on the loopback. Next to it, in the same run, its floor:
//  - BM_NoChangeRun: cloud equal to cache for every module; nothing may be written;
//  - BM_Floor: the same eleven bus Get calls and twelve object reads done raw (a GDBus
//    call each; one S3 GET each of the index and the module versions, no listing);
//  - BM_KeyringReads: the eleven cache reads alone, to show their share;
//  - BM_FirstRun: a first run of a fresh account (eleven uploads and the index).
// Counters: "store_ops" = versioned-store calls per run (a read of "latest" is a listing
// plus a GET, a versioned read one GET, a write one version request plus one PUT);
// "writes" = store writes per run.
#include <benchmark/benchmark.h>

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/bus/connection.h"
#include "common/glib_ptr.h"
#include "common/settings.h"
#include "common/web/http_client.h"
#include "sync/local_cache.h"
#include "lib/sync_store_routes.h"
#include "lib/web_server.h"
#include "support/test_env.h"
#include "sync/modules/registry.h"
#include "sync/store/cloud_storage.h"
#include "sync/store/s3/s3_bucket.h"
#include "sync/sync_daemon.h"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;

constexpr const char* kBucket = "bench-sync";

class FixedToken final : public web::TokenSource {
public:
    std::string token = "bench-token-0";
    Result<std::string> Token() override { return token; }
};

// Counts what the run asks of the store.
class Counting final : public sync::store::VersionedStore {
public:
    explicit Counting(std::shared_ptr<sync::store::VersionedStore> s) : s_(std::move(s)) {}
    Result<sync::store::GetResult> Get(const std::string& k, const sync::store::GetOptions& o) override {
        ++ops;
        return s_->Get(k, o);
    }
    Result<std::string> Set(const std::string& k, const std::vector<uint8_t>& c,
                            const sync::store::SetOptions& o) override {
        ++ops;
        ++writes;
        return s_->Set(k, c, o);
    }
    Result<std::vector<std::string>> ListVersions(const std::string& k) override {
        ++ops;
        return s_->ListVersions(k);
    }
    static inline std::atomic<int> ops {0}, writes {0};

private:
    std::shared_ptr<sync::store::VersionedStore> s_;
};

struct World {
    test::TempDir home {"tavrin-bench-home"};
    test::TempDir conf {"tavrin-bench-settings"};
    test::S3Store s3 {kBucket};
    sim::WebServer web {{.record = false}};
    sim::SyncStoreService svc {web};
    test::DBusDaemon bus {"session"};
    test::Keyring keyring {bus.address()};
    std::unique_ptr<test::Process> settings;
    daemon::SessionData sess;
    std::shared_ptr<FixedToken> token = std::make_shared<FixedToken>();
    std::atomic<int64_t> uid {1};
    daemon::AccountState state;
    std::unique_ptr<sync::Daemon> d;
    int accounts = 0;

    World() {
        test::ProcessSysRoot().Write("/usr/share/tavrin-tavrinid-daemon/settings/settings.ini",
                                     "[ovcloud]\nServer = " + web.url() + "\n");
        ::setenv(std::string(kSyncServerAPIVar).c_str(), (web.url() + "/api/v1").c_str(), 1);
        for (const auto& [k, v] : keyring.Env()) ::setenv(k.c_str(), v.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        ::setenv("HOME", home.path().c_str(), 1);
        InitEnv();
        bus::StartMainLoop();

        std::vector<std::string> argv {test::BinaryDir() + "/sim/sim-settings_daemon", conf.path()};
        for (auto name : sync::modules::kModuleNames) {
            test::WriteFile(conf / (std::string(name) + ".json"), R"({"version":"1.0"})");
            argv.emplace_back(name);
        }
        test::WriteFile(conf / "dock.json",
                        R"({"version":"1.0","icon_size":36,"position":"bottom","docked_apps":["files","term"]})");
        NewAccount();
        auto conn = bus::KeepSessionBus();
        if (!conn) std::abort();
        d = std::make_unique<sync::Daemon>(Hardware {.ID = "hw-bench"}, sess, std::move(*conn), state);
        d->SetHome(home.path());
        auto r = d->ExportWith(sync::ManagerDeps {
            .config = sync::BusConfigSource(),
            .cache = sync::KeyringCacheStore(),
            .connect = [this]() -> Result<std::shared_ptr<sync::store::VersionedStore>> {
                auto st = sync::store::CloudConnect(token, "hw-bench");
                if (!st) return Fail(st.error());
                return std::make_shared<Counting>(*st);
            },
            .uid = [this] { return uid.load(); },
            .home = home.path()});
        if (!r) std::abort();
        settings = std::make_unique<test::Process>(test::Process::Options {
            .argv = argv, .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
        test::WaitFor([&] { return d->core()->Registered().size() == 11; }, 10s);
        for (const auto& k : sync::ModuleSwitches::Keys()) (void)d->SwitcherSet(std::string(k), true);
    }
    // A fresh account: its own store prefix, caches and switch file.
    void NewAccount() {
        ++accounts;
        token->token = "bench-token-" + std::to_string(accounts);
        svc.AddAccount(token->token, {.service = "minio", .bucket = kBucket,
                                      .path_prefix = "users/" + std::to_string(accounts),
                                      .minio_url = s3.endpoint()});
        uid = accounts;
        sync::store::ResetCloudConnect();
        if (d) {
            d->core()->LoadSwitcher();
            for (const auto& k : sync::ModuleSwitches::Keys()) (void)d->SwitcherSet(std::string(k), true);
        }
    }
};

World& W() {
    static World* w = new World;
    return *w;
}

void Counters(benchmark::State& state, int ops0, int writes0) {
    const double n = state.iterations() ? double(state.iterations()) : 1.0;
    state.counters["store_ops"] = (Counting::ops - ops0) / n;
    state.counters["writes"] = (Counting::writes - writes0) / n;
}

void BM_FirstRun(benchmark::State& state) {
    W();
    const int ops0 = Counting::ops, writes0 = Counting::writes;
    for (auto _ : state) {
        state.PauseTiming();
        W().NewAccount();
        state.ResumeTiming();
        auto r = W().d->core()->Sync();
        if (!r || !*r) state.SkipWithError("first run failed");
    }
    Counters(state, ops0, writes0);
}

void BM_NoChangeRun(benchmark::State& state) {
    W().NewAccount();
    if (auto r = W().d->core()->Sync(); !r) state.SkipWithError(r.error().JSON().c_str());
    const int ops0 = Counting::ops, writes0 = Counting::writes;
    for (auto _ : state) {
        auto r = W().d->core()->Sync();
        if (!r || !*r) state.SkipWithError("run failed");
    }
    Counters(state, ops0, writes0);
    if (Counting::writes != writes0) state.SkipWithError("a no-change run wrote to the store");
}

void BM_Floor(benchmark::State& state) {
    W().NewAccount();
    if (auto r = W().d->core()->Sync(); !r) state.SkipWithError("setup run failed");
    // The object keys the no-change run reads.
    auto b = sync::store::s3::OpenS3Bucket(
        {.Endpoint = W().s3.endpoint(), .Bucket = kBucket, .AccessKeyID = "S3RVER", .SecretAccessKey = "S3RVER"},
        web::SharedClient());
    if (!b) {
        state.SkipWithError("bucket");
        return;
    }
    std::vector<std::string> keys;
    sync::store::BlobIterator it(b->get(), "users/" + std::to_string(W().accounts) + "/");
    for (;;) {
        auto o = it.Next(sync::store::Context::Background());
        if (!o) break;
        keys.push_back(o->Key);
    }
    GDBusConnection* conn = *bus::SessionBus();
    std::vector<sync::ModuleBusInfo> where;
    for (auto name : sync::modules::kModuleNames) where.push_back(*W().d->core()->BusInfo(std::string(name)));
    for (auto _ : state) {
        for (const auto& w : where) {
            GVariantPtr r(g_dbus_connection_call_sync(conn, w.ServiceName.c_str(), w.Path.c_str(),
                                                      "com.tavrin.sync.Config", "Get", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
            benchmark::DoNotOptimize(r);
        }
        for (const auto& k : keys) {
            auto r = sync::store::ReadAll(**b, sync::store::Context::Background(), k);
            if (!r) state.SkipWithError("raw get failed");
        }
    }
    state.counters["objects"] = double(keys.size());
}

void BM_KeyringReads(benchmark::State& state) {
    W();
    for (auto _ : state)
        for (auto name : sync::modules::kModuleNames) {
            auto c = sync::LoadLocalCache(std::string(name), W().uid);
            benchmark::DoNotOptimize(c);
        }
}

BENCHMARK(BM_FirstRun)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_NoChangeRun)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_KeyringReads)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
