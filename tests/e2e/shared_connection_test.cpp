// Who owns the shared bus connections: a holder's reference and a borrowed pointer both
// stay valid when the slot reconnects after the bus went away.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "common/bus/connection.h"
#include "common/glib_ptr.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

// Becomes null when the object is finalised.
struct WeakWatch {
    explicit WeakWatch(GDBusConnection* c) : obj(c) { g_object_add_weak_pointer(G_OBJECT(c), &obj); }
    ~WeakWatch() {
        if (obj) g_object_remove_weak_pointer(G_OBJECT(obj), &obj);
    }
    gpointer obj;
};

TEST(SharedConnection, KeptReferenceIsTheSharedConnection) {
    DBusDaemon session("session");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
    auto borrowed = bus::SessionBus();
    auto kept = bus::KeepSessionBus();
    ASSERT_TRUE(borrowed && kept);
    EXPECT_EQ(kept->get(), *borrowed);
    const guint refs = G_OBJECT(*borrowed)->ref_count;
    {
        auto another = bus::KeepSessionBus();
        ASSERT_TRUE(another);
        EXPECT_EQ(G_OBJECT(*borrowed)->ref_count, refs + 1);
    }
    EXPECT_EQ(G_OBJECT(*borrowed)->ref_count, refs);

    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/socket", 1);
    EXPECT_FALSE(bus::KeepSystemBus());
}

TEST(SharedConnection, ReconnectLeavesHeldAndBorrowedConnectionsAlive) {
    // As in the programs: the dispatch thread runs, so GDBus lets go of its own references
    // to a closed connection.
    bus::StartMainLoop();
    auto first = std::make_unique<DBusDaemon>("system");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", first->address().c_str(), 1);
    auto borrowed = bus::SystemBus();
    ASSERT_TRUE(borrowed);
    GDBusConnection* old = *borrowed;
    WeakWatch weak(old);
    auto kept = bus::KeepSystemBus();
    ASSERT_TRUE(kept);

    first.reset();  // the bus goes away; the connection closes
    ASSERT_TRUE(WaitFor([&] { return g_dbus_connection_is_closed(kept->get()); }, 5s));

    DBusDaemon second("system");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", second.address().c_str(), 1);
    auto fresh = bus::SystemBus();
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, old);
    EXPECT_FALSE(g_dbus_connection_is_closed(*fresh));
    auto kept_fresh = bus::KeepSystemBus();
    ASSERT_TRUE(kept_fresh);
    EXPECT_EQ(kept_fresh->get(), *fresh);

    // The holder's connection is still an object, closed: using it is an error, not a crash.
    EXPECT_NE(weak.obj, nullptr);
    GErrorOut err;
    GVariantPtr reply(g_dbus_connection_call_sync(kept->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, err.out()));
    EXPECT_FALSE(reply);
    EXPECT_TRUE(err);

    // Once the holder lets go, a pointer borrowed before the reconnect still points at a
    // live (closed) connection.
    kept->reset();
    std::this_thread::sleep_for(200ms);  // let pending main-context callbacks drop their references
    ASSERT_NE(weak.obj, nullptr);
    EXPECT_TRUE(g_dbus_connection_is_closed(old));
}

}  // namespace
