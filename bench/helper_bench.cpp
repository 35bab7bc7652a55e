// The system helper's costs, each beside a baseline measured in the same run:
//   - GetHardware round trip, against a Ping to the bus daemon and a Ping to the helper
//     itself (answered by the bus library without our worker threads);
//   - time from exec to owning the bus name (hardware collection included);
//   - resident memory after start and after a burst of calls;
//   - resident and private memory against the floor (a do-nothing program linked with the
//     helper's libraries), at start and after floods of hostile calls.
// The helper runs under the "dmi" fixture root on a private system bus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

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

// Resident memory of one kind of mapping, from /proc/PID/smaps.
struct Share {
    long rss = 0, anonymous = 0, private_dirty = 0;
    int mappings = 0;
};

// /proc/PID/smaps summed by what the mappings hold. Anonymous mappings are told apart by
// their neighbours: a thread stack sits right above its guard page (no access), a malloc
// arena right below the reserved rest of its heap (no access), a library's .bss right
// after the library's own writable pages.
std::map<std::string, Share> SmapsBreakdown(pid_t pid) {
    struct Mapping {
        unsigned long start = 0, end = 0;
        std::string perms, name;
        Share s;
    };
    std::vector<Mapping> maps;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    for (std::string line; std::getline(in, line);) {
        unsigned long a = 0, b = 0;
        char perms[8] = {};
        int name_at = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s%n", &a, &b, perms, &name_at) == 3 &&
            line.find(':') > line.find(' ')) {
            Mapping m {.start = a, .end = b, .perms = perms};
            std::string rest = line.substr(static_cast<std::size_t>(name_at));
            m.name = rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
            maps.push_back(std::move(m));
            continue;
        }
        if (maps.empty()) continue;
        auto field = [&](const char* key, long& out) {
            if (line.rfind(key, 0) == 0) out = std::stol(line.substr(std::strlen(key)));
        };
        field("Rss:", maps.back().s.rss);
        field("Anonymous:", maps.back().s.anonymous);
        long dirty = 0;
        field("Private_Dirty:", dirty);
        maps.back().s.private_dirty += dirty;
    }
    std::map<std::string, Share> by;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        const Mapping& m = maps[i];
        const bool anon = m.name.empty();
        const bool below_guard = i > 0 && maps[i - 1].end == m.start && maps[i - 1].name.empty() &&
                                 maps[i - 1].perms.rfind("---", 0) == 0;
        const bool above_reserve = i + 1 < maps.size() && maps[i + 1].start == m.end &&
                                   maps[i + 1].name.empty() && maps[i + 1].perms.rfind("---", 0) == 0;
        const bool after_file = i > 0 && maps[i - 1].end == m.start && !maps[i - 1].name.empty() &&
                                maps[i - 1].name[0] == '/';
        std::string kind;
        if (!anon && m.name[0] == '/') kind = m.name.substr(m.name.rfind('/') + 1);
        else if (!anon) kind = m.name;
        else if (m.perms.rfind("---", 0) == 0) kind = "(no access)";
        else if (below_guard) kind = "thread stacks";
        // A secondary arena's heap is aligned to, and reserves, 64 MiB.
        else if (above_reserve && m.start % (64ul << 20) == 0) kind = "malloc arenas";
        else if (after_file) kind = "library .bss";
        else kind = "anonymous mmap";
        if (anon && m.s.anonymous >= 1024)
            std::fprintf(stderr, "  large: %lx-%lx %s %ld KiB anonymous (%s)\n", m.start, m.end, m.perms.c_str(),
                         m.s.anonymous, kind.c_str());
        Share& s = by[kind];
        s.rss += m.s.rss;
        s.anonymous += m.s.anonymous;
        s.private_dirty += m.s.private_dirty;
        ++s.mappings;
    }
    return by;
}

// The breakdown on standard error, largest private part first, and the main kinds as
// counters.
void ReportBreakdown(benchmark::State& state, const std::string& when, pid_t pid) {
    auto by = SmapsBreakdown(pid);
    std::vector<std::pair<std::string, Share>> rows(by.begin(), by.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.second.private_dirty + a.second.anonymous > b.second.private_dirty + b.second.anonymous;
    });
    std::fprintf(stderr, "\nsmaps of the helper %s (KiB):\n%-34s %5s %8s %9s %13s\n", when.c_str(), "mapping", "maps",
                 "Rss", "Anonymous", "Private_Dirty");
    for (const auto& [kind, s] : rows) {
        if (s.rss == 0) continue;
        std::fprintf(stderr, "%-34s %5d %8ld %9ld %13ld\n", kind.c_str(), s.mappings, s.rss, s.anonymous,
                     s.private_dirty);
    }
    for (const char* kind : {"[heap]", "thread stacks", "malloc arenas", "anonymous mmap", "library .bss"})
        state.counters[when + "_anon_" + kind] = static_cast<double>(by[kind].anonymous);
}

