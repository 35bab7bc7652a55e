// Signal watches on the shared session connection, against a private bus daemon: what
// arrives, what a refused rule gives, a flood while the reader is stalled, and the end of
// a watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/bus/connection.h"
#include "common/bus/error.h"
#include "common/bus/signal_watch.h"
#include "common/glib_ptr.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIface = "com.example.Watch";
constexpr const char* kPath = "/com/example/Watch";

// Emits iface.member(arg0, seq) at path from conn, and waits until it left.
void Emit(GDBusConnection* conn, const std::string& path, const std::string& iface, const std::string& member,
          const std::string& arg0, int32_t seq) {
    GErrorOut err;
    ASSERT_TRUE(g_dbus_connection_emit_signal(conn, nullptr, path.c_str(), iface.c_str(), member.c_str(),
                                              g_variant_new("(si)", arg0.c_str(), seq), err.out()))
        << err.message();
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
}

// The sequence numbers (second argument) read from the queue until `last` arrives.
std::vector<int32_t> ReadUntil(bus::SignalQueue& q, int32_t last) {
    std::vector<int32_t> seen;
    while (auto s = q.ReceiveFor(5s)) {
        auto seq = s->ArgAs<int32_t>(1);
        seen.push_back(seq.value_or(-1000));
        if (seq == last) break;
    }
    return seen;
}

// Match rules the bus holds for a connection (from the bus daemon's statistics). Asked
// over that same connection, so the bus has handled every AddMatch and RemoveMatch it
// sent before.
uint32_t MatchRules(GDBusConnection* conn) {
    GErrorOut err;
    GVariantPtr stats(g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
        "GetConnectionStats", g_variant_new("(s)", g_dbus_connection_get_unique_name(conn)),
        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, err.out()));
    if (!stats) {
        ADD_FAILURE() << "no bus statistics: " << err.message();
        return 0;
    }
    GVariantPtr dict(g_variant_get_child_value(stats.get(), 0));
    guint32 n = 0;
    g_variant_lookup(dict.get(), "MatchRules", "u", &n);
    return n;
}

// Calls Echo on the object the test exported on the watch's connection.
Result<std::string> CallEcho(GDBusConnection* from, GDBusConnection* to, int timeout_ms) {
    GErrorOut err;
    GVariantPtr reply(g_dbus_connection_call_sync(from, g_dbus_connection_get_unique_name(to), "/com/example/Echo",
                                                  "com.example.Echo", "Echo", g_variant_new("(s)", "ping"),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
                                                  err.out()));
    if (!reply) return Fail(err.message());
    const char* s = nullptr;
    g_variant_get(reply.get(), "(&s)", &s);
    return std::string(s);
}

class SignalWatchTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        bus_ = new DBusDaemon("session");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        bus::StartMainLoop();
    }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override {
        auto shared = bus::KeepSessionBus();
        ASSERT_TRUE(shared) << shared.error().Text();
        shared_ = std::move(*shared);
        peer_ = ConnectBus(bus_->address());
    }

    Result<bus::SignalWatch> Watch(bus::SignalMatch match, std::size_t capacity = 20) {
        return bus::SignalWatch::Create(RefObject(shared_.get()), std::move(match), capacity);
    }

    static DBusDaemon* bus_;
    bus::Connection shared_;
    GObjectPtr<GDBusConnection> peer_;
};
DBusDaemon* SignalWatchTest::bus_ = nullptr;

TEST_F(SignalWatchTest, SignalsArriveInOrderWithTheirArguments) {
    auto watch = Watch({.path = kPath, .interface = kIface, .member = "Tick"});
    ASSERT_TRUE(watch) << watch.error().Text();
    for (int32_t i = 0; i < 5; ++i) Emit(peer_.get(), kPath, kIface, "Tick", "n" + std::to_string(i), i);

    const std::string peer_name = g_dbus_connection_get_unique_name(peer_.get());
    auto& q = *watch->Queue();
    for (int32_t i = 0; i < 5; ++i) {
        auto s = q.ReceiveFor(5s);
        ASSERT_TRUE(s) << "signal " << i << " did not arrive";
        EXPECT_EQ(s->sender, peer_name);
        EXPECT_EQ(s->path, kPath);
        EXPECT_EQ(s->Name(), "com.example.Watch.Tick");
        EXPECT_EQ(s->Count(), 2u);
        auto args = s->Args<std::string, int32_t>();
        ASSERT_TRUE(args);
        EXPECT_EQ(*args, std::make_tuple("n" + std::to_string(i), i));
        // Typed access refuses a wrong type or a missing argument instead of guessing.
        EXPECT_FALSE(s->ArgAs<int32_t>(0));
        EXPECT_FALSE((s->Args<int32_t, std::string>()));
        EXPECT_TRUE(s->Arg(2).empty());
    }
    EXPECT_EQ(q.Size(), 0u);
}

