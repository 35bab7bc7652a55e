#include "common/bus/connection.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/glib_ptr.h"
#include "common/log.h"
#include "common/sysroot.h"
#include "common/task.h"

namespace tavrin::bus {

namespace idle {

std::atomic<int64_t>& Countdown() {
    static std::atomic<int64_t> countdown {kLimit};
    return countdown;
}

std::atomic<int64_t>& LastReset() {
    static std::atomic<int64_t> at {0};
    return at;
}

bool Counts(bool system_bus, bool incoming, GDBusMessageType type) {
    if (system_bus || !incoming) return true;
    return type != G_DBUS_MESSAGE_TYPE_SIGNAL;
}

}  // namespace idle

namespace {

struct Slot {
    std::mutex mu;
    Connection conn;
    // Connections replaced after they closed. Callers may still hold the pointer that
    // SessionBus()/SystemBus() lent them, so the slot keeps them alive instead of freeing
    // them; a reconnect is rare (the bus went away), so this stays small.
    std::vector<Connection> retired;
};

GDBusMessage* IdleFilter(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer system_bus) {
    if (idle::Counts(system_bus != nullptr, incoming, g_dbus_message_get_message_type(msg))) idle::Reset();
    return msg;
}

Result<GDBusConnection*> GetBus(Slot& slot, GBusType type) {
    std::lock_guard lk(slot.mu);
    if (slot.conn && !g_dbus_connection_is_closed(slot.conn.get())) return slot.conn.get();
    GErrorOut err;
    GCharPtr addr(g_dbus_address_get_for_bus_sync(type, nullptr, err.out()));
    if (!addr) return Fail(err.message());
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        addr.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err.out());
    if (!c) return Fail(err.message());
    g_dbus_connection_set_exit_on_close(c, FALSE);
    g_dbus_connection_add_filter(c, IdleFilter, type == G_BUS_TYPE_SYSTEM ? GINT_TO_POINTER(1) : nullptr, nullptr);
    if (slot.conn) slot.retired.push_back(std::move(slot.conn));
    slot.conn.reset(c);
    return c;
}

Result<Connection> KeepBus(Slot& slot, GBusType type) {
    // The slot keeps every connection it handed out alive, so taking the reference after
    // GetBus returned is safe even if another thread reconnects in between.
    auto conn = GetBus(slot, type);
    if (!conn) return Fail(conn.error());
    return RefObject(*conn);
}

// Never destroyed: the connections must outlive every thread that may still use them
// while the process exits.
Slot& SessionSlot() {
    static Slot* slot = new Slot;
    return *slot;
}
Slot& SystemSlot() {
    static Slot* slot = new Slot;
    return *slot;
}

}  // namespace

Result<GDBusConnection*> SessionBus() { return GetBus(SessionSlot(), G_BUS_TYPE_SESSION); }
Result<GDBusConnection*> SystemBus() { return GetBus(SystemSlot(), G_BUS_TYPE_SYSTEM); }
Result<Connection> KeepSessionBus() { return KeepBus(SessionSlot(), G_BUS_TYPE_SESSION); }
Result<Connection> KeepSystemBus() { return KeepBus(SystemSlot(), G_BUS_TYPE_SYSTEM); }

void StartMainLoop() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
            g_main_loop_run(loop);
        }).detach();
    });
}

ExitQueue GracefulExit(ExitCondition cond) {
    std::chrono::milliseconds tick(1000);
    if (UnderTestRoot()) {
        if (const char* v = std::getenv("TAVRIN_TEST_IDLE_TICK_MS"); v && std::atoi(v) > 0)
            tick = std::chrono::milliseconds(std::atoi(v));
    }
    return GracefulExit(std::move(cond), tick);
}

ExitQueue GracefulExit(ExitCondition cond, std::chrono::milliseconds tick) {
    auto q = std::make_shared<BoundedQueue<int>>(1);
    if (!cond) cond = [] { return true; };
    std::thread([q, cond = std::move(cond), tick] {
        RunTask("GracefulExit", [&] {
            using Clock = std::chrono::steady_clock;
            const Clock::duration period = tick * idle::kLimit;
            auto& countdown = idle::Countdown();
            // The limit runs out one period after the last reset: sleep until then, and on
            // waking take a reset seen since (the countdown back at the limit) as a new
            // start counted from its own time. Idle, the thread wakes once a period.
            Clock::time_point deadline = Clock::now() + period;
            bool asked = false;
            for (;;) {
                std::this_thread::sleep_until(deadline);
                int64_t full = idle::kLimit;
                if (countdown.compare_exchange_strong(full, idle::kLimit - 1)) {
                    asked = false;
                    deadline = Clock::time_point(Clock::duration(idle::LastReset().load(std::memory_order_relaxed))) +
                               period;
                    if (deadline > Clock::now()) continue;
                }
                // A condition that answered no is asked again only after the next reset.
                if (!asked) {
                    asked = true;
                    if (cond()) {
                        LOG_DEBUG("程序退出。...\n");
                        q->Send(1);
                        return;
                    }
                }
                deadline = Clock::now() + period;
            }
        });
    }).detach();
    return q;
}

}  // namespace tavrin::bus
