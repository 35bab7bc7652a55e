/*
 * Runs the sync service's bus object and decides when a sync run takes place. Timer ticks, logins
 * and quick signals meet in a RunQueue; StartTimer takes them out one by one and calls doSync,
 * which checks account, region and throttle, lets the Manager do the work and publishes state and
 * time. Account changes arrive through callbacks subscribed in the constructor; they refresh the
 * properties and queue further runs. InitModules has to come before the bus methods can reach a
 * Manager, and ExportWith keeps that order.
 */
#include "sync/sync_daemon.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/ascii_fold.h"
#include "common/bus/error.h"
#include "common/fault_point.h"
#include "common/file_io.h"
#include "common/glib_ptr.h"
#include "common/json/record_json.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/task.h"
#include "common/web/cookie.h"
#include "common/web/http_client.h"
#include "sync/store/cloud_storage.h"

namespace tavrin::sync {

namespace {

// When each account's last run completed successfully, for the whole process. A monotonic
// clock: a wall clock set back must not hold runs off for as long as it was stepped.
class RunRegister {
public:
    std::optional<std::chrono::steady_clock::time_point> Get(int64_t uid) {
        std::lock_guard lk(mu_);
        auto it = last_.find(uid);
        // No successful run of this account in this process, so nothing holds the next one back.
        if (it == last_.end()) return std::nullopt;
        return it->second;
    }
    void Put(int64_t uid, std::chrono::steady_clock::time_point t) {
        std::lock_guard lk(mu_);
        last_[uid] = t;
    }

private:
    std::mutex mu_;
    std::map<int64_t, std::chrono::steady_clock::time_point> last_;
};

// One register shared by the Daemon objects of the process: the throttle outlasts a Daemon but not
// a restart.
RunRegister& Runs() {
    static RunRegister r;
    return r;
}

std::string LocalTime(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm {};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// HOME is read on the first call, and a later change of the variable is not seen. An unset
// variable gives an empty string, since a std::string must not be built from null.
std::string HomeOnce() {
    static const std::string home = [] {
        const char* h = std::getenv("HOME");
        return std::string(h ? h : "");
    }();
    return home;
}

// The sync server's answer about this machine.
struct OnlineAnswer {
    bool Online = false;
    static constexpr auto Fields() { return std::tuple {json::F("Online", &OnlineAnswer::Online)}; }
};

}  // namespace

// ---- run queue ---------------------------------------------------------------------------

void RunQueue::Arm(std::chrono::milliseconds period) {
    // The first tick falls one whole period from now. The wake-up matters for a taker already
    // waiting without a deadline, which must now wait for the tick. The period has to be above
    // zero, or the catch-up loop in Next would not end.
    std::lock_guard lk(mu_);
    period_ = period;
    next_tick_ = std::chrono::steady_clock::now() + period;
    cv_.notify_all();
}

void RunQueue::Send(Source s) {
    std::unique_lock lk(mu_);
    // The timer has a flag where the other sources have counters, so at most one tick is pending.
    if (s == Source::kTimer) {
        tick_ = true;
    } else {
        std::size_t& n = s == Source::kQuick ? quick_ : login_;
        if (stopped_) return;
        // A full queue already holds more runs than anyone waits for: one more request
        // changes nothing, so it is merged rather than held (a sender never waits, and no
        // caller needs a thread to send).
        if (n >= kQueueRoom) return;
        ++n;
    }
    cv_.notify_all();
}

// Blocks until a source is ready or the queue is stopped. Stop is looked at first, so requests
// still pending at that moment are not handed out.
std::optional<RunQueue::Source> RunQueue::Next() {
    static thread_local std::mt19937 rng {std::random_device {}()};
    std::unique_lock lk(mu_);
    for (;;) {
        if (stopped_) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        // With a 15-minute period, a tick due at minute 15 and noticed at minute 50 moves
        // next_tick_ to minute 60 and yields one run, not three.
        if (period_ && now >= next_tick_) {
            // Like a ticker, ticks that nobody took in time collapse into the one kept.
            tick_ = true;
            while (next_tick_ <= now) next_tick_ += *period_;
        }
        // The draw is among the ready sources, not the pending requests: with three quick requests
        // and one tick waiting, either source has a chance of one half. A steady flow from one
        // source thus cannot shut out the others.
        std::vector<Source> ready;
        if (quick_) ready.push_back(Source::kQuick);
        if (login_) ready.push_back(Source::kLogin);
        if (tick_) ready.push_back(Source::kTimer);
        if (!ready.empty()) {
            const Source s = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng)];
            if (s == Source::kQuick) --quick_;
            else if (s == Source::kLogin) --login_;
            else tick_ = false;
            cv_.notify_all();  // a sender may be waiting for room
            return s;
        }
        if (period_) cv_.wait_until(lk, next_tick_);
        else cv_.wait(lk);
    }
}

