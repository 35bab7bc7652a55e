#include "common/bus/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.h"

namespace tavrin::bus {

struct WorkerPool::State {
    explicit State(std::chrono::milliseconds limit) : idle_limit(limit) {}

    const std::chrono::milliseconds idle_limit;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::size_t waiting = 0;  // threads blocked waiting for a job
    std::size_t threads = 0;
    bool stop = false;
};

namespace {

void RunJob(std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        LOG_ERROR("worker job fail err={}", e.what());
    } catch (...) {
        LOG_ERROR("worker job fail err=unknown exception");
    }
}

void WorkerLoop(const std::shared_ptr<WorkerPool::State>& st);

}  // namespace

WorkerPool::WorkerPool(std::chrono::milliseconds idle_limit) : st_(std::make_shared<State>(idle_limit)) {}

WorkerPool::~WorkerPool() {
    std::lock_guard lk(st_->mu);
    st_->stop = true;
    st_->cv.notify_all();
}

void WorkerPool::Submit(std::function<void()> job) {
    std::unique_lock lk(st_->mu);
    st_->jobs.push_back(std::move(job));
    // Every queued job needs a waiting thread of its own; threads already woken for
    // earlier jobs are still counted as waiting until they take one.
    if (st_->waiting >= st_->jobs.size()) {
        st_->cv.notify_one();
        return;
    }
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

std::size_t WorkerPool::Threads() const {
    std::lock_guard lk(st_->mu);
    return st_->threads;
}

std::size_t WorkerPool::Idle() const {
    std::lock_guard lk(st_->mu);
    return st_->waiting;
}

namespace {

void WorkerLoop(const std::shared_ptr<WorkerPool::State>& st) {
    std::unique_lock lk(st->mu);
    for (;;) {
        if (!st->jobs.empty()) {
            auto job = std::move(st->jobs.front());
            st->jobs.pop_front();
            lk.unlock();
            RunJob(job);
            job = nullptr;  // captured state goes away outside the lock
            lk.lock();
            continue;
        }
        if (st->stop) break;
        ++st->waiting;
        bool got = st->cv.wait_for(lk, st->idle_limit, [&] { return !st->jobs.empty() || st->stop; });
        --st->waiting;
        if (!got) break;  // idle for too long and nothing queued
    }
    --st->threads;
}

}  // namespace

}  // namespace tavrin::bus
