// Settings synchronisation across machines of one account, for end-to-end tests: the
// account's store (a real S3-compatible store) with the service that hands out its
// credentials and versions, and desks, each with its daemon, buses, keyring, home, machine
// identity, login client and settings daemons.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/web/http_client.h"
#include "lib/cloud_service_routes.h"
#include "lib/cloud_session_routes.h"
#include "lib/sync_store_routes.h"
#include "lib/web_server.h"
#include "support/bus_client.h"
#include "support/daemon_harness.h"
#include "support/ovcloud_fixture.h"
#include "support/test_env.h"
#include "sync/store/blob_util.h"
#include "sync/store/s3/s3_bucket.h"

namespace tavrin::test::sync_e2e {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr const char* kSync = "com.tavrin.sync.Daemon";
inline constexpr const char* kSyncPath = "/com/tavrin/sync/Daemon";
inline constexpr const char* kBucket = "tavrin-sync";
inline constexpr const char* kPrefix = "users/1001";

// What lies outside the machines: the account's store and the service that hands out its
// credentials and versions. Each machine has a cloud service of its own (below) whose
// store routes lead here, so the two logins of one account renew their sessions
// independently while sharing one store and one version sequence.
struct Cloud {
    S3Store s3 {kBucket};
    sim::WebServer web;
    sim::SyncStoreService store {web};

    Cloud() {
        // Every machine's session service hands out the same token sequence.
        for (int i = 1; i <= 50; ++i)
            store.AddAccount(sim::CloudSessionService::kTokenPrefix + std::to_string(i),
                             {.service = "minio", .bucket = kBucket, .path_prefix = kPrefix,
                              .minio_url = s3.endpoint()});
    }
    // Leads the store routes of a machine's cloud service here.
    void Forward(sim::WebServer& to) { sim::SyncStoreService::Forward(web, to); }

