// The keyring against gnome-keyring on a private session bus, next to its floor in the
// same run:
//   BM_Get / BM_Set     keyring::Get and keyring::Set of one entry (a 2 KiB secret, the size
//                       of a settings module's cache)
//   BM_RawRead          the least a read must ask of the Secret Service, done raw on a
//                       reused connection with a session opened beforehand: SearchItems in
//                       the login collection and GetSecrets of the item found
//   BM_Ping             one bare bus call to the keyring (Peer.Ping)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "common/glib_ptr.h"
#include "daemon/keyring.h"
#include "support/test_env.h"

namespace {

using namespace tavrin;

constexpr const char* kService = "bench_module_cache";
constexpr const char* kUser = "tavrinid-sync-daemon";
constexpr const char* kSecrets = "org.freedesktop.secrets";

struct World {
    test::DBusDaemon bus;
    test::Keyring keyring {bus.address()};
    GObjectPtr<GDBusConnection> conn;
    std::string session;  // a plain session of `conn`, for the raw read

    World() {
        for (auto& [k, v] : keyring.Env()) ::setenv(k.c_str(), v.c_str(), 1);
        if (!daemon::keyring::Set(kService, kUser, std::string(2048, 'c')))
            throw std::runtime_error("cannot store the entry");
        conn = test::ConnectBus(bus.address());
        GVariantPtr r(g_dbus_connection_call_sync(conn.get(), kSecrets, "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "OpenSession",
                                                  g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                                  G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
        if (!r) throw std::runtime_error("cannot open a session");
        GVariantPtr path(g_variant_get_child_value(r.get(), 1));
        session = g_variant_get_string(path.get(), nullptr);
    }
};

World& W() {
    static World* w = new World();
    return *w;
}

void BM_Get(benchmark::State& state) {
    W();
    for (auto _ : state)
        if (auto v = daemon::keyring::Get(kService, kUser); !v || v->size() != 2048) state.SkipWithError("Get failed");
}

void BM_Set(benchmark::State& state) {
    W();
    const std::string secret(2048, 's');
    for (auto _ : state)
        if (!daemon::keyring::Set(kService, kUser, secret)) state.SkipWithError("Set failed");
}

void BM_RawRead(benchmark::State& state) {
    World& w = W();
    for (auto _ : state) {
        GVariantBuilder attrs;
        g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attrs, "{ss}", "service", kService);
        g_variant_builder_add(&attrs, "{ss}", "username", kUser);
        GVariantPtr found(g_dbus_connection_call_sync(
            w.conn.get(), kSecrets, "/org/freedesktop/secrets/collection/login", "org.freedesktop.Secret.Collection",
            "SearchItems", g_variant_new("(a{ss})", &attrs), G_VARIANT_TYPE("(ao)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr));
        if (!found) state.SkipWithError("SearchItems failed");
        GVariantPtr paths(g_variant_get_child_value(found.get(), 0));
        GVariantPtr secrets(g_dbus_connection_call_sync(
            w.conn.get(), kSecrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "GetSecrets",
            g_variant_new("(@aoo)", paths.get(), w.session.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            nullptr));
        if (!secrets) state.SkipWithError("GetSecrets failed");
    }
}

void BM_Ping(benchmark::State& state) {
    World& w = W();
    for (auto _ : state) {
        GVariantPtr r(g_dbus_connection_call_sync(w.conn.get(), kSecrets, "/org/freedesktop/secrets",
                                                  "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
        if (!r) state.SkipWithError("Ping failed");
    }
}

BENCHMARK(BM_Ping)->Unit(benchmark::kMicrosecond)->MinTime(1)->UseRealTime();
BENCHMARK(BM_RawRead)->Unit(benchmark::kMicrosecond)->MinTime(1)->UseRealTime();
BENCHMARK(BM_Get)->Unit(benchmark::kMicrosecond)->MinTime(1)->UseRealTime();
BENCHMARK(BM_Set)->Unit(benchmark::kMicrosecond)->MinTime(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
