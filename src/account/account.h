// com.tavrin.tavrinid: what the desktop (control centre, greeter, lock screen, login
// client) asks about the cloud account. Login state and user information, the hand-over
// of a session the login client established, login and logout through the cloud service,
// the privacy consent and developer mode through the system helper, local-account
// binding and account management through the account service, and the developer unlock.
//
// Start-up, as the daemon's entry does it:
//
//     auto account = account::Account::NewClient(hw, session, state);  // after the cloud service
//     if (!account) { LOG_ERROR("failed to new tavrinid:{}", ...); return 0; }
//     ...
//     if (auto r = (*account)->Export(); !r) LOG_ERROR("tavrinIDSetupDbusfunc fail err={}", ...);
//     (*account)->NotifyLoginChange();
//
// Login, logout and the renewal are the cloud service's and the quick sync the sync
// service's: the object asks them through the account state it shares with them.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/task.h"
#include "common/bus/connection.h"
#include "common/bus/names.h"
#include "common/bus/signal_watch.h"
#include "common/hardware.h"
#include "daemon/account_state.h"
#include "daemon/dbus_proxy.h"
#include "daemon/session_data.h"

namespace tavrin::account {

using bus::names::kAccountIface;
using bus::names::kAccountName;
using bus::names::kAccountPath;

// Programs allowed to ask for a local user's binding.
inline const std::vector<std::string> kBindCheckCallers = {
    "/usr/bin/lightdm-tavrin-greeter",
    "/usr/bin/wnx-lock",
    "/usr/bin/wnx-control-center",
    "/usr/lib/wnx-control-center/reset-password-dialog",
    "/usr/lib/wnx-control-center/modules/libwcc-accounts-plugin.so",
};
// The control centre, the only program allowed to manage the account.
inline const std::vector<std::string> kControlCenterCallers = {"/usr/bin/wnx-control-center"};

using daemon::kLoginTypeIn;
using daemon::kLoginTypeOut;

// The error type of the "Error" signal for a failed developer unlock.
inline constexpr int32_t kErrTypeUnlock = 1;

class Account final : public daemon::DBusCore {
public:
    // Takes the shared session bus (failing without it) and starts, in the background, the
    // developer-mode start value and watch. The object follows the login through `state`.
    static Result<std::unique_ptr<Account>> NewClient(const Hardware& hw, daemon::SessionData& session,
                                                      daemon::AccountState& state);
    ~Account() override;
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    std::string GetDBusInterface() const override { return kAccountIface; }
    std::string GetDBusName() const override { return kAccountName; }
    std::string GetDBusPath() const override { return kAccountPath; }
    daemon::PropSpec MakePropSpec() override;
    std::vector<daemon::SignalSpec> MakeSignals() override;
    std::vector<daemon::MethodSpec> MakeMethods() override;
    bool SortMethods() const override { return true; }

    // Exports the object on the shared session connection and takes its name.
    Result<> Export();
    // Re-reads IsLogin and UserInfo from the session record; announces real changes.
    void NotifyLoginChange();

    // ---- bus methods ----
    // Session hand-over and login.
    Result<> Set(const bus::Sender& caller, bus::VarMap data);
    Result<std::vector<uint8_t>> Get(const bus::Sender& caller);
    Result<> Login();
    Result<> Logout();
    Result<> ConfirmPrivacy(std::string id);
    Result<bool> HasConfirmPrivacy(std::string id);
    Result<> FlushUseInfo(const bus::Sender& caller);
    // Local-account binding.
    Result<std::string> LocalBindCheck(const bus::Sender& caller, std::string uuid);
    Result<std::string> BindLocalUUid(const bus::Sender& caller, std::string uuid, std::string name);
    Result<std::string> UnBindLocalUUid(const bus::Sender& caller, std::string ubid);
    Result<std::string> GetRSAKey(const bus::Sender& caller);
    // Account management.
    Result<std::string> Checkpwd(const bus::Sender& caller, std::string password);
    Result<std::string> DeviceList(const bus::Sender& caller, int32_t page_index, int32_t page_size);
    Result<> DeviceRemove(const bus::Sender& caller, std::string id);
    Result<> ResetPassword(const bus::Sender& caller, std::string old_password, std::string new_password);
    Result<std::string> SendCode(const bus::Sender& caller, std::string target);
    Result<std::string> UpdatePhoneEmail(const bus::Sender& caller, std::string target, std::string code,
                                         std::string password_token, std::string bind_key);
    Result<> UnBindPlatform(const bus::Sender& caller, std::string platform);
    Result<std::string> MeteInfo(const bus::Sender& caller);
    Result<> SetPassword(const bus::Sender& caller, std::string password);
    // Developer unlock: answers at once, the request runs in the background.
    Result<> UnlockDevice();