    // Every object key under the account's prefix.
    std::vector<std::string> Keys() {
        auto b = sync::store::s3::OpenS3Bucket(
            {.Endpoint = s3.endpoint(), .Bucket = kBucket, .AccessKeyID = "S3RVER", .SecretAccessKey = "S3RVER"},
            web::SharedClient());
        EXPECT_TRUE(b.has_value());
        std::vector<std::string> keys;
        if (!b) return keys;
        sync::store::BlobIterator it(b->get(), kPrefix);
        for (;;) {
            auto o = it.Next(sync::store::Context::Background());
            if (!o) break;
            keys.push_back(o->Key);
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    // How many versions of a key the store holds.
    std::size_t Versions(const std::string& key) {
        std::size_t n = 0;
        for (const auto& k : Keys())
            if (k.rfind(std::string(kPrefix) + "/" + key + ".", 0) == 0 && k.size() == std::strlen(kPrefix) + key.size() + 16)
                ++n;
        return n;
    }
};

// One desk: daemon, login client and settings daemons, with a home and machine of its own.
struct Machine {
    Cloud& cloud;
    sim::WebServer web;
    sim::CloudSessionService session {web};
    sim::CloudServiceRoutes routes {web};
    TempDir home {"tavrin-home"};
    TempDir conf {"tavrin-settings"};
    DaemonHarness h;
    Keyring keyring {h.session.address()};
    std::unique_ptr<Process> daemon, client, settings;

    Machine(Cloud& c, const std::string& machine_id) : cloud(c), h(OVCloudSettings(web.url(), home / "cache")) {
        cloud.Forward(web);
        h.root.Write("/etc/machine-id", machine_id + "\n");
    }
    ~Machine() {
        if (settings) settings->Signal(SIGTERM);
    }

    std::map<std::string, std::string> Env() {
        auto env = h.Env();
        for (auto& [k, v] : keyring.Env()) env[k] = v;
        env["HOME"] = home.path();
        env["TAVRINID_OAUTH_URI"] = web.url();
        env["TAVRIN_SYNC_SERVER_API"] = web.url() + "/api/v1";
        return env;
    }
    void Start(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& extra_env = {}) {
        std::vector<std::string> argv {BinaryDir() + "/tavrin-tavrinid-daemon"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto env = Env();
        for (const auto& [k, v] : extra_env) env[k] = v;
        daemon = std::make_unique<Process>(Process::Options {.argv = argv, .env = env});
        ASSERT_TRUE(WaitForName(h.session.address(), kSync, 20s)) << daemon->Stdout() << h.Log();
        // Start-up is over once the last successful run's time is read back.
        const std::string file = ReadFile(home / ".cache/tavrin/tavrin-sync-daemon/1001_last_sync_time");
        if (!file.empty()) {
            ASSERT_TRUE(WaitFor([&] { return std::to_string(LastSyncTime()) == file; }, 10s)) << h.Log();
        }
    }
    void Stop() {
        daemon->Signal(SIGTERM);
        daemon->Wait(10s);
        WaitFor([&] { return !NameHasOwner(h.session.address(), kSync); }, 10s);
    }
    void LogIn() {
        client = std::make_unique<Process>(
            Process::Options {.argv = {BinaryDir() + "/sim/sim-login_client"}, .env = Env()});
        ASSERT_TRUE(client->WaitOutput("READY", 10s)) << client->Stderr();
        BusAnswer a = CallAt(h.session.address(), kOVName, kOVPath, kOVName, "Login", nullptr);
        ASSERT_TRUE(a.ok()) << a.Describe();
        ASSERT_TRUE(client->WaitOutput("CALLBACK OnAuthorized ok", 20s)) << client->Stdout();
    }
    // The settings daemons of this desk, with their current settings.
    void Settings(const std::map<std::string, std::string>& modules) {
        settings = StartSettingsDaemon(conf.path(), modules, Env());
        ASSERT_TRUE(settings);
    }
    json Local(const std::string& module) { return json::parse(ReadFile(conf / (module + ".json"))); }

    BusAnswer Call(const std::string& method, GVariant* args = nullptr) {
        return CallAt(h.session.address(), kSync, kSyncPath, kSync, method, args);
    }
    GVariantPtr Prop(const std::string& name) {
        BusAnswer a = CallAt(h.session.address(), kSync, kSyncPath, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", kSync, name.c_str()));
        EXPECT_TRUE(a.ok()) << a.Describe();
        if (!a.ok()) return nullptr;
        GVariantPtr boxed(g_variant_get_child_value(a.reply.get(), 0));
        return GVariantPtr(g_variant_get_variant(boxed.get()));
    }
    std::pair<int32_t, std::string> State() {
        GVariantPtr v = Prop("State");
        if (!v) return {-1, ""};
        int32_t code = 0;
        const gchar* msg = nullptr;
        g_variant_get(v.get(), "(i&s)", &code, &msg);
        return {code, msg};
    }
    int64_t LastSyncTime() {
        GVariantPtr v = Prop("LastSyncTime");
        return v ? g_variant_get_int64(v.get()) : -1;
    }
    void Switch(const std::string& name, bool on) {
        BusAnswer a = Call("SwitcherSet", g_variant_new("(sb)", name.c_str(), on));
        ASSERT_TRUE(a.ok()) << a.Describe();
    }
    // Asks for a run the way the control centre does (master switch off and on again) and
    // waits for it to succeed: LastSyncTime moves on. The time is in seconds, so the run is
    // asked for only once the second of the last one has passed.
    void RunSync() {
        const int64_t before = LastSyncTime();
        while (std::time(nullptr) <= before) std::this_thread::sleep_for(50ms);
        Switch("enabled", false);
        Switch("enabled", true);
        ASSERT_TRUE(WaitFor([&] { return LastSyncTime() > before && State().first == 200; }, 60s))
            << "state " << State().second << "\n" << h.Log();
    }
    std::size_t Count(const std::string& text) {
        const std::string log = h.Log();
        std::size_t n = 0;
        for (auto p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    }
};

}  // namespace tavrin::test::sync_e2e
