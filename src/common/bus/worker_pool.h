// Runs jobs on background threads without ever making the submitter wait. Jobs are filed
// in lanes (for bus calls: one lane per caller). A lane runs at most `per_lane` jobs at
// once and the pool at most `max_threads`; what does not fit waits in its lane, and free
// threads take the lanes in turn. So a flood of calls queues instead of starting threads
// without limit, and one caller's slow calls never hold every thread while other callers
// wait. `warm` threads stay alive when idle, so a call after a quiet spell does not pay
// for starting a thread; the others end after `idle_limit` without work.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tavrin::bus {

struct PoolLimits {
    std::size_t max_threads = 64;
    std::size_t per_lane = 8;
    std::size_t warm = 1;
    std::chrono::milliseconds idle_limit = std::chrono::seconds(30);
};

class WorkerPool {
public:
    WorkerPool() : WorkerPool(PoolLimits {}) {}
    explicit WorkerPool(PoolLimits limits);
    // Threads idle for `idle_limit` end (none are kept warm).
    explicit WorkerPool(std::chrono::milliseconds idle_limit);
    // Running and queued jobs still finish on their own threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Never blocks. A job that throws is logged and ends only itself.
    void Submit(std::function<void()> job) { Submit({}, std::move(job)); }
    void Submit(const std::string& lane, std::function<void()> job);

    // Threads currently alive (busy or idle), those idle among them, and jobs waiting.
    std::size_t Threads() const;
    std::size_t Idle() const;
    std::size_t Queued() const;

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace tavrin::bus
