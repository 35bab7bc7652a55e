// The sync service's scheduling and run bookkeeping without a bus: the run queue and its
// timer, the throttle after a successful run, the state a failed run leaves, the
// last-sync-time file and the account properties.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/test_env.h"
#include "daemon/keyring.h"
#include "sync/store/memory_store.h"
#include "sync/sync_daemon.h"

namespace tavrin::sync {
namespace {

using namespace std::chrono_literals;
using Source = RunQueue::Source;

class Config final : public ConfigSource {
public:
    std::function<void()> on_get;  // runs inside a run, as the module's data is read

    Result<std::vector<uint8_t>> Get(const ModuleBusInfo&) override {
        if (on_get) on_get();
        const std::string s = R"({"version":"1.0","icon_size":36})";
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    Result<> Set(const ModuleBusInfo&, const std::vector<uint8_t>&) override { return {}; }
};

class Cache final : public CacheStore {
public:
    Result<sync::LocalCache> Load(const std::string&, int64_t) override {
        return Fail(Error(daemon::keyring::kNotFoundText, daemon::keyring::kNotFoundTag));
    }
    Result<> Save(const std::string&, int64_t, const sync::LocalCache&) override { return {}; }
};

TEST(RunQueue, TokensAndTicksAreTakenOneAtATime) {
    RunQueue q;
    q.Send(Source::kQuick);
    q.Send(Source::kLogin);
    std::multiset<Source> got {*q.Next(), *q.Next()};
    EXPECT_EQ(got, (std::multiset<Source> {Source::kQuick, Source::kLogin}));

    // Ticks nobody took collapse into one.
    q.Arm(40ms);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(q.Next(), Source::kTimer);
    // Later ticks keep to the period: two in turn are a period apart (less a little for
    // the clock's and the scheduler's slack).
    EXPECT_EQ(q.Next(), Source::kTimer);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(q.Next(), Source::kTimer);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms) << "ticks come no faster than the period";

    q.Stop();
    EXPECT_EQ(q.Next(), std::nullopt);
}

TEST(RunQueue, TokensBeyondTheRoomAreMergedAndNoSenderWaits) {
    RunQueue q;
    // A run is in progress (nobody takes tokens): every send still returns at once.
    auto flood = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; ++i) q.Send(Source::kQuick);
        for (int i = 0; i < 1000; ++i) q.Send(Source::kLogin);
    });
    ASSERT_EQ(flood.wait_for(5s), std::future_status::ready) << "a sender blocked on a full queue";
    std::size_t quick = 0, login = 0;
    q.Arm(1h);  // no tick during the test
    for (std::size_t i = 0; i < 2 * kQueueRoom; ++i) {
        auto s = q.Next();
        ASSERT_TRUE(s);
        (*s == Source::kQuick ? quick : login)++;
    }
    EXPECT_EQ(quick, kQueueRoom);
    EXPECT_EQ(login, kQueueRoom);
    auto more = std::async(std::launch::async, [&] { return q.Next(); });
    EXPECT_EQ(more.wait_for(100ms), std::future_status::timeout) << "the merged tokens are not kept";
    q.Stop();
    EXPECT_EQ(more.get(), std::nullopt);
}

// A sync service without a bus over an in-memory store, for one account.
struct Service {
    test::TempDir home {"tavrin-sync-home"};
    daemon::SessionData sess;
    std::shared_ptr<store::MemoryStore> st = std::make_shared<store::MemoryStore>();
    std::optional<Error> connect_fails;
    int connects = 0;
    daemon::AccountState state;
    std::shared_ptr<Config> config = std::make_shared<Config>();
    std::unique_ptr<Daemon> d;

