// The process-wide message queue: bounded, first in first out, senders wait, nothing lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <variant>

#include "daemon/msg_queue.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::daemon;
using namespace std::chrono_literals;

namespace {

// Exercises the one queue that MsgQueue returns to the whole process, through SendMsg on one side
// and Receive or ReceiveFor on the other. Since the tests share that queue, those that send call
// Drain first, which takes messages with a zero wait until none is left. The blocking tests send
// from threads of their own and read on the test's thread, so a full queue can always be emptied.
void Drain() {
    while (MsgQueue().ReceiveFor(0ms)) {
    }
}

}  // namespace

TEST(MsgQueue, KindsKeepTheirValues) {
    EXPECT_EQ(MsgSessionClear, 1);
    EXPECT_EQ(MsgLoginSucc, 3);
    EXPECT_EQ(MsgLastSyncTime, 4);
    EXPECT_EQ(MsgBackendCfg, 5);
    EXPECT_EQ(MsgSwitcherRefresh, 6);
    EXPECT_EQ(MsgQueue().Capacity(), 150u);
}

TEST(MsgQueue, HundredFiftyFirstSenderWaitsUntilOneIsTaken) {
    Drain();
    // This fills the queue to its last place with nobody reading, so a single message left over
    // from before would make the loop block.
    for (int i = 0; i < 150; ++i) SendMsg({MsgLastSyncTime, int64_t {i}});
    ASSERT_EQ(MsgQueue().Size(), 150u);

    std::atomic<bool> sent {false};
    std::thread late([&] {
        SendMsg({MsgLoginSucc, std::string("union-151")});
        sent = true;
    });
    // The pause gives the thread time to get through if the queue wrongly lets it. A slow start of
    // the thread cannot make the check below fail.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(sent.load()) << "the 151st message must wait for room";
    EXPECT_EQ(MsgQueue().Size(), 150u);

    // Taking the oldest message, number 0, frees the one place the late sender is waiting for.
    MsgSt first = MsgQueue().Receive();
    EXPECT_EQ(first.IType, MsgLastSyncTime);
    EXPECT_EQ(std::get<int64_t>(first.Data), 0);
    EXPECT_TRUE(test::WaitFor([&] { return sent.load(); }, 5s));
    late.join();

    // The rest arrive in order, the late one last: nothing was dropped or reordered.
    for (int i = 1; i < 150; ++i) {
        MsgSt m = MsgQueue().Receive();
        ASSERT_EQ(m.IType, MsgLastSyncTime);
        ASSERT_EQ(std::get<int64_t>(m.Data), i);
    }
    MsgSt last = MsgQueue().Receive();
    EXPECT_EQ(last.IType, MsgLoginSucc);
    EXPECT_EQ(std::get<std::string>(last.Data), "union-151");
    EXPECT_EQ(MsgQueue().Size(), 0u);
}

TEST(MsgQueue, AcceptsKindsTheDispatcherWillReject) {
    Drain();
    // Kind 2 is unused and 99 unknown: the queue carries them; rejecting is the reader's job.
    SendMsg({2, {}});
    SendMsg({99, std::string("x")});
    SendMsg({MsgBackendCfg, {}});
    EXPECT_EQ(MsgQueue().Receive().IType, 2);
    EXPECT_EQ(MsgQueue().Receive().IType, 99);
    MsgSt cfg = MsgQueue().Receive();
    EXPECT_EQ(cfg.IType, MsgBackendCfg);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(cfg.Data)) << "no payload";
}

TEST(MsgQueue, ManySendersOneReaderLoseNothing) {
    Drain();
    constexpr int kSenders = 8, kEach = 100;  // 800 messages through a queue of 150
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([s] {
            // The value carries both sender and position: 3042 is message 42 of sender 3. That
            // works while kEach is at most 1000.
            for (int i = 0; i < kEach; ++i) SendMsg({MsgLastSyncTime, int64_t {s * 1000 + i}});
        });
    std::vector<int> next(kSenders, 0);
    for (int n = 0; n < kSenders * kEach; ++n) {
        auto m = MsgQueue().ReceiveFor(10s);
        ASSERT_TRUE(m) << "message " << n << " never arrived";
        int64_t v = std::get<int64_t>(m->Data);
        int s = static_cast<int>(v / 1000);
        // Each sender's messages keep their order.
        ASSERT_EQ(v % 1000, next[s]++);
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(MsgQueue().Size(), 0u);
}
