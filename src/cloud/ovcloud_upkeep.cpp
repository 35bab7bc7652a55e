// The session's upkeep: the daily renewal and the logout before the session expires.
#include "cloud/ovcloud_daemon.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "common/file_io.h"
#include "common/log.h"
#include "common/sysroot.h"
#include "common/task.h"
#include "common/timestamp.h"
#include "common/web/numbered_error.h"

namespace tavrin::cloud {
namespace {

using namespace std::chrono_literals;

// The watcher's clock. Under a test root a file there may shift it by whole seconds, so
// that the expiry logout and the daily renewal can be shown without waiting for them.
std::string ClockSeamPath() { return SysRoot() + "/.test-clock-offset"; }
std::optional<int64_t> ClockOffset() {
    if (!UnderTestRoot()) return std::nullopt;
    auto text = ReadWholeFile(ClockSeamPath());
    if (!text) return std::nullopt;
    try {
        return std::stoll(*text);
    } catch (...) {
        return std::nullopt;
    }
}
Timestamp WatcherNow() { return Timestamp::Now().AddNanos(ClockOffset().value_or(0) * 1'000'000'000); }

// Local midnight of the day `t` falls on, in Unix seconds.
int64_t LocalMidnight(int64_t unix_sec) {
    time_t t = static_cast<time_t>(unix_sec);
    struct tm lt {};
    localtime_r(&t, &lt);
    lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
    lt.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&lt));
}

}  // namespace

// ---- upkeep ----------------------------------------------------------------------------------

Result<> Daemon::AutoRenewalSess() {
    LOG_DEBUG("刷新前session info ={}============", daemon::LogJSON(sess_.Snapshot()));
    auto r = sess_.RefreshSession();
    pokeWatcher();
    if (!r) {
        if (r.error().Is(web::ErrLoginExpired)) {
            if (auto l = Logout(); !l) LOG_ERROR("ovDaemon.Logout fail err={}", l.error().Text());
            return Fail("no login or login expire");
        }
        LOG_ERROR("RefreshSession fail err={}", r.error().Text());
    }
    setUserData();
    LOG_DEBUG("刷新后 session info ={}0============", daemon::LogJSON(sess_.Snapshot()));
    return {};
}

Result<> Daemon::MonitorLogin() {
    if (auto r = AutoRenewalSess(); !r) LOG_ERROR("AutoRenewalSess fail err={},continue", r.error().Text());
    RunDetached("MonitorLogin", [this] { watchLoop(); });
    return {};
}

// The watcher wakes for the next real deadline (expiry, or the first moment of a new day
// for the renewal) but never sooner than 5 seconds after the last signal; a change of the
// session (login, renewal, logout) wakes it to look again.
std::chrono::milliseconds Daemon::watcherWait() const {
    constexpr auto kQuiet = 5s;
    if (ClockOffset()) return kQuiet;  // a shifted clock is polled like the plain tick
    const auto rec = sess_.Snapshot();
    if (rec.UnionID.empty() || !rec.OVCloudLogin) return std::chrono::hours(24);
    const int64_t now = Timestamp::Now().unix_sec;
    int64_t due = rec.Expiry.unix_sec - 10;
    const int64_t midnight = LocalMidnight(now);
    if (rec.RefreshSessionTime.unix_sec < midnight) due = std::min(due, now);
    else due = std::min(due, LocalMidnight(now + 86400 + 3600));
    const auto wait = std::chrono::seconds(std::max<int64_t>(due - now, 0)) + 50ms;
    return std::max<std::chrono::milliseconds>(wait, kQuiet);
}

void Daemon::pokeWatcher() {
    std::lock_guard lk(wake_mu_);
    wake_ = true;
    wake_cv_.notify_all();
}

void Daemon::watcherTick() {
    const auto rec = sess_.Snapshot();
    if (rec.UnionID.empty()) return;
    const Timestamp now = WatcherNow();
    if (rec.OVCloudLogin && rec.Expiry.unix_sec - now.unix_sec < 10) {
        if (auto r = Logout(); !r) LOG_ERROR("ovDaemon.Logout fail err={}", r.error().Text());
        return;
    }
    if (rec.OVCloudLogin && rec.RefreshSessionTime.unix_sec < LocalMidnight(now.unix_sec))
        if (auto r = AutoRenewalSess(); !r) LOG_ERROR("AutoRenewalSess fail err={},continue", r.error().Text());
}

void Daemon::watchLoop() {
    auto deadline = std::chrono::steady_clock::now() + watcherWait();
    for (;;) {
        bool woken = false;
        {
            std::unique_lock lk(wake_mu_);
            woken = wake_cv_.wait_until(lk, deadline, [this] { return wake_; });
            wake_ = false;
        }
        // A wake-up only makes the watcher look at the deadlines again.
        if (!woken) watcherTick();
        deadline = std::chrono::steady_clock::now() + watcherWait();
    }
}

}  // namespace tavrin::cloud
