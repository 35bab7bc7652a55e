// Runs jobs on background threads without ever making the submitter wait. Jobs are filed
// in lanes (for bus calls: one lane per caller). A lane runs at most `per_lane` jobs at
// once and the pool at most `max_threads`; what does not fit waits in its lane, and free
// threads take the lanes in turn. So a flood of calls queues instead of starting threads
// without limit, and one caller's slow calls never hold every thread while other callers
// wait. `warm` threads stay alive when idle, so a call after a quiet spell does not pay
// for starting a thread; the others end after `idle_limit` without work, and when a burst
// has ended that way the heap's free pages go back to the system.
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
    // A burst's extra threads end seconds after it, taking their stacks with them.
    std::chrono::milliseconds idle_limit = std::chrono::seconds(5);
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

    // Called by a job that has done its work (its reply is sent) and only returns now:
    // the thread counts as free, so a job submitted meanwhile waits the moment it takes
    // to come round instead of starting a thread. Does nothing outside a worker.
    static void JobFinishing();

    // Threads currently alive (busy or idle), those idle among them, and jobs waiting.
    std::size_t Threads() const;
    std::size_t Idle() const;
    std::size_t Queued() const;

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace tavrin::bus
