/*
 * Serves the account object on the session bus, keeping its properties and signals in step with
 * the shared session record and answering clients from that record, the cloud service or the
 * system helper. A login or logout arrives through the subscription made in the constructor and
 * ends in onLogin, which emits LoginState and then refreshes the properties. Set writes a
 * handed-over session into the record and may start a login in the background; Get returns the
 * record as JSON through a one-entry cache guarded by encoded_mu_. A background task fills
 * DeviceUnlocked and then watches the helper for changes. The destructor must stop all of this
 * before the fields go.
 */
#include "account/account.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "common/bus/call.h"
#include "common/bus/error.h"
#include "common/caller.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/sysroot.h"
#include "common/task.h"
#include "common/web/numbered_error.h"
#include "daemon/helper_client.h"

namespace tavrin::account {

using daemon::Method;

// The constructor is private, so objects are made here, where a missing bus can be reported as an
// error. `hw` is copied, but `session` and `state` are kept as references and must outlive the
// object.
Result<std::unique_ptr<Account>> Account::NewClient(const Hardware& hw, daemon::SessionData& session,
                                                   daemon::AccountState& state) {
    auto conn = bus::KeepSessionBus();
    if (!conn) {
        LOG_ERROR("get session bus failed:{}", conn.error().Text());
        return Fail(conn.error());
    }
    std::unique_ptr<Account> a(new Account(hw, session, state, std::move(*conn)));
    // Spawned only after construction, so the task sees a complete object. It holds a bare
    // pointer, which stays valid because the destructor stops tasks_ before any field is
    // destroyed.
    a->tasks_.Spawn("developer mode watch", [p = a.get()] { p->developerModeTask(); });
    return a;
}

Account::Account(const Hardware& hw, daemon::SessionData& session, daemon::AccountState& state, bus::Connection conn)
    : hw_(hw), sess_(session), state_(state), conn_(std::move(conn)) {
    HardwareID.Set(hw_.ID);
    // Both callbacks capture `this`, so the ID is kept for the destructor to unsubscribe with. The
    // fields they use, proxy_ included, are already constructed when the body runs.
    sub_ = state_.Subscribe({.on_login = [this](const daemon::LoginChange& c) { onLogin(c); },
                             .on_user_info = [this] { NotifyLoginChange(); }});
}

// The order matters: login events are cut off first, so none tries to emit through a proxy that is
// being withdrawn, and tasks_ stops last, after calls such as Set can no longer add work to it.
Account::~Account() {
    // No call may run while the object goes away; then the background work is told to
    // stop, its watches closed, and waited for.
    state_.Unsubscribe(sub_);
    proxy_.Unexport();
    tasks_.Stop();
}

daemon::PropSpec Account::MakePropSpec() {
    return {{kAccountIface, {HardwareID, IsLogin, UserInfo, DeviceUnlocked}}};
}

std::vector<daemon::SignalSpec> Account::MakeSignals() {
    return {daemon::Signal<int32_t, std::string>("Error", {"errType", "errMsg"}),
            daemon::Signal<int32_t, std::string, std::string>("LoginState", {"loginType", "UnionID", "UID"})};
}

// Only what is listed here can be called over the bus; isUserValid, emitErrorSignal and GetZELID
// are left out and stay in-process. The entries are in alphabetical order, in line with
// SortMethods.
std::vector<daemon::MethodSpec> Account::MakeMethods() {
    return {
        Method("BindLocalUUid", this, &Account::BindLocalUUid).NumberedErrors(),
        Method("Checkpwd", this, &Account::Checkpwd).NumberedErrors(),
        Method("ConfirmPrivacy", this, &Account::ConfirmPrivacy),
        Method("DeviceList", this, &Account::DeviceList).NumberedErrors(),
        Method("DeviceRemove", this, &Account::DeviceRemove).NumberedErrors(),
        Method("FlushUseInfo", this, &Account::FlushUseInfo).NumberedErrors(),
        Method("Get", this, &Account::Get),
        Method("GetRSAKey", this, &Account::GetRSAKey).NumberedErrors(),
        Method("HasConfirmPrivacy", this, &Account::HasConfirmPrivacy),
        Method("LocalBindCheck", this, &Account::LocalBindCheck).NumberedErrors(),
        Method("Login", this, &Account::Login),
        Method("Logout", this, &Account::Logout),
        Method("MeteInfo", this, &Account::MeteInfo).NumberedErrors(),
        Method("ResetPassword", this, &Account::ResetPassword).NumberedErrors(),
        Method("SendCode", this, &Account::SendCode).NumberedErrors(),
        Method("Set", this, &Account::Set),
        Method("SetPassword", this, &Account::SetPassword).NumberedErrors(),
        Method("UnBindLocalUUid", this, &Account::UnBindLocalUUid).NumberedErrors(),
        Method("UnBindPlatform", this, &Account::UnBindPlatform).NumberedErrors(),
        Method("UnlockDevice", this, &Account::UnlockDevice),
        Method("UpdatePhoneEmail", this, &Account::UpdatePhoneEmail).NumberedErrors(),
    };
}

Result<> Account::Export() { return proxy_.SetupDBus(conn_.get(), *this); }

// ---- login state -----------------------------------------------------------------------

void Account::NotifyLoginChange() {
    // UserInfo is set before IsLogin, so whoever reacts to IsLogin finds the matching user data in
    // place. A non-empty UnionID is what counts as logged in.
    UserInfo.Set(sess_.TavrinIDData());
    IsLogin.Set(!sess_.Snapshot().UnionID.empty());
}

void Account::onLogin(const daemon::LoginChange& c) {
    // A logout carries only its type and an empty UnionID, as it always did.
    auto r = c.logged_in ? proxy_.SignalEmitArgs("LoginState", kLoginTypeIn, c.unionid, c.uid)
                         : proxy_.SignalEmitArgs("LoginState", kLoginTypeOut, std::string());
    // A failed emission is only logged; the properties below are refreshed all the same.
    if (!r)
        LOG_ERROR("Failed to emit {} signal, error:[{}]", c.logged_in ? "login" : "logout", r.error().Text());
    LOG_DEBUG(c.logged_in ? "tavrinid 触发信号登录" : "tavrinid 触发信号登出");
    NotifyLoginChange();
}

// Judges the published UserInfo, not the session record, so it is as fresh as the last
// NotifyLoginChange. A missing key keeps its default and a value of the wrong type ends the check,
// both giving false. UserID 42 with IsLoggedIn true is valid; UserID 0 with IsLoggedIn true is
// not.
bool Account::isUserValid() const {
    const bus::VarMap info = UserInfo.Get();
    int64_t uid = 0;
    bool logged_in = false;
    if (auto it = info.find("UserID"); it != info.end()) {
        auto v = it->second.As<int64_t>();
        if (!v) return false;
        uid = *v;
    }
    if (auto it = info.find("IsLoggedIn"); it != info.end()) {
        auto v = it->second.As<bool>();
        if (!v) return false;
        logged_in = *v;
    }
    return uid > 0 && logged_in;
}

void Account::emitErrorSignal(int32_t err_type, const std::string& text) {
    if (auto r = proxy_.SignalEmitArgs("Error", err_type, text); !r) LOG_WARN("Failed to emit signal:{} {}", err_type, text);
}

// ---- developer mode --------------------------------------------------------------------

void Account::developerModeTask() {
    // A failed query counts as "not unlocked" and does not end the task: the watch below is still
    // set up and can correct the value later.
    auto on = daemon::helper_client::IsDeveloperMode();
    if (!on) LOG_WARN("IsDeveloperMode fail err={}", bus::TextOrBusName(on.error()));
    // Before the export nobody can have read the old value and nothing is announced; a
    // listener that read false meanwhile hears of a real change.
    DeviceUnlocked.Set(on.value_or(false));

    // Without the system bus there is no watch, and DeviceUnlocked keeps the value just read.
    auto sys = bus::KeepSystemBus();
    if (!sys) {
        LOG_ERROR("Failed to connect system bus:{}", sys.error().Text());
        return;
    }
    bus::SignalMatch match {.sender = bus::names::kHelperName,
                            .path = bus::names::kHelperPath,
                            .interface = bus::kPropertiesInterface,
                            .member = "PropertiesChanged"};
    // The answer of the match request is not needed: without it no change arrives.
    auto r = bus::WatchOnTask(tasks_, "developer mode watch", sys->get(), std::move(match), 10,
                              [this](const bus::ReceivedSignal& s) { onDeveloperModeChange(s); });
    if (!r) LOG_WARN("developer mode add match fail err={}", r.error().Text());
}

// PropertiesChanged carries the interface name, the changed values and the invalidated names, so
// the map is argument 1. A signal without a boolean DeveloperMode in that map leaves
// DeviceUnlocked as it is.
void Account::onDeveloperModeChange(const bus::ReceivedSignal& s) {
    if (s.Count() < 2) return;
    auto changed = s.ArgAs<bus::VarMap>(1);
    if (!changed) return;
    auto it = changed->find("DeveloperMode");
    if (it == changed->end()) return;
    auto value = it->second.As<bool>();
    if (!value) return;
    DeviceUnlocked.Set(*value);  // announced only when it really changes
}

// ---- session hand-over -----------------------------------------------------------------

namespace {

// A missing key and a value that is not a string both give "", which Set treats as "not given".
std::string StringOf(const bus::VarMap& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end()) return "";
    return it->second.As<std::string>().value_or("");
}

// A size above 1 means a key already follows the bracket, so a space is due: no keys give "[]",
// one gives "[unionid]", two give "[client_id unionid]".
std::string KeysOf(const bus::VarMap& m) {
    std::string out = "[";
    for (const auto& [k, v] : m) {
        if (out.size() > 1) out += ' ';
        out += k;
    }
    return out + "]";
}

// For log lines only: a failed lookup becomes an empty path here, whereas checkCaller turns it
// into a refusal.
std::string CallerPath(const std::string& name, GDBusConnection* conn) {
    auto exe = GetDbusSender(name, conn);
    return exe ? *exe : "";
}

}  // namespace