    Service(const std::string& uid, const std::string& region = "CN") {
        sess.Update([&](daemon::SessionRecord& r) {
            r.UID = uid;
            r.Region = region;
        });
        d = std::make_unique<Daemon>(Hardware {.ID = "hw-1"}, sess, bus::Connection {}, state);
        d->SetHome(home.path());
        d->SetTimings(0ms, 10ms);
        d->InitModules(ManagerDeps {
            .config = config,
            .cache = std::make_shared<Cache>(),
            .connect = [this]() -> Result<std::shared_ptr<store::VersionedStore>> {
                ++connects;
                if (connect_fails) return Fail(*connect_fails);
                return std::shared_ptr<store::VersionedStore>(st);
            },
            .uid = [this] { return sess.UserID(); },
            .home = home.path()});
        EXPECT_TRUE(d->SwitcherSet("enabled", true));
        EXPECT_TRUE(d->SwitcherSet("dock", true));
        EXPECT_TRUE(d->Register(bus::Sender {":1.3"}, "dock", "/dock"));
    }
    Daemon::State State() const { return d->StateProp.Get(); }
};

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The run register lives for the process, so each test uses an account of its own.
TEST(DoSync, SuccessfulRunRecordsTimeAndClosesTheThrottle) {
    Service s("4201");
    const int64_t before = Now();
    s.d->doSync();
    EXPECT_EQ(s.State(), (Daemon::State {200, "Synchronized"}));
    EXPECT_EQ(s.st->Versions("dock").size(), 1u);
    const int64_t t = s.d->LastSyncTime.Get();
    EXPECT_GE(t, before);
    EXPECT_EQ(test::ReadFile(LastSyncTimePath(s.home.path(), 4201)), std::to_string(t));

    test::LogCapture log;
    s.d->doSync();
    EXPECT_EQ(s.connects, 1) << "a second run within 30 s does nothing";
    EXPECT_TRUE(log.Contains("距离上一次同步时间不足30秒")) << log.Text();
}

TEST(DoSync, FailedRunShowsItsErrorAndLeavesTheThrottleOpen) {
    Service s("4202");
    s.connect_fails = Error("dial tcp 127.0.0.1:1: refused");
    s.d->doSync();
    EXPECT_EQ(s.State(), (Daemon::State {1004, R"({"code":1004,"module":"","message":"dial tcp 127.0.0.1:1: refused"})"}));
    EXPECT_EQ(s.d->LastSyncTime.Get(), 0);

    s.connect_fails.reset();
    s.d->doSync();
    EXPECT_EQ(s.connects, 2) << "the next request runs at once";
    EXPECT_EQ(s.State(), (Daemon::State {200, "Synchronized"}));
}

// The throttle measures time on a monotonic clock: a wall clock set back by hours (a bad
// RTC corrected by NTP) must not hold off runs for that long.
TEST(DoSync, ThrottleIgnoresAWallClockSetBack) {
    Service s("4209");
    auto wall = std::chrono::system_clock::now();
    s.d->SetWallClock([&] { return wall; });
    s.d->SetThrottle(50ms);
    s.d->doSync();
    ASSERT_EQ(s.connects, 1);
    wall -= 3h;
    std::this_thread::sleep_for(120ms);
    s.d->doSync();
    EXPECT_EQ(s.connects, 2) << "the throttle's pause is over, whatever the wall clock says";
    EXPECT_EQ(s.d->LastSyncTime.Get(),
              std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count());
}

// A run reports only to the account it ran for: when the account logs out, or another
// logs in, while the run is going on, neither State nor LastSyncTime shows its result.
TEST(DoSync, RunResultIsShownOnlyToTheAccountItRanFor) {
    struct Case {
        const char* name;
        std::string next_uid;
        bool fail;
    };
    const std::vector<Case> cases = {{"logout, run succeeds", "", false},
                                     {"another account, run succeeds", "4299", false},
                                     {"another account, run fails", "4298", true}};
    int64_t uid = 4210;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service s(std::to_string(uid));
        // The index read and the upload succeed, the index read before its write fails.
        if (c.fail) s.st->FailAfter(2, Error("503 slow down"));
        s.config->on_get = [&] {
            s.sess.Update([&](daemon::SessionRecord& r) { r.UID = c.next_uid; });
            s.d->CleanSyncProp();  // what the logout announcement does
        };
        s.d->doSync();
        EXPECT_EQ(s.connects, 1);
        EXPECT_EQ(s.State(), (Daemon::State {0, ""}));
        EXPECT_EQ(s.d->LastSyncTime.Get(), 0);
        EXPECT_EQ(test::ReadFile(LastSyncTimePath(s.home.path(), uid)), "");
        if (!c.next_uid.empty()) {
            EXPECT_EQ(test::ReadFile(LastSyncTimePath(s.home.path(), std::stoll(c.next_uid))), "");
        }
        ++uid;
    }
}

