// com.tavrin.ovcloud.Daemon: the cloud login (hand-off to the desktop's login client, the
// authorisation callback, logout), the session's upkeep, the application whitelist and
// switches, and the server messages handed to applications.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/messages.h"
#include "cloud/switcher.h"
#include "cloud/whitelist.h"
#include "common/bus/connection.h"
#include "common/bus/names.h"
#include "common/hardware.h"
#include "daemon/account_state.h"
#include "daemon/dbus_proxy.h"
#include "daemon/msg_queue.h"
#include "daemon/session_data.h"

namespace tavrin::cloud {

// The refusal of an authorisation callback that is not the login client's answer to our
// own request.
inline constexpr const char* kNotLoginClient = "caller is not the login client or the state does not match";

// LoginStatus values.
inline constexpr int32_t kStatusLoggedIn = 1;
inline constexpr int32_t kStatusCancelled = 2;
inline constexpr int32_t kStatusLoggedOut = 3;
inline constexpr int32_t kStatusSwitchesRefreshed = 4;

// Shipped defaults of the periods, used when the settings give none or a non-positive one.
inline constexpr int64_t kDefaultMsgPullSec = 300;
inline constexpr int64_t kDefaultWhiteListMin = 60;
inline constexpr int64_t kDefaultClearHours = 24;

// The periods of the background work and when each next runs.
struct BackendCfgItem {
    int64_t MsgPullSec = 0;
    int64_t SyncCycleMin = 0;
};

class Daemon final : public daemon::DBusCore, public daemon::SessionOwner {
public:
    // Construction: settings, operating-system information, the session from the keyring,
    // the whitelist, UserData, the switches and the periods. Fails only when the
    // operating-system information cannot be read.
    // It publishes login, logout and user information to `state`, serves as its session
    // owner, and keeps its copy of the master switch through it.
    static Result<std::unique_ptr<Daemon>> NewOVCloudDaemon(const Hardware& hw, daemon::SessionData& sess,
                                                            daemon::AccountState& state);
    ~Daemon() override;

    std::string GetDBusInterface() const override { return bus::names::kCloudIface; }
    std::string GetDBusName() const override { return bus::names::kCloudName; }
    std::string GetDBusPath() const override { return bus::names::kCloudPath; }
    daemon::PropSpec MakePropSpec() override;
    std::vector<daemon::SignalSpec> MakeSignals() override;
    std::vector<daemon::MethodSpec> MakeMethods() override;

    // Exports the object on the shared session connection.
    Result<> Export();

    // ---- bus methods ----
    Result<> Login() override;
    Result<> Logout() override;
    Result<> OnAuthorized(const bus::Sender& sender, std::string code, std::string state);
    Result<> OnCancel();
    Result<std::string> UnionLoginToken();
    Result<bool> SetNickname(std::string nickname);
    Result<bool> Available();
    Result<> SwitcherSet(const bus::Sender& sender, std::string name, bool enabled);
    Result<bool> SwitcherGet(const bus::Sender& sender, std::string name);
    Result<std::string> SwitcherDump(const bus::Sender& sender);
    Result<int64_t> PullMessage(const bus::Sender& sender);
    // The app file store (file_storage.cpp).
    Result<std::vector<uint8_t>> Upload(const bus::Sender& sender, std::string path);
    Result<std::string> Download(const bus::Sender& sender, std::string key, std::string target);
    Result<std::vector<uint8_t>> Metadata(const bus::Sender& sender, std::string key);
    Result<std::string> Delete(const bus::Sender& sender, std::string key);
    Result<> Empty(const bus::Sender& sender);

    // ---- in-process operations ----
    daemon::UserInfo GetUserInfo() const;
    // The union access token for the session's token, "" on any failure.
    std::string AccessToken() override;
    Result<> RenewSession() override { return AutoRenewalSess(); }
    Result<std::string> GetUnionAccessToken(const std::string& token);
    std::string GetMachineID() const { return hw_.ID; }
    daemon::SessionData& Session() { return sess_; }
    Result<> DoLogin();
    Result<> AutoRenewalSess();
    void OVCloudTokenErrLogout();
    // Renews the session once and starts the expiry and renewal watcher; once.
    Result<> MonitorLogin();
    // The dispatcher of queued messages and timers; once.
    void TaskDealing();
    // Handles one queued message (the dispatcher runs each in a task of its own).
    void OnMsgDeal(const daemon::MsgSt& msg);
    // The one logout sequence.
    void LogoutSequence();
    Result<> PullMsg();
    Result<> RefreshSwitcher();
    const AppSwitches& CurrentSwitcher() const { return *switcher(); }
    BackendCfgItem Periods() const;

    bus::Prop<bus::VarMap> UserData {"UserData"};
    bus::Prop<int64_t> LastSyncTime {"LastSyncTime"};
    bus::Prop<std::string> MachineID {"MachineID"};

private:
    Daemon(const Hardware& hw, daemon::SessionData& sess, daemon::AccountState& state);

    std::shared_ptr<AppSwitches> switcher() const;
    // The store's checks in their order: region (when asked), caller, the caller's switch.
    Result<WhiteItem> checkFileCaller(const bus::Sender& sender, const char* method, bool region);
    void loadSwitcher();
    // Handles one pulled message; `saved` is set once its number is saved.
    Result<> analyseMsg(const struct ClientMsg& m, bool& saved);
    void setUserData();
    Result<> emitLoginStatus(int32_t status);
    // Tells the other objects, then forgets the account's last sync time.
    void publishLogout();
    Result<bool> applyMasterSwitch(bool on);
    void emitSwitcherChange(const std::string& name, bool enabled);
    void InitBackendCfg();
    void pullTick();
    void clearCache();
    void whiteListTick();
    void setLastSyncTime(int64_t t);
    void watchLoop();
    void watcherTick();
    std::optional<int64_t> nextAppointment(int64_t now) const;
    void pokeWatcher();
    void watchZoneFile();
    bool zoneFileChanged();

    Hardware hw_;
    daemon::SessionData& sess_;
    daemon::AccountState& state_;
    daemon::AccountState::SubscriberID sub_ = 0;
    bus::Connection conn_;
    OsInfo os_;
    WhiteList& wl_;

    mutable std::mutex sw_mu_;
    std::shared_ptr<AppSwitches> switcher_;

    // The periods and when their timers fire next; replaced by MsgBackendCfg.
    mutable std::mutex cfg_mu_;
    std::condition_variable cfg_cv_;
    BackendCfgItem cfg_;
    int64_t clear_hours_ = kDefaultClearHours;
    std::chrono::steady_clock::time_point next_pull_, next_white_, next_clear_;
    PullCounter pulls_;

    // Last-sync times come in bursts (one per cloud message of a pull): one task applies
    // those queued, in their order, rather than a thread each.
    void queueLastSyncTime(daemon::MsgSt msg);
    std::mutex sync_times_mu_;
    std::deque<daemon::MsgSt> sync_times_;
    bool sync_times_task_ = false;

    // The watcher's wall-clock timer, the counter that wakes it to look at the session's
    // appointments again, and the watch on the local time-zone file's directory (-1 when
    // TZ fixes the zone or the directory cannot be watched).
    int timer_fd_ = -1;
    int poke_fd_ = -1;
    int zone_fd_ = -1;

    daemon::DBusProxy proxy_;  // last, so it is destroyed first and no call outlives the fields
};

}  // namespace tavrin::cloud
