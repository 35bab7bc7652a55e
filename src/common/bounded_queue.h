// A first-in first-out queue of fixed capacity: senders wait while it is full, the
// receiver waits while it is empty, nothing is ever dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tavrin {

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : cap_(capacity) {}

    void Send(T v) {
        std::unique_lock lk(mu_);
        not_full_.wait(lk, [&] { return q_.size() < cap_; });
        q_.push_back(std::move(v));
        not_empty_.notify_one();
    }

    // Puts the value only when there is room; answers whether it did.
    bool TrySend(T v) {
        std::lock_guard lk(mu_);
        if (q_.size() >= cap_) return false;
        q_.push_back(std::move(v));
        not_empty_.notify_one();
        return true;
    }

    T Receive() {
        std::unique_lock lk(mu_);
        not_empty_.wait(lk, [&] { return !q_.empty(); });
        return PopLocked();
    }

    template <typename Rep, typename Period>
    std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> d) {
        std::unique_lock lk(mu_);
        if (!not_empty_.wait_for(lk, d, [&] { return !q_.empty(); })) return std::nullopt;
        return PopLocked();
    }

    std::size_t Size() const {
        std::lock_guard lk(mu_);
        return q_.size();
    }
    std::size_t Capacity() const { return cap_; }

private:
    T PopLocked() {
        T v = std::move(q_.front());
        q_.pop_front();
        not_full_.notify_one();
        return v;
    }

    const std::size_t cap_;
    mutable std::mutex mu_;
    std::condition_variable not_full_, not_empty_;
    std::deque<T> q_;
};

}  // namespace tavrin
