// Runs jobs on background threads without ever making the submitter wait: an idle thread
// takes the job, or a new thread is started for it. A burst of slow jobs therefore never
// delays a quick one behind it. Threads left idle for a while end by themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tavrin::bus {

class WorkerPool {
public:
    explicit WorkerPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
    // Running and queued jobs still finish on their own threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Never blocks. A job that throws is logged and ends only itself.
    void Submit(std::function<void()> job);

    // Threads currently alive (busy or idle), and those idle among them.
    std::size_t Threads() const;
    std::size_t Idle() const;

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace tavrin::bus
