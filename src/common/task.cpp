#include "common/task.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <typeinfo>

#include "common/log.h"

namespace tavrin {
namespace {

constexpr int kMaxFrames = 64;

struct Frames {
    std::array<void*, kMaxFrames> addr {};
    int count = 0;
};

// The stack of the last exception thrown on this thread, with the object it threw, so a
// catch can tell whether the recorded stack belongs to the exception in hand.
struct LastThrow {
    const void* object = nullptr;
    const std::type_info* type = nullptr;
    Frames frames;
};
thread_local LastThrow t_last_throw;

std::string Symbolize(const Frames& f, int skip) {
    if (f.count <= skip) return "(no frames)";
    std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(f.addr.data() + skip, f.count - skip),
                                                       &std::free);
    std::string out;
    for (int i = 0; i < f.count - skip; ++i) {
        if (!out.empty()) out += '\n';
        if (names) {
            out += names.get()[i];
        } else {
            out += fmt::format("{}", f.addr[i + skip]);
        }
    }
    return out;
}

// backtrace() loads the unwinder on its first use, which allocates; doing that at start
// keeps the throw hook from allocating later (an exception may be std::bad_alloc).
[[maybe_unused]] const bool g_unwinder_loaded = [] {
    void* probe[1];
    backtrace(probe, 1);
    return true;
}();

// The trace of the exception being handled: its throw site when this thread recorded it,
// the catch site otherwise (rethrown from another thread, or a non-class exception).
std::string TraceOf(const void* object, const std::type_info* type) {
    const LastThrow& last = t_last_throw;
    if (object && last.object == object && last.type && type && *last.type == *type)
        return Symbolize(last.frames, 1);
    return StackTrace();
}

}  // namespace

std::string StackTrace() {
    Frames f;
    f.count = backtrace(f.addr.data(), kMaxFrames);
    return Symbolize(f, 1);
}

std::optional<std::string> RunTask(std::string_view name, const std::function<void()>& body) {
    std::string what;
    std::string trace;
    try {
        body();
        return std::nullopt;
    } catch (const std::exception& e) {
        what = e.what();
        // The most derived object is the one that was thrown.
        trace = TraceOf(dynamic_cast<const void*>(&e), &typeid(e));
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        what = fmt::format("unknown exception ({})", type ? type->name() : "?");
        trace = TraceOf(nullptr, nullptr);
    }
    LOG_ERROR("{} fail err={},trace={}", name, what, trace);
    return what;
}

void TaskGroup::Spawn(const char* name, std::function<void()> body) {
    {
        std::lock_guard lk(mu_);
        ++running_;
    }
    std::thread([this, name, body = std::move(body)] {
        RunTask(name, body);
        std::lock_guard lk(mu_);
        --running_;
        cv_.notify_all();
    }).detach();
}

bool TaskGroup::hold(std::shared_ptr<void> thing) {
    std::unique_lock lk(mu_);
    if (stopping_) {
        lk.unlock();
        thing.reset();
        return false;
    }
    held_.push_back(std::move(thing));
    return true;
}

bool TaskGroup::Pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, d, [&] { return stopping_.load(); });
}

void TaskGroup::Stop(const std::function<void()>& then) {
    std::vector<std::shared_ptr<void>> held;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        held = std::move(held_);
        held_.clear();
        cv_.notify_all();
    }
    if (then) then();
    held.clear();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
}

void RunDetached(std::string name, std::function<void()> body) {
    std::thread([name = std::move(name), body = std::move(body)] { RunTask(name, body); }).detach();
}

}  // namespace tavrin

// Records the stack of every throw on the calling thread before handing over to the C++
// runtime, so that a task's failure can be logged with where it happened rather than
// where it was caught. Defined in the program, this takes precedence over the runtime's
// own entry for every throw in the process.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    using Throw = void (*)(void*, std::type_info*, void (*)(void*));
    static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    auto& last = tavrin::t_last_throw;
    last.object = object;
    last.type = type;
    last.frames.count = backtrace(last.frames.addr.data(), tavrin::kMaxFrames);
    next(object, type, destroy);
    __builtin_unreachable();
}
}  // namespace __cxxabiv1
