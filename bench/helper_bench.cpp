// The system helper's costs, each beside a baseline measured in the same run:
//   - GetHardware round trip, against a Ping to the bus daemon and a Ping to the helper
//     itself (answered by the bus library without our worker threads);
//   - time from exec to owning the bus name (hardware collection included);
//   - resident memory after start and after a burst of calls.
// The helper runs under the "dmi" fixture root on a private system bus.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <thread>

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

}  // namespace

BENCHMARK_MAIN();
