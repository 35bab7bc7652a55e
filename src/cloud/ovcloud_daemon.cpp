#include "cloud/ovcloud_daemon.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/check_command.h"
#include "cloud/desktop_entry.h"
#include "cloud/messages.h"
#include "common/bus/error.h"
#include "common/caller.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/sysroot.h"
#include "common/task.h"
#include "common/web/http_call.h"
#include "common/web/http_client.h"
#include "common/web/numbered_error.h"

namespace tavrin::cloud {
namespace {

using namespace std::chrono_literals;
using daemon::MsgSt;
using daemon::SendMsg;

Daemon* g_daemon = nullptr;

// Starts `body` on a thread of its own that logs what unwinds through it.
void Go(std::string name, std::function<void()> body) {
    std::thread([name = std::move(name), body = std::move(body)] { RunTask(name, body); }).detach();
}

std::string Md5Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

std::string TrimSpace(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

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

int64_t NowUnix() { return Timestamp::Now().unix_sec; }

// A log line's view of a queued message: the session token never appears.
std::string MsgForLog(const MsgSt& m) {
    std::string data;
    if (std::holds_alternative<std::monostate>(m.Data)) data = "<nil>";
    else if (const auto* s = std::get_if<std::string>(&m.Data)) data = m.IType == daemon::MsgSessionClear ? "\"[token]\"" : "\"" + *s + "\"";
    else data = std::to_string(std::get<int64_t>(m.Data));
    return fmt::format("{} {}", m.IType, data);
}

int64_t PositiveOr(int64_t v, int64_t def, const char* name) {
    if (v > 0) return v;
    LOG_WARN("ovcloud.{} is {} (missing or not positive); using the default {}", name, v, def);
    return def;
}

// The file store answers numbered errors, except the region refusal, which is method-named.
bus::BusError FileStoreErrors(const Error& err, const std::string& iface, const std::string& method) {
    if (err.Is(web::ErrRegionNotCN)) return bus::MethodNamedError(err, iface, method);
    return bus::GenErrorByErr(err);
}

}  // namespace

Daemon* GlobalDaemon() { return g_daemon; }

Daemon::Daemon(const Hardware& hw, daemon::SessionData& sess) : hw_(hw), sess_(sess), wl_(GlobalWhiteList()) {
    MachineID.Set(hw.ID);
}

Daemon::~Daemon() {
    if (g_daemon == this) g_daemon = nullptr;
    proxy_.Unexport();
}

Result<std::unique_ptr<Daemon>> Daemon::NewOVCloudDaemon(const Hardware& hw, daemon::SessionData& sess) {
    auto conn = bus::KeepSessionBus();
    if (!conn) return Fail(conn.error());
    (void)GetOVCloudConf();
    auto os = FetchOsInfo();
    if (!os) {
        LOG_FATAL("os info fetch error:[{}]", os.error().Text());
        return Fail(os.error());
    }
    std::unique_ptr<Daemon> d(new Daemon(hw, sess));
    d->conn_ = std::move(*conn);
    d->os_ = std::move(*os);
    if (auto r = sess.Load(); !r) LOG_DEBUG("(d.sess).Load fail err={}", r.error().Text());
    if (auto r = d->wl_.Attach(sess, d->os_); !r) LOG_ERROR("Attach fail err={}", r.error().Text());
    d->UserData.Set(sess.PropertyMap());
    d->loadSwitcher();
    d->InitBackendCfg();
    g_daemon = d.get();
    return d;
}

daemon::PropSpec Daemon::MakePropSpec() { return {{kDaemonIface, {UserData, LastSyncTime, MachineID}}}; }

std::vector<daemon::SignalSpec> Daemon::MakeSignals() {
    return {bus::Signal<std::string, bool>("SwitcherChange", {"switcher", "enabled"}),
            bus::Signal<int32_t>("LoginStatus", {"status"}),
            bus::Signal<int32_t>("CloudStorageEmpty", {"Clean"})};
}

std::vector<daemon::MethodSpec> Daemon::MakeMethods() {
    using bus::Method;
    return {Method("Login", this, &Daemon::Login),
            Method("Logout", this, &Daemon::Logout),
            Method("OnAuthorized", this, &Daemon::OnAuthorized),
            Method("OnCancel", this, &Daemon::OnCancel),
            Method("UnionLoginToken", this, &Daemon::UnionLoginToken).NumberedErrors(),
            Method("SetNickname", this, &Daemon::SetNickname).NumberedErrors(),
            Method("Available", this, &Daemon::Available),
            Method("SwitcherSet", this, &Daemon::SwitcherSet),
            Method("SwitcherGet", this, &Daemon::SwitcherGet),
            Method("SwitcherDump", this, &Daemon::SwitcherDump),
            Method("PullMessage", this, &Daemon::PullMessage),
            Method("Upload", this, &Daemon::Upload).ErrorsAs(FileStoreErrors),
            Method("Download", this, &Daemon::Download).ErrorsAs(FileStoreErrors),
            Method("Metadata", this, &Daemon::Metadata).NumberedErrors(),
            Method("Delete", this, &Daemon::Delete).NumberedErrors(),
            Method("Empty", this, &Daemon::Empty).NumberedErrors()};
}

Result<> Daemon::Export() {
    if (auto r = proxy_.SetupDBus(conn_.get(), *this); !r) {
        LOG_FATAL("failed to export manager bus:{}", r.error().Text());
        return r;
    }
    return {};
}

// ---- properties and signals ---------------------------------------------------------------

void Daemon::setUserData() { UserData.Set(sess_.PropertyMap()); }

Result<> Daemon::emitLoginStatus(int32_t status) { return proxy_.SignalEmit("LoginStatus", {bus::Variant(status)}); }

Result<> Daemon::emitLoginState(bool logged_in, const daemon::SessionRecord& rec) {
    if (logged_in)
        return proxy_.SignalEmitOn(kAccountPath, kAccountIface, "LoginState", int32_t {1}, rec.UnionID, rec.UID);
    return proxy_.SignalEmitOn(kAccountPath, kAccountIface, "LoginState", int32_t {2}, std::string());
}

daemon::UserInfo Daemon::GetUserInfo() const {
    const auto rec = sess_.Snapshot();
    daemon::UserInfo info;
    info.UserID = daemon::ParseUserID(rec.UID);
    info.Region = rec.Region;
    info.HardwareID = hw_.ID;
    return info;
}

// ---- login -----------------------------------------------------------------------------------

Result<> Daemon::DoLogin() {
    GDBusConnection* c = conn_.get();
    if (!c) {
        Error e("session bus not connected");
        LOG_ERROR("ovcloud login session bus connect failed: {}", e.Text());
        return Fail(e);
    }
    const auto& conf = GetOVCloudConf();
    const auto started = std::chrono::steady_clock::now();
    GErrorOut err;
    GVariantPtr reg(g_dbus_connection_call_sync(
        c, kLoginClientName, kLoginClientPath, kLoginClientIface, "Register",
        g_variant_new("(ssss)", conf.OVCloudClientID.c_str(), kDaemonName, kDaemonPath, kDaemonIface), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out()));
    if (!reg) {
        Error e = bus::FromGError(err.get());
        LOG_ERROR("ovcloud login client bus register failed: {}", e.Text());
        return Fail(e);
    }
    LOG_WARN("register costs:{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

    std::vector<const char*> scope;
    for (const auto& s : conf.OVCloudScope) scope.push_back(s.c_str());
    scope.push_back(nullptr);
    const std::string callback = conf.OVCloudServerAddr + "/oauth/callback";
    GErrorOut err2;
    GVariantPtr auth(g_dbus_connection_call_sync(
        c, kLoginClientName, kLoginClientPath, kLoginClientIface, "Authorize",
        g_variant_new("(s^asss)", conf.OVCloudClientID.c_str(), scope.data(), callback.c_str(),
                      conf.OVCloudState.c_str()),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err2.out()));
    if (!auth) {
        Error e = bus::FromGError(err2.get());
        LOG_ERROR("ovcloud login client bus authorized failed: {}", e.Text());
        return Fail(e);
    }
    return {};
}

Result<> Daemon::Login() { return DoLogin(); }

Result<> Daemon::OnAuthorized(const bus::Sender& sender, std::string code, std::string state) {
    // Only the login client's answer to our own request counts: the caller must own the
    // client's name, and the state must be the one we sent.
    GErrorOut err;
    GVariantPtr owner(g_dbus_connection_call_sync(conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kLoginClientName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out()));
    const char* owner_name = nullptr;
    if (owner) g_variant_get(owner.get(), "(&s)", &owner_name);
    if (!owner_name || sender.name != owner_name || state != GetOVCloudConf().OVCloudState) {
        LOG_ERROR("ovcloud.onAuthorized refused: sender {} is not the login client or the state differs", sender.name);
        return Fail(kNotLoginClient);
    }
    if (auto exe = GetDbusSender(sender.name, conn_.get()); exe) LOG_DEBUG("get ovcloud authorize caller success: {}", *exe);

    if (auto r = sess_.DoAuthorized(code, state, hw_.ID); !r) {
        LOG_ERROR("ovcloud.onAuthorized failed: {}", r.error().Text());
        return Fail(r.error());
    }
    pokeWatcher();
    if (auto r = wl_.RefreshWhiteList(sess_, os_); !r) LOG_ERROR("login success refresh whitelist error:[{}]", r.error().Text());
    loadSwitcher();
    (void)emitLoginStatus(kStatusLoggedIn);
    setUserData();
    const auto rec = sess_.Snapshot();
    Go("onAuthorized send MsgLoginSucc", [u = rec.UnionID] { SendMsg(MsgSt {.IType = daemon::MsgLoginSucc, .Data = u}); });
    if (auto r = emitLoginState(true, rec); !r) {
        LOG_ERROR("Failed to emit login signal, error:[{}]", r.error().Text());
        return r;
    }
    return {};
}

Result<> Daemon::OnCancel() {
    LOG_INFO("on cancel");
    return emitLoginStatus(kStatusCancelled);
}

// ---- logout ----------------------------------------------------------------------------------

Result<> Daemon::Logout() {
    auto token = sess_.Token();
    if (!token) {
        LOG_ERROR("Dbus Logout fail err={}", token.error().Text());
        return Fail(token.error());
    }
    LOG_DEBUG("send MsgSessionClear===");
    SendMsg(MsgSt {.IType = daemon::MsgSessionClear, .Data = *token});
    return {};
}

void Daemon::LogoutSequence() {
    LOG_INFO("【OVCloud】触发信号登出=====================");
    const auto rec = sess_.Snapshot();
    if (rec.OVCloudToken.empty() && rec.SessionID.empty()) {
        LOG_WARN("OVCloudToken 和SessionID  session 被清空完毕");
        return;
    }
    Go("svcLogout", [sid = rec.SessionID] {
        const std::string base = EnvValue(kOAuthURIVar);
        const web::Headers headers {{"Referer", base}};
        const web::Headers cookies {{"iuegqnjuh", sid}};
        auto res = web::HTTPCall("GET", base + "/oauth2/logout", &headers, nullptr, nullptr, &cookies);
        if (res.err) LOG_DEBUG("tavrinid logout failed, error:[{}]", res.err->Text());
        else LOG_DEBUG("tavrinid logout success, data:[{}]", res.data);
    });
    const std::string token = rec.OVCloudToken;
    if (auto r = sess_.Clear(token); !r) LOG_DEBUG("session clear error:[{}],d.see={}", r.error().Text(), daemon::LogForm(sess_.Snapshot()));
    pokeWatcher();
    setUserData();
    auto st = emitLoginStatus(kStatusLoggedOut);
    LOG_DEBUG("login OVCloudLoginStatus logout err={}", st ? "<nil>" : st.error().Text());
    auto ls = emitLoginState(false, {});
    LOG_DEBUG("login state logout err={}", ls ? "<nil>" : ls.error().Text());
    if (!ls) LOG_ERROR("Failed to emit logout signal, error:[{}]", ls.error().Text());
    (void)RefreshSwitcher();
    Go("onMsgDeal call SessLogout", [token] {
        const web::Headers headers {{"token", token}};
        auto res = web::CloudHTTPCall("GET", OVCloudServerAPI() + "/logout", &headers);
        if (res.err) LOG_DEBUG("sess call logout error:[{}]", res.err->Text());
    });
}

void Daemon::OVCloudTokenErrLogout() {
    const auto rec = sess_.Snapshot();
    if (!rec.OVCloudToken.empty() || rec.Username.empty()) return;
    sess_.Empty();
    setUserData();
    auto st = emitLoginStatus(kStatusLoggedOut);
    LOG_DEBUG("[OVCloudTokenErrLogout] login OVCloudLoginStatus logout err={}", st ? "<nil>" : st.error().Text());
    auto ls = emitLoginState(false, {});
    LOG_DEBUG("[OVCloudTokenErrLogout] login state logout err={}", ls ? "<nil>" : ls.error().Text());
    if (!ls) LOG_ERROR("[OVCloudTokenErrLogout] Failed to emit logout signal, error:[{}]", ls.error().Text());
}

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
    bus::SignalMatch m {.sender = kAccountName, .path = kAccountPath, .interface = kAccountIface, .member = "LoginState"};
    auto conn = bus::KeepSessionBus();
    if (!conn) return Fail(conn.error());
    auto w = bus::SignalWatch::Create(std::move(*conn), m, 20);
    if (!w) {
        LOG_ERROR("sync add match signal error:{}", w.error().Text());
        return Fail(w.error());
    }
    std::shared_ptr<bus::SignalQueue> q = w->Queue();
    watch_.emplace(std::move(*w));
    if (auto r = AutoRenewalSess(); !r) LOG_ERROR("AutoRenewalSess fail err={},continue", r.error().Text());
    Go("MonitorLogin", [this, q] { watchLoop(q); });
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
    const int64_t now = NowUnix();
    int64_t due = rec.Expiry.unix_sec - 10;
    const int64_t midnight = LocalMidnight(now);
    if (rec.RefreshSessionTime.unix_sec < midnight) due = std::min(due, now);
    else due = std::min(due, LocalMidnight(now + 86400 + 3600));
    const auto wait = std::chrono::seconds(std::max<int64_t>(due - now, 0)) + 50ms;
    return std::max<std::chrono::milliseconds>(wait, kQuiet);
}

void Daemon::pokeWatcher() {
    if (!watch_) return;
    // A signal-shaped wake-up that the loop ignores, except for looking at the deadline again.
    watch_->Queue()->Put(bus::ReceivedSignal {});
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

void Daemon::watchLoop(std::shared_ptr<bus::SignalQueue> q) {
    auto deadline = std::chrono::steady_clock::now() + watcherWait();
    for (;;) {
        if (q->Closed()) return;
        auto sig = q->ReceiveFor(deadline - std::chrono::steady_clock::now());
        if (!sig) {
            if (q->Closed()) return;
            if (std::chrono::steady_clock::now() >= deadline) {
                watcherTick();
                deadline = std::chrono::steady_clock::now() + watcherWait();
            }
            continue;
        }
        deadline = std::chrono::steady_clock::now() + watcherWait();
        if (sig->path != kAccountPath || sig->interface != kAccountIface || sig->member != "LoginState") continue;
        LOG_DEBUG("---【ovccloud-login-state】 get signal from {}, name:[{}], path:[{}], body:{{ {} }} ---", sig->sender,
                  sig->Name(), sig->path, sig->body.Print());
        auto state = sig->ArgAs<int32_t>(0);
        if (!state) continue;
        if (*state == 2) {
            const auto rec = sess_.Snapshot();
            if (rec.UnionID.empty()) continue;
            LastSyncTime.Set(0);
            LOG_DEBUG("send MsgSessionClear===");
            SendMsg(MsgSt {.IType = daemon::MsgSessionClear, .Data = rec.OVCloudToken});
        } else if (*state == 1) {
            LastSyncTime.Set(switcher()->Snapshot().LastSyncTm);
        }
    }
}

// ---- account requests ------------------------------------------------------------------------

Result<std::string> Daemon::GetUnionAccessToken(const std::string& token) {
    const auto& conf = GetOVCloudConf();
    const std::string key = Md5Hex(conf.OVCloudClientKey + token);
    const web::Headers headers {{"Referer", conf.OVCloudServerAddr}};
    const web::Headers cookies {{"token", token}};
    const nlohmann::json query {{"key", key}};
    auto res = web::HTTPCall("GET", conf.OVCloudServerAddr + "/api/v0/unionAccessToken", &headers, &query, nullptr, &cookies);
    auto fail = [](const std::string& why) {
        LOG_ERROR("get union access token error:[{}]", why);
        return Fail(web::ErrNetworkFail);
    };
    if (res.err) return fail(res.err->Text());
    auto j = nlohmann::json::parse(res.data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("answer is not an object");
    if (!j.contains("access_token")) return std::string();
    if (!j["access_token"].is_string()) return fail("access_token is not a string");
    return j["access_token"].get<std::string>();
}

std::string Daemon::GetAccessToken() {
    auto token = sess_.Token();
    if (!token) return {};
    auto t = GetUnionAccessToken(*token);
    return t ? *t : std::string();
}

Result<std::string> Daemon::UnionLoginToken() {
    if (sess_.IsExpired()) LOG_DEBUG("ovcloud session expired");
    const auto rec = sess_.Snapshot();
    auto url = web::MergeQuery(EnvValue(kOAuthURIVar) + "/api/daemon/registerloginkey", nlohmann::json {{"username", rec.Username}});
    if (!url) {
        LOG_ERROR("get union login request error: {}", url.error().Text());
        return Fail(url.error());
    }
    web::HttpExchange ex {.method = "GET",
                          .url = *url,
                          .headers = {{"Content-Type", "application/json"}, {"X-TavrinID-SessionID", rec.SessionID}}};
    web::HttpOutcome o = web::TimeLimitedClient().Do(ex);
    if (!o.response_arrived) {
        LOG_ERROR("utils.HTTPTimeoutClient().Do fail err={}", o.error);
        return Fail(o.error);
    }
    if (!o.error.empty()) {
        LOG_ERROR("ioutil.ReadAll fail err={}", o.error);
        return Fail(o.error);
    }
    auto j = nlohmann::json::parse(o.body, nullptr, false);
    if (j.is_discarded() || !(j.is_object() || j.is_null()) ||
        (j.is_object() && j.contains("autoLoginKey") && !j["autoLoginKey"].is_string() && !j["autoLoginKey"].is_null())) {
        // The body holds the key, so it is not logged.
        LOG_ERROR("parse response body error:[{}]", "answer does not decode");
        return Fail("parse response body error");
    }
    if (j.is_object() && j.contains("autoLoginKey") && j["autoLoginKey"].is_string()) return j["autoLoginKey"].get<std::string>();
    return std::string();
}

Result<bool> Daemon::SetNickname(std::string nickname) {
    const std::string name = TrimSpace(nickname);
    if (name.empty()) return Fail(web::ErrParamInvalid);
    const auto rec = sess_.Snapshot();
    const web::Headers headers {{"Content-Type", "application/json"}, {"X-TavrinID-SessionID", rec.SessionID}};
    const nlohmann::json body {{"nickname", name}};
    auto res = web::HTTPCall("POST", EnvValue(kOAuthURIVar) + "/api/daemon/userinfo", &headers, nullptr, &body);
    if (res.err) {
        LOG_ERROR("SetNickname request error:[{}]", res.err->Text());
        LOG_ERROR("SetNickname fail err={}", res.err->Text());
        return Fail(*res.err);
    }
    if (auto r = sess_.UpdateAndSave([&](daemon::SessionRecord& s) { s.Nickname = name; }); !r)
        LOG_ERROR("d.sess.Save fail err={}", r.error().Text());
    setUserData();
    return true;
}

Result<bool> Daemon::Available() { return true; }

// ---- switches --------------------------------------------------------------------------------

std::shared_ptr<Switcher> Daemon::switcher() const {
    std::lock_guard lk(sw_mu_);
    return switcher_;
}

void Daemon::loadSwitcher() {
    const std::string unionid = sess_.Snapshot().UnionID;
    const std::string path = SwitcherFilePath(unionid);
    SwitcherRecord rec;
    if (auto text = ReadWholeFile(path); !text) {
        LOG_DEBUG("Failed to open {}: {}", path, text.error().Text());
    } else if (auto r = DecodeSwitcher(*text, rec); !r) {
        LOG_ERROR("[Modules] Failed to load ovcloud switcher err:{},IsNotExist={}", r.error().Text(), false);
    }
    auto sw = std::make_shared<Switcher>([this] { return sess_.Snapshot().UnionID; }, rec);
    {
        std::lock_guard lk(sw_mu_);
        switcher_ = std::move(sw);
    }
    // Taken over quietly: the value belongs to the account that was just loaded.
    LastSyncTime.Set(rec.LastSyncTm);
    (void)RefreshSwitcher();
}

Result<> Daemon::RefreshSwitcher() {
    auto sw = switcher();
    auto token = sess_.Token();
    const std::string unionid = sess_.Snapshot().UnionID;
    if (!token || unionid.empty()) {
        if (!token) LOG_DEBUG("d.sess.Token() fail err={}", token.error().Text());
        else LOG_DEBUG("d.sess.UnionID is empty");
        return sw->ReplaceApps([](const auto&) { return std::map<std::string, AppState> {}; }, false);
    }
    // The check commands and desktop entries are read before the lock is taken, so switch
    // queries never wait for a slow command; the user's choices are merged under the lock.
    const char* lang_env = std::getenv("LANGUAGE");
    const std::string lang = lang_env ? lang_env : "";
    std::map<std::string, AppState> fresh;
    for (const auto& [path, item] : wl_.Current()->List) {
        const bool passed = DoCheck(item.CheckShell);
        std::string display;
        if (!item.LangPath.empty() && !lang.empty()) display = Lang(item.LangPath, lang);
        else LOG_ERROR("无法翻译 v.LangPath={},lang={}", item.LangPath, lang);
        if (display.empty() && !item.Name.empty()) {
            display = item.Name;
            display[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(display[0])));
        }
        LOG_DEBUG("BinPath:[{}], CheckShell:[{}], result:[{}], IconPath:[{}],displayName:[{}],lang:[{}]", item.BinPath,
                  item.CheckShell, passed, item.IconPath, display, lang);
        fresh[path] = AppState {.DisplayName = display, .Name = item.Name, .Show = item.ShowSwitcher && passed, .Icon = item.IconPath};
    }
    auto r = sw->ReplaceApps(
        [&](const std::map<std::string, AppState>& old) {
            auto next = fresh;
            for (auto& [path, app] : next)
                if (auto it = old.find(path); it != old.end()) app.Enable = it->second.Enable;
            return next;
        },
        true);
    if (!r) LOG_ERROR("StoreSwitcher fail err={}", r.error().Text());
    SendMsg(MsgSt {.IType = daemon::MsgSwitcherRefresh, .Data = unionid});
    return r;
}

Result<> Daemon::SwitcherSet(const bus::Sender&, std::string name, bool enabled) {
    auto changed = switcher()->Enable(name, enabled);
    if (!changed) return Fail(changed.error());
    if (!*changed) return {};
    if (name == kMainSwitch) {
        GErrorOut err;
        GVariantPtr r(g_dbus_connection_call_sync(conn_.get(), "com.tavrin.sync.Daemon", "/com/tavrin/sync/Daemon",
                                                  "com.tavrin.sync.Daemon", "SwitcherSet",
                                                  g_variant_new("(sb)", name.c_str(), enabled), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out()));
        if (!r) {
            Error e = bus::FromGError(err.get());
            LOG_ERROR("Failed call sync SwitcherSet error:[{}]", e.Text());
            LOG_ERROR("core2.DoSyncSwitcherSet fail err={},name={},enabled={}", e.Text(), name, enabled);
        }
    }
    if (auto r = proxy_.SignalEmit("SwitcherChange", {bus::Variant(name), bus::Variant(enabled)}); !r)
        LOG_WARN("Failed to emit switcher change signal:{}", r.error().Text());
    return {};
}

Result<bool> Daemon::SwitcherGet(const bus::Sender&, std::string name) { return switcher()->IsEnabled(name); }

Result<std::string> Daemon::SwitcherDump(const bus::Sender&) { return switcher()->Dump(); }

// ---- messages and periodic tasks -------------------------------------------------------------

void Daemon::InitBackendCfg() {
    const auto& conf = GetOVCloudConf();
    std::lock_guard lk(cfg_mu_);
    cfg_.MsgPullSec = PositiveOr(conf.OVCloudMsgPullCycle, kDefaultMsgPullSec, "MsgPullCycle");
    cfg_.SyncCycleMin = PositiveOr(conf.OVCloudWhiteCycle, kDefaultWhiteListMin, "WhiteListCycle");
    clear_hours_ = PositiveOr(conf.OVCloudClearCycle, kDefaultClearHours, "ClearCycle");
    LOG_DEBUG("InitBackendCfg={{MsgPullSec:{} SyncCycleMin:{}}}", cfg_.MsgPullSec, cfg_.SyncCycleMin);
    const auto now = std::chrono::steady_clock::now();
    next_pull_ = now + std::chrono::seconds(cfg_.MsgPullSec);
    next_white_ = now + std::chrono::minutes(cfg_.SyncCycleMin);
}

BackendCfgItem Daemon::Periods() const {
    std::lock_guard lk(cfg_mu_);
    return cfg_;
}

void Daemon::TaskDealing() {
    {
        std::lock_guard lk(cfg_mu_);
        next_clear_ = std::chrono::steady_clock::now() + std::chrono::hours(clear_hours_);
    }
    {
        // Seconds and nanoseconds of one reading: two readings may straddle a second.
        const auto t = Timestamp::Now();
        DoClear(OVCloudCacheDir(), clear_hours_, t.unix_sec * 1'000'000'000 + t.nsec);
    }
    pull_count_ = 1;
    Go("TaskDealing", [this] {
        for (;;) {
            std::chrono::steady_clock::time_point due;
            {
                std::lock_guard lk(cfg_mu_);
                due = std::min({next_pull_, next_white_, next_clear_});
            }
            auto msg = daemon::MsgQueue().ReceiveFor(std::max(due - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
            if (msg) {
                Go("onMsgDeal ", [this, m = std::move(*msg)] { OnMsgDeal(m); });
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            bool pull = false, white = false, clear = false;
            {
                std::lock_guard lk(cfg_mu_);
                if (now >= next_pull_) {
                    pull = true;
                    next_pull_ = now + std::chrono::seconds(cfg_.MsgPullSec);
                }
                if (now >= next_white_) {
                    white = true;
                    next_white_ = now + std::chrono::minutes(cfg_.SyncCycleMin);
                }
                if (now >= next_clear_) {
                    clear = true;
                    next_clear_ = now + std::chrono::hours(clear_hours_);
                }
            }
            if (pull) Go("pull tick", [this] { pullTick(); });
            if (white) Go("whitelist tick", [this] { whiteListTick(); });
            if (clear)
                Go("DoClear ", [this] {
                    const auto t = Timestamp::Now();
                    DoClear(OVCloudCacheDir(), clear_hours_, t.unix_sec * 1'000'000'000 + t.nsec);
                });
        }
    });
}

void Daemon::pullTick() {
    const int64_t count = ++pull_count_;
    if (sess_.IsExpired()) return;
    if (auto r = PullMsg(); !r) {
        if (!r.error().Is(web::ErrRecordNotExist)) {
            LOG_ERROR("pull message error:[{}]", r.error().Text());
            return;
        }
    }
    if (Periods().MsgPullSec * count >= 15 * 60) {
        int64_t expected = count;
        // Only the tick that reached the mark resets the counter.
        if (pull_count_.compare_exchange_strong(expected, 1))
            SendMsg(MsgSt {.IType = daemon::MsgLastSyncTime, .Data = NowUnix()});
    }
}

void Daemon::whiteListTick() {
    LOG_DEBUG("GetBackendCfg do...{}", Periods().SyncCycleMin);
    if (sess_.IsExpired()) return;
    if (auto r = wl_.RefreshWhiteList(sess_, os_); !r) {
        LOG_ERROR("refresh white list error:[{}]", r.error().Text());
        return;
    }
    (void)RefreshSwitcher();
    SendMsg(MsgSt {.IType = daemon::MsgBackendCfg});
}

void Daemon::setLastSyncTime(int64_t t) {
    LastSyncTime.Set(t);
    if (auto r = switcher()->SetLastSyncTime(t); !r) LOG_ERROR("SetLastSyncTime fail err={}", r.error().Text());
    LOG_DEBUG("SetLastSyncTime time:{}", t);
}

void Daemon::OnMsgDeal(const MsgSt& msg) {
    LOG_DEBUG("--- get the MsgSt.IType:[{}] MsgSt.Data:[{}]---", msg.IType, MsgForLog(msg));
    switch (msg.IType) {
        case daemon::MsgSessionClear:
            LogoutSequence();
            return;
        case daemon::MsgLoginSucc: {
            const auto* u = std::get_if<std::string>(&msg.Data);
            if (!u || u->empty()) return;
            Go("onMsgDeal call MsgLoginSucc", [this] {
                SendMsg(MsgSt {.IType = daemon::MsgBackendCfg});
                auto r = PullMsg();
                if (!r && !r.error().Is(web::ErrRecordNotExist)) LOG_ERROR("pull message error:[{}]", r.error().Text());
                else SendMsg(MsgSt {.IType = daemon::MsgLastSyncTime, .Data = NowUnix()});
            });
            return;
        }
        case daemon::MsgLastSyncTime: {
            const auto* t = std::get_if<int64_t>(&msg.Data);
            if (!t || *t <= 0 || !switcher()->IsEnabled(std::string(kMainSwitch))) return;
            setLastSyncTime(*t);
            return;
        }
        case daemon::MsgBackendCfg: {
            const auto& conf = GetOVCloudConf();
            std::lock_guard lk(cfg_mu_);
            if (cfg_.MsgPullSec < 1) cfg_.MsgPullSec = PositiveOr(conf.OVCloudMsgPullCycle, kDefaultMsgPullSec, "MsgPullCycle");
            if (cfg_.SyncCycleMin < 1) cfg_.SyncCycleMin = PositiveOr(conf.OVCloudWhiteCycle, kDefaultWhiteListMin, "WhiteListCycle");
            LOG_DEBUG("GetBackendCfg {} {}", cfg_.MsgPullSec, cfg_.SyncCycleMin);
            // The old timers are gone: the new ones count from now.
            const auto now = std::chrono::steady_clock::now();
            next_pull_ = now + std::chrono::seconds(cfg_.MsgPullSec);
            next_white_ = now + std::chrono::minutes(cfg_.SyncCycleMin);
            return;
        }
        case daemon::MsgSwitcherRefresh: {
            const auto* u = std::get_if<std::string>(&msg.Data);
            if (!u || u->empty()) return;
            LOG_DEBUG("全量刷新开关..........");
            if (auto r = emitLoginStatus(kStatusSwitchesRefreshed); !r)
                LOG_ERROR("emit signal RefreshStatus error:{} {}", r.error().Text(), kStatusSwitchesRefreshed);
            return;
        }
        default:
            LOG_ERROR("invalid message:[{}]", MsgForLog(msg));
    }
}

Result<int64_t> Daemon::PullMessage(const bus::Sender&) {
    LOG_DEBUG("dbus call the interface PullMessage");
    if (auto t = sess_.Token(); !t) return Fail(t.error());
    if (sess_.Snapshot().Region != "CN") {
        LOG_ERROR("地区不是国内，不允许次操作");
        return Fail(web::ErrRegionNotCN);
    }
    if (auto r = PullMsg(); !r && !r.error().Is(web::ErrRecordNotExist)) return Fail(r.error());
    const int64_t now = NowUnix();
    SendMsg(MsgSt {.IType = daemon::MsgLastSyncTime, .Data = now});
    return now;
}

Result<> Daemon::PullMsg() {
    auto token = sess_.Token();
    if (!token) return Fail(token.error());
    const auto rec = sess_.Snapshot();
    auto seq = SeqID(rec.OpenID);
    if (!seq) return Fail(seq.error());
    const web::Headers headers {{"token", *token}, {"X-Machine-ID", rec.MachineID}};
    const nlohmann::json query {{"seqid", *seq}};
    auto res = web::CloudHTTPCall("GET", OVCloudServerAPI() + "/msg/client", &headers, &query);
    if (res.err) {
        if (!res.err->Is(web::ErrRecordNotExist)) LOG_ERROR("client get message error:[{}]", res.err->Text());
        return Fail(*res.err);
    }
    auto msgs = DecodeClientMsgs(res.data);
    if (!msgs) {
        LOG_ERROR("client message unmarshal error:[{}]", msgs.error().Text());
        return Fail(msgs.error());
    }
    Result<> out;
    bool saved = false;
    for (const auto& m : *msgs) {
        out = analyseMsg(m, saved);
        if (!out) break;
    }
    // The numbers saved for this pull reach the disk once, not once per message.
    if (saved)
        if (auto r = SeqIDFlush(); !r) LOG_WARN("msg seqid flush error:{}", r.error().Text());
    return out;
}

Result<> Daemon::analyseMsg(const ClientMsg& m, bool& saved) {
    LOG_DEBUG("client get the message:[msgid:{} to_uid:{} content_type:{}]", m.Msgid, m.ToUserID, m.ContentType);
    const auto rec = sess_.Snapshot();
    if (m.ToUserID != rec.OpenID) {
        LOG_DEBUG("get the invalid message, to_uid");
        return Fail(web::ErrRecordNotExist);
    }
    int64_t id = 0;
    {
        const char* b = m.Msgid.c_str();
        char* end = nullptr;
        errno = 0;
        id = std::strtoll(b, &end, 10);
        if (m.Msgid.empty() || errno != 0 || *end != '\0') {
            LOG_DEBUG("get the invalid message, msg_id");
            return Fail(web::ErrRecordNotExist);
        }
    }
    auto last = SeqID(rec.OpenID);
    if (!last) return Fail(last.error());
    if (*last >= id) return {};

    if (m.ContentType == kUserContent) {
        auto c = DecodeUserContent(m.ContentData);
        if (!c) {
            LOG_ERROR("convert user'msg content error:[{}]", c.error().Text());
            return Fail(c.error());
        }
        if (c->UnionID == rec.UnionID && c->OptType == 1 && !rec.OVCloudToken.empty()) {
            LOG_DEBUG("send MsgSessionClear===");
            SendMsg(MsgSt {.IType = daemon::MsgSessionClear, .Data = rec.OVCloudToken});
            if (auto r = DoNotifyUserMsg(conn_.get(), EnvValue(kLanguageVar)); !r)
                LOG_ERROR("core2.DoNotifyUserMsg fail err={}", r.error().Text());
        }
    } else if (m.ContentType == kCloudContent) {
        if (rec.Region != "CN") {
            LOG_ERROR("地区不是国内，不允许次操作");
            return {};
        }
        auto c = DecodeCloudContent(m.ContentData);
        if (!c) {
            LOG_ERROR("convert cloud msg content error:[{}]", c.error().Text());
            return Fail(c.error());
        }
        if (c->DeviceID == rec.MachineID) {
            LOG_DEBUG("cloud msg ignore for the same machine");
        } else {
            SendMsg(MsgSt {.IType = daemon::MsgLastSyncTime, .Data = NowUnix()});
            CallBackInfo cb;
            if (auto info = wl_.GetAppidCallBackInfo(c->Appid); info) cb = *info;
            else LOG_ERROR("get app call back info error:[{}]", info.error().Text());
            if (auto r = DistributeMsg(conn_.get(), cb.name, cb.path, cb.method, EncodeAppMsg(*c)); !r)
                LOG_ERROR("core2.DistributeMsg error:[{}]", r.error().Text());
        }
    }
    if (auto r = SeqIDSave(m.ToUserID, id); !r) {
        LOG_ERROR("msg seqid save error:{}", r.error().Text());
        return r;
    }
    saved = true;
    return {};
}

}  // namespace tavrin::cloud
