// The system helper's costs, each beside a baseline measured in the same run:
//   - GetHardware round trip, against a Ping to the bus daemon and a Ping to the helper
//     itself (answered by the bus library without our worker threads);
//   - time from exec to owning the bus name (hardware collection included);
//   - resident memory after start and after a burst of calls;
//   - resident and private memory against the floor (a do-nothing program linked with the
//     helper's libraries), at start and after floods of hostile calls.
// The helper runs under the "dmi" fixture root on a private system bus.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "lib/web_server.h"
#include "support/helper_env.h"

using namespace tavrin::test;

namespace {

constexpr const char* kName = "com.tavrin.sync.Helper";

HelperEnv& Env() {
    static HelperEnv env({.fixture = "dmi"});
    return env;
}

void BM_BusDaemonPing(benchmark::State& state) {
    HelperEnv& env = Env();
    for (auto _ : state) {
        BusAnswer a = CallOn(env.conn(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
                             "Ping", nullptr);
        if (!a.ok()) state.SkipWithError("Ping failed");
    }
}
BENCHMARK(BM_BusDaemonPing)->Unit(benchmark::kMicrosecond);

void BM_HelperPeerPing(benchmark::State& state) {
    HelperEnv& env = Env();
    if (!env.Call("GetHardware", nullptr).ok()) state.SkipWithError("helper did not start");
    for (auto _ : state) {
        BusAnswer a = CallOn(env.conn(), kName, "/com/tavrin/sync/Helper", "org.freedesktop.DBus.Peer", "Ping", nullptr);
        if (!a.ok()) state.SkipWithError("Ping failed");
    }
}
BENCHMARK(BM_HelperPeerPing)->Unit(benchmark::kMicrosecond);

void BM_GetHardwareRoundTrip(benchmark::State& state) {
    HelperEnv& env = Env();
    if (!env.Call("GetHardware", nullptr).ok()) state.SkipWithError("helper did not start");
    for (auto _ : state) {
        BusAnswer a = env.Call("GetHardware", nullptr);
        if (!a.ok()) state.SkipWithError("GetHardware failed");
    }
}
BENCHMARK(BM_GetHardwareRoundTrip)->Unit(benchmark::kMicrosecond);

// Polls the bus on one connection, 0.5 ms apart.
bool WaitOwned(GDBusConnection* conn, bool owned, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        BusAnswer a = CallOn(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", g_variant_new("(s)", kName));
        gboolean has = FALSE;
        if (a.ok()) g_variant_get(a.reply.get(), "(b)", &has);
        if (static_cast<bool>(has) == owned) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

long VmRSSKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void BM_HelperExecToName(benchmark::State& state) {
    HelperEnv env({.fixture = "dmi", .activatable = false});
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto helper = env.StartHelper();
        if (!WaitOwned(env.conn(), true, std::chrono::seconds(20))) {
            state.SkipWithError("helper did not take its name");
            break;
        }
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed.count());
        helper->Kill();
        helper->Wait(std::chrono::seconds(5));
        WaitOwned(env.conn(), false, std::chrono::seconds(5));
    }
}
BENCHMARK(BM_HelperExecToName)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_HelperVmRSS(benchmark::State& state) {
    HelperEnv env({.fixture = "dmi", .activatable = false});
    auto helper = env.StartHelper();
    if (!WaitOwned(env.conn(), true, std::chrono::seconds(20))) {
        state.SkipWithError("helper did not take its name");
        return;
    }
    const long at_start = VmRSSKiB(helper->pid());
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) env.Call("GetHardware", nullptr);
    }
    state.counters["VmRSS_start_KiB"] = static_cast<double>(at_start);
    state.counters["VmRSS_after_calls_KiB"] = static_cast<double>(VmRSSKiB(helper->pid()));
}
BENCHMARK(BM_HelperVmRSS)->Iterations(5)->Unit(benchmark::kMillisecond);

// A field of /proc/PID/status in kB (or its count).
long StatusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

GVariant* Blob(std::size_t n) {
    std::string blob(n, 'x');
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, blob.data(), blob.size(), 1);
    return g_variant_new_tuple(&bytes, 1);
}