// Final: nothing here clears stopped_, so a later Arm does not bring the queue back.
void RunQueue::Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
}

// Holds the time as plain decimal Unix seconds; doSync writes it and InitSyncProp reads it back.
// For home "/home/u" and account 42 the name ends in "42_last_sync_time".
std::string LastSyncTimePath(const std::string& home, int64_t uid) {
    return fmt::format("{}/.cache/tavrin/tavrin-sync-daemon/{}_last_sync_time", home, uid);
}

Result<bool> DecodeOnline(const std::string& body) {
    auto doc = json::ParseDoc(body);
    if (!doc || !doc->is_object()) return Fail("invalid online answer: " + body);
    OnlineAnswer a;
    if (auto r = json::DecodeDoc(*doc, a, json::Format {.mismatch_text = &json::FieldOfTypeText}); !r)
        return Fail(r.error());
    return a.Online;
}

// ---- object ------------------------------------------------------------------------------

Result<std::unique_ptr<Daemon>> Daemon::NewSyncDaemon(const Hardware& hw, daemon::SessionData& sess,
                                                     daemon::AccountState& state) {
    auto conn = bus::KeepSessionBus();
    // The next line dereferences conn, so this relies on LOG_FATAL not returning.
    if (!conn) LOG_FATAL("failed to new daemon:{}", conn.error().Text());
    return std::make_unique<Daemon>(hw, sess, std::move(*conn), state);
}

Daemon::Daemon(const Hardware& hw, daemon::SessionData& sess, bus::Connection conn, daemon::AccountState& state)
    : hw_(hw), sess_(sess), state_(state), conn_(std::move(conn)), home_(HomeOnce()) {
    UserInfo.Set(sess_.TavrinIDData());
    // The callbacks hold a raw this, so the object must stay where it is until the destructor has
    // unsubscribed.
    sub_ = state_.Subscribe({.on_login = [this](const daemon::LoginChange& c) { onLogin(c); },
                             .on_user_info = [this] { NotifyLoginChange(); },
                             .on_master_switch = [this](bool on) { return applyMasterSwitch(on); }});
    state_.SetSyncRunner(this);
}

// The account state lets go of this object first, so that it starts no new work during the
// teardown. Stopping the queue along with the tasks makes Next return nothing, which ends the loop
// in StartTimer.
Daemon::~Daemon() {
    state_.SetSyncRunner(nullptr);
    state_.Unsubscribe(sub_);
    proxy_.Unexport();
    tasks_.Stop([this] { queue_.Stop(); });
}

daemon::PropSpec Daemon::MakePropSpec() { return {{bus::names::kSyncIface, {StateProp, LastSyncTime, UserInfo, MachineName}}}; }

// The names must match those passed to SignalEmitArgs in emitSwitcherChange and OnCancel.
std::vector<daemon::SignalSpec> Daemon::MakeSignals() {
    return {daemon::Signal<std::string, bool>("SwitcherChange", {"switcher", "enabled"}),
            daemon::Signal<>("LoginCancel", {})};
}

std::vector<daemon::MethodSpec> Daemon::MakeMethods() {
    using daemon::Method;
    return {Method("Register", this, &Daemon::Register),   Method("SwitcherSet", this, &Daemon::SwitcherSet),
            Method("SwitcherGet", this, &Daemon::SwitcherGet), Method("SwitcherDump", this, &Daemon::SwitcherDump),
            Method("Login", this, &Daemon::Login),         Method("Logout", this, &Daemon::Logout),
            Method("IsOnline", this, &Daemon::IsOnline),   Method("OnCancel", this, &Daemon::OnCancel),
            Method("OnMessage", this, &Daemon::OnMessage)};
}

