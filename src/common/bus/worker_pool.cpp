#include "common/bus/worker_pool.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/task.h"

namespace tavrin::bus {

struct WorkerPool::State {
    explicit State(PoolLimits l) : limits(l) {
        if (limits.max_threads == 0) limits.max_threads = 1;
        if (limits.per_lane == 0) limits.per_lane = 1;
    }

    struct Lane {
        std::deque<std::function<void()>> jobs;
        std::size_t running = 0;
        bool ready = false;  // listed in `ready`
    };

    PoolLimits limits;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Lane> lanes;
    std::deque<std::string> ready;  // lanes with a job that may start now, in turn
    std::size_t queued = 0;
    std::size_t waiting = 0;   // threads blocked waiting for a job
    std::size_t signalled = 0; // wake-ups sent and not yet taken
    std::size_t finishing = 0; // threads whose job said it is finishing
    std::size_t promised = 0;  // jobs left for finishing threads to take
    std::size_t threads = 0;
    bool stop = false;

    // The anonymous lane "" has no limit of its own.
    std::size_t LaneLimit(const std::string& name) const { return name.empty() ? limits.max_threads : limits.per_lane; }

    // Lists the lane when it has a job it may start.
    void MaybeReady(const std::string& name, Lane& lane) {
        if (!lane.ready && !lane.jobs.empty() && lane.running < LaneLimit(name)) {
            lane.ready = true;
            ready.push_back(name);
        }
    }

    // The next job in turn, with its lane's name; false when none may start.
    bool Take(std::function<void()>& job, std::string& name) {
        if (ready.empty()) return false;
        name = std::move(ready.front());
        ready.pop_front();
        Lane& lane = lanes[name];
        lane.ready = false;
        job = std::move(lane.jobs.front());
        lane.jobs.pop_front();
        --queued;
        ++lane.running;
        MaybeReady(name, lane);
        return true;
    }

    void Finish(const std::string& name) {
        auto it = lanes.find(name);
        --it->second.running;
        if (it->second.jobs.empty() && it->second.running == 0) {
            lanes.erase(it);
            return;
        }
        MaybeReady(name, it->second);
    }
};

namespace {

// The pool the calling thread works for, and whether its job said it is finishing.
thread_local WorkerPool::State* t_pool = nullptr;
thread_local bool t_finishing = false;

void RunJob(std::function<void()>& job) { RunTask("worker job", job); }

// Hands the heap's free pages back after a burst: the threads it started are gone, and
// their share of the heap would otherwise stay resident until the next burst.
void TrimHeap() { malloc_trim(0); }

void WorkerLoop(const std::shared_ptr<WorkerPool::State>& st) {
    t_pool = st.get();
    std::unique_lock lk(st->mu);
    bool retired = false;
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
        std::function<void()> job;
        std::string lane;
        if (st->Take(job, lane)) {
            lk.unlock();
            RunJob(job);
            job = nullptr;  // captured state goes away outside the lock
            lk.lock();
            if (t_finishing) {
                t_finishing = false;
                --st->finishing;
                // A job promised to this thread is taken below, with any other.
                st->promised = std::min(st->promised, st->finishing);
            }
            st->Finish(lane);
            idle_since = std::chrono::steady_clock::now();
            continue;
        }
        if (st->stop) break;
        // One wait per round, not a wait for a job: a thread woken for a job that another
        // thread took first must count as waiting again, or the wake-ups it was sent stay
        // counted as pending and every later call starts a thread of its own.
        ++st->waiting;
        bool timed_out = false;
        if (st->threads <= st->limits.warm)
            st->cv.wait(lk);
        else
            timed_out = st->cv.wait_until(lk, idle_since + st->limits.idle_limit) == std::cv_status::timeout;
        --st->waiting;
        if (st->signalled > 0) --st->signalled;
        if (timed_out && st->ready.empty() && !st->stop) {  // idle for too long and nothing to do
            retired = true;
            break;
        }
    }
    --st->threads;
    const bool burst_over = retired && st->threads <= st->limits.warm;
    lk.unlock();
    t_pool = nullptr;
    if (burst_over) TrimHeap();
}

}  // namespace

WorkerPool::WorkerPool(PoolLimits limits) : st_(std::make_shared<State>(limits)) {}

WorkerPool::WorkerPool(std::chrono::milliseconds idle_limit)
    : WorkerPool(PoolLimits {.warm = 0, .idle_limit = idle_limit}) {}

WorkerPool::~WorkerPool() {
    std::lock_guard lk(st_->mu);
    st_->stop = true;
    st_->cv.notify_all();
}

void WorkerPool::Submit(const std::string& lane_name, std::function<void()> job) {
    std::unique_lock lk(st_->mu);
    auto& lane = st_->lanes[lane_name];
    lane.jobs.push_back(std::move(job));
    ++st_->queued;
    st_->MaybeReady(lane_name, lane);
    // At its lane's limit the job waits for one of the lane's running jobs to end.
    if (lane.running + lane.jobs.size() > st_->LaneLimit(lane_name)) return;
    // Every job that may start needs a thread of its own: wake an idle one that has not
    // been woken yet, or start one while under the limit.
    if (st_->waiting > st_->signalled) {
        ++st_->signalled;
        st_->cv.notify_one();
        return;
    }
    // A thread whose job has sent its reply takes this job when it comes round; under a
    // steady load of calls, each sent the moment the previous reply arrived, this keeps
    // the pool at one thread per caller instead of growing to its limit.
    if (st_->finishing > st_->promised) {
        ++st_->promised;
        return;
    }
    if (st_->threads >= st_->limits.max_threads) return;  // a busy thread takes it when free
    ++st_->threads;
    lk.unlock();
    try {
        std::thread([st = st_] { WorkerLoop(st); }).detach();
    } catch (const std::system_error& e) {
        // The job stays queued; a running thread takes it when it is free.
        LOG_ERROR("worker start fail err={}", e.what());
        std::lock_guard relock(st_->mu);
        --st_->threads;
    }
}

void WorkerPool::JobFinishing() {
    State* st = t_pool;
    if (!st || t_finishing) return;
    std::lock_guard lk(st->mu);
    t_finishing = true;
    ++st->finishing;
}

std::size_t WorkerPool::Threads() const {
    std::lock_guard lk(st_->mu);
    return st_->threads;
}

std::size_t WorkerPool::Idle() const {
    std::lock_guard lk(st_->mu);
    return st_->waiting;
}

std::size_t WorkerPool::Queued() const {
    std::lock_guard lk(st_->mu);
    return st_->queued;
}

}  // namespace tavrin::bus
