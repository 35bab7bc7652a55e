// The helper against a hostile local caller on a private system bus: floods of calls that
// wait on a stalled account service or a PolicyKit that never answers, oversized
// authorisations and privacy identifiers. The helper must stay small, keep its thread
// count bounded and keep answering everybody else.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/web_server.h"
#include "support/helper_env.h"

using namespace tavrin;
using namespace tavrin::test;
using tavrin::sim::Reply;
using tavrin::sim::WebServer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kName = "com.tavrin.sync.Helper";
constexpr const char* kPath = "/com/tavrin/sync/Helper";
constexpr const char* kIface = "com.tavrin.sync.Helper";
constexpr const char* kTooManyFromCaller = "too many calls in progress from this caller, try again later";
constexpr const char* kTooManyForUser = "too many calls in progress for this user, try again later";
const std::string kSignature = "/var/lib/tavrin/developer-mode/signature";
const std::string kEnabled = "/var/lib/tavrin/developer-mode/enabled";
const std::string kPrivacyLog = "/var/cache/tavrin/tavrin-sync-daemon/privacy.json";

std::string Fixture(const std::string& rel) { return ReadFile(SourceDir() + "/tests/fixtures/" + rel); }

// One field of /proc/PID/status, in its own unit (kB for sizes).
long StatusField(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Resident-memory bounds say nothing under the sanitizers; the other checks still run.
constexpr bool kMemoryMeasurable = !kSanitizerBuild;

pid_t HelperPid(HelperEnv& env) {
    BusAnswer a = CallOn(env.conn(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", kName));
    if (!a.ok()) return -1;
    guint32 pid = 0;
    g_variant_get(a.reply.get(), "(u)", &pid);
    return static_cast<pid_t>(pid);
}

// Calls sent without waiting; their answers are collected by pumping a context of the
// test's own.
class Flood {
public:
    Flood() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
    ~Flood() {
        // Answers still due must not reach a destroyed collector.
        Pump(std::chrono::seconds(0));
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }

    void Send(GDBusConnection* conn, const std::string& method, GVariant* args) {
        ++sent_;
        g_dbus_connection_call(conn, kName, kPath, kIface, method.c_str(), args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                               30000, nullptr, &Flood::Done, this);
    }
    // Runs the answers that arrived, for `d` (0: only what is there now).
    void Pump(std::chrono::milliseconds d) {
        const auto end = Clock::now() + d;
        do {
            while (g_main_context_iteration(ctx_, FALSE)) {}
            if (d.count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (Clock::now() < end);
    }
    // Runs answers until at most `n` calls are still waiting for theirs.
    bool WaitOutstanding(int n, std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (sent_ - answered() > n && Clock::now() < end) Pump(std::chrono::milliseconds(10));
        return sent_ - answered() <= n;
    }
    bool WaitAll(std::chrono::seconds limit) { return WaitOutstanding(0, limit); }
    int answered() const { return ok_ + static_cast<int>(errors_.size()); }
    int ok() const { return ok_; }
    // Error texts and how often each came.
    std::map<std::string, int> ErrorTexts() const {
        std::map<std::string, int> m;
        for (const auto& e : errors_) ++m[e];
        return m;
    }
    std::set<std::string> ErrorNames() const { return names_; }

private:
    static void Done(GObject* src, GAsyncResult* res, gpointer data) {
        auto* self = static_cast<Flood*>(data);
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (reply) {
            ++self->ok_;
            g_variant_unref(reply);
            return;
        }
        GCharPtr remote(g_dbus_error_get_remote_error(err));
        self->names_.insert(remote ? remote.get() : "(local)");
        g_dbus_error_strip_remote_error(err);
        self->errors_.push_back(err->message);
        g_error_free(err);
    }

    GMainContext* ctx_;
    int sent_ = 0;
    int ok_ = 0;
    std::vector<std::string> errors_;
    std::set<std::string> names_;
};

// The time another connection waits for a quick answer, and whether it came.
std::chrono::milliseconds TimeQuickCall(HelperEnv& env, const std::string& method, bool* ok) {
    const auto start = Clock::now();
    BusAnswer a = env.Call(method, nullptr);
    *ok = a.ok();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

GVariant* BlobArgs(const std::string& blob) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, blob.data(), blob.size(), 1);
    return g_variant_new_tuple(&bytes, 1);
}

// The machine the fixture authorisations were signed for, with the executable
// verification device, so that developer mode is off until switched on.
void PrepareDeveloperMode(HelperEnv& env) {
    env.root().Write("/etc/machine-id", Fixture("devmode/machine-id"));
    env.root().Write("/dev/elf_verifier", "");
    env.root().Write("/usr/share/ca-certificates/tavrin/certs/ca.crt", Fixture("devmode/certs/ca.crt"));
    env.root().Write("/usr/bin/chattr", "#!/bin/sh\nexit 0\n", 0755);
}

TEST(HelperFlood, ZELIDFloodWhileTheAccountServiceStallsKeepsThreadsBoundedAndOthersAnswered) {
    WebServer web;
    // The key fetch never gets its answer within the helper's web limit.
    web.Script("/api/key", Reply::Ok("never").After(std::chrono::seconds(20)));
    HelperEnv env({.env = {{"TAVRINID_OAUTH_URI", web.url()}}});
    env.root().Write("/etc/machine-id", Fixture("devmode/machine-id"));
    Process activation({.argv = {BinaryDir() + "/sim/sim-activation", "--code", "AC-FLOOD"}, .env = env.Env()});
    ASSERT_TRUE(activation.WaitOutput("ready", std::chrono::seconds(10))) << activation.Stderr();
    ASSERT_TRUE(env.Call("GetHardware", nullptr).ok()) << env.HelperLog();
    const pid_t pid = HelperPid(env);
    ASSERT_GT(pid, 0);
    const long threads_before = StatusField(pid, "Threads");

    GObjectPtr<GDBusConnection> flooder = ConnectBus(env.address());
    Flood flood;
    // In bursts, each sent once no more than one burst is still unanswered, so that the
    // bus daemon's own limit of pending calls per connection (128) is not what refuses
    // them, however slowly a loaded machine lets the helper answer.
    for (int i = 0; i < 500; ++i) {
        if (i % 50 == 0) {
            ASSERT_TRUE(flood.WaitOutstanding(50, std::chrono::seconds(10))) << flood.answered();
        }
        flood.Send(flooder.get(), "ZELID", nullptr);
    }
    flood.Pump(std::chrono::milliseconds(200));

    // While the derivation stalls: bounded threads, and another connection is answered.
    long threads_max = 0;
    std::chrono::milliseconds slowest {0};
    for (int i = 0; i < 10; ++i) {
        threads_max = std::max(threads_max, StatusField(pid, "Threads"));
        bool ok = false;
        slowest = std::max(slowest, TimeQuickCall(env, "IsDeveloperMode", &ok));
        EXPECT_TRUE(ok);
        flood.Pump(std::chrono::milliseconds(50));
    }
    // Waiting behind the flood means waiting for the stalled key fetch, which the helper
    // gives up after 3 s; a second leaves room for a loaded machine's scheduling.
    EXPECT_LT(slowest.count(), 1000) << "IsDeveloperMode waited behind the flood";
    // One connection gets at most its share of workers (8). The margin covers the quick
    // calls' workers (one each at worst: on a loaded machine a call can arrive before the
    // worker of the one before is idle again), the shared derivation and GLib's helper
    // threads; a thread per flooding call, or the whole pool for one connection, is far
    // above it.
    EXPECT_LE(threads_max, threads_before + 8 + 10 + 4) << "threads before the flood: " << threads_before;

    ASSERT_TRUE(flood.WaitAll(std::chrono::seconds(20))) << flood.answered() << " of 500 answered";
    EXPECT_EQ(flood.ok(), 0);
    EXPECT_EQ(flood.ErrorNames(), std::set<std::string> {"org.freedesktop.DBus.Error.Failed"});
    int refused = 0, failed_derivation = 0;
    for (const auto& [text, n] : flood.ErrorTexts()) {
        auto rec = nlohmann::json::parse(text, nullptr, false);
        ASSERT_TRUE(rec.is_object()) << text;
        const std::string msg = rec.value("msg", "");
        if (msg == kTooManyFromCaller || msg == kTooManyForUser) refused += n;
        else failed_derivation += n;
    }
    // The calls over the limits were refused; the few admitted shared one derivation and
    // its failure, and nobody asked the service again.
    EXPECT_GE(refused, 500 - 8);
    EXPECT_GE(failed_derivation, 1);
    EXPECT_LE(failed_derivation, 4);
    EXPECT_EQ(web.Requests("/api/key").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(env.root() / "/etc/tavrin-tavrinid-daemon/zelid"));

    // The workers the flood started end within seconds of going idle, their stacks with
    // them, rather than staying for the pool's default half minute.
    long threads_now = StatusField(pid, "Threads");
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         threads_now > threads_before && std::chrono::steady_clock::now() < end;
         threads_now = StatusField(pid, "Threads"))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(threads_now, threads_before) << "idle workers still alive 10 s after the flood";
}

TEST(HelperFlood, PendingPolicyKitChecksKeepMemorySmallAndOthersAnswered) {
    HelperEnv env;
    PrepareDeveloperMode(env);
    PolkitMock polkit(env.address());
    // A PolicyKit that takes the check and never answers it (the mock stops serving).
    ASSERT_TRUE(CallAt(env.address(), "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                       "org.freedesktop.DBus.Mock", "AddMethod",
                       g_variant_new("(sssss)", "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
                                     "(sa{sv})sa{ss}us", "(bba{ss})", "import time\ntime.sleep(3600)"))
                    .ok());
    BusRecorder checks(env.address(), {"type='method_call',interface='org.freedesktop.PolicyKit1.Authority',"
                                       "member='CheckAuthorization'"});
    ASSERT_TRUE(env.Call("GetHardware", nullptr).ok()) << env.HelperLog();
    const pid_t pid = HelperPid(env);
    ASSERT_GT(pid, 0);
    const long threads_before = StatusField(pid, "Threads");

    // 200 attempts from 25 connections of one user.
    const std::string blob = Fixture("devmode/blobs/valid.blob");
    std::vector<GObjectPtr<GDBusConnection>> conns;
    for (int i = 0; i < 25; ++i) conns.push_back(ConnectBus(env.address()));
    Flood flood;
    for (int i = 0; i < 200; ++i) flood.Send(conns[i % conns.size()].get(), "EnableDeveloperMode", BlobArgs(blob));
    flood.Pump(std::chrono::milliseconds(500));

    bool ok = false;
    // Waiting behind the flood would mean waiting for PolicyKit, which never answers.
    EXPECT_LT(TimeQuickCall(env, "GetHardware", &ok).count(), 1000);
    EXPECT_TRUE(ok);
    // On a loaded machine the flood's messages may all sit read and unanswered for a
    // moment; what must hold is that the helper stays small once they are handled.
    if (kMemoryMeasurable) {
        EXPECT_TRUE(WaitFor([&] { return StatusField(pid, "VmRSS") < 64 * 1024; }, std::chrono::seconds(15)))
            << StatusField(pid, "VmRSS") << " KiB";
    }
    // Many connections may use every worker of the bounded pool, and no more.
    EXPECT_LE(StatusField(pid, "Threads"), threads_before + 64);

    // Everything over the user's share was answered at once; the rest wait on the dialog.
    const int waiting = 4;
    EXPECT_TRUE(checks.WaitForCount(waiting, std::chrono::seconds(5)));
    flood.Pump(std::chrono::milliseconds(300));
    EXPECT_EQ(checks.Messages().size(), static_cast<std::size_t>(waiting));
    EXPECT_EQ(flood.answered(), 200 - waiting);
    EXPECT_EQ(flood.ErrorNames(), std::set<std::string> {"com.tavrin.sync.Helper.EnableDeveloperMode"});
    for (const auto& [text, n] : flood.ErrorTexts())
        EXPECT_TRUE(text == kTooManyFromCaller || text == kTooManyForUser) << text;
    EXPECT_EQ(ReadFile(env.root() / kSignature), "");
    EXPECT_FALSE(std::filesystem::exists(env.root() / kEnabled));
}

TEST(HelperFlood, OversizedAuthorisationIsRefusedBeforePolicyKitAndWritesNothing) {
    HelperEnv env;
    PrepareDeveloperMode(env);
    PolkitMock polkit(env.address());
    polkit.SetAllowed({"com.tavrin.daemon.accounts.user-administration"});
    BusRecorder checks(env.address(), {"type='method_call',interface='org.freedesktop.PolicyKit1.Authority',"
                                       "member='CheckAuthorization'"});
    ASSERT_TRUE(env.Call("GetHardware", nullptr).ok()) << env.HelperLog();

    struct Case {
        const char* what;
        std::size_t bytes;
    } cases[] = {{"30 MiB", 30u << 20}, {"one byte over 1 MiB", (1u << 20) + 1}};
    for (const auto& c : cases) {
        // A valid authorisation at the front: only the size can be why it is refused.
        std::string blob = Fixture("devmode/blobs/valid.blob");
        blob.resize(c.bytes, '\0');
        BusAnswer a = env.Call("EnableDeveloperMode", BlobArgs(blob));
        EXPECT_EQ(a.error_name, "com.tavrin.sync.Helper.EnableDeveloperMode") << c.what;
        EXPECT_EQ(a.error_text, "1006: failed to verify signature") << c.what;
    }
    EXPECT_TRUE(checks.Messages().empty()) << "PolicyKit was asked about an oversized authorisation";
    EXPECT_EQ(ReadFile(env.root() / kSignature), "");
    EXPECT_FALSE(std::filesystem::exists(env.root() / kEnabled));
    EXPECT_FALSE(ReplyBool(env.Call("IsDeveloperMode", nullptr)));
    const pid_t pid = HelperPid(env);
    if (kMemoryMeasurable) {
        EXPECT_TRUE(WaitFor([&] { return StatusField(pid, "VmRSS") < 64 * 1024; }, std::chrono::seconds(15)))
            << StatusField(pid, "VmRSS") << " KiB";
    }
}

BusAnswer Confirm(HelperEnv& env, const std::string& id) {
    return env.Call("ConfirmPrivacy", g_variant_new("(s)", id.c_str()));
}

TEST(HelperFlood, PrivacyIdentifiersAreBoundedInLengthAndNumber) {
    HelperEnv env({.fixture = "dmi"});
    struct Case {
        const char* what;
        std::string id;
        bool accepted;
    } cases[] = {
        {"256 bytes", std::string(256, 'a'), true},
        {"256 bytes of two-byte characters", [] {
             std::string s;
             for (int i = 0; i < 128; ++i) s += "\xc3\xa9";
             return s;
         }(), true},
        {"257 bytes", std::string(257, 'a'), false},
        {"32 KiB", std::string(32 * 1024, 'a'), false},
        {"control characters", std::string("user\x01\x02", 6), false},
    };
    for (const auto& c : cases) {
        BusAnswer a = Confirm(env, c.id);
        EXPECT_EQ(a.ok(), c.accepted) << c.what << ": " << a.Describe();
        if (!c.accepted) {
            EXPECT_EQ(a.error_name, "com.tavrin.sync.Helper.ConfirmPrivacy") << c.what;
        }
        BusAnswer has = env.Call("HasConfirmPrivacy", g_variant_new("(s)", c.id.c_str()));
        ASSERT_TRUE(has.ok()) << has.Describe();
        EXPECT_EQ(ReplyBool(has), c.accepted) << c.what;
    }
}

TEST(HelperFlood, AFullPrivacyLogRefusesNewIdentifiersAndRenewsKnownOnes) {
    HelperEnv env({.fixture = "dmi"});
    // A log one short of full, as the helper writes it, with 256-byte identifiers.
    auto id = [](int i) {
        std::string s = "id-" + std::to_string(i) + "-";
        s.resize(256, 'x');
        return s;
    };
    nlohmann::json logs = nlohmann::json::object();
    for (int i = 0; i < 9999; ++i) logs[id(i)] = {{"Time", "2024-01-02T03:04:05.123456789+08:00"}};
    env.root().Write(kPrivacyLog, nlohmann::json {{"Logs", logs}}.dump());

    ASSERT_TRUE(Confirm(env, id(9999)).ok()) << env.HelperLog();
    for (int i = 10000; i < 10010; ++i) {
        BusAnswer a = Confirm(env, id(i));
        EXPECT_EQ(a.error_name, "com.tavrin.sync.Helper.ConfirmPrivacy") << i;
        EXPECT_EQ(a.error_text, "privacy log is full: 10000 identifiers") << i;
    }
    ASSERT_TRUE(Confirm(env, id(0)).ok());  // a known identifier renews its time
    auto stored = nlohmann::json::parse(ReadFile(env.root() / kPrivacyLog));
    EXPECT_EQ(stored["Logs"].size(), 10000u);
    EXPECT_NE(stored["Logs"][id(0)]["Time"], "2024-01-02T03:04:05.123456789+08:00");
    EXPECT_FALSE(stored["Logs"].contains(id(10000)));
    EXPECT_LT(std::filesystem::file_size(env.root() / kPrivacyLog), 4u << 20);
}

}  // namespace
