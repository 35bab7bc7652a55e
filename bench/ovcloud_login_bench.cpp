// The cloud service on the real daemon (private buses, real keyring, web stand-in), each
// figure next to its floor measured in the same run:
//
//   BM_Login / BM_LoginFloor        OnAuthorized from the login client until its reply
//                                   (LoginStatus 1 goes out before it), against the work a
//                                   login cannot avoid done raw: the login request on a
//                                   reused connection, the keyring store, the whitelist
//                                   request and its keyring store.
//   BM_Pull100 / BM_BareAppCall     PullMessage delivering 100 new messages to one app, per
//                                   message, against one bare bus call to the same app.
//   BM_IdleWakeups                  voluntary context switches of all the daemon's threads
//                                   over 60 s while logged in with MsgPullCycle 300.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/web/http_call.h"
#include "daemon/keyring.h"
#include "support/ovcloud_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace tavrin;
using nlohmann::json;

// One daemon with its world for the whole run; the fixture's members are reused as plain
// objects.
struct World : test::OVCloudFixture {
    void TestBody() override {}
    using OVCloudFixture::Call;
    using OVCloudFixture::cloud;
    using OVCloudFixture::daemon;
    using OVCloudFixture::h;
    using OVCloudFixture::routes;
    using OVCloudFixture::web;
    GObjectPtr<GDBusConnection> login_client;  // owns com.tavrin.tavrinid.Client
    std::unique_ptr<test::Process> app;
    int64_t next_msgid = 1;

    World() {
        SetUp();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", h.session.address().c_str(), 1);
        for (auto& [k, v] : keyring.Env()) ::setenv(k.c_str(), v.c_str(), 1);
        app = StartApp();
        StartDaemon();
        login_client = test::ConnectBus(h.session.address());
        GVariantPtr r(g_dbus_connection_call_sync(login_client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "com.tavrin.tavrinid.Client", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
        if (!r) throw std::runtime_error("cannot own the login client's name");
    }

    bool OnAuthorized() {
        GVariantPtr r(g_dbus_connection_call_sync(login_client.get(), test::kOVName, test::kOVPath, test::kOVName,
                                                  "OnAuthorized", g_variant_new("(ss)", "auth-code-1", "tavrinid"),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr));
        return r != nullptr;
    }

    // Voluntary context switches of each of the daemon's threads, by thread id and name.
    std::map<std::string, int64_t> DaemonWakeups() const {
        std::map<std::string, int64_t> out;
        const std::string dir = "/proc/" + std::to_string(daemon->pid()) + "/task";
        DIR* d = ::opendir(dir.c_str());
        if (!d) return out;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name + "/status");
            std::string name;
            for (std::string line; std::getline(in, line);) {
                if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
                if (line.starts_with("voluntary_ctxt_switches:"))
                    out[std::string(e->d_name) + " " + name] = std::stoll(line.substr(24));
            }
        }
        ::closedir(d);
        return out;
    }
};

World& TheWorld() {
    static World* w = new World();  // lives until the process ends; its children go with it
    return *w;
}

void BM_Login(benchmark::State& state) {
    World& w = TheWorld();
    test::BusRecorder status(w.h.session.address(), {"type='signal',path='/com/tavrin/ovcloud/Daemon',member='LoginStatus'"});
    std::size_t logins = 0;
    for (auto _ : state) {
        if (!w.OnAuthorized()) state.SkipWithError("OnAuthorized failed");
        ++logins;
    }
    if (!status.WaitForCount(logins, 10s)) state.SkipWithError("fewer LoginStatus signals than logins");
}