// Each case emits its signals in order; the last one always matches, so once it arrived
// every earlier one has been dispatched too, and the list read is complete.
TEST_F(SignalWatchTest, OnlyMatchingSignalsReachTheWatch) {
    struct Sent {
        std::string path, iface, member, arg0;
        int32_t seq;
    };
    struct Case {
        std::string name;
        bus::SignalMatch match;
        std::vector<Sent> sent;
        std::vector<int32_t> expected;
    };
    const std::vector<Case> cases = {
        {"path, interface and member",
         {.path = kPath, .interface = kIface, .member = "Tick"},
         {{"/com/example/Other", kIface, "Tick", "", 1},
          {kPath, "com.example.Other", "Tick", "", 2},
          {kPath, kIface, "Tock", "", 3},
          {kPath, kIface, "Tick", "", 4}},
         {4}},
        {"arg0 with an apostrophe stays one quoted value",
         {.interface = kIface, .arg0 = "it's"},
         {{kPath, kIface, "Tick", "its", 1}, {kPath, kIface, "Tick", "it", 2}, {kPath, kIface, "Tick", "it's", 3}},
         {3}},
        {"an empty field matches anything",
         {.interface = kIface},
         {{"/a", kIface, "A", "", 1}, {"/b", kIface, "B", "x", 2}, {kPath, "com.example.Other", "A", "", 3},
          {kPath, kIface, "Tick", "", 4}},
         {1, 2, 4}},
    };
    // A broad rule of another watcher on the same connection lets every one of these
    // signals reach the connection: the watch itself must still filter.
    auto broad = Watch({}, 100);
    ASSERT_TRUE(broad) << broad.error().Text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto watch = Watch(c.match);
        ASSERT_TRUE(watch) << watch.error().Text();
        for (const auto& s : c.sent) Emit(peer_.get(), s.path, s.iface, s.member, s.arg0, s.seq);
        EXPECT_EQ(ReadUntil(*watch->Queue(), c.sent.back().seq), c.expected);
    }
}

TEST_F(SignalWatchTest, WellKnownSenderMatchesOnlyItsCurrentOwner) {
    auto owner = ConnectBus(bus_->address());
    GErrorOut err;
    GVariantPtr got(g_dbus_connection_call_sync(owner.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "com.example.Owner", 0u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, err.out()));
    ASSERT_TRUE(got) << err.message();
    auto broad = Watch({.interface = kIface}, 100);  // lets the impostor's signals reach the connection
    auto watch = Watch({.sender = "com.example.Owner", .interface = kIface, .member = "Tick"});
    ASSERT_TRUE(broad && watch);

    // The owner of the name is looked up in the background: wait until it is known.
    auto& q = *watch->Queue();
    bool ready = false;
    for (int i = 0; i < 50 && !ready; ++i) {
        Emit(owner.get(), kPath, kIface, "Tick", "ready", 0);
        ready = q.ReceiveFor(100ms).has_value();
    }
    ASSERT_TRUE(ready);
    while (q.ReceiveFor(200ms)) {}

    Emit(peer_.get(), kPath, kIface, "Tick", "impostor", 1);
    Emit(owner.get(), kPath, kIface, "Tick", "owner", 2);
    EXPECT_EQ(ReadUntil(q, 2), std::vector<int32_t> {2});
    // The impostor's signal did reach the connection (the broad watch saw it).
    std::vector<int32_t> broad_seen = ReadUntil(*broad->Queue(), 2);
    EXPECT_NE(std::find(broad_seen.begin(), broad_seen.end(), 1), broad_seen.end());
}

TEST_F(SignalWatchTest, RefusedRuleIsAnErrorAtCreation) {
    struct Case {
        std::string name;
        bus::SignalMatch match;
    };
    const std::vector<Case> cases = {
        {"path", {.path = "not a path"}},
        {"interface", {.interface = "nodots"}},
        {"member", {.interface = kIface, .member = "two words"}},
        {"sender", {.sender = "-bad..name"}},
    };
    const uint32_t before = MatchRules(shared_.get());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto watch = Watch(c.match);
        ASSERT_FALSE(watch);
        EXPECT_EQ(bus::BusErrorName(watch.error()), "org.freedesktop.DBus.Error.MatchRuleInvalid");
        EXPECT_FALSE(watch.error().Text().empty());
    }
    EXPECT_EQ(MatchRules(shared_.get()), before);
}