// Where the helper's resident pages exceed the floor's, by mapping, largest first.
void ReportOverFloor(pid_t helper, pid_t floor) {
    auto h = SmapsBreakdown(helper);
    auto f = SmapsBreakdown(floor);
    std::vector<std::pair<long, std::string>> rows;
    long total = 0;
    for (const auto& [kind, s] : h) {
        const long extra = s.rss - f[kind].rss;
        total += extra;
        if (extra >= 64) rows.emplace_back(extra, kind);
    }
    std::sort(rows.rbegin(), rows.rend());
    std::fprintf(stderr, "\nhelper at start over the floor, Rss (KiB), total %ld:\n", total);
    for (const auto& [extra, kind] : rows)
        std::fprintf(stderr, "%-34s %8ld  (floor %ld, helper %ld)\n", kind.c_str(), extra, f[kind].rss, h[kind].rss);
}

// VmRSS, RssAnon and Threads of `pid` as counters named "<when>_...".
void RecordStatus(benchmark::State& state, const std::string& when, pid_t pid) {
    state.counters[when + "_VmRSS_KiB"] = static_cast<double>(StatusKiB(pid, "VmRSS"));
    state.counters[when + "_RssAnon_KiB"] = static_cast<double>(StatusKiB(pid, "RssAnon"));
    state.counters[when + "_Threads"] = static_cast<double>(StatusKiB(pid, "Threads"));
}

// Long enough for the helper's idle workers to end (5 s idle) and for its heap trim (every
// 5 s) to have run after that.
constexpr auto kSettle = std::chrono::seconds(12);

// The floor, the helper at start, and the helper after two floods, all in one run:
//   "calls": 500 ZELID on one connection while the account service stalls, 200
//     EnableDeveloperMode with 2 KiB blobs over 25 connections while PolicyKit never
//     answers, 500 ConfirmPrivacy with 256-byte identifiers, answered one by one;
//     measured 4 s after the last ConfirmPrivacy answer ("after_calls", the flood's
//     connections closed, the PolicyKit waits still pending) and again kSettle later
//     ("settled_calls");
//   "blob": one EnableDeveloperMode with a 30 MiB blob, measured kSettle after its
//     refusal arrived ("settled_blob").
// The breakdown of /proc/PID/smaps goes to standard error at start and at each settled
// point.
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
    RecordStatus(state, "floor", floor.pid());
    RecordStatus(state, "start", pid);
    ReportBreakdown(state, "start", pid);
    ReportOverFloor(pid, floor.pid());

    long peak_threads = 0, peak_rss = 0;
    for (auto _ : state) {
        std::vector<tavrin::GObjectPtr<GDBusConnection>> conns;
        for (int i = 0; i < 25; ++i) conns.push_back(ConnectBus(env.address()));
        Fire(conns[0].get(), "ZELID", 500, nullptr);
        for (int i = 0; i < 200; ++i)
            Fire(conns[i % conns.size()].get(), "EnableDeveloperMode", 1, [] { return Blob(2048); });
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
    state.counters["peak_Threads"] = static_cast<double>(peak_threads);
    state.counters["peak_VmRSS_KiB"] = static_cast<double>(peak_rss);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    RecordStatus(state, "after_calls", pid);
    std::this_thread::sleep_for(kSettle);
    RecordStatus(state, "settled_calls", pid);
    ReportBreakdown(state, "settled_calls", pid);

    {
        auto conn = ConnectBus(env.address());
        BusAnswer refused = CallOn(conn.get(), kName, "/com/tavrin/sync/Helper", kName, "EnableDeveloperMode",
                                   Blob(30u << 20));
        if (refused.ok()) state.SkipWithError("a 30 MiB blob was accepted");
    }
    std::this_thread::sleep_for(kSettle);
    RecordStatus(state, "settled_blob", pid);
    ReportBreakdown(state, "settled_blob", pid);
}
BENCHMARK(BM_HelperMemoryAgainstFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