TEST(DoSync, RunsOnlyForALoggedInAccountOfTheRightRegion) {
    struct Case {
        std::string uid, region;
    };
    for (const auto& c : std::vector<Case> {{"4203", "cn"}, {"", "CN"}, {"abc", "CN"}, {"4204", ""}}) {
        SCOPED_TRACE(c.uid + "/" + c.region);
        Service s(c.uid, c.region);
        test::LogCapture log;
        s.d->doSync();
        EXPECT_EQ(s.connects, 0);
        EXPECT_TRUE(log.Contains("调过老云同步"));
    }
}

TEST(DoSync, MasterSwitchOffRunsNothingAndKeepsTheTime) {
    Service s("4205");
    ASSERT_TRUE(s.d->SwitcherSet("enabled", false));
    s.d->doSync();
    EXPECT_EQ(s.connects, 0);
    EXPECT_EQ(s.State(), (Daemon::State {200, "Synchronized"}));
    EXPECT_EQ(s.d->LastSyncTime.Get(), 0);
    EXPECT_EQ(test::ReadFile(LastSyncTimePath(s.home.path(), 4205)), "");
}

TEST(DoSync, TimerLoopRunsRequestsFromEveryQueue) {
    Service s("4206");
    test::LogCapture log;
    std::thread loop([&] { s.d->StartTimer(0); });
    s.d->SendQuickSignal();
    EXPECT_TRUE(log.WaitFor("快速信号触发同步结束...", 5s));
    EXPECT_TRUE(log.WaitFor("登录信号触发同步结束...", 5s)) << "the login token follows the delay";
    s.d->StopTimer();
    loop.join();
    EXPECT_EQ(s.connects, 1) << "the login run came within the throttle";
}

TEST(SyncProps, AccountStateFromTheLastSyncTimeFile) {
    struct Case {
        const char* content;
        int64_t want;
    };
    for (const auto& c : std::vector<Case> {{"1700000000", 1700000000}, {"17x", 0}, {"", 0}}) {
        SCOPED_TRACE(c.content);
        Service s("4207");
        test::WriteFile(LastSyncTimePath(s.home.path(), 4207), c.content);
        s.d->InitSyncProp();
        EXPECT_EQ(s.State(), (Daemon::State {200, "Synchronized"}));
        EXPECT_EQ(s.d->LastSyncTime.Get(), c.want);
        s.d->CleanSyncProp();
        EXPECT_EQ(s.State(), (Daemon::State {0, ""}));
        EXPECT_EQ(s.d->LastSyncTime.Get(), 0);
    }
    Service out("");
    out.d->InitSyncProp();
    EXPECT_EQ(out.State(), (Daemon::State {0, ""}));
}

TEST(SyncProps, SwitcherMethodsAndOnlineAnswer) {
    Service s("4208");
    auto bad = s.d->SwitcherSet("wallpaper", true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "invalid Switcher name: wallpaper");
    EXPECT_EQ(*s.d->SwitcherGet("dock"), true);
    EXPECT_EQ(*s.d->SwitcherGet("wallpaper"), false);
    EXPECT_NE(s.d->SwitcherDump()->find(R"("enabled":true,"appearance":false)"), std::string::npos);

    struct Case {
        const char* body;
        std::optional<bool> want;
    };
    for (const auto& c : std::vector<Case> {{R"({"Online":true})", true}, {R"({"online":true})", true},
                                            {R"({})", false}, {R"({"Online":"yes"})", std::nullopt},
                                            {R"({"Online":false,"online":true})", true},
                                            {R"({"online":true,"Online":false})", false},
                                            {"[]", std::nullopt}}) {
        SCOPED_TRACE(c.body);
        auto r = DecodeOnline(c.body);
        EXPECT_EQ(r ? std::optional<bool>(*r) : std::nullopt, c.want);
    }
}

}  // namespace
}  // namespace tavrin::sync
