// com.tavrin.sync.Daemon: the control centre's handle on settings synchronisation (the
// master switch and module switches, the state of the last run), the place where each
// desktop settings daemon registers the module it owns, and the scheduler that decides
// when a run happens: 30 s after login, at once when the master switch changes, and on a
// fixed timer, never more than once in 30 s after a successful run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/task.h"
#include "common/bus/connection.h"
#include "common/bus/names.h"
#include "common/hardware.h"
#include "daemon/account_state.h"
#include "daemon/dbus_proxy.h"
#include "daemon/session_data.h"
#include "sync/manager.h"
#include "sync/run_report.h"

namespace tavrin::sync {

inline constexpr std::chrono::seconds kDefaultPeriod {900};
inline constexpr std::chrono::seconds kLoginDelay {30};
inline constexpr std::chrono::seconds kThrottle {30};
inline constexpr std::size_t kQueueRoom = 10;

// The run requests the scheduling loop waits on: two token queues of fixed room (a token
// sent to a full queue is merged into the ones waiting; a sender never waits) and a
// repeating timer that keeps at most one tick not yet taken.
class RunQueue {
public:
    enum class Source { kQuick, kLogin, kTimer };

    // Starts the timer with the period; until then only tokens arrive.
    void Arm(std::chrono::milliseconds period);
    void Send(Source s);
    // Waits until a token or a tick is ready and takes one; several ready ones are chosen
    // among at random. Nullopt once Stop was called.
    std::optional<Source> Next();
    void Stop();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t quick_ = 0, login_ = 0;
    bool tick_ = false, stopped_ = false;
    std::optional<std::chrono::milliseconds> period_;
    std::chrono::steady_clock::time_point next_tick_;
};

// "%d_last_sync_time" under $HOME/.cache/tavrin/tavrin-sync-daemon.
std::string LastSyncTimePath(const std::string& home, int64_t uid);

class Daemon final : public daemon::DBusCore, public daemon::SyncRunner {
public:
    using State = std::tuple<int32_t, std::string>;

    // On the shared session connection; the manager comes with Export. The service follows
    // the account through `state`, keeps its copy of the master switch through it and runs
    // soon when another object asks it there.
    static Result<std::unique_ptr<Daemon>> NewSyncDaemon(const Hardware& hw, daemon::SessionData& sess,
                                                        daemon::AccountState& state);
    // On a given connection (may be null for use without the bus).
    Daemon(const Hardware& hw, daemon::SessionData& sess, bus::Connection conn, daemon::AccountState& state);
    ~Daemon() override;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    std::string GetDBusInterface() const override { return bus::names::kSyncIface; }
    std::string GetDBusName() const override { return bus::names::kSyncName; }
    std::string GetDBusPath() const override { return bus::names::kSyncPath; }
    daemon::PropSpec MakePropSpec() override;
    std::vector<daemon::SignalSpec> MakeSignals() override;
    std::vector<daemon::MethodSpec> MakeMethods() override;
    std::vector<bus::InterfaceSpec> MakeExtraInterfaces() override;  // com.tavrin.sync.Control

    // The export step: the manager for the session's account, then the object on the bus.
    Result<> Export();
    // The same with the given parts (benchmarks give their own).
    Result<> ExportWith(ManagerDeps deps);
    // Creates the manager with the given parts (tests give in-memory ones).
    void InitModules(ManagerDeps deps);
    Manager* core() const;

    void NotifyLoginChange();
    // The scheduling loop; returns only after StopTimer.
    void StartTimer(int64_t interval_sec);
    void StopTimer();
    void InitSyncProp();
    void CleanSyncProp();
    void SendLoginSyncSignal();
    void SendQuickSignal();
    void RunSoon() override { SendQuickSignal(); }
    void NotifySwitcherChange();
    void doSync();

    // ---- bus methods ----
    Result<> Register(const bus::Sender& caller, std::string name, std::string path);
    Result<> SwitcherSet(std::string name, bool enabled);
    Result<bool> SwitcherGet(std::string name);
    Result<std::string> SwitcherDump();
    Result<> Login();
    Result<> Logout();
    Result<bool> IsOnline();
    Result<> OnCancel();
    Result<> OnMessage(bus::VarMap message);

    // ---- com.tavrin.sync.Control (sync_control.cpp) ----
    Result<> SyncNow();
    Result<std::string> LastRunReport();

    // Test knobs: the pause before a failed run's state is shown, the delay of the login
    // token, and the home directory of the last-sync-time file.
    void SetTimings(std::chrono::milliseconds fail_pause, std::chrono::milliseconds login_delay);
    // Test knobs: the pause after a successful run, and the wall clock (the time shown as
    // LastSyncTime; the pause is measured on a monotonic clock whatever this says).
    void SetThrottle(std::chrono::milliseconds throttle);
    void SetWallClock(std::function<std::chrono::system_clock::time_point()> now);
    void SetHome(std::string home);

    bus::Prop<State> StateProp {"State", State {0, ""}};
    bus::Prop<int64_t> LastSyncTime {"LastSyncTime"};
    bus::Prop<bus::VarMap> UserInfo {"UserInfo"};
    bus::Prop<std::string> MachineName {"MachineName"};

private:
    void onLogin(const daemon::LoginChange& c);
    Result<bool> applyMasterSwitch(bool on);
    void emitSwitcherChange(const std::string& name, bool enabled);
    void setState(int32_t code, std::string message);
    int64_t uid() const;
    // How long the throttle still holds runs for the account back; zero when it does not.
    std::chrono::seconds throttleLeft(int64_t uid) const;

    Hardware hw_;
    daemon::SessionData& sess_;
    daemon::AccountState& state_;
    daemon::AccountState::SubscriberID sub_ = 0;
    bus::Connection conn_;
    std::string home_;

    mutable std::mutex core_mu_;
    std::shared_ptr<Manager> core_;

    std::mutex prop_mu_;  // each property update with its announcement
    std::chrono::milliseconds fail_pause_ {3000};
    std::chrono::milliseconds login_delay_ {kLoginDelay};
    std::chrono::milliseconds throttle_ {kThrottle};
    std::function<std::chrono::system_clock::time_point()> wall_ = [] { return std::chrono::system_clock::now(); };

    RunQueue queue_;
    RunReport report_;

    std::atomic<bool> exported_ {false};
    // Background work; the destructor stops it.
    TaskGroup tasks_;

    daemon::DBusProxy proxy_;  // last, so it is destroyed first and no call outlives the fields
};

// The online answer of the sync server: {"Online": bool}, member name in any case.
Result<bool> DecodeOnline(const std::string& body);

}  // namespace tavrin::sync