TEST_F(SignalWatchTest, RuleOverTheBusLimitIsAnErrorAndAFreedSlotCanBeReused) {
    DBusDaemon limited("session", {}, "  <limit name=\"max_match_rules_per_connection\">2</limit>\n");
    auto conn = ConnectBus(limited.address());
    auto make = [&](const std::string& member) {
        return bus::SignalWatch::Create(RefObject(conn.get()), {.interface = kIface, .member = member}, 10);
    };
    auto a = make("A");
    auto b = make("B");
    ASSERT_TRUE(a && b);
    auto c = make("C");
    ASSERT_FALSE(c);
    EXPECT_EQ(bus::BusErrorName(c.error()), "org.freedesktop.DBus.Error.LimitsExceeded");

    // Ending a watch gives its rule back to the bus.
    { bus::SignalWatch ended = std::move(*a); }
    auto again = make("C");
    EXPECT_TRUE(again) << again.error().Text();
}

// The queue holds 10; 100 signals arrive while nobody reads. The dispatch thread must go
// on serving the connection's objects, and the newest signals must be the ones kept.
TEST_F(SignalWatchTest, FullQueueNeverBlocksTheDispatchThread) {
    GDBusNodeInfoPtr node(g_dbus_node_info_new_for_xml(
        "<node><interface name='com.example.Echo'><method name='Echo'>"
        "<arg type='s' direction='in'/><arg type='s' direction='out'/></method></interface></node>",
        nullptr));
    ASSERT_TRUE(node);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer) {
            const char* text = nullptr;
            g_variant_get(params, "(&s)", &text);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", text));
        },
        nullptr, nullptr, {}};
    // Registered from this thread, which has no main context of its own: the method runs on
    // the dispatch thread, like the signal callbacks.
    guint reg = g_dbus_connection_register_object(shared_.get(), "/com/example/Echo", node->interfaces[0], &vtable,
                                                  nullptr, nullptr, nullptr);
    ASSERT_NE(reg, 0u);

    auto watch = Watch({.path = kPath, .interface = kIface, .member = "Tick"}, 10);
    ASSERT_TRUE(watch) << watch.error().Text();
    for (int32_t i = 0; i < 100; ++i) Emit(peer_.get(), kPath, kIface, "Tick", "", i);

    const auto start = std::chrono::steady_clock::now();
    auto echo = CallEcho(peer_.get(), shared_.get(), 5000);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(echo) << echo.error().Text();
    EXPECT_EQ(*echo, "ping");
    EXPECT_LT(took, 2s);

    // The call was dispatched after all 100 signals, so they have all been handled.
    auto& q = *watch->Queue();
    EXPECT_EQ(q.Size(), 10u);
    EXPECT_EQ(q.Dropped(), 90u);
    std::vector<int32_t> kept = ReadUntil(q, 99), want;
    for (int32_t i = 90; i < 100; ++i) want.push_back(i);
    EXPECT_EQ(kept, want);

    // Once read, the queue takes signals again.
    Emit(peer_.get(), kPath, kIface, "Tick", "", 100);
    EXPECT_EQ(ReadUntil(q, 100), std::vector<int32_t> {100});
    g_dbus_connection_unregister_object(shared_.get(), reg);
}

TEST_F(SignalWatchTest, DestroyingTheWatchStopsDelivery) {
    const uint32_t before = MatchRules(shared_.get());
    auto watch = Watch({.path = kPath, .interface = kIface, .member = "Tick"});
    ASSERT_TRUE(watch) << watch.error().Text();
    EXPECT_EQ(MatchRules(shared_.get()), before + 1);

    std::shared_ptr<bus::SignalQueue> q = watch->Queue();
    Emit(peer_.get(), kPath, kIface, "Tick", "", 1);
    ASSERT_TRUE(q->ReceiveFor(5s));
    // A reader waiting on the queue wakes up when the watch goes away.
    auto reader = std::async(std::launch::async, [q] { return q->Receive().has_value(); });
    std::this_thread::sleep_for(50ms);
    { bus::SignalWatch gone = std::move(*watch); }
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(reader.get());
    EXPECT_TRUE(q->Closed());

    Emit(peer_.get(), kPath, kIface, "Tick", "", 2);
    // A second watch on the same signal proves the signal was dispatched...
    auto other = Watch({.path = kPath, .interface = kIface, .member = "Tick"});
    ASSERT_TRUE(other);
    Emit(peer_.get(), kPath, kIface, "Tick", "", 3);
    EXPECT_EQ(ReadUntil(*other->Queue(), 3), std::vector<int32_t> {3});
    // ...and nothing reached the ended one.
    EXPECT_EQ(q->Size(), 0u);
    EXPECT_FALSE(q->ReceiveFor(10ms));
    // Its rule is gone from the bus.
    { bus::SignalWatch gone = std::move(*other); }
    EXPECT_EQ(MatchRules(shared_.get()), before);
}

}  // namespace
