// The account object (com.tavrin.tavrinid) in the real daemon, on private buses with the
// real system helper, a keyring and the web stand-in, measured beside baselines in the
// same run:
//   - call latency (p50, p90) of the properties IsLogin and UserInfo and of the method Get,
//     against a bare GDBus service in a process of its own that answers the same calls
//     with the same values on its dispatch thread, against Peer.Ping of the bus daemon, of
//     the bare service and of the daemon (answered by the bus library alone);
//   - throughput of 8 clients calling at once, each on its own connection;
//   - time from exec of the daemon to its session-bus names, with the helper running;
//   - VmRSS of the daemon logged out, logged in, and after the call load;
//   - the daemon's threads before the load and 10 s after it;
//   - the daemon's RssAnon over more rounds of the same 8-client load after the first.
// The samples of the compared services are taken in alternating rounds, so that a change
// in the machine's load reaches all of them alike.
//
// usage: account_bench [--rounds N] [--calls N] [--seconds S] [--starts N]
//                      [--growth-rounds N] [--round-seconds S] [--json FILE]
// --json writes the figures as one flat JSON object as well (for bench/report.sh).
// (account_bench --bare-service is the bare service, started by the benchmark itself)
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/glib_ptr.h"
#include "lib/cloud_service_routes.h"
#include "lib/cloud_session_routes.h"
#include "lib/web_server.h"
#include "support/bus_client.h"
#include "support/daemon_harness.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kName = "com.tavrin.tavrinid";
constexpr const char* kPath = "/com/tavrin/tavrinid";
constexpr const char* kCloudName = "com.tavrin.ovcloud.Daemon";
constexpr const char* kSyncName = "com.tavrin.sync.Daemon";
constexpr const char* kBareName = "com.tavrin.bench.Bare";
constexpr const char* kBarePath = "/com/tavrin/bench/Bare";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";

// ---- the bare service ---------------------------------------------------------------------

struct BareValues {
    GVariantPtr user_info;  // a{sv}
    GVariantPtr session;    // ay
};
BareValues* g_bare = nullptr;

void BareCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              GDBusMethodInvocation* inv, gpointer) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ay)", g_bare->session.get()));
}

GVariant* BareGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**, gpointer) {
    if (std::strcmp(prop, "IsLogin") == 0) return g_variant_new_boolean(TRUE);
    return g_variant_ref(g_bare->user_info.get());
}

