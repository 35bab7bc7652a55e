// The keyring deadline: a slow call returns the timeout at the deadline and still
// finishes on its own; concurrent calls never see each other's results.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "daemon/keyring.h"
#include "support/log_capture.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::daemon;
using namespace std::chrono_literals;

// Exercises WithDeadline, which hands back a call's own result if it comes in time and a timeout
// error otherwise. Lambdas stand in for the keyring client: they sleep, answer, fail or throw. A
// call that missed its deadline is not cancelled, so the tests that leave such calls behind wait
// for CallsInFlight to drop to zero before they end.
TEST(KeyringDeadline, LateCallTimesOutAndStillTakesEffect) {
    // The late call writes to this local by reference after WithDeadline has returned, so the test
    // must not end before that call does.
    std::atomic<bool> written {false};
    auto start = std::chrono::steady_clock::now();
    auto r = keyring::detail::WithDeadline<void>(500ms, keyring::kSetTimeoutText, [&]() -> Result<> {
        std::this_thread::sleep_for(3s);
        written = true;
        return {};
    });
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "设置keyring接口超时");
    EXPECT_TRUE(r.error().Is(keyring::kTimeoutTag));
    // The bound leaves two seconds of slack over the 500ms deadline for a loaded machine, yet
    // stays under the 3s sleep.
    EXPECT_LT(waited, 2500ms) << "the caller must not wait for the slow call";
    EXPECT_FALSE(written.load());
    // The abandoned call goes on and its effect lands later.
    EXPECT_TRUE(test::WaitFor([&] { return written.load(); }, 10s));
    // The flag is set before the call returns, so the count may reach zero a little later and is
    // awaited separately.
    EXPECT_TRUE(test::WaitFor([] { return keyring::detail::CallsInFlight().load() == 0; }, 5s));
}

TEST(KeyringDeadline, TimelyAnswerIsReturnedAsIs) {
    auto ok = keyring::detail::WithDeadline<std::string>(1s, keyring::kGetTimeoutText,
                                                         []() -> Result<std::string> { return "s3cret"; });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "s3cret");
    // An error the call returns itself must pass through with its own tag and not be taken for a
    // timeout.
    auto err = keyring::detail::WithDeadline<std::string>(1s, keyring::kGetTimeoutText, []() -> Result<std::string> {
        return Fail(keyring::kNotFoundText, keyring::kNotFoundTag);
    });
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().Is(keyring::kNotFoundTag));
    EXPECT_FALSE(err.error().Is(keyring::kTimeoutTag));
}

TEST(KeyringDeadline, ConcurrentCallsKeepTheirOwnResults) {
    // Half of the calls are late; a late answer must never reach another caller.
    constexpr int kCalls = 40;
    std::vector<std::thread> callers;
    std::atomic<int> wrong {0}, timeouts {0};
    for (int i = 0; i < kCalls; ++i)
        callers.emplace_back([&, i] {
            // The index is captured by value because a late call outlives the caller's thread,
            // where i lives.
            auto r = keyring::detail::WithDeadline<std::string>(1500ms, keyring::kGetTimeoutText,
                                                                [i]() -> Result<std::string> {
                                                                    // Odd calls sleep well past the 1500ms deadline;
                                                                    // even ones answer at once.
                                                                    if (i % 2) std::this_thread::sleep_for(4s);
                                                                    return "value-" + std::to_string(i);
                                                                });
            if (!r) {
                ++timeouts;
                if (i % 2 == 0) ++wrong;  // a quick call must not time out
            } else if (*r != "value-" + std::to_string(i)) {
                // Each answer carries its caller's index, so any other text came from a different
                // call.
                ++wrong;
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Of indexes 0 to 39, the 20 odd ones must time out, no more and no fewer.
    EXPECT_EQ(timeouts.load(), kCalls / 2);
    EXPECT_TRUE(test::WaitFor([] { return keyring::detail::CallsInFlight().load() == 0; }, 10s));
}

TEST(KeyringDeadline, CallThatThrowsIsAnErrorAndIsLoggedWithItsTrace) {
    // Created before the call so that the line logged during it is captured.
    test::LogCapture log;
    auto r = keyring::detail::WithDeadline<std::string>(1s, keyring::kGetTimeoutText, []() -> Result<std::string> {
        throw std::runtime_error("client blew up");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "client blew up");
    EXPECT_FALSE(r.error().Is(keyring::kTimeoutTag));
    // The match stops at "trace=", so the content of the trace is not pinned.
    EXPECT_TRUE(log.Contains("keyring call fail err=client blew up,trace=")) << log.Text();
    EXPECT_TRUE(test::WaitFor([] { return keyring::detail::CallsInFlight().load() == 0; }, 5s));
}
