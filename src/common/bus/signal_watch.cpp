/*
 * Feeds signals matched on a bus connection to a reader on another thread. Create adds the match
 * rule and subscribes with a heap-allocated Sink; OnSignal then wraps what GDBus delivers and puts
 * it into the SignalQueue, where Receive waits. Watch and Sink share that queue, so a callback
 * arriving after the watch is gone still finds a live queue and gets kClosed. Release undoes the
 * setup in order: unsubscribe, remove the rule, close the queue, which ends the loop that
 * WatchOnTask runs.
 */
#include "common/bus/signal_watch.h"

#include <exception>
#include <utility>

#include "common/bus/error.h"
#include "common/bus/names.h"
#include "common/glib_ptr.h"
#include "common/log.h"

namespace tavrin::bus {

namespace {

using names::kBusName;
using names::kBusPath;

// A value in a match rule: quoted, with an apostrophe written as '\'' (close the quote,
// an escaped apostrophe, open again), so the value cannot end the quote and add terms.
void AppendTerm(std::string& rule, const char* key, const std::string& value) {
    if (value.empty()) return;
    rule += ',';
    rule += key;
    rule += "='";
    for (char c : value) {
        // The value it's comes out as 'it'\''s'.
        if (c == '\'') rule += "'\\''";
        else rule += c;
    }
    rule += '\'';
}

// GDBus reads NULL as "match anything", while an empty string would be compared literally. The
// pointer borrows from s, so s must outlive the call it is passed to.
const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// What the subscription callback owns; it lives until GDBus has run the last callback.
struct Sink {
    std::shared_ptr<SignalQueue> queue;
    std::string rule;
    bool overflowing = false;  // touched only on the dispatch thread
};

void OnSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface, const gchar* member,
              GVariant* params, gpointer data) {
    auto& sink = *static_cast<Sink*>(data);
    try {
        // GDBus only lends params, and Variant takes over a reference, so one is added first.
        ReceivedSignal s {sender ? sender : "", path ? path : "", iface ? iface : "", member ? member : "",
                          Variant(params ? g_variant_ref(params) : g_variant_new_tuple(nullptr, 0))};
        switch (sink.queue->Put(std::move(s))) {
        // A put that finds room ends the stall and re-arms the warning. With capacity 2 and no
        // reads, signals 3 and 4 both drop but only 3 logs; after one read, 5 fits and 6 logs
        // again.
        case SignalQueue::PutResult::kQueued: sink.overflowing = false; break;
        case SignalQueue::PutResult::kDroppedOldest:
            // Once per stall of the reader, not once per signal of a flood.
            if (!sink.overflowing)
                LOG_WARN("signal queue full ({}), dropped the oldest signal of [{}], {} dropped so far",
                         sink.queue->Capacity(), sink.rule, sink.queue->Dropped());
            sink.overflowing = true;
            break;
        case SignalQueue::PutResult::kClosed: break;
        }
    } catch (const std::exception& e) {
        // Nothing may unwind into GLib's dispatch.
        LOG_ERROR("signal watch [{}] fail err={}", sink.rule, e.what());
    }
}

void RemoveMatch(GDBusConnection* conn, const std::string& rule) {
    // No reply awaited: this runs in destructors, possibly on the dispatch thread.
    g_dbus_connection_call(conn, kBusName, kBusPath, kBusName, "RemoveMatch", g_variant_new("(s)", rule.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace

std::string SignalMatch::Rule() const {
    std::string rule = "type='signal'";
    AppendTerm(rule, "sender", sender);
    AppendTerm(rule, "path", path);
    AppendTerm(rule, "interface", interface);
    AppendTerm(rule, "member", member);
    AppendTerm(rule, "arg0", arg0);
    return rule;
}

std::size_t ReceivedSignal::Count() const {
    // Counting children is valid only on a container, so the type is checked first.
    if (body.empty() || !g_variant_is_container(body.get())) return 0;
    return g_variant_n_children(body.get());
}

Variant ReceivedSignal::Arg(std::size_t i) const {
    // This also covers an empty body, whose count is 0; GLib does not allow an index past the end.
    if (i >= Count()) return {};
    return Variant(g_variant_get_child_value(body.get(), i));
}

SignalQueue::PutResult SignalQueue::Put(ReceivedSignal s) {
    std::lock_guard lk(mu_);
    if (closed_) return PutResult::kClosed;
    PutResult r = PutResult::kQueued;
    // The size never exceeds cap_, so removing one entry is enough, and cap_ is at least 1, so
    // there is one to remove.
    if (q_.size() >= cap_) {
        q_.pop_front();
        ++dropped_;
        r = PutResult::kDroppedOldest;
    }
    q_.push_back(std::move(s));
    cv_.notify_one();
    return r;
}

std::optional<ReceivedSignal> SignalQueue::Receive() {
    std::unique_lock lk(mu_);
    // The predicate covers spurious wakeups and signals queued before the wait began.
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (closed_) return std::nullopt;
    return PopLocked();
}

// The caller must hold mu_ and have seen q_ non-empty; both receivers establish this through their
// wait predicate.
ReceivedSignal SignalQueue::PopLocked() {
    ReceivedSignal s = std::move(q_.front());
    q_.pop_front();
    return s;
}

void SignalQueue::Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
    // Wakes all waiters, since each of them has to see the close, whereas a put has one signal for
    // one reader.
    cv_.notify_all();
}

bool SignalQueue::Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

std::size_t SignalQueue::Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
}

std::uint64_t SignalQueue::Dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
}

Result<SignalWatch> SignalWatch::Create(Connection conn, SignalMatch match, std::size_t capacity) {
    if (!conn) return Fail("signal watch without a connection");
    const std::string rule = match.Rule();
    GErrorOut err;
    // Blocks the calling thread until the bus replies or the default timeout passes.
    GVariantPtr added(g_dbus_connection_call_sync(conn.get(), kBusName, kBusPath, kBusName, "AddMatch",
                                                  g_variant_new("(s)", rule.c_str()), G_VARIANT_TYPE("()"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out()));
    if (!added) return Fail(FromGError(err.get()));

    auto queue = std::make_shared<SignalQueue>(capacity);
    // The unique_ptr keeps the sink until the subscription is known to exist, so the failure path
    // below frees it.
    auto sink = std::make_unique<Sink>(Sink {queue, rule});
    // Our own rule is in place, so GDBus must not add (and later remove) a second one.
    guint id = g_dbus_connection_signal_subscribe(
        conn.get(), OrNull(match.sender), OrNull(match.interface), OrNull(match.member), OrNull(match.path),
        OrNull(match.arg0), G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, OnSignal, sink.get(),
        [](gpointer p) { delete static_cast<Sink*>(p); });
    if (id == 0) {
        // GDBus refused what the bus accepted (it is stricter about a few names).
        RemoveMatch(conn.get(), rule);
        return Fail("cannot subscribe to signals matching " + rule);
    }
    sink.release();  // owned by the subscription from now on
    return SignalWatch(std::move(conn), std::move(match), std::move(queue), id);
}

SignalWatch::SignalWatch(Connection conn, SignalMatch match, std::shared_ptr<SignalQueue> queue, guint id)
    : conn_(std::move(conn)), match_(std::move(match)), queue_(std::move(queue)), id_(id) {}

// Zeroing the source's id keeps its destructor from unsubscribing what now belongs here.
SignalWatch::SignalWatch(SignalWatch&& o) noexcept
    : conn_(std::move(o.conn_)), match_(std::move(o.match_)), queue_(std::move(o.queue_)), id_(std::exchange(o.id_, 0)) {}

SignalWatch& SignalWatch::operator=(SignalWatch&& o) noexcept {
    if (this != &o) {
        // The old subscription must go before its id and connection are overwritten; its reader
        // sees a closed queue.
        Release();
        conn_ = std::move(o.conn_);
        match_ = std::move(o.match_);
        queue_ = std::move(o.queue_);
        id_ = std::exchange(o.id_, 0);
    }
    return *this;
}

SignalWatch::~SignalWatch() { Release(); }

// Can run again without effect, as the first run clears id_ and queue_. The rule text is rebuilt
// from match_, which must therefore still equal what Create sent, because the bus finds the rule
// to remove by its content.
void SignalWatch::Release() {
    if (id_ != 0 && conn_) {
        g_dbus_connection_signal_unsubscribe(conn_.get(), id_);
        RemoveMatch(conn_.get(), match_.Rule());
    }
    id_ = 0;
    if (queue_) queue_->Close();
    queue_.reset();
    conn_.reset();
}

Result<> WatchOnTask(TaskGroup& tasks, const char* task_name, GDBusConnection* conn, SignalMatch match,
                     std::size_t capacity, std::function<void(const ReceivedSignal&)> on_signal) {
    auto watch = SignalWatch::Create(Connection(G_DBUS_CONNECTION(g_object_ref(conn))), std::move(match), capacity);
    if (!watch) return Fail(watch.error());
    // Taken before the watch is moved into the group. The task captures the queue alone, so it
    // does not keep the subscription alive.
    std::shared_ptr<SignalQueue> q = watch->Queue();
    // When Hold answers false, no task starts and the caller still gets success.
    if (!tasks.Hold(std::move(*watch))) return {};
    tasks.Spawn(task_name, [q, on_signal = std::move(on_signal)] {
        while (auto s = q->Receive()) on_signal(*s);
    });
    return {};
}

}  // namespace tavrin::bus
