// Memory of the real session daemon: VmRSS after start, after a login and after a full
// first synchronisation of all eleven modules (settings-daemon stand-in, web stand-in,
// s3rver), read from /proc/<pid>/status. One iteration; the figures are counters in KiB.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <fstream>
#include <thread>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "lib/cloud_service_routes.h"
#include "lib/cloud_session_routes.h"
#include "lib/sync_store_routes.h"
#include "lib/web_server.h"
#include "support/bus_client.h"
#include "support/daemon_harness.h"
#include "support/test_env.h"
#include "sync/modules/registry.h"

namespace {

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;

// The kernel writes the line as, say, "VmRSS:     12345 kB"; substr(6) drops the label, and stod
// skips the blanks and stops at the unit, giving 12345. The answer is -1 when the file cannot be
// opened, as after the process is gone, or has no such line.
double RssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    return -1;
}

// The second pattern stops at the newline, so the keys below CacheDir survive. Both replacements
// are regex_replace format strings, in which a $ would be expanded.
std::string Settings(const std::string& url, const std::string& cache) {
    std::string ini = ReadFile(SourceDir() + "/data/settings.ini");
    ini = std::regex_replace(ini, std::regex("https://cloud\\.tavrin\\.com"), url);
    return std::regex_replace(ini, std::regex("CacheDir =[^\n]*"), "CacheDir = " + cache);
}

void BM_DaemonRss(benchmark::State& state) {
    S3Store s3 {"bench-rss"};
    sim::WebServer web;
    sim::CloudSessionService session {web};
    sim::CloudServiceRoutes routes {web};
    sim::SyncStoreService store {web};
    // One store account is registered under fifty numbered tokens, so the bench need not know
    // which number the daemon's login ends up with.
    for (int i = 1; i <= 50; ++i)
        store.AddAccount(sim::CloudSessionService::kTokenPrefix + std::to_string(i),
                         {.service = "minio", .bucket = "bench-rss", .path_prefix = "u", .minio_url = s3.endpoint()});
    TempDir home {"tavrin-bench-home"}, conf {"tavrin-bench-settings"};
    DaemonHarness h {Settings(web.url(), home / "cache")};
    Keyring keyring {h.session.address()};
    auto env = h.Env();
    for (auto& [k, v] : keyring.Env()) env[k] = v;
    // Set after the harness and keyring entries are merged, so these values win over an entry of
    // the same name.
    env["HOME"] = home.path();
    env["TAVRINID_OAUTH_URI"] = web.url();
    env["TAVRIN_SYNC_SERVER_API"] = web.url() + "/api/v1";

    std::vector<std::string> argv {BinaryDir() + "/sim/sim-settings_daemon", conf.path()};
    for (auto name : sync::modules::kModuleNames) {
        WriteFile(conf / (std::string(name) + ".json"), R"({"version":"1.0"})");
        argv.emplace_back(name);
    }
    Process settings({.argv = argv, .env = env});
    const char* kSync = "com.tavrin.sync.Daemon";
    const char* kPath = "/com/tavrin/sync/Daemon";
    for (auto _ : state) {
        Process daemon({.argv = {BinaryDir() + "/tavrin-tavrinid-daemon"}, .env = env});
        if (!WaitForName(h.session.address(), kSync, 20s)) {
            state.SkipWithError("daemon did not start");
            return;
        }
        std::this_thread::sleep_for(1s);
        state.counters["rss_start_KiB"] = RssKiB(daemon.pid());
        // The client has to be up before Login is called: the login's end is seen here only
        // through the line this process prints from its OnAuthorized callback.
        Process client({.argv = {BinaryDir() + "/sim/sim-login_client"}, .env = env});
        client.WaitOutput("READY", 10s);
        CallAt(h.session.address(), "com.tavrin.ovcloud.Daemon", "/com/tavrin/ovcloud/Daemon",
               "com.tavrin.ovcloud.Daemon", "Login", nullptr);
        if (!client.WaitOutput("CALLBACK OnAuthorized ok", 20s)) {
            state.SkipWithError("login failed");
            return;
        }
        std::this_thread::sleep_for(1s);
        state.counters["rss_login_KiB"] = RssKiB(daemon.pid());
        // The module switches go on before "enabled", so that a run set off by the latter finds
        // all modules switched on.
        for (auto name : sync::modules::kModuleNames)
            CallAt(h.session.address(), kSync, kPath, kSync, "SwitcherSet", g_variant_new("(sb)", std::string(name).c_str(), TRUE));
        CallAt(h.session.address(), kSync, kPath, kSync, "SwitcherSet", g_variant_new("(sb)", "enabled", TRUE));
        // A failed call or a reply without an int64 counts as "not yet", as does a time of 0, and
        // the polling goes on until the 30 s are over.
        const bool synced = WaitFor(
            [&] {
                BusAnswer a = CallAt(h.session.address(), kSync, kPath, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", kSync, "LastSyncTime"));
                auto t = VariantReplyValue<int64_t>(a);
                return t && *t > 0;
            },
            30s);
        if (!synced) {
            state.SkipWithError("no successful run");
            return;
        }
        std::this_thread::sleep_for(1s);
        state.counters["rss_synced_KiB"] = RssKiB(daemon.pid());
        state.counters["uploads"] = store.Versions();
        daemon.Signal(SIGTERM);
        daemon.Wait(10s);
    }
    settings.Signal(SIGTERM);
}

// The body is a whole daemon life, and the counters are assigned rather than summed, so a second
// iteration would overwrite the figures of the first.
BENCHMARK(BM_DaemonRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
