// A background task that fails logs "<name> fail err=<what>,trace=<stack>" and ends alone;
// the process and the other tasks go on.
#include "common/task.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The trace part of the logged failure of `name`.
std::string LoggedTrace(const std::string& log, const std::string& name) {
    auto at = log.find(name + " fail err=");
    if (at == std::string::npos) return {};
    auto trace = log.find(",trace=", at);
    return trace == std::string::npos ? std::string() : log.substr(trace + 7);
}

std::string g_stack_at_throw;

[[gnu::noinline]] void ThrowDeeper() {
    g_stack_at_throw = StackTrace();
    throw std::runtime_error("disk on fire");
}

[[gnu::noinline]] void ThrowDeep() {
    ThrowDeeper();
    asm volatile("");  // keeps the call above from becoming a jump
}

}  // namespace

TEST(RunTask, FailureIsLoggedWithTheStackWhereItWasThrown) {
    test::LogCapture log;
    bool after = false;
    auto failure = RunTask("sync MonitorNew", [] { ThrowDeep(); });
    after = true;
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "disk on fire");
    EXPECT_TRUE(after);

    EXPECT_TRUE(log.Contains("error\tsync MonitorNew fail err=disk on fire,trace=")) << log.Text();
    auto trace = Lines(LoggedTrace(log.Text(), "sync MonitorNew"));
    auto at_throw = Lines(g_stack_at_throw);
    ASSERT_GE(trace.size(), 3u) << log.Text();
    ASSERT_GE(at_throw.size(), 3u);
    // The innermost frames differ (the throw and the StackTrace call sit at different
    // places in ThrowDeeper, and a sanitizer may add its own frame for the throw); the
    // callers are the same frames: ThrowDeep, then the task body.
    ASSERT_GE(at_throw.size(), 4u);
    auto caller = std::find(trace.begin(), trace.end(), at_throw[2]);
    ASSERT_NE(caller, trace.end()) << "logged:\n" << LoggedTrace(log.Text(), "sync MonitorNew")
                                   << "\nat throw:\n" << g_stack_at_throw;
    ASSERT_NE(caller + 1, trace.end());
    EXPECT_EQ(*(caller + 1), at_throw[3]);
    EXPECT_LE(caller - trace.begin(), 3) << "the trace starts where the exception was thrown";
}

TEST(RunTask, AnythingThrownIsCaughtAndABodyThatReturnsLogsNothing) {
    test::LogCapture log;
    EXPECT_FALSE(RunTask("quiet", [] {}));
    EXPECT_FALSE(log.Contains("quiet fail"));

    auto odd = RunTask("odd", [] { throw 42; });
    ASSERT_TRUE(odd);
    EXPECT_NE(odd->find("unknown exception"), std::string::npos) << *odd;
    EXPECT_TRUE(log.Contains("odd fail err=unknown exception")) << log.Text();
    EXPECT_FALSE(LoggedTrace(log.Text(), "odd").empty());
}

TEST(RunTask, ExceptionCarriedFromAnotherThreadStillGetsATrace) {
    test::LogCapture log;
    // Thrown on one thread, rethrown on this one: the stack here is all there is.
    std::future<void> f = std::async(std::launch::async, [] { throw std::logic_error("from afar"); });
    f.wait();
    auto failure = RunTask("relay", [&] { f.get(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "from afar");
    auto trace = Lines(LoggedTrace(log.Text(), "relay"));
    EXPECT_GE(trace.size(), 2u) << log.Text();
}

TEST(RunTask, FailingThreadEndsAloneAndOthersGoOn) {
    test::LogCapture log;
    std::vector<std::thread> tasks;
    std::atomic<int> finished {0};
    for (int i = 0; i < 4; ++i)
        tasks.emplace_back([i, &finished] {
            RunTask("worker " + std::to_string(i), [i] {
                if (i % 2 == 0) throw std::out_of_range("index " + std::to_string(i));
            });
            ++finished;
        });
    for (auto& t : tasks) t.join();
    EXPECT_EQ(finished.load(), 4);
    EXPECT_TRUE(log.Contains("worker 0 fail err=index 0,trace=")) << log.Text();
    EXPECT_TRUE(log.Contains("worker 2 fail err=index 2,trace=")) << log.Text();
    EXPECT_FALSE(log.Contains("worker 1 fail"));
    EXPECT_FALSE(log.Contains("worker 3 fail"));
}

// Stopping wakes a paused task, releases what the group holds before it waits (a task
// reading from it would otherwise never end), and waits for every task, a failing one too.
TEST(TaskGroup, StopEndsPausedAndBlockedTasksAndWaitsForAll) {
    test::LogCapture log;
    // A blocking reader that ends when its source goes away, like a signal queue.
    struct Source {
        std::shared_ptr<std::promise<void>> closed = std::make_shared<std::promise<void>>();
        Source() = default;
        Source(Source&&) = default;
        ~Source() {
            if (closed) closed->set_value();
        }
    };
    std::atomic<int> ended {0};
    auto group = std::make_unique<TaskGroup>();
    Source source;
    std::shared_future<void> gone = source.closed->get_future().share();
    ASSERT_TRUE(group->Hold(std::move(source)));
    group->Spawn("reader", [gone, &ended] {
        gone.wait();
        ++ended;
    });
    group->Spawn("sleeper", [&] {
        EXPECT_FALSE(group->Pause(1h));
        ++ended;
    });
    group->Spawn("failing", [] { throw std::runtime_error("boom"); });
    std::atomic<bool> then_ran {false};
    const auto t0 = std::chrono::steady_clock::now();
    group->Stop([&] { then_ran = true; });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_TRUE(then_ran);
    EXPECT_EQ(ended.load(), 2);
    EXPECT_TRUE(group->Stopping());
    EXPECT_TRUE(log.Contains("failing fail err=boom"));

    // Once stopped, nothing more is held and a pause ends at once.
    Source late;
    std::shared_future<void> late_gone = late.closed->get_future().share();
    EXPECT_FALSE(group->Hold(std::move(late)));
    EXPECT_EQ(late_gone.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(group->Pause(1h));
}
