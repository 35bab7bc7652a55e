// The master switch of synchronisation is one value that both the cloud service and the
// sync service show. Many callers changing it at once, on either service, must neither
// wait on each other nor leave the two services disagreeing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_client.h"
#include "support/ovcloud_fixture.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSyncName = "com.tavrin.sync.Daemon";
constexpr const char* kSyncPath = "/com/tavrin/sync/Daemon";

// The name doubles as the interface: the calls below pass it both as the bus name and as the
// interface of the method.
struct Service {
    const char* name;
    const char* path;
};
constexpr Service kCloud {kOVName, kOVPath};
constexpr Service kSync {kSyncName, kSyncPath};

class MasterSwitch : public OVCloudFixture {
protected:
    // A failed call is recorded as a test failure and read as false, so two failed reads compare
    // equal below yet still fail the test.
    bool Get(const Service& s) {
        BusAnswer a = CallAt(h.session.address(), s.name, s.path, s.name, "SwitcherGet", g_variant_new("(s)", "enabled"));
        EXPECT_TRUE(a.ok()) << s.name << ": " << a.Describe();
        return a.ok() && ReplyBool(a);
    }
};

}  // namespace

TEST_F(MasterSwitch, ConcurrentChangesOnEitherServiceAnswerQuicklyAndLeaveBothAgreeing) {
    StartDaemon();
    LogIn();
    // The sync service has a bus name of its own, so the test waits for it separately before
    // calling it.
    ASSERT_TRUE(WaitForName(h.session.address(), kSyncName, 20s));

    constexpr int kCallers = 16;
    constexpr int kRounds = 4;
    std::vector<GObjectPtr<GDBusConnection>> conns;
    // Each caller gets its own connection, opened before any timing starts, so the measured time
    // covers the call and not the connecting.
    for (int i = 0; i < kCallers; ++i) conns.push_back(ConnectBus(h.session.address()));

    for (const Service& target : {kCloud, kSync}) {
        SCOPED_TRACE(target.name);
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Sized up front so that each thread writes only its own element; no lock is needed,
            // and the vectors must not grow while the threads run.
            std::vector<BusAnswer> answers(kCallers);
            std::vector<std::chrono::milliseconds> took(kCallers);
            std::vector<std::thread> callers;
            for (int i = 0; i < kCallers; ++i)
                callers.emplace_back([&, i] {
                    // Half the callers ask for on and half for off, and the halves swap each
                    // round: caller 0 sends true in round 0 and false in round 1. Which one lands
                    // last is open, so the check below compares the services with each other and
                    // not with a fixed value.
                    const bool on = (i + round) % 2 == 0;
                    const auto start = std::chrono::steady_clock::now();
                    // The 25s limit is far above the 2s allowed below, so a slow call is measured
                    // as slow instead of ending early as a timeout.
                    answers[i] = CallOn(conns[i].get(), target.name, target.path, target.name, "SwitcherSet",
                                        g_variant_new("(sb)", "enabled", on), 25s);
                    took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                });
            // Joining first makes the results safe to read and means every change has been
            // answered before the services are compared.
            for (auto& t : callers) t.join();
            for (int i = 0; i < kCallers; ++i) EXPECT_TRUE(answers[i].ok()) << "caller " << i << ": " << answers[i].Describe();
            EXPECT_LT(*std::max_element(took.begin(), took.end()), 2s) << "a change waited on another";
            EXPECT_EQ(Get(kCloud), Get(kSync)) << "the services disagree on the master switch";
        }
    }

    // And a single change afterwards is seen by both, whichever service took it.
    for (const bool on : {true, false, true}) {
        // The second service is given the value the first has just set, so repeating a value must
        // succeed and leave both unchanged.
        for (const Service& target : {kSync, kCloud}) {
            BusAnswer a = CallAt(h.session.address(), target.name, target.path, target.name, "SwitcherSet",
                                 g_variant_new("(sb)", "enabled", on));
            ASSERT_TRUE(a.ok()) << a.Describe();
            EXPECT_EQ(Get(kCloud), on);
            EXPECT_EQ(Get(kSync), on);
        }
    }
}

namespace {

// Replies and errors count only in all, so calls and signals need not add up to it; self_calls is
// a subset of calls.
struct Traffic {
    std::size_t all = 0, calls = 0, signals = 0, self_calls = 0;
};

// What went over the bus, and how many of the daemon's method calls were addressed to the
// daemon itself (by its unique name or one of its well-known names).
Traffic Count(const BusRecorder& rec, const std::string& daemon) {
    Traffic t;
    for (const auto& m : rec.Messages()) {
        ++t.all;
        const auto type = g_dbus_message_get_message_type(m.get());
        if (type == G_DBUS_MESSAGE_TYPE_SIGNAL) ++t.signals;
        if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL) continue;
        ++t.calls;
        const char* sender = g_dbus_message_get_sender(m.get());
        const char* dest = g_dbus_message_get_destination(m.get());
        // The bus stamps messages with the sender's unique name, so daemon has to be a unique name
        // such as ":1.5"; a well-known name would never match and the count would stay 0.
        if (!sender || !dest || daemon != sender) continue;
        const std::string d = dest;
        if (d == daemon || d == kOVName || d == kSyncName || d == "com.tavrin.tavrinid") ++t.self_calls;
    }
    return t;
}

}  // namespace

TEST_F(MasterSwitch, NeitherALoginNorAChangeOfTheSwitchMakesTheDaemonCallItself) {
    StartDaemon();
    ASSERT_TRUE(WaitForName(h.session.address(), kSyncName, 20s));
    // Asks the bus for the unique name behind the cloud service's name, which Count needs to
    // recognise the daemon as sender.
    BusAnswer owner = CallAt(h.session.address(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kOVName));
    ASSERT_TRUE(owner.ok()) << owner.Describe();
    const gchar* unique = nullptr;
    // "&s" lends a pointer into the reply, valid only while the reply lives, hence the copy into a
    // string.
    g_variant_get(owner.reply.get(), "(&s)", &unique);
    const std::string daemon = unique;

    Traffic login;
    {
        BusRecorder rec(h.session.address(), {});
        LogIn();
        std::this_thread::sleep_for(1s);  // what the login sets off in the background
        login = Count(rec, daemon);
    }
    Traffic sw;
    for (const Service& target : {kCloud, kSync}) {
        // A fresh recorder for each service keeps the first one's messages from being counted
        // twice in the sums.
        BusRecorder rec(h.session.address(), {});
        for (const bool on : {true, false}) {
            BusAnswer a = CallAt(h.session.address(), target.name, target.path, target.name, "SwitcherSet",
                                 g_variant_new("(sb)", "enabled", on));
            ASSERT_TRUE(a.ok()) << a.Describe();
        }
        // Gives messages sent after the answers time to be recorded before counting.
        std::this_thread::sleep_for(500ms);
        const Traffic t = Count(rec, daemon);
        sw.all += t.all;
        sw.self_calls += t.self_calls;
        sw.calls += t.calls;
        sw.signals += t.signals;
    }
    EXPECT_EQ(login.self_calls, 0u);
    EXPECT_EQ(sw.self_calls, 0u);
    // For the record: the traffic itself, which the calls to itself used to inflate.
    std::cout << "login: " << login.all << " messages (" << login.calls << " calls, " << login.signals
              << " signals); four master switch changes: " << sw.all << " messages (" << sw.calls << " calls, "
              << sw.signals << " signals)\n";
}
