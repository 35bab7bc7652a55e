// The user's keyring, reached through the Secret Service on the session bus. An entry is
// addressed by a service and a user name and holds one secret text. Every operation is
// bounded by a one-second deadline, so a locked or unresponsive keyring never stalls the
// caller: past the deadline the caller gets the timeout error and the keyring call goes
// on by itself, its result discarded (a late Set or Delete still takes effect).
//
// Items are stored as earlier installations stored them, so their entries keep being
// found: attributes exactly "service" and "username", the label
// "Password for '<user>' on '<service>'", content type "text/plain; charset=utf8", in the
// "login" collection, or in the default collection when there is no "login" collection.
// Reads and deletions look in that same one collection only: an item with the same
// attributes in another collection (another application's, say) is never returned or
// removed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "common/error.h"
#include "common/log.h"
#include "common/task.h"

namespace tavrin::daemon::keyring {

inline constexpr const char* kNotFoundTag = "keyring.not_found";
inline constexpr const char* kTimeoutTag = "keyring.timeout";

inline constexpr const char* kNotFoundText = "secret not found in keyring";
inline constexpr const char* kGetTimeoutText = "查询keyring接口超时";
inline constexpr const char* kSetTimeoutText = "设置keyring接口超时";
inline constexpr const char* kDeleteTimeoutText = "删除keyring接口超时";

inline constexpr std::chrono::milliseconds kDeadline {1000};

Result<std::string> Get(const std::string& service, const std::string& user);
// Replaces an existing entry with the same service and user.
Result<> Set(const std::string& service, const std::string& user, const std::string& secret);
// Deleting an entry that does not exist fails with the not-found error.
Result<> Delete(const std::string& service, const std::string& user);

namespace detail {

// Keyring calls that have not finished yet, including those whose caller gave up.
std::atomic<int>& CallsInFlight();

// Lets go of the proxy kept between calls (and with it the bus connection), as the next
// call does by itself once the connection has closed. For tests that move the process to
// a new bus and reach the keyring by other means before the next call.
void ReleaseService();

// Runs `op` on a short-lived thread of its own and waits for it up to `deadline`. Each
// call has its own result slot; a late result is dropped with the slot when the thread
// ends. On timeout the text is logged and returned as an error tagged kTimeoutTag.
template <typename T>
Result<T> WithDeadline(std::chrono::milliseconds deadline, const char* timeout_text, std::function<Result<T>()> op) {
    std::promise<Result<T>> slot;
    std::future<Result<T>> result = slot.get_future();
    CallsInFlight().fetch_add(1);
    try {
        std::thread([slot = std::move(slot), op = std::move(op)]() mutable {
            bool answered = false;
            auto failure = RunTask("keyring call", [&] {
                slot.set_value(op());
                answered = true;
            });
            if (failure && !answered) slot.set_value(std::unexpected(Error(*failure)));
            CallsInFlight().fetch_sub(1);
        }).detach();
    } catch (const std::system_error& e) {
        CallsInFlight().fetch_sub(1);
        return std::unexpected(Error(std::string("keyring call not started: ") + e.what()));
    }
    if (result.wait_for(deadline) == std::future_status::ready) return result.get();
    LOG_ERROR("{}", timeout_text);
    return std::unexpected(Error(timeout_text, kTimeoutTag));
}

}  // namespace detail

}  // namespace tavrin::daemon::keyring
