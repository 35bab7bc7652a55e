// Call latency of a method on the export base, against a bare GDBus service answering on
// its dispatch thread and against a Ping of the bus daemon, all on one private bus in the
// same run. The export base pays for the hand-over to a worker thread and for its call
// monitor's eavesdropping; with debug logging on, the monitor also resolves two callers
// per message.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "common/bus/connection.h"
#include "common/glib_ptr.h"
#include "support/test_env.h"
#include "support/test_object.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

constexpr const char* kBareName = "com.tavrin.bench.Bare";
constexpr const char* kBarePath = "/com/tavrin/bench/Bare";
constexpr const char* kBaseName = "com.tavrin.bench.Base";
constexpr const char* kBasePath = "/com/tavrin/bench/Base";

// Members are destroyed in reverse order: the exported object first, then the connections, then
// the bus daemon they are connected to. Keep `bus` first and `base` last, so that nothing outlives
// what it was set up on.
struct Env {
    std::unique_ptr<DBusDaemon> bus;
    GObjectPtr<GDBusConnection> bare_conn, base_conn, client;
    std::unique_ptr<TestObject> base;
};
// Borrowed pointer to main's local Env. It is set only once both services are up and cleared after
// the run; the benchmark functions use it without a null check, so they must run between those two
// points.
Env* g_env = nullptr;

// GDBus checks the arguments against the registered introspection data before it calls this, so
// child 0 exists and is a string. Returning the value also uses up `inv`.
void BareCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
              GDBusMethodInvocation* inv, gpointer) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@s)", g_variant_get_child_value(args, 0)));
}

void StartBareService(GDBusConnection* conn) {
    static const char* xml =
        "<node><interface name='com.tavrin.bench.Bare'><method name='Echo'>"
        "<arg type='s' direction='in'/><arg type='s' direction='out'/></method></interface></node>";
    static const GDBusInterfaceVTable vtable = {BareCall, nullptr, nullptr, {nullptr}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    // Registered before the name is requested, so that whoever sees the name owned also finds the
    // object. The handler runs in the main context that was the thread default here, not in the
    // caller's thread.
    g_dbus_connection_register_object(conn, kBarePath, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariantPtr r(g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", kBareName, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              -1, nullptr, nullptr));
}

// One iteration is a whole synchronous round trip, including building the argument and freeing the
// reply. The call consumes the floating argument tuple, so each iteration needs a new one.
void Call(benchmark::State& state, const char* dest, const char* path, const char* iface, const char* method,
          bool with_arg) {
    for (auto _ : state) {
        GErrorOut err;
        GVariantPtr r(g_dbus_connection_call_sync(g_env->client.get(), dest, path, iface, method,
                                                  with_arg ? g_variant_new("(s)", "payload") : nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, err.out()));
        if (!r) {
            // SkipWithError only marks the run as failed; the return is what leaves the timing
            // loop.
            state.SkipWithError(err.message().c_str());
            return;
        }
    }
}

void BM_BusDaemonPing(benchmark::State& state) {
    Call(state, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping", false);
}
void BM_BareGDBusEcho(benchmark::State& state) { Call(state, kBareName, kBarePath, kBareName, "Echo", true); }
void BM_ExportBaseEcho(benchmark::State& state) { Call(state, kBaseName, kBasePath, kBaseName, "Echo", true); }
// Does not go through Call, which can send only its one fixed string: Properties.Get takes an
// interface name and a property name.
void BM_ExportBasePropertyGet(benchmark::State& state) {
    for (auto _ : state) {
        GVariantPtr r(g_dbus_connection_call_sync(g_env->client.get(), kBaseName, kBasePath,
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kBaseName, "Name"), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
        if (!r) {
            state.SkipWithError("Get failed");
            return;
        }
    }
}
// Runs the same echo as BM_ExportBaseEcho, so the difference between the two results is the cost
// of debug logging. A failed call returns only from Call, so the previous logger is still put
// back.
void BM_ExportBaseEchoDebugMonitor(benchmark::State& state) {
    auto previous = spdlog::default_logger();
    auto quiet = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    // A new spdlog logger starts at info and would drop debug messages before they reach the sink.
    quiet->set_level(spdlog::level::debug);
    spdlog::set_default_logger(quiet);
    BM_ExportBaseEcho(state);
    spdlog::set_default_logger(previous);
}

// The calling thread spends most of a call blocked, which its CPU time would miss, so wall-clock
// time is used for the results and for choosing the iteration count.
BENCHMARK(BM_BusDaemonPing)->UseRealTime();
BENCHMARK(BM_BareGDBusEcho)->UseRealTime();
BENCHMARK(BM_ExportBaseEcho)->UseRealTime();
BENCHMARK(BM_ExportBasePropertyGet)->UseRealTime();
BENCHMARK(BM_ExportBaseEchoDebugMonitor)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Keeps debug logging out of the other benchmarks; only the debug variant turns it on, through
    // its own logger.
    spdlog::set_level(spdlog::level::info);

    Env env;
    env.bus = std::make_unique<DBusDaemon>();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", env.bus->address().c_str(), 1);
    env.bare_conn = ConnectBus(env.bus->address());
    env.base_conn = ConnectBus(env.bus->address());
    env.client = ConnectBus(env.bus->address());
    // The benchmarks block this thread in synchronous calls, so another thread has to dispatch the
    // bare service's handler, or its calls would run into their 10 s timeout.
    bus::StartMainLoop();
    StartBareService(env.bare_conn.get());

    env.base = std::make_unique<TestObject>(kBaseName, kBasePath);
    // Returns its argument unchanged, as BareCall does, so both echo benchmarks carry the same
    // payload each way.
    env.base->methods.push_back(Method("Echo", [](std::string s) -> Result<std::string> { return s; }));
    if (auto r = env.base->proxy.SetupDBus(env.base_conn.get(), *env.base); !r) {
        std::fprintf(stderr, "export failed: %s\n", r.error().Text().c_str());
        return 1;
    }
    g_env = &env;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_env = nullptr;
    env.base.reset();
    return 0;
}