// Sends `n` calls on `conn` without waiting for their answers (they are dropped).
void Fire(GDBusConnection* conn, const char* method, int n, GVariant* (*args)()) {
    for (int i = 0; i < n; ++i)
        g_dbus_connection_call(conn, kName, "/com/tavrin/sync/Helper", kName, method, args ? args() : nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
}

void BM_HelperMemoryAgainstFloor(benchmark::State& state) {
    tavrin::sim::WebServer web;
    web.Script("/api/key", tavrin::sim::Reply::Ok("never").After(std::chrono::seconds(30)));
    HelperEnv env({.fixture = "dmi", .env = {{"TAVRINID_OAUTH_URI", web.url()}}, .activatable = false});
    PolkitMock polkit(env.address());
    CallAt(env.address(), "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
           "org.freedesktop.DBus.Mock", "AddMethod",
           g_variant_new("(sssss)", "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization", "(sa{sv})sa{ss}us",
                         "(bba{ss})", "import time\ntime.sleep(3600)"));
    env.root().Write("/dev/elf_verifier", "");
    Process floor({.argv = {BinaryDir() + "/bench/helper_floor"}});
    Process activation({.argv = {BinaryDir() + "/sim/sim-activation", "--code", "AC-BENCH"}, .env = env.Env()});
    activation.WaitOutput("ready", std::chrono::seconds(10));
    auto helper = env.StartHelper();
    if (!WaitOwned(env.conn(), true, std::chrono::seconds(20))) {
        state.SkipWithError("helper did not take its name");
        return;
    }
    env.Call("GetHardware", nullptr);
    const pid_t pid = helper->pid();
    state.counters["floor_VmRSS_KiB"] = static_cast<double>(StatusKiB(floor.pid(), "VmRSS"));
    state.counters["floor_RssAnon_KiB"] = static_cast<double>(StatusKiB(floor.pid(), "RssAnon"));
    state.counters["start_VmRSS_KiB"] = static_cast<double>(StatusKiB(pid, "VmRSS"));
    state.counters["start_RssAnon_KiB"] = static_cast<double>(StatusKiB(pid, "RssAnon"));
    state.counters["start_Threads"] = static_cast<double>(StatusKiB(pid, "Threads"));

    long peak_threads = 0, peak_rss = 0;
    for (auto _ : state) {
        std::vector<tavrin::GObjectPtr<GDBusConnection>> conns;
        for (int i = 0; i < 25; ++i) conns.push_back(ConnectBus(env.address()));
        Fire(conns[0].get(), "ZELID", 500, nullptr);
        for (int i = 0; i < 200; ++i)
            Fire(conns[i % conns.size()].get(), "EnableDeveloperMode", 1, [] { return Blob(2048); });
        Fire(conns[1].get(), "EnableDeveloperMode", 1, [] { return Blob(30u << 20); });
        for (int i = 0; i < 500; ++i) {
            std::string id = "bench-" + std::to_string(i);
            id.resize(256, 'x');
            env.Call("ConfirmPrivacy", g_variant_new("(s)", id.c_str()));
            if (i % 50 == 0) {
                peak_threads = std::max(peak_threads, StatusKiB(pid, "Threads"));
                peak_rss = std::max(peak_rss, StatusKiB(pid, "VmRSS"));
            }
        }
    }
    // The floods' answers are in; the waits on PolicyKit are still pending.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    state.counters["peak_Threads"] = static_cast<double>(peak_threads);
    state.counters["peak_VmRSS_KiB"] = static_cast<double>(peak_rss);
    state.counters["after_VmRSS_KiB"] = static_cast<double>(StatusKiB(pid, "VmRSS"));
    state.counters["after_RssAnon_KiB"] = static_cast<double>(StatusKiB(pid, "RssAnon"));
    state.counters["after_Threads"] = static_cast<double>(StatusKiB(pid, "Threads"));
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(smaps, line);)
        if (line.rfind("Private_Dirty:", 0) == 0) state.counters["after_PrivateDirty_KiB"] = std::stod(line.substr(14));
}
BENCHMARK(BM_HelperMemoryAgainstFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
