// The session's upkeep: the daily renewal and the logout before the session expires.
#include "cloud/ovcloud_daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/task.h"
#include "common/timestamp.h"
#include "common/web/numbered_error.h"

namespace tavrin::cloud {
namespace {

using namespace std::chrono_literals;

// The watcher looks at the clock at least this often, even with nothing due: a change of
// time zone, or a clock change the kernel does not report, is then followed within it.
constexpr int64_t kLongestSleepSec = 60;
// After a look at the session (or a change of it) the next look waits at least this long,
// so a renewal that keeps failing is retried at this pace rather than in a tight loop.
constexpr auto kQuiet = 5s;

// Local midnight of the day `t` falls on, in Unix seconds.
int64_t LocalMidnight(int64_t unix_sec) {
    time_t t = static_cast<time_t>(unix_sec);
    struct tm lt {};
    localtime_r(&t, &lt);
    lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
    lt.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&lt));
}

// The first local midnight after `t`: the start of the next calendar day, however long the
// current one is (23 or 25 hours on a daylight-saving change).
int64_t NextLocalMidnight(int64_t unix_sec) {
    time_t t = static_cast<time_t>(unix_sec);
    struct tm lt {};
    localtime_r(&t, &lt);
    lt.tm_mday += 1;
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

// The session's next appointment on the wall clock, in Unix seconds: the logout 10 seconds
// before expiry, or the renewal at the first moment of a new day (now, when the last renewal
// was before today). None without a logged-in session.
std::optional<int64_t> Daemon::nextAppointment(int64_t now) const {
    const auto rec = sess_.Snapshot();
    if (rec.UnionID.empty() || !rec.OVCloudLogin) return std::nullopt;
    const int64_t logout = rec.Expiry.unix_sec - 10;
    const int64_t renewal =
        rec.RefreshSessionTime.unix_sec < LocalMidnight(now) ? now : NextLocalMidnight(now);
    return std::min(logout, renewal);
}

void Daemon::pokeWatcher() {
    if (poke_fd_ < 0) return;
    const uint64_t one = 1;
    // A full counter already means "look again", so a failed write loses nothing.
    (void)!::write(poke_fd_, &one, sizeof one);
}

void Daemon::watcherTick() {
    const auto rec = sess_.Snapshot();
    if (rec.UnionID.empty()) return;
    const Timestamp now = Timestamp::Now();
    if (rec.OVCloudLogin && rec.Expiry.unix_sec - now.unix_sec < 10) {
        if (auto r = Logout(); !r) LOG_ERROR("ovDaemon.Logout fail err={}", r.error().Text());
        return;
    }
    if (rec.OVCloudLogin && rec.RefreshSessionTime.unix_sec < LocalMidnight(now.unix_sec))
        if (auto r = AutoRenewalSess(); !r) LOG_ERROR("AutoRenewalSess fail err={},continue", r.error().Text());
}

// The appointments are kept on the wall clock: a timer on CLOCK_REALTIME counts through
// suspend, and one armed with TFD_TIMER_CANCEL_ON_SET is woken by every step of the clock, so
// a renewal or logout is never late by the time the machine slept or the clock was moved.
// A change of the session wakes the watcher through `poke_fd_` to look again.
void Daemon::watchLoop() {
    auto quiet_until = std::chrono::steady_clock::now();
    for (;;) {
        const Timestamp now = Timestamp::Now();
        const int64_t now_ns = now.unix_sec * 1'000'000'000 + now.nsec;
        int64_t wake_ns = now_ns + kLongestSleepSec * 1'000'000'000;
        if (auto due = nextAppointment(now.unix_sec)) wake_ns = std::min(wake_ns, *due * 1'000'000'000);
        const auto quiet_left = quiet_until - std::chrono::steady_clock::now();
        if (quiet_left > 0s)
            wake_ns = std::max(wake_ns, now_ns + std::chrono::duration_cast<std::chrono::nanoseconds>(quiet_left).count());
        wake_ns = std::max(wake_ns, now_ns + 1);

        itimerspec when {};
        when.it_value.tv_sec = static_cast<time_t>(wake_ns / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(wake_ns % 1'000'000'000);
        if (::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) != 0) {
            LOG_ERROR("MonitorLogin timer not armed: {}", std::strerror(errno));
            return;
        }
        pollfd fds[2] = {{timer_fd_, POLLIN, 0}, {poke_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            LOG_ERROR("MonitorLogin wait failed: {}", std::strerror(errno));
            return;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t n = 0;
            (void)!::read(poke_fd_, &n, sizeof n);
            // A change of the session only makes the watcher look at its appointments again.
            quiet_until = std::chrono::steady_clock::now() + kQuiet;
            continue;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        uint64_t expirations = 0;
        // Either the time came, or (ECANCELED) the clock was set: both mean looking now.
        if (::read(timer_fd_, &expirations, sizeof expirations) < 0 && errno != ECANCELED && errno != EAGAIN) {
            LOG_ERROR("MonitorLogin timer read failed: {}", std::strerror(errno));
            return;
        }
        watcherTick();
        quiet_until = std::chrono::steady_clock::now() + kQuiet;
    }
}

}  // namespace tavrin::cloud