// The account object's values, copied once, served from the dispatch thread with no work.
int RunBareService() {
    GErrorOut err;
    GObjectPtr<GDBusConnection> conn(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
    if (!conn) {
        std::fprintf(stderr, "bare: %s\n", err.message().c_str());
        return 1;
    }
    auto prop = [&](const char* name) {
        GVariantPtr r(g_dbus_connection_call_sync(conn.get(), kName, kPath, kProps, "Get",
                                                  g_variant_new("(ss)", kName, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
        GVariant* v = nullptr;
        if (r) g_variant_get(r.get(), "(v)", &v);
        return GVariantPtr(v);
    };
    BareValues values;
    values.user_info = prop("UserInfo");
    GVariantPtr got(g_dbus_connection_call_sync(conn.get(), kName, kPath, kName, "Get", nullptr,
                                                G_VARIANT_TYPE("(ay)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                nullptr));
    if (!values.user_info || !got) {
        std::fprintf(stderr, "bare: the account object's values could not be read\n");
        return 1;
    }
    values.session = GVariantPtr(g_variant_get_child_value(got.get(), 0));
    g_bare = &values;

    static const char* xml =
        "<node><interface name='com.tavrin.bench.Bare'>"
        "<method name='Get'><arg type='ay' direction='out'/></method>"
        "<property name='IsLogin' type='b' access='read'/>"
        "<property name='UserInfo' type='a{sv}' access='read'/>"
        "</interface></node>";
    static const GDBusInterfaceVTable vtable = {BareCall, BareGet, nullptr, {nullptr}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_dbus_connection_register_object(conn.get(), kBarePath, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariantPtr owned(g_dbus_connection_call_sync(conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kBareName, 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    std::printf("READY\n");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);  // until the benchmark ends the process
    return 0;
}

// ---- measuring ----------------------------------------------------------------------------

struct Target {
    std::string label;
    std::string dest, path, iface, method;
    std::string prop;  // for Properties.Get: the property; the interface is `dest`'s
};

GVariantPtr Invoke(GDBusConnection* c, const Target& t) {
    GVariant* args = t.prop.empty() ? nullptr : g_variant_new("(ss)", t.dest.c_str(), t.prop.c_str());
    return GVariantPtr(g_dbus_connection_call_sync(c, t.dest.c_str(), t.path.c_str(), t.iface.c_str(),
                                                   t.method.c_str(), args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                                   nullptr, nullptr));
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

long StatusKiB(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// Resident memory of a process: in all, and split into its own pages and mapped files
// (the libraries' code among them).
struct Mem {
    long rss = 0, anon = 0, file = 0;
};
Mem MemOf(pid_t pid) {
    return {StatusKiB(pid, "VmRSS"), StatusKiB(pid, "RssAnon"), StatusKiB(pid, "RssFile")};
}

bool HasOwner(GDBusConnection* c, const char* name) {
    GVariantPtr r(g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    gboolean has = FALSE;
    if (r) g_variant_get(r.get(), "(b)", &has);
    return has;
}

// Calls from `clients` threads, each on its own connection, for `seconds`: calls per second.
double Throughput(const std::string& address, const Target& t, int clients, double seconds) {
    std::vector<GObjectPtr<GDBusConnection>> conns;
    for (int i = 0; i < clients; ++i) conns.push_back(ConnectBus(address));
    std::atomic<bool> go {false}, failed {false};
    std::atomic<long> calls {0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, c = conns[i].get()] {
            while (!go) std::this_thread::yield();
            const auto end = Clock::now() + std::chrono::duration<double>(seconds);
            long n = 0;
            while (Clock::now() < end) {
                if (!Invoke(c, t)) failed = true;
                ++n;
            }
            calls += n;
        });
    }
    const auto start = Clock::now();
    go = true;
    for (auto& th : threads) th.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) std::printf("  (some %s calls failed)\n", t.label.c_str());
    return static_cast<double>(calls.load()) / took;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

int Arg(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

int RunBenchmark(int argc, char** argv) {
    const int rounds = Arg(argc, argv, "--rounds", 20);
    const int calls = Arg(argc, argv, "--calls", 100);
    const double seconds = Arg(argc, argv, "--seconds", 2);
    const int starts = Arg(argc, argv, "--starts", 10);
    const int growth_rounds = Arg(argc, argv, "--growth-rounds", 5);
    const int round_seconds = Arg(argc, argv, "--round-seconds", 40);
    const char* json_path = nullptr;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) json_path = argv[i + 1];

    // Everything the daemon talks to; the settings point the cloud service at the web
    // stand-in, which logs the test account in through the login-client stand-in.
    sim::WebServer web;
    sim::CloudSessionService cloud {web};
    sim::CloudServiceRoutes routes {web};
    TempDir home {"tavrin-home"};
    std::string ini = ReadFile(SourceDir() + "/data/settings.ini");
    ini = Replace(Replace(ini, "https://cloud.tavrin.com", web.url()), "CacheDir =", "CacheDir = " + home / "cache");
    DaemonHarness h {ini};
    Keyring keyring {h.session.address()};
    auto env = h.Env();
    for (auto& [k, v] : keyring.Env()) env[k] = v;
    env["HOME"] = home.path();
    env["TAVRINID_OAUTH_URI"] = web.url();
    env["OPENAPI_ZEL_API"] = web.url();
    auto session = ConnectBus(h.session.address());
    auto system = ConnectBus(h.system.address());

    auto start_helper = [&] {
        return static_cast<bool>(Invoke(system.get(), {"", "com.tavrin.sync.Helper", "/com/tavrin/sync/Helper",
                                                       "com.tavrin.sync.Helper", "GetHardware", ""}));
    };
    if (!start_helper()) {
        std::fprintf(stderr, "the helper did not answer\n");
        return 1;
    }

    // ---- exec to names, with the helper running ----
    const char* names[] = {kCloudName, kSyncName, kName};
    // True when every name is owned (`owned`) or none is (!`owned`).
    auto all_names = [&](bool owned) {
        for (const char* n : names)
            if (HasOwner(session.get(), n) != owned) return false;
        return true;
    };
    std::vector<double> to_names;
    for (int i = 0; i < starts; ++i) {
        start_helper();
        const auto t0 = Clock::now();
        Process d({.argv = {BinaryDir() + "/tavrin-tavrinid-daemon"}, .env = env});
        bool up = false;
        while (Clock::now() - t0 < std::chrono::seconds(20)) {
            if (all_names(true)) {
                up = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (!up) {
            std::fprintf(stderr, "the daemon did not take its names: %s\n", d.Stdout().c_str());
            return 1;
        }
        to_names.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        d.Kill();
        d.Wait(std::chrono::seconds(5));
        while (!all_names(false))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // ---- the daemon for the rest, logged out, then logged in ----
    start_helper();
    Process daemon({.argv = {BinaryDir() + "/tavrin-tavrinid-daemon"}, .env = env});
    if (!WaitFor([&] { return all_names(true); }, std::chrono::seconds(20))) {
        std::fprintf(stderr, "the daemon did not start: %s\n", daemon.Stdout().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Mem rss_out = MemOf(daemon.pid());

    Process client({.argv = {BinaryDir() + "/sim/sim-login_client"}, .env = env});
    if (!client.WaitOutput("READY", std::chrono::seconds(10))) {
        std::fprintf(stderr, "login client did not start: %s\n", client.Stderr().c_str());
        return 1;
    }
    const Target is_login {"", kName, kPath, kProps, "Get", "IsLogin"};
    if (!Invoke(session.get(), {"", kName, kPath, kName, "Login", ""})) {
        std::fprintf(stderr, "Login failed\n");
        return 1;
    }
    bool in = WaitFor(
        [&] {
            GVariantPtr r = Invoke(session.get(), is_login);
            if (!r) return false;
            GVariant* v = nullptr;
            g_variant_get(r.get(), "(v)", &v);
            GVariantPtr owned(v);
            return static_cast<bool>(g_variant_get_boolean(v));
        },
        std::chrono::seconds(30));
    if (!in) {
        std::fprintf(stderr, "the login did not finish: %s\n", client.Stdout().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Mem rss_in = MemOf(daemon.pid());
    const long threads_before = StatusKiB(daemon.pid(), "Threads");

    std::error_code ec;
    Process bare({.argv = {std::filesystem::read_symlink("/proc/self/exe", ec).string(), "--bare-service"}, .env = env});
    if (!bare.WaitOutput("READY", std::chrono::seconds(10))) {
        std::fprintf(stderr, "bare service did not start: %s\n", bare.Stderr().c_str());
        return 1;
    }

    // ---- latency ----
    const std::vector<Target> targets = {
        {"bus daemon Peer.Ping", "org.freedesktop.DBus", "/org/freedesktop/DBus", kPeer, "Ping", ""},
        {"bare Peer.Ping", kBareName, kBarePath, kPeer, "Ping", ""},
        {"daemon Peer.Ping", kName, kPath, kPeer, "Ping", ""},
        {"bare Get(IsLogin)", kBareName, kBarePath, kProps, "Get", "IsLogin"},
        {"account Get(IsLogin)", kName, kPath, kProps, "Get", "IsLogin"},
        {"bare Get(UserInfo)", kBareName, kBarePath, kProps, "Get", "UserInfo"},
        {"account Get(UserInfo)", kName, kPath, kProps, "Get", "UserInfo"},
        {"bare method Get", kBareName, kBarePath, kBareName, "Get", ""},
        {"account method Get", kName, kPath, kName, "Get", ""},
    };
    for (const Target& t : targets) {
        if (!Invoke(session.get(), t)) {
            std::fprintf(stderr, "%s failed\n", t.label.c_str());
            return 1;
        }
    }
    std::map<std::string, std::vector<double>> us;
    for (int r = 0; r < rounds; ++r) {
        for (const Target& t : targets) {
            for (int i = 0; i < calls; ++i) {
                const auto t0 = Clock::now();
                Invoke(session.get(), t);
                us[t.label].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        }
    }

    // ---- throughput ----
    struct Pair {
        std::string what;
        Target bare, account;
    };
    const std::vector<Pair> pairs = {{"Get(UserInfo)", targets[5], targets[6]}, {"method Get", targets[7], targets[8]}};
    std::map<std::string, double> per_s;
    for (int r = 0; r < 2; ++r) {
        for (const Pair& p : pairs) {
            per_s[p.bare.label] += Throughput(h.session.address(), p.bare, 8, seconds) / 2;
            per_s[p.account.label] += Throughput(h.session.address(), p.account, 8, seconds) / 2;
        }
    }
    const Mem rss_after = MemOf(daemon.pid());
    // Idle workers that outlive the load show here.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long threads_after = StatusKiB(daemon.pid(), "Threads");

    // ---- private memory over more rounds of the same load ----
    // Each round: 8 clients on the two account targets, half the round each; RssAnon at
    // its end. Growth is measured from the end of the first load.
    std::vector<long> anon_rounds {MemOf(daemon.pid()).anon};
    long growth_calls = 0;
    for (int r = 0; r < growth_rounds; ++r) {
        for (const Pair& p : pairs)
            growth_calls += static_cast<long>(Throughput(h.session.address(), p.account, 8, round_seconds / 2.0) *
                                              (round_seconds / 2.0));
        anon_rounds.push_back(MemOf(daemon.pid()).anon);
    }
    // ---- report ----
    std::printf("account object benchmark (%d rounds of %d calls per target; 8 clients for %.0f s x 2)\n", rounds,
                calls, seconds);
    std::printf("\nlatency, one client                 p50 us    p90 us\n");
    for (const Target& t : targets)
        std::printf("  %-32s %8.1f  %8.1f\n", t.label.c_str(), Percentile(us[t.label], 0.5),
                    Percentile(us[t.label], 0.9));
    std::printf("\nratio account / bare at p50 (target <= 1.15):\n");
    for (const char* what : {"Get(IsLogin)", "Get(UserInfo)", "method Get"}) {
        const double a = Percentile(us[std::string("account ") + what], 0.5);
        const double b = Percentile(us[std::string("bare ") + what], 0.5);
        std::printf("  %-32s %8.2f\n", what, a / b);
    }
    std::printf("\nthroughput, 8 clients                calls/s\n");
    for (const Pair& p : pairs) {
        std::printf("  %-32s %8.0f\n", p.bare.label.c_str(), per_s[p.bare.label]);
        std::printf("  %-32s %8.0f   ratio %.2f (target >= 0.90)\n", p.account.label.c_str(), per_s[p.account.label],
                    per_s[p.account.label] / per_s[p.bare.label]);
    }
    std::printf("\nexec to names (%s, %s, %s), helper running, %d starts:\n", names[0], names[1], names[2], starts);
    std::printf("  p50 %.1f ms, min %.1f ms, max %.1f ms (target 40 ms)\n", Percentile(to_names, 0.5),
                *std::min_element(to_names.begin(), to_names.end()), *std::max_element(to_names.begin(), to_names.end()));
    std::printf("\ndaemon VmRSS (target 14 MiB)        total    anonymous  file-backed\n");
    for (const auto& [label, m] : {std::pair {"logged out", rss_out}, {"logged in", rss_in},
                                   {"logged in, after the call load", rss_after}})
        std::printf("  %-32s %5.1f MiB  %5.1f MiB  %5.1f MiB\n", label, m.rss / 1024.0, m.anon / 1024.0,
                    m.file / 1024.0);
    std::printf("\ndaemon threads: %ld logged in before the load, %ld 10 s after it\n", threads_before, threads_after);
    std::printf("\ndaemon RssAnon over %d more rounds of %d s of 8-client load (%ld calls), KiB:", growth_rounds,
                round_seconds, growth_calls);
    for (long a : anon_rounds) std::printf(" %ld", a);
    std::printf("\n  growth %+ld KiB\n", anon_rounds.back() - anon_rounds.front());

    if (json_path) {
        std::ofstream out(json_path);
        auto num = [&](const std::string& key, double v, bool last = false) {
            out << "  \"" << key << "\": " << v << (last ? "\n" : ",\n");
        };
        out << "{\n";
        for (const Target& t : targets) num("p50_us " + t.label, Percentile(us[t.label], 0.5));
        for (const Pair& p : pairs) {
            num("per_s " + p.bare.label, per_s[p.bare.label]);
            num("per_s " + p.account.label, per_s[p.account.label]);
        }
        num("start_ms_p50", Percentile(to_names, 0.5));
        num("start_names", static_cast<double>(std::size(names)));
        num("rss_anon_kib_logged_in", static_cast<double>(rss_in.anon));
        num("rss_anon_kib_after_load", static_cast<double>(rss_after.anon));
        num("threads_before_load", static_cast<double>(threads_before));
        num("threads_10s_after_load", static_cast<double>(threads_after));
        num("growth_rounds", growth_rounds);
        num("round_seconds", round_seconds);
        num("growth_calls", static_cast<double>(growth_calls));
        num("growth_anon_kib", static_cast<double>(anon_rounds.back() - anon_rounds.front()), true);
        out << "}\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--bare-service") == 0) return RunBareService();
    return RunBenchmark(argc, argv);
}