    // ---- in-process operations ----
    // Whether UserInfo describes a logged-in user.
    bool isUserValid() const;
    // Emits "Error" with its two arguments.
    void emitErrorSignal(int32_t err_type, const std::string& text);
    // The installation identity, from the system helper.
    Result<std::string> GetZELID();

    bus::Prop<std::string> HardwareID {"HardwareID"};
    bus::Prop<bool> IsLogin {"IsLogin"};
    bus::Prop<bus::VarMap> UserInfo {"UserInfo"};
    bus::Prop<bool> DeviceUnlocked {"DeviceUnlocked"};

private:
    Account(const Hardware& hw, daemon::SessionData& session, daemon::AccountState& state, bus::Connection conn);

    void developerModeTask();
    void onDeveloperModeChange(const bus::ReceivedSignal& s);
    // Announces LoginState, then the properties that follow from it.
    void onLogin(const daemon::LoginChange& c);
    void unlockTask();

    Result<> checkCaller(const bus::Sender& caller, const std::vector<std::string>& allowed);
    Result<std::string> sessionID() const;
    // Get's answer for `r` and the same without the session ID, for the log.
    static Result<std::pair<std::string, std::string>> encodeSession(const daemon::SessionRecord& r);

    // The account service's requests behind the methods.
    Result<std::string> doCheckBind(const std::string& uuid);
    Result<std::string> doBind(const std::string& uuid, const std::string& name);
    Result<std::string> doUnBind(const std::string& ubid);
    Result<std::string> CheckpwdLogic(const std::string& password);
    Result<std::string> DeviceListLogic(int32_t page_index, int32_t page_size);
    Result<> DeviceRemoveLogic(const std::string& id);
    Result<> ResetPasswordLogic(const std::string& old_password, const std::string& new_password);
    Result<std::string> SendCodeLogic(const std::string& target);
    Result<std::string> UpdatePhoneEmailLogic(const std::string& target, const std::string& code,
                                              const std::string& password_token, const std::string& bind_key);
    Result<> UnBindPlatformLogic(const std::string& platform);
    Result<std::string> MeteInfoLogic();
    Result<> SetPasswordLogic(const std::string& password);

    const Hardware hw_;
    daemon::SessionData& sess_;
    daemon::AccountState& state_;
    daemon::AccountState::SubscriberID sub_ = 0;
    bus::Connection conn_;  // the shared session bus

    // Get's answer and its log form, for the session record they were made from: every
    // client of the desktop asks, and the record changes only at a login or a renewal.
    struct EncodedSession {
        daemon::SessionRecord record;
        std::string text, shown;
    };
    std::mutex encoded_mu_;
    std::shared_ptr<const EncodedSession> encoded_;

    // An unlock request in flight: further calls meanwhile join it instead of starting
    // one more background task each.
    std::atomic<bool> unlocking_ {false};

    // Background work of the object and the watches it reads; the destructor stops it.
    TaskGroup tasks_;

    daemon::DBusProxy proxy_;  // last, so it is destroyed first and no call outlives the fields
};

}  // namespace tavrin::account