void BM_LoginFloor(benchmark::State& state) {
    World& w = TheWorld();
    const std::string api = w.web.url() + "/api/v0";
    const json body {{"code", "auth-code-1"}, {"state", "tavrinid"}};
    const json query {{"os_name", "zel"}, {"os_edition", "Professional"}, {"os_version", "20.9"}};
    // Each part's share, so that a slow floor shows where its time goes.
    double part_ms[4] = {};
    auto timed = [&](int i, auto&& fn) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        part_ms[i] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        const tavrin::web::Headers login_headers {{"X-Machine-ID", "0123456789abcdef0123456789abcdef"}};
        tavrin::web::CallResult login, list;
        timed(0, [&] { login = tavrin::web::CloudHTTPCall("POST", api + "/login", &login_headers, nullptr, &body); });
        if (login.err) state.SkipWithError(login.err->Text().c_str());
        timed(1, [&] {
            if (!daemon::keyring::Set("bench_session", test::kKeyringUser, login.data)) state.SkipWithError("keyring");
        });
        const tavrin::web::Headers token {{"token", w.cloud.CurrentToken()}};
        timed(2, [&] { list = tavrin::web::CloudHTTPCall("GET", api + "/access/list", &token, &query); });
        if (list.err) state.SkipWithError(list.err->Text().c_str());
        timed(3, [&] {
            if (!daemon::keyring::Set("bench_whitelist", test::kKeyringUser, list.data)) state.SkipWithError("keyring");
        });
    }
    const double n = std::max<double>(1, double(state.iterations()));
    state.counters["login_req_ms"] = part_ms[0] / n;
    state.counters["store_ms"] = part_ms[1] / n;
    state.counters["list_req_ms"] = part_ms[2] / n;
    state.counters["list_store_ms"] = part_ms[3] / n;
}

void BM_Pull100(benchmark::State& state) {
    World& w = TheWorld();
    if (!w.OnAuthorized()) state.SkipWithError("login failed");
    std::this_thread::sleep_for(500ms);  // the pull after login is done
    for (auto _ : state) {
        state.PauseTiming();
        json msgs = json::array();
        for (int i = 0; i < 100; ++i, ++w.next_msgid)
            msgs.push_back({{"msgid", std::to_string(w.next_msgid)}, {"to_uid", "open-1"}, {"content_type", 2},
                            {"content", {{"appid", "app-notes"}, {"optType", 1}, {"fileName", "f"}, {"deviceid", "elsewhere"}}}});
        w.routes.SetMessages(msgs);
        state.ResumeTiming();
        auto a = w.Call("PullMessage", nullptr, 60s);
        if (!a.ok()) state.SkipWithError(a.Describe().c_str());
    }
    state.SetItemsProcessed(state.iterations() * 100);  // messages
}

void BM_BareAppCall(benchmark::State& state) {
    World& w = TheWorld();
    auto conn = test::ConnectBus(w.h.session.address());
    const std::string bytes = R"({"msgType":1,"fileName":"f"})";
    for (auto _ : state) {
        GVariant* arg = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
        GVariantPtr r(g_dbus_connection_call_sync(conn.get(), "com.example.Notes", "/com/example/Notes",
                                                  "com.example.Notes", "OnMessage", g_variant_new_tuple(&arg, 1), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
        if (!r) state.SkipWithError("app call failed");
    }
}

void BM_IdleWakeups(benchmark::State& state) {
    World& w = TheWorld();
    if (!w.OnAuthorized()) state.SkipWithError("login failed");
    // The work after login is over: the sync service's run 30 s after a login included.
    std::this_thread::sleep_for(40s);
    const std::size_t pulls_before = w.web.Requests("/api/v0/msg/client").size();
    for (auto _ : state) {
        const auto before = w.DaemonWakeups();
        std::this_thread::sleep_for(60s);
        const auto after = w.DaemonWakeups();
        // Per thread, so that a thread ending in the window takes nothing off the sum;
        // what a thread did before it ended in the window is not seen, which the thread
        // counts show.
        int64_t woke = 0, started = 0, ended = 0;
        for (const auto& [tid, n] : after) {
            auto b = before.find(tid);
            const int64_t d = n - (b == before.end() ? 0 : b->second);
            woke += d;
            if (b == before.end()) ++started;
            if (d > 0) std::fprintf(stderr, "  thread %s woke %lld times\n", tid.c_str(), static_cast<long long>(d));
        }
        for (const auto& [tid, n] : before)
            if (!after.contains(tid)) ++ended;
        state.counters["wakeups_per_min"] = double(woke);
        state.counters["threads_started"] = double(started);
        state.counters["threads_ended"] = double(ended);
    }
    state.counters["pulls_in_window"] = double(w.web.Requests("/api/v0/msg/client").size() - pulls_before);
}

// MsgPullCycle is 300 (the shipped value) for the whole run.
// Wall time throughout: the work is in other processes.
BENCHMARK(BM_LoginFloor)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_BareAppCall)->Unit(benchmark::kMicrosecond)->MinTime(1)->UseRealTime();
BENCHMARK(BM_Pull100)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