// Replaces SessionID and UnionID together; a key absent from non-empty data stores an empty string
// in its field. The other fields of the record are left alone.
Result<> Account::Set(const bus::Sender& caller, bus::VarMap data) {
    // Only the keys are logged: the values hold the session identifier.
    if (log::DebugEnabled())
        LOG_DEBUG("tavrinid set session data:[{}],sender path:[{}]", KeysOf(data), CallerPath(caller.name, conn_.get()));
    if (data.empty()) return Fail("wrong session data");

    const std::string client_id = StringOf(data, "client_id");
    const std::string unionid = StringOf(data, "unionid");
    const std::string session_id = StringOf(data, "session_id");
    std::string openid;
    // OpenID is copied inside the update, so the login decision below rests on the record as it
    // was at this very write.
    auto saved = sess_.UpdateAndSave([&](daemon::SessionRecord& r) {
        r.SessionID = session_id;
        r.UnionID = unionid;
        openid = r.OpenID;
    });
    if (!saved) {
        LOG_ERROR("session save fail err={}", saved.error().Text());
        return Fail("save session fail");
    }
    const std::string config_client = GetOVCloudConf().OVCloudClientID;
    LOG_INFO("client_id={},config client_id={}，session.SessionGlobal.UnionID={},unionid={}==============", client_id,
             config_client, sess_.Snapshot().UnionID, unionid);

    // A login is started only for a session from a different client ID while the record has no
    // OpenID yet. With "b" configured, client "a" and union ID "u1" trigger it; client "b", or a
    // record that already has an OpenID, does not.
    if (!client_id.empty() && !unionid.empty() && client_id != config_client && openid.empty()) {
        // Runs in the background so that Set answers without waiting for the cloud; a failed login
        // is therefore only logged, and the caller still gets success.
        tasks_.Spawn("os.Exit", [this] {
            if (auto r = Login(); !r) LOG_ERROR("d.Login fail err={}", r.error().Text());
        });
    } else {
        LOG_INFO("set 没有触发登陆...");
    }
    return {};
}

