// Watching bus signals from a thread of the watcher's own.
//
// A watch adds its match rule synchronously, so a rule the bus refuses is an error of the
// caller, then subscribes on the given (shared) connection. Each matching signal goes to a
// queue of fixed capacity that a background thread of the owner reads. The GLib dispatch
// thread fills that queue and must never wait for a slow reader, or every other object of
// the connection would stop answering; so when the queue is full the OLDEST queued signal
// is dropped (with a log line). Watchers act on the latest state (logged in or out,
// developer mode on or off), which is always the newest signal, so that one must survive.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "common/bus/connection.h"
#include "common/bus/value.h"
#include "common/error.h"
#include "common/task.h"

namespace tavrin::bus {

// Which signals a watch receives; an empty field matches anything.
struct SignalMatch {
    // A unique name, or a well-known name: then only signals of its current owner arrive,
    // so another peer cannot pass itself off as the service.
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;
    // The first argument, when it is a string.
    std::string arg0;

    // The bus match rule: "type='signal'" and each field that is set, quoted.
    std::string Rule() const;
};

// One signal as it arrived.
struct ReceivedSignal {
    std::string sender;  // the unique name of the sending connection
    std::string path;
    std::string interface;
    std::string member;
    Variant body;  // the arguments as one tuple ("()" when there are none)

    // "interface.member".
    std::string Name() const { return interface + "." + member; }
    // How many arguments the signal carries.
    std::size_t Count() const;
    // Argument i, or an empty Variant when there are fewer.
    Variant Arg(std::size_t i) const;
    // Argument i as T, or nullopt when it is missing or of another type.
    template <DBusValue T>
    std::optional<T> ArgAs(std::size_t i) const {
        Variant v = Arg(i);
        if (v.empty()) return std::nullopt;
        return DBusType<T>::FromGVariant(v.get());
    }
    // All arguments, when the body has exactly the types T...
    template <DBusValue... T>
    std::optional<std::tuple<T...>> Args() const {
        if (body.empty()) return std::nullopt;
        return DBusType<std::tuple<T...>>::FromGVariant(body.get());
    }
};

// The queue between the dispatch thread and the watcher's thread. Unlike BoundedQueue,
// putting never waits (the oldest entry makes room) and the queue can be closed; receiving
// waits. Once closed, receiving answers nullopt at once and what was still queued is
// discarded: the watch is gone and its signals are no longer wanted. A capacity of 0 is 1.
class SignalQueue {
public:
    explicit SignalQueue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

    enum class PutResult { kQueued, kDroppedOldest, kClosed };
    PutResult Put(ReceivedSignal s);

    std::optional<ReceivedSignal> Receive();
    template <typename Rep, typename Period>
    std::optional<ReceivedSignal> ReceiveFor(std::chrono::duration<Rep, Period> d) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); }) || closed_) return std::nullopt;
        return PopLocked();
    }

    void Close();
    bool Closed() const;
    std::size_t Size() const;
    std::size_t Capacity() const { return cap_; }
    // Signals dropped so far because the queue was full.
    std::uint64_t Dropped() const;

private:
    ReceivedSignal PopLocked();

    const std::size_t cap_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ReceivedSignal> q_;
    std::uint64_t dropped_ = 0;
    bool closed_ = false;
};

// A signal subscription with its match rule. Destroying it unsubscribes, removes the rule
// from the bus and closes the queue (a reader waiting on it wakes up with nullopt).
//
// Signals are dispatched in the main context that is the thread-default one of the thread
// calling Create: from a thread that pushed none, the global default context, which
// StartMainLoop iterates.
class SignalWatch {
public:
    // Adds the rule, subscribes and returns the watch. A refused rule (malformed, or over the
    // bus's limits) is the bus's error, and nothing stays subscribed.
    static Result<SignalWatch> Create(Connection conn, SignalMatch match, std::size_t capacity);

    SignalWatch(SignalWatch&& o) noexcept;
    SignalWatch& operator=(SignalWatch&& o) noexcept;
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch();

    // The reader's end. It may outlive the watch; it is closed when the watch goes away.
    const std::shared_ptr<SignalQueue>& Queue() const { return queue_; }
    const SignalMatch& Match() const { return match_; }

private:
    SignalWatch(Connection conn, SignalMatch match, std::shared_ptr<SignalQueue> queue, guint id);
    void Release();

    Connection conn_;
    SignalMatch match_;
    std::shared_ptr<SignalQueue> queue_;
    guint id_ = 0;
};

// Watches `match` on `conn` (a reference is taken) and hands each signal to `on_signal` on
// a task of `tasks` named `task_name`. The group holds the watch: its stop releases it,
// which ends the task. A refused rule is the bus's error and starts nothing.
Result<> WatchOnTask(TaskGroup& tasks, const char* task_name, GDBusConnection* conn, SignalMatch match,
                     std::size_t capacity, std::function<void(const ReceivedSignal&)> on_signal);

}  // namespace tavrin::bus