// This setter and the three after it take no lock, while runs and tasks read the fields, so call
// them before runs start. SetHome also has to precede Export, which passes home_ to the Manager.
void Daemon::SetTimings(std::chrono::milliseconds fail_pause, std::chrono::milliseconds login_delay) {
    fail_pause_ = fail_pause;
    login_delay_ = login_delay;
}

void Daemon::SetHome(std::string home) { home_ = std::move(home); }

void Daemon::SetThrottle(std::chrono::milliseconds throttle) { throttle_ = throttle; }

void Daemon::SetWallClock(std::function<std::chrono::system_clock::time_point()> now) { wall_ = std::move(now); }

int64_t Daemon::uid() const { return sess_.UserID(); }

std::chrono::seconds Daemon::throttleLeft(int64_t uid) const {
    const auto last = Runs().Get(uid);
    if (!last) return std::chrono::seconds {0};
    const auto left = *last + throttle_ - std::chrono::steady_clock::now();
    // Rounded up, so that a remainder of 0.3 s counts as 1 and not as 0, which SyncNow would take
    // for leave to run.
    return left > std::chrono::seconds {0} ? std::chrono::ceil<std::chrono::seconds>(left) : std::chrono::seconds {0};
}

// The raw pointer is valid as long as core_ holds this Manager, so InitModules must not replace it
// while a caller is using it. doSync copies the shared_ptr instead, as it needs the Manager for a
// whole run.
Manager* Daemon::core() const {
    std::lock_guard lk(core_mu_);
    return core_.get();
}

void Daemon::InitModules(ManagerDeps deps) {
    auto m = std::make_shared<Manager>(std::move(deps));
    // Done before the Manager is published in core_, so no other thread can get one without its
    // report.
    m->SetRunReport(&report_);
    std::lock_guard lk(core_mu_);
    core_ = std::move(m);
}

Result<> Daemon::Export() {
    // The aliasing constructor with an empty owner makes a shared_ptr that points at the session
    // but never deletes it.
    daemon::SessionData* sess = &sess_;
    // The store asks the session for the token; the session lives as long as the process.
    std::shared_ptr<web::TokenSource> token(std::shared_ptr<web::TokenSource> {}, sess);
    // Copied so that the connect function does not refer back to this object.
    const std::string hw_id = hw_.ID;
    return ExportWith(ManagerDeps {
        .config = BusConfigSource(),
        .cache = KeyringCacheStore(),
        .connect = [token, hw_id]() -> Result<std::shared_ptr<store::VersionedStore>> {
            auto st = store::CloudConnect(token, hw_id);
            if (!st) return Fail(st.error());
            return std::shared_ptr<store::VersionedStore>(std::move(*st));
        },
        .uid = [sess] { return sess->UserID(); },
        .home = home_});
}

Result<> Daemon::ExportWith(ManagerDeps deps) {
    // The Manager is in place before the object appears on the bus, so the first call finds it. It
    // is also there when the session bus is missing and this function fails.
    InitModules(std::move(deps));
    if (!conn_) return Fail("no session bus");
    if (auto r = proxy_.SetupDBus(conn_.get(), *this); !r) return r;
    // From here on setState may emit through proxy_.
    exported_ = true;
    return {};
}

// ---- account state -----------------------------------------------------------------------

void Daemon::setState(int32_t code, std::string message) {
    // The lock covers both storing and announcing, so states set from two threads are announced in
    // the order they were stored.
    std::lock_guard lk(prop_mu_);
    const State next {code, std::move(message)};
    // Announced in any case, as the state shown may have been left by an earlier run.
    if (!StateProp.Set(next) && exported_) proxy_.Emit<State>("State", next);
}

