// The session's upkeep: the daily renewal and the logout before the session expires.
#include "cloud/ovcloud_daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "common/log.h"
#include "common/task.h"
#include "common/timestamp.h"
#include "common/web/numbered_error.h"

namespace tavrin::cloud {
namespace {

using namespace std::chrono_literals;

// The watcher looks at the clock at least this often, even with nothing due: a safety net
// for a change it was not told of. Steps of the clock wake the timer and changes of the
// time-zone file wake the zone watch, so an idle session costs no wake-ups in between.
// TAVRIN_CLOCK_LOOK_SECONDS shortens it, for a test whose clock moves without the kernel
// knowing (a preloaded fake clock).
int64_t LongestSleepSec() {
    constexpr int64_t kHour = 3600;
    const char* env = std::getenv("TAVRIN_CLOCK_LOOK_SECONDS");
    if (!env || !*env) return kHour;
    char* end = nullptr;
    const long long v = std::strtoll(env, &end, 10);
    return (*end == '\0' && v > 0 && v <= kHour) ? v : kHour;
}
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

// Without TZ the local time zone is /etc/localtime, which glibc reads again when it changes;
// a zone that TZ names is fixed for the life of the process. Tools replace the file (or the
// link) by a rename in its directory, so the directory is watched and its events filtered
// by name.
void Daemon::watchZoneFile() {
    if (std::getenv("TZ")) return;
    zone_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (zone_fd_ < 0) return;
    if (::inotify_add_watch(zone_fd_, "/etc", IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ONLYDIR) < 0) {
        LOG_DEBUG("time zone changes are not watched: {}", std::strerror(errno));
        ::close(zone_fd_);
        zone_fd_ = -1;
    }
}

// Drains the zone watch; true when one of its events was about the zone file.
bool Daemon::zoneFileChanged() {
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    for (;;) {
        const ssize_t n = ::read(zone_fd_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            if (ev->len > 0 && std::string_view(ev->name) == "localtime") changed = true;
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    if (changed) ::tzset();  // the conversions that follow read the new zone
    return changed;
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
    const int64_t longest_sleep_sec = LongestSleepSec();
    auto quiet_until = std::chrono::steady_clock::now();
    for (;;) {
        const Timestamp now = Timestamp::Now();
        const int64_t now_ns = now.unix_sec * 1'000'000'000 + now.nsec;
        int64_t wake_ns = now_ns + longest_sleep_sec * 1'000'000'000;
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
        pollfd fds[3] = {{timer_fd_, POLLIN, 0}, {poke_fd_, POLLIN, 0}, {zone_fd_, POLLIN, 0}};
        if (::poll(fds, zone_fd_ >= 0 ? 3 : 2, -1) < 0) {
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
        // A new time zone moves the local midnight of the renewal: the appointments are
        // worked out again, and the renewal is made now if the new day has already begun.
        if (zone_fd_ >= 0 && (fds[2].revents & POLLIN) && zoneFileChanged()) {
            LOG_DEBUG("the local time zone changed");
            watcherTick();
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
