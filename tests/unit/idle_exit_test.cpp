// Shared bus connections and the idle countdown they feed, on real private buses.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/bus/connection.h"
#include "common/glib_ptr.h"
#include "support/bus_client.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;

// Runs bus traffic over private session and system daemons to see which of it winds the idle
// countdown back to its limit, then drives the watchdog that consumes that countdown. The
// fixture's daemons are built as members before SetUp points the two address variables at them, so
// the shared connections requested later land on private buses. The watchdog tests open no bus;
// they use a 1ms tick and read the queue that GracefulExit returns. The countdown is reached
// through a global accessor, so the traffic test stores 5, a value below the limit, to make a
// reset visible.
class SharedBuses : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument makes setenv replace an address inherited from the environment.
        setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", system.address().c_str(), 1);
        bus::StartMainLoop();
    }
    DBusDaemon session {"session"};
    DBusDaemon system {"system"};
};

TEST_F(SharedBuses, ConcurrentRequestsGetTheSameConnection) {
    std::vector<GDBusConnection*> got(8);
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            // A failed request is recorded as null in this thread's own slot, so the vector needs
            // no lock and the main thread judges after the joins.
            auto c = bus::SessionBus();
            got[i] = c ? *c : nullptr;
        });
    for (auto& t : ts) t.join();
    // Eight failed requests would also compare equal to each other, so null is ruled out first.
    ASSERT_NE(got[0], nullptr);
    for (auto* c : got) EXPECT_EQ(c, got[0]);
    auto sys = bus::SystemBus();
    ASSERT_TRUE(sys);
    EXPECT_NE(*sys, got[0]);
}

TEST_F(SharedBuses, UnreachableBusIsAnErrorAndLeavesTheSlotEmpty) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/socket", 1);
    EXPECT_FALSE(bus::SystemBus());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", system.address().c_str(), 1);
    // Succeeds only if the failure above was not kept as the answer for later requests.
    EXPECT_TRUE(bus::SystemBus());
}

TEST_F(SharedBuses, WhichTrafficResetsTheCountdown) {
    GDBusConnection* sess = *bus::SessionBus();
    GDBusConnection* sys = *bus::SystemBus();
    SignalRecorder sess_seen(sess, "com.example.Probe", "Tick");
    SignalRecorder sys_seen(sys, "com.example.Probe", "Tick");
    // The peers are separate connections, so what they send reaches the shared ones as incoming
    // traffic.
    auto sess_peer = ConnectBus(session.address());
    auto sys_peer = ConnectBus(system.address());
    // Let the AddMatch calls (outgoing traffic) finish before the checks.
    std::this_thread::sleep_for(200ms);
    auto& countdown = bus::idle::Countdown();

    // An incoming signal on the session bus does not reset.
    countdown.store(5);
    g_dbus_connection_emit_signal(sess_peer.get(), nullptr, "/p", "com.example.Probe", "Tick", nullptr, nullptr);
    g_dbus_connection_flush_sync(sess_peer.get(), nullptr, nullptr);
    // The unchanged value means something only once the signal has arrived, so the recorder is
    // awaited before the countdown is read.
    ASSERT_TRUE(sess_seen.WaitCount(1, 5s));
    EXPECT_EQ(countdown.load(), 5);

    // An incoming signal on the system bus does.
    g_dbus_connection_emit_signal(sys_peer.get(), nullptr, "/p", "com.example.Probe", "Tick", nullptr, nullptr);
    g_dbus_connection_flush_sync(sys_peer.get(), nullptr, nullptr);
    ASSERT_TRUE(sys_seen.WaitCount(1, 5s));
    // The countdown still held 5 from the session check, so reaching the limit shows this signal's
    // effect.
    EXPECT_EQ(countdown.load(), bus::idle::kLimit);

    // An incoming method call on the session bus does.
    countdown.store(5);
    // GDBus answers the Peer interface itself, so no object has to be exported on the shared
    // connection.
    BusAnswer reply = CallOn(sess_peer.get(), g_dbus_connection_get_unique_name(sess), "/",
                             "org.freedesktop.DBus.Peer", "Ping", nullptr, 5s);
    ASSERT_TRUE(reply.ok()) << reply.Describe();
    EXPECT_EQ(countdown.load(), bus::idle::kLimit);

    // Anything the process sends on the session bus does, signals included.
    countdown.store(5);
    g_dbus_connection_emit_signal(sess, nullptr, "/p", "com.example.Probe", "Out", nullptr, nullptr);
    g_dbus_connection_flush_sync(sess, nullptr, nullptr);
    EXPECT_EQ(countdown.load(), bus::idle::kLimit);
}

TEST(IdleWatchdog, AsksOnceAfterTheRunDownAndAgainOnlyAfterAReset) {
    std::atomic<int> asked {0};
    auto started = std::chrono::steady_clock::now();
    std::atomic<int64_t> first_ms {0}, second_ms {0};
    auto q = bus::GracefulExit(
        [&] {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  started)
                                .count();
            // The first answer is false to keep the watchdog waiting; the second is true and lets
            // it finish.
            if (asked.fetch_add(1) == 0) {
                first_ms = ms;
                return false;
            }
            second_ms = ms;
            return true;
        },
        1ms);
    ASSERT_TRUE(WaitFor([&] { return asked.load() == 1; }, 10s));
    // With a 1ms tick, a limit of N ticks takes at least N milliseconds, so the two numbers
    // compare directly.
    EXPECT_GE(first_ms.load(), bus::idle::kLimit) << "the condition waits for the full limit of ticks";
    // A false answer is not asked again while nothing resets the countdown.
    EXPECT_FALSE(q->ReceiveFor(1500ms));
    EXPECT_EQ(asked.load(), 1);
    // Read just before the reset, so the interval measured from it cannot come out shorter than
    // the real one.
    const auto reset_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    bus::idle::Reset();
    auto v = q->ReceiveFor(10s);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 1);
    EXPECT_EQ(asked.load(), 2);
    EXPECT_GE(second_ms.load() - reset_ms, bus::idle::kLimit) << "the full limit counts from the reset itself";
}

TEST(IdleWatchdog, WithoutAConditionItExits) {
    // An empty condition counts as consent, so the run-down alone delivers the exit.
    auto q = bus::GracefulExit({}, 1ms);
    EXPECT_TRUE(q->ReceiveFor(10s));
}