void Daemon::InitSyncProp() {
    const int64_t id = uid();
    int64_t t = 0;
    if (auto text = ReadWholeFile(LastSyncTimePath(home_, id)); text && !text->empty()) {
        char* end = nullptr;
        const long long v = std::strtoll(text->c_str(), &end, 10);
        // The text has to be a number to its very end: "123" counts, "123x" or a trailing newline
        // does not. A missing, empty or malformed file leaves t at 0, and LastSyncTime then keeps
        // its present value.
        if (end && *end == '\0') t = v;
    }
    if (id > 0) setState(kStateSynced, StateMessage(kStateSynced));
    else setState(kStateNone, "");
    // Taken only now because setState locks prop_mu_ itself.
    std::lock_guard lk(prop_mu_);
    if (t > 0) LastSyncTime.Set(t);
}

void Daemon::CleanSyncProp() {
    setState(kStateNone, "");
    std::lock_guard lk(prop_mu_);
    LastSyncTime.Set(0);
}

void Daemon::NotifyLoginChange() {
    UserInfo.Set(sess_.TavrinIDData());
    if (Manager* m = core()) m->LoadSwitcher();
    InitSyncProp();
}

void Daemon::NotifySwitcherChange() {
    if (Manager* m = core()) m->LoadSwitcher();
}

void Daemon::onLogin(const daemon::LoginChange& c) {
    // Comes first for login and logout alike, ahead of NotifyLoginChange, which has the Manager
    // load its switches for the account now in place.
    if (Manager* m = core()) m->ForgetCaches();
    if (c.logged_in) {
        LOG_DEBUG("sync 触发信号登录");
        InitSyncProp();
        SendLoginSyncSignal();
    } else {
        LOG_DEBUG("sync 触发信号登出");
        CleanSyncProp();
    }
    NotifyLoginChange();
}

// ---- scheduling --------------------------------------------------------------------------

void Daemon::SendLoginSyncSignal() {
    // The delay is spent in a task, so the caller returns at once. If Pause returns false, the
    // request is dropped.
    tasks_.Spawn("sync login token", [this] {
        if (!tasks_.Pause(login_delay_)) return;
        queue_.Send(RunQueue::Source::kLogin);
    });
}

void Daemon::SendQuickSignal() { queue_.Send(RunQueue::Source::kQuick); }

// Blocks its caller until the queue is stopped. Runs are made on this one thread, so two runs from
// the queue do not overlap. An interval of 0 selects kDefaultPeriod.
void Daemon::StartTimer(int64_t interval_sec) {
    const std::chrono::milliseconds period =
        interval_sec != 0 ? std::chrono::seconds(interval_sec) : std::chrono::milliseconds(kDefaultPeriod);
    queue_.Arm(period);
    // Gives a first run after the login delay instead of after a whole period.
    SendLoginSyncSignal();
    while (auto src = queue_.Next()) {
        const char* start = "每15分钟触发同步开始...";
        const char* end = "每15分钟触发同步结束...";
        if (*src == RunQueue::Source::kQuick) start = "快速信号触发同步开始...", end = "快速信号触发同步结束...";
        if (*src == RunQueue::Source::kLogin) start = "登录信号触发同步开始...", end = "登录信号触发同步结束...";
        LOG_DEBUG("{}", start);
        RunTask("sync doSync", [this] { doSync(); });
        LOG_DEBUG("{}", end);
    }
}

void Daemon::StopTimer() { queue_.Stop(); }