Result<std::vector<uint8_t>> Account::Get(const bus::Sender& caller) {
    // The caller's path costs a bus round trip; it is looked up only when it is logged.
    if (log::DebugEnabled()) LOG_DEBUG("tavrinid get session sender path:[{}]", CallerPath(caller.name, conn_.get()));
    daemon::SessionRecord r = sess_.Snapshot();
    // Nobody logged in is not an error: the caller gets an empty byte array.
    if (r.UnionID.empty()) return std::vector<uint8_t> {};
    std::shared_ptr<const EncodedSession> enc;
    {
        // The lock covers just the pointer copy. The encoding is immutable and shared, so it stays
        // alive for this call even if another call replaces it.
        std::lock_guard lk(encoded_mu_);
        enc = encoded_;
    }
    // The whole record is compared, so any changed field forces a new encoding and no writer of
    // the record has to clear the cache. Encoding happens outside the lock; two calls may both do
    // it, and the later one is kept.
    if (!enc || enc->record != r) {
        auto made = encodeSession(r);
        if (!made) return Fail(made.error());
        enc = std::make_shared<const EncodedSession>(
            EncodedSession {.record = std::move(r), .text = std::move(made->first), .shown = std::move(made->second)});
        std::lock_guard lk(encoded_mu_);
        encoded_ = enc;
    }
    LOG_INFO("-----------------------------session data={}", enc->shown);
    return std::vector<uint8_t>(enc->text.begin(), enc->text.end());
}

