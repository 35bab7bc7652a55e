// The account's state as the three session objects share it inside the process: whether
// an account is logged in (and which), that its user information changed, and the master
// switch of synchronisation. The cloud service, which performs login and logout, publishes
// here; the account object and the sync service subscribe. Each object then announces the
// change on the bus in its own name, so programs outside see what they always saw.
//
// It also carries the few operations one object asks of another (the cloud service logs in
// and out and renews the session for the account object and the sync service; the sync
// service runs soon when the account object asks), so the objects never call each other
// over the bus and no object reaches for another through a global.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/error.h"

namespace tavrin::daemon {

// Login types, as the account object's LoginState signal carries them.
inline constexpr int32_t kLoginTypeIn = 1;
inline constexpr int32_t kLoginTypeOut = 2;

struct LoginChange {
    bool logged_in = false;
    std::string unionid;  // empty on logout
    std::string uid;      // empty on logout

    bool operator==(const LoginChange&) const = default;
};

// What the cloud service does for the other objects.
class SessionOwner {
public:
    virtual ~SessionOwner() = default;
    // Starts a login through the desktop's login client.
    virtual Result<> Login() = 0;
    // Queues the logout sequence.
    virtual Result<> Logout() = 0;
    // The union access token for the current session, "" on any failure.
    virtual std::string AccessToken() = 0;
    // Renews the session with the server and re-reads the user information.
    virtual Result<> RenewSession() = 0;
};

// What the sync service does for the other objects.
class SyncRunner {
public:
    virtual ~SyncRunner() = default;
    // Puts one request into the quick queue; may wait while the queue is full.
    virtual void RunSoon() = 0;
};

class AccountState {
public:
    struct Subscriber {
        // A login or a logout, after the session record changed.
        std::function<void(const LoginChange&)> on_login;
        // The user information in the session record changed (renewal, nickname, login).
        std::function<void()> on_user_info;
        // Applies a new value of the master switch to the subscriber's own copy and
        // announces it; answers whether the copy changed.
        std::function<Result<bool>(bool on)> on_master_switch;
    };
    using SubscriberID = int;

    AccountState() = default;
    AccountState(const AccountState&) = delete;
    AccountState& operator=(const AccountState&) = delete;

    // A subscriber is called in the publisher's thread, one change at a time, in the order
    // the changes were made. Unsubscribe waits for a call in progress.
    SubscriberID Subscribe(Subscriber s);
    void Unsubscribe(SubscriberID id);

    void PublishLogin(std::string unionid, std::string uid);
    void PublishLogout();
    void PublishUserInfo();
    LoginChange CurrentLogin() const;

    // Sets the master switch for every subscriber, the one that asked (`origin`) last, so
    // the others have announced the change before the caller's answer. Changes from several
    // callers are applied one after the other, never interleaved, so every copy ends with
    // the value of the last change. The answer is the origin's: whether its copy changed,
    // or why it could not be changed.
    Result<bool> SetMasterSwitch(bool on, SubscriberID origin);

    // The operations of the other objects. Unset (null) until that object exists.
    void SetSessionOwner(SessionOwner* owner);
    void SetSyncRunner(SyncRunner* runner);
    // Fail with "<what> is not available" when the owner is not set.
    Result<> Login();
    Result<> Logout();
    std::string AccessToken();
    Result<> RenewSession();
    // Does nothing without a sync service.
    void RunSyncSoon();

private:
    template <class F>
    void each(F&& f);
    void publishLogin(LoginChange c);
    SessionOwner* owner() const;
    SyncRunner* runner() const;

    // Held across every call into subscribers: one change at a time. Recursive, so a
    // subscriber that publishes in turn does not deadlock.
    mutable std::recursive_mutex mu_;
    std::map<SubscriberID, Subscriber> subs_;
    SubscriberID next_id_ = 1;
    LoginChange login_;

    mutable std::mutex ops_mu_;
    SessionOwner* owner_ = nullptr;
    SyncRunner* runner_ = nullptr;
};

}  // namespace tavrin::daemon