void Daemon::doSync() {
    // The copy keeps the Manager alive for the whole run without holding core_mu_ meanwhile. The
    // local name hides the method core().
    auto core = [&] {
        std::lock_guard lk(core_mu_);
        return core_;
    }();
    // One snapshot, so that the user ID and the region belong to the same login.
    const auto rec = sess_.Snapshot();
    const int64_t id = daemon::ParseUserID(rec.UID);
    if (!core || id <= 0 || rec.Region != "CN") {
        LOG_DEBUG("调过老云同步 d.core={},d.sess={},d.sess.UserID()={},d.sess.Region={}", fmt::ptr(core.get()),
                  daemon::LogForm(rec), id, rec.Region);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // With a throttle of 30 s and a success at second 100, a run at 110 is skipped and one at 130
    // goes ahead. Skipping happens before report_.Begin, so the report of the last real run
    // survives.
    if (const auto last = Runs().Get(id); last && *last + throttle_ > now) {
        const auto wall = wall_();
        // Steady and system clock readings cannot be compared, so the time left is measured on the
        // first and added to the second, just for the log.
        const auto next = wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(*last + throttle_ - now);
        LOG_DEBUG("距离上一次同步时间不足30秒,CurrentSyncTime={},time.Now()={}", LocalTime(next), LocalTime(wall));
        return;
    }
    LOG_DEBUG("doSync now=======");
    report_.Begin();
    setState(kStateSyncing, StateMessage(kStateSyncing));

    auto done = core->Sync(id);
    // A run reports to the account it ran for; once another account (or none) is logged
    // in, its state and time would be shown for the wrong one.
    if (uid() != id) {
        LOG_WARN("the account changed during the sync run; its result is not shown");
        report_.Finish(done ? kStateSynced : done.error().Code, "the account changed during the run");
        return;
    }
    // A failure does not enter the run register, so the next request is not throttled.
    if (!done) {
        std::this_thread::sleep_for(fail_pause_);
        report_.Finish(done.error().Code, done.error().JSON());
        // Asked again because the account may have changed during the pause.
        if (uid() != id) return;
        setState(done.error().Code, done.error().JSON());
        LOG_WARN("Failed to sync modules:{}", done.error().JSON());
        return;
    }
    report_.Finish(kStateSynced, StateMessage(kStateSynced));
    setState(kStateSynced, StateMessage(kStateSynced));
    // Sync may succeed and still return false; the state then shows synced, but neither the time
    // nor the throttle is touched.
    if (!*done) return;
    // With the master switch off the throttle starts, but the time shown and the file stay as they
    // were.
    if (!core->SwitcherGet(std::string(kMasterSwitch))) {
        Runs().Put(id, std::chrono::steady_clock::now());
        return;
    }
    // Wall time, as it is shown to users and must make sense after a restart; the throttle uses
    // the steady clock.
    const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(wall_().time_since_epoch()).count();
    {
        std::lock_guard lk(prop_mu_);
        LastSyncTime.Set(t);
    }
    const std::string path = LastSyncTimePath(home_, id);
    Result<> w = MakeDirs(path.substr(0, path.rfind('/')), 0755);
    if (w) {
        FaultPoint("last-sync-time-write");
        w = WriteFileAtomic(path, std::to_string(t), 0644);
    }
    // A failed write costs only the stored copy: the property already has the new time, and the
    // throttle below starts all the same.
    if (!w) LOG_WARN("Failed to set last sync time:{}", w.error().Text());
    Runs().Put(id, std::chrono::steady_clock::now());
}

// ---- bus methods -------------------------------------------------------------------------

Result<> Daemon::Register(const bus::Sender& caller, std::string name, std::string path) {
    LOG_DEBUG("[Register] args:{} {} {}", caller.name, name, path);
    // The caller's own bus name is recorded as the module's service, so a module has to register
    // over its own connection.
    if (Manager* m = core()) m->Register(name, ModuleBusInfo {.ServiceName = caller.name, .Path = path});
    return {};
}

Result<> Daemon::SwitcherSet(std::string name, bool enabled) {
    // The master switch is one value for the whole account: the cloud service keeps its
    // copy and announces it first, then this service does (applyMasterSwitch).
    if (name == kMasterSwitch) {
        auto changed = state_.SetMasterSwitch(enabled, sub_);
        if (!changed) return Fail(changed.error());
        return {};
    }
    Manager* m = core();
    if (!m) {
        LOG_WARN("SwitcherSet core is nil");
        return {};
    }
    auto changed = m->SwitcherSet(name, enabled);
    if (!changed) return Fail(changed.error());
    // Announced only when the value really changed, so setting a switch to what it already is
    // stays silent.
    if (*changed) emitSwitcherChange(name, enabled);
    return {};
}

Result<bool> Daemon::applyMasterSwitch(bool on) {
    Manager* m = core();
    if (!m) {
        LOG_WARN("SwitcherSet core is nil");
        return false;
    }
    auto changed = m->SwitcherSet(std::string(kMasterSwitch), on);
    // An error or an unchanged value goes straight back, with no run queued and no signal sent.
    if (!changed || !*changed) return changed;
    tasks_.Spawn("sync quick token", [this] {
        LOG_DEBUG("控制中心总开关变化dbus接口信号触发开始....");
        SendQuickSignal();
        LOG_DEBUG("控制中心总开关变化dbus接口信号触发结束....");
    });
    emitSwitcherChange(std::string(kMasterSwitch), on);
    return true;
}

void Daemon::emitSwitcherChange(const std::string& name, bool enabled) {
    // Without a bus this is no error, unlike in OnCancel: here the switch is already stored, there
    // the signal is the whole job.
    if (!conn_) return;
    if (auto r = proxy_.SignalEmitArgs("SwitcherChange", name, enabled); !r)
        LOG_WARN("Failed to emit switcher change signal:{}", r.error().Text());
}

Result<bool> Daemon::SwitcherGet(std::string name) {
    Manager* m = core();
    if (!m) {
        LOG_WARN("SwitcherSet core is nil");
        return false;
    }
    return m->SwitcherGet(name);
}

Result<std::string> Daemon::SwitcherDump() {
    Manager* m = core();
    if (!m) {
        LOG_WARN("SwitcherSet core is nil");
        return std::string();
    }
    return m->SwitcherDump();
}

Result<> Daemon::Login() {
    auto r = state_.Login();
    if (!r) LOG_ERROR("tavrinid call ovcloud fail err={}", r.error().Text());
    return r;
}

Result<> Daemon::Logout() { return state_.Logout(); }

Result<> Daemon::OnCancel() {
    LOG_INFO("on cancel");
    if (!conn_) return Fail("no session bus");
    if (auto r = proxy_.SignalEmitArgs("LoginCancel"); !r) {
        LOG_ERROR("Failed to emit LoginCancel signal, error:[{}]", r.error().Text());
        return r;
    }
    return {};
}

Result<> Daemon::OnMessage(bus::VarMap message) {
    std::string action, access_token;
    std::string logged;
    for (const auto& [k, v] : message) {
        // Key case is ignored, so "Access_Token" is masked in the log as well.
        const bool is_token = EqualFoldAscii(k, "access_token");
        logged += fmt::format("{}{}:{}", logged.empty() ? "" : " ", k, is_token ? "<hidden>" : v.Print());
        // A value that is not a string counts as empty and triggers nothing. The action itself is
        // compared exactly further down: "Logout" would be ignored.
        if (EqualFoldAscii(k, "action")) action = v.As<std::string>().value_or("");
        if (is_token) access_token = v.As<std::string>().value_or("");
    }
    LOG_INFO("receive message map[{}]", logged);
    if (action == "logout") {
        // A failed logout is logged but not returned; the sender of the message gets a success.
        if (auto r = state_.Logout(); !r) LOG_ERROR("logout asked by message failed: {}", r.error().Text());
    } else if (action == "revoke_access") {
        // No object of ours defines a revocation; the request is noted, not forwarded.
        LOG_WARN("revoke_access asked by message, but nothing here revokes an access token ({} characters)",
                 access_token.size());
    }
    return {};
}

Result<bool> Daemon::IsOnline() {
    auto token = sess_.Token();
    if (!token) return Fail(token.error());
    // An empty token ends the call before a request is made.
    if (token->empty()) return Fail("getMachineData get Token empty");
    web::HttpExchange ex;
    ex.method = "GET";
    ex.url = EnvValue(kSyncServerAPIVar) + "/machines/" + hw_.ID;
    web::AddCookie(ex, "token", *token);
    // A small question: it must not tie up a worker when the server does not answer.
    web::HttpOutcome out = web::TimeLimitedClient().Do(ex);
    // A transport failure is checked first, as the status means something only once an answer has
    // come.
    if (!out.error.empty()) return Fail(out.error);
    if (out.status != 200) return Fail(out.body);
    return DecodeOnline(out.body);
}

}  // namespace tavrin::sync