// Returns the full JSON first and the log form second. Phone fills both "Phone" and "Mobile", and
// IsLoggedIn can be a constant because Get has already returned for a record without a UnionID.
Result<std::pair<std::string, std::string>> Account::encodeSession(const daemon::SessionRecord& r) {
    nlohmann::json m = {
        {"SessionID", r.SessionID},     {"UnionID", r.UnionID},   {"UserID", daemon::ParseUserID(r.UID)},
        {"Region", r.Region},           {"Nickname", r.Nickname}, {"ProfileImage", r.ProfileImage},
        {"Phone", r.Phone},             {"Mobile", r.Phone},      {"Email", r.Email},
        {"WechatNickname", r.WechatNickname}, {"Username", r.Username}, {"HardwareID", r.HardwareID},
        {"IsLoggedIn", true},
    };
    auto text = json::MarshalJSON(m);
    if (!text) {
        LOG_DEBUG("tavrinid get session data:[{}]. err is [{}]", "<session>", text.error().Text());
        return Fail(text.error());
    }
    // The session ID is a secret: the log shows everything else.
    m.erase("SessionID");
    // The answer was marshalled before the erase and still holds SessionID. If the log form fails
    // to marshal it becomes empty, without failing Get.
    return std::pair {std::move(*text), json::MarshalJSON(m).value_or("")};
}

Result<> Account::Login() {
    auto r = state_.Login();
    if (!r) LOG_ERROR("tavrinid call ovcloud fail err={}", bus::TextOrBusName(r.error()));
    return r;
}

Result<> Account::Logout() { return state_.Logout(); }

Result<> Account::ConfirmPrivacy(std::string id) { return daemon::helper_client::ConfirmPrivacy(id); }

Result<bool> Account::HasConfirmPrivacy(std::string id) { return daemon::helper_client::HasConfirmPrivacy(id); }

// Resolves the caller's bus name to its executable and wants an exact match with a listed path
// after SysPath. A failed lookup is refused with its own error, an unlisted program with
// ErrAccessForbidden, and an empty list refuses everyone.
Result<> Account::checkCaller(const bus::Sender& caller, const std::vector<std::string>& allowed) {
    auto exe = GetDbusSender(caller.name, conn_.get());
    if (!exe) return Fail(exe.error());
    for (const std::string& path : allowed)
        if (*exe == SysPath(path)) return {};
    return Fail(web::ErrAccessForbidden);
}

Result<> Account::FlushUseInfo(const bus::Sender& caller) {
    // Checked first, so a refused caller causes no renewal.
    if (auto r = checkCaller(caller, kControlCenterCallers); !r) return r;
    return state_.RenewSession();
}

Result<std::string> Account::GetZELID() {
    auto sys = bus::SystemBus();
    if (!sys) {
        LOG_ERROR("get ZELID fail: {}", sys.error().Text());
        return Fail(sys.error());
    }
    auto r = bus::Call(*sys, bus::names::kHelperName, bus::names::kHelperPath, bus::names::kHelperIface, "ZELID", nullptr,
                       "(s)");
    if (!r) {
        LOG_ERROR("get ZELID fail: {}", bus::TextOrBusName(r.error()));
        return Fail(r.error());
    }
    const gchar* s = nullptr;
    // "&s" borrows the string from the reply held by `r`, so it is copied into the result before
    // `r` goes away. The "(s)" reply type requested above is what makes this format fit.
    g_variant_get(r->get(), "(&s)", &s);
    return std::string(s);
}

}  // namespace tavrin::account
