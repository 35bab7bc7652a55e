// The shared bus connections, the GLib dispatch thread and the idle-exit watchdog.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/bounded_queue.h"
#include "common/error.h"
#include "common/glib_ptr.h"

namespace tavrin::bus {

// A reference of the holder's own to a bus connection.
using Connection = GObjectPtr<GDBusConnection>;

// The shared session-bus connection, borrowed for immediate use. It is created on the
// first request and replaced only when a request finds it closed; a replaced connection
// is kept (closed) for the life of the process, so a borrowed pointer never dangles.
// Whoever keeps the connection beyond the call takes a reference with KeepSessionBus.
Result<GDBusConnection*> SessionBus();
// The shared system-bus connection, borrowed like SessionBus.
Result<GDBusConnection*> SystemBus();

// The shared connections, with a reference of the caller's own.
Result<Connection> KeepSessionBus();
Result<Connection> KeepSystemBus();

// Starts the thread that iterates the default main context, where bus method calls and
// signal subscriptions of the shared connections are dispatched. Idempotent.
void StartMainLoop();

namespace idle {
// Ticks of the watchdog before the exit condition is asked.
inline constexpr int64_t kLimit = 300;
// The countdown, reset to the limit by the connection filters.
std::atomic<int64_t>& Countdown();
// When the last reset happened (steady clock, nanoseconds since its epoch); the watchdog
// reads it when it wakes, so it need not wake on every tick to notice traffic.
std::atomic<int64_t>& LastReset();
// What the filters do on a message that counts as traffic. The time is left before the
// countdown is reset, so whoever sees the reset also sees its time or a later one.
inline void Reset() {
    LastReset().store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    Countdown().exchange(kLimit);
}
// Whether a message resets the countdown (session: incoming signals do not).
bool Counts(bool system_bus, bool incoming, GDBusMessageType type);
}  // namespace idle

using ExitCondition = std::function<bool()>;
using ExitQueue = std::shared_ptr<BoundedQueue<int>>;

// Starts the idle-exit watchdog. The condition is asked once kLimit ticks after the last
// reset (the thread sleeps until then rather than waking every tick); when it answers true the value 1 is put on the returned queue. Without a
// condition the answer is always true. The tick is one second; under a test root the
// variable TAVRIN_TEST_IDLE_TICK_MS may shorten it.
ExitQueue GracefulExit(ExitCondition cond = {});
ExitQueue GracefulExit(ExitCondition cond, std::chrono::milliseconds tick);

}  // namespace tavrin::bus
