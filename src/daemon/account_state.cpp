/*
 * Passes login, user information and master switch changes to subscribers, and forwards a few
 * operations to the objects that perform them. Publishing holds mu_ for the whole round of
 * callbacks, which keeps changes in order. Operations use the separate ops_mu_ just long enough to
 * copy a pointer, so a slow login does not hold up publishing.
 */
#include "daemon/account_state.h"

#include <utility>
#include <vector>

#include "common/log.h"

namespace tavrin::daemon {

AccountState::SubscriberID AccountState::Subscribe(Subscriber s) {
    std::lock_guard lk(mu_);
    // Ids grow and the map is sorted by id, so walking it gives the order of subscription.
    const SubscriberID id = next_id_++;
    subs_.emplace(id, std::move(s));
    return id;
}

void AccountState::Unsubscribe(SubscriberID id) {
    std::lock_guard lk(mu_);
    subs_.erase(id);
}

template <class F>
void AccountState::each(F&& f) {
    // Subscribers are called in the order they subscribed, each guarded, so a throwing
    // one cannot keep the change from the others.
    for (auto& [id, s] : subs_) {
        try {
            f(s);
        } catch (const std::exception& e) {
            LOG_ERROR("account state subscriber {} failed: {}", id, e.what());
        }
    }
}

void AccountState::PublishLogin(std::string unionid, std::string uid) {
    publishLogin(LoginChange {.logged_in = true, .unionid = std::move(unionid), .uid = std::move(uid)});
}

// A default LoginChange is the logged-out state, with both ids empty.
void AccountState::PublishLogout() { publishLogin(LoginChange {}); }

void AccountState::publishLogin(LoginChange c) {
    std::lock_guard lk(mu_);
    // Stored before the callbacks run, so a subscriber that calls CurrentLogin sees the new state.
    login_ = c;
    each([&](Subscriber& s) {
        if (s.on_login) s.on_login(c);
    });
}

void AccountState::PublishUserInfo() {
    std::lock_guard lk(mu_);
    each([&](Subscriber& s) {
        if (s.on_user_info) s.on_user_info();
    });
}

LoginChange AccountState::CurrentLogin() const {
    std::lock_guard lk(mu_);
    return login_;
}

// With subscribers 1, 2 and 3 and origin 2, the calls go 1, 3, 2. A failure in one of the others
// is only logged; the caller gets the origin's own result.
Result<bool> AccountState::SetMasterSwitch(bool on, SubscriberID origin) {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : subs_) {
        if (id == origin || !s.on_master_switch) continue;
        if (auto r = s.on_master_switch(on); !r)
            LOG_ERROR("master switch {} not applied by subscriber {}: {}", on, id, r.error().Text());
    }
    auto it = subs_.find(origin);
    // An origin that is not subscribed, or has no switch callback, gets false even though the
    // others have been called.
    if (it == subs_.end() || !it->second.on_master_switch) return false;
    return it->second.on_master_switch(on);
}

// The pointer is borrowed: it is never deleted here, and null makes the operations unavailable
// again.
void AccountState::SetSessionOwner(SessionOwner* owner) {
    std::lock_guard lk(ops_mu_);
    owner_ = owner;
}

void AccountState::SetSyncRunner(SyncRunner* runner) {
    std::lock_guard lk(ops_mu_);
    runner_ = runner;
}

namespace {

constexpr const char* kNoOwner = "the cloud service is not available";

}  // namespace

SessionOwner* AccountState::owner() const {
    std::lock_guard lk(ops_mu_);
    return owner_;
}

SyncRunner* AccountState::runner() const {
    std::lock_guard lk(ops_mu_);
    return runner_;
}

// The operations run outside the lock: a login waits for the login client, and the objects
// that provide them live as long as the process.
Result<> AccountState::Login() {
    SessionOwner* o = owner();
    if (!o) return Fail(kNoOwner);
    return o->Login();
}

Result<> AccountState::Logout() {
    SessionOwner* o = owner();
    if (!o) return Fail(kNoOwner);
    return o->Logout();
}

std::string AccountState::AccessToken() {
    SessionOwner* o = owner();
    return o ? o->AccessToken() : std::string();
}

Result<> AccountState::RenewSession() {
    SessionOwner* o = owner();
    if (!o) return Fail("session renewal is not available");
    return o->RenewSession();
}

void AccountState::RunSyncSoon() {
    // The pointer is copied first because RunSoon may wait on a full queue, and ops_mu_ must not
    // be held meanwhile.
    SyncRunner* r = runner();
    if (r) r->RunSoon();
}

}  // namespace tavrin::daemon
