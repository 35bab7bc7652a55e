// Background tasks (threads and main-loop callbacks) catch whatever unwinds through them,
// log it with a stack trace and end only themselves; one failing task never takes the
// process down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Runs `body` as the task `name`. A failure that unwinds out of it (a std::exception or
// anything else) is logged at error level as "<name> fail err=<what>,trace=<frames>" and
// stops there. Returns the failure's text, or nothing when the body returned normally.
//
// The trace is the stack where the exception was thrown when that is known (the throw
// happened on this thread), and the stack of the catch otherwise.
std::optional<std::string> RunTask(std::string_view name, const std::function<void()>& body);

// Starts `body` as the task `name` on a thread of its own, which nobody waits for: for work
// of objects that live as long as the process.
void RunDetached(std::string name, std::function<void()> body);

// The calling thread's stack, one frame per line, innermost first, without this
// function's own frame.
std::string StackTrace();

// The background threads of one object, which waits for all of them before it goes away.
// Each runs through RunTask. What the tasks block on (a signal watch whose release ends
// their reads) is held by the group and released when it stops, before it waits.
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { Stop(); }

    // Runs `body` on a thread of its own.
    void Spawn(const char* name, std::function<void()> body);
    // Keeps `thing` until the group stops; false (and `thing` released at once) when it has.
    template <class T>
    bool Hold(T thing) {
        return hold(std::make_shared<T>(std::move(thing)));
    }
    // Sleeps for `d` unless the group stops; false when it has stopped.
    bool Pause(std::chrono::milliseconds d);
    bool Stopping() const { return stopping_.load(); }
    // Marks the group stopping and wakes its pauses, runs `then`, releases what it holds
    // and waits for every task. Idempotent.
    void Stop(const std::function<void()>& then = {});

private:
    bool hold(std::shared_ptr<void> thing);

    std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0;
    std::atomic<bool> stopping_ {false};
    std::vector<std::shared_ptr<void>> held_;
};

}  // namespace tavrin
