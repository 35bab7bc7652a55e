// The account state shared by the session objects: who hears which change, in which order,
// and what the master switch leaves behind when several callers change it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/account_state.h"

using namespace tavrin;
using namespace tavrin::daemon;

namespace {

// One object's copy of the master switch, with what it heard.
struct Copy {
    // Guards this copy's value and its own pushes. The journal is shared by both copies while each
    // locks its own mutex, so the tests depend on AccountState running one change at a time.
    std::mutex mu;
    bool value = false;
    // Not owned; it must be set before the first callback, since the callbacks dereference it
    // without a check.
    std::vector<std::string>* journal = nullptr;
    std::string name;
    // Makes the master switch callback fail before it touches the journal or the value, so a
    // refused change leaves no trace in either.
    bool refuse = false;

    // The callbacks capture this, so a copy has to stay in place and outlive their use. The tests
    // declare the copies before the AccountState, which is therefore destroyed first.
    AccountState::Subscriber Subscriber() {
        return {.on_login =
                    [this](const LoginChange& c) {
                        std::lock_guard lk(mu);
                        journal->push_back(name + (c.logged_in ? " in " + c.unionid + "/" + c.uid : " out"));
                    },
                .on_user_info =
                    [this] {
                        std::lock_guard lk(mu);
                        journal->push_back(name + " info");
                    },
                .on_master_switch = [this](bool on) -> Result<bool> {
                    std::lock_guard lk(mu);
                    if (refuse) return Fail("disk full");
                    journal->push_back(name + (on ? " on" : " off"));
                    // Computed before the assignment, because the callback answers whether this
                    // copy differed and not whether the call worked: on to on gives false, on to
                    // off gives true.
                    const bool changed = value != on;
                    value = on;
                    return changed;
                }};
    }
};

}  // namespace

TEST(AccountState, SubscribersHearEveryChangeInOrderUntilTheyLeave) {
    std::vector<std::string> journal;
    Copy a {.journal = &journal, .name = "a"}, b {.journal = &journal, .name = "b"};
    AccountState state;
    const auto ida = state.Subscribe(a.Subscriber());
    state.Subscribe(b.Subscriber());

    state.PublishLogin("u-1", "1001");
    EXPECT_EQ(state.CurrentLogin(), (LoginChange {.logged_in = true, .unionid = "u-1", .uid = "1001"}));
    state.PublishUserInfo();
    // Leaving between the user info and the logout is what the expected journal shows: a has its
    // login and info entries but no "a out", while b has all three.
    state.Unsubscribe(ida);
    state.PublishLogout();
    EXPECT_EQ(state.CurrentLogin(), LoginChange {});

    EXPECT_EQ(journal, (std::vector<std::string> {"a in u-1/1001", "b in u-1/1001", "a info", "b info", "b out"}));
}

TEST(AccountState, MasterSwitchReachesTheOthersFirstAndAnswersWithTheOriginsResult) {
    std::vector<std::string> journal;
    Copy cloud {.journal = &journal, .name = "cloud"}, sync {.journal = &journal, .name = "sync"};
    AccountState state;
    const auto idc = state.Subscribe(cloud.Subscriber());
    const auto ids = state.Subscribe(sync.Subscriber());

    // With sync as origin, cloud hears first, which is also the order of subscription. The second
    // call names cloud as origin and reverses the pair, so the order must come from the origin.
    auto r = state.SetMasterSwitch(true, ids);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    // Both copies are already on. The callbacks still run and add two journal entries, but the
    // origin finds nothing changed and the answer is false.
    r = state.SetMasterSwitch(true, idc);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "unchanged for the origin";
    EXPECT_EQ(journal, (std::vector<std::string> {"cloud on", "sync on", "sync on", "cloud on"}));

    // The origin's failure is the caller's answer; another subscriber's is only logged.
    sync.refuse = true;
    // Cloud is the origin and goes from on to off, so the answer is true although sync refuses.
    r = state.SetMasterSwitch(false, idc);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    r = state.SetMasterSwitch(true, ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "disk full");
}

TEST(AccountState, ConcurrentMasterSwitchChangesLeaveEveryCopyWithTheSameValue) {
    std::vector<std::string> journal;
    Copy cloud {.journal = &journal, .name = "cloud"}, sync {.journal = &journal, .name = "sync"};
    AccountState state;
    const AccountState::SubscriberID ids[] = {state.Subscribe(cloud.Subscriber()), state.Subscribe(sync.Subscriber())};

    // Sixteen callers at once alternate both the value and the origin. In round 0 the even callers
    // switch on through cloud and the odd ones off through sync; in round 1 the values are
    // swapped.
    for (int round = 0; round < 50; ++round) {
        std::vector<std::thread> callers;
        for (int i = 0; i < 16; ++i)
            callers.emplace_back([&, i] { (void)state.SetMasterSwitch((i + round) % 2 == 0, ids[i % 2]); });
        // Joining first is what allows the values to be read below without taking the mutexes.
        for (auto& t : callers) t.join();
        ASSERT_EQ(cloud.value, sync.value) << "round " << round;
    }
    // Each change reached both copies before the next began: the journal is pairs.
    ASSERT_EQ(journal.size(), 2u * 16 * 50);
    // The text from the space on is compared, so "cloud on" and "sync on" match as " on". Which
    // name comes first depends on the origin and is left out.
    for (std::size_t i = 0; i < journal.size(); i += 2)
        EXPECT_EQ(journal[i].substr(journal[i].find(' ')), journal[i + 1].substr(journal[i + 1].find(' ')));
}

TEST(AccountState, OperationsGoToTheObjectThatProvidesThem) {
    struct Owner final : SessionOwner {
        int logins = 0, logouts = 0, renewals = 0;
        Result<> Login() override {
            ++logins;
            return {};
        }
        Result<> Logout() override {
            ++logouts;
            // The logout fails on purpose: its text differs from the refusal given without an
            // owner, which shows that the owner's own error reaches the caller.
            return Fail("already logged out");
        }
        std::string AccessToken() override { return "token-1"; }
        Result<> RenewSession() override {
            ++renewals;
            return {};
        }
    } owner;
    struct Runner final : SyncRunner {
        std::atomic<int> runs {0};
        void RunSoon() override { ++runs; }
    } runner;

    AccountState state;
    // Without the objects: clear refusals, an empty token, nothing run.
    EXPECT_EQ(state.Login().error().Text(), "the cloud service is not available");
    EXPECT_EQ(state.Logout().error().Text(), "the cloud service is not available");
    EXPECT_EQ(state.RenewSession().error().Text(), "session renewal is not available");
    EXPECT_EQ(state.AccessToken(), "");
    state.RunSyncSoon();

    // Plain pointers are handed over; owner and runner are declared before the state and so
    // outlive it.
    state.SetSessionOwner(&owner);
    state.SetSyncRunner(&runner);
    EXPECT_TRUE(state.Login());
    EXPECT_EQ(state.Logout().error().Text(), "already logged out");
    EXPECT_TRUE(state.RenewSession());
    EXPECT_EQ(state.AccessToken(), "token-1");
    state.RunSyncSoon();
    // Counts of one show that the calls made before the objects were set were refused or dropped,
    // not kept for later.
    EXPECT_EQ(owner.logins, 1);
    EXPECT_EQ(owner.logouts, 1);
    EXPECT_EQ(owner.renewals, 1);
    EXPECT_EQ(runner.runs.load(), 1);
}
