// Login through the desktop's login client, the authorisation callback, logout, and the
// account requests that need the session.
#include "cloud/ovcloud_daemon.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/bus/error.h"
#include "common/caller.h"
#include "common/log.h"
#include "common/digest.h"
#include "common/settings.h"
#include "common/task.h"
#include "common/timestamp.h"
#include "common/web/http_call.h"
#include "common/web/http_client.h"
#include "common/web/numbered_error.h"

namespace tavrin::cloud {
namespace {

using daemon::MsgSt;
using daemon::SendMsg;
namespace names = bus::names;

std::string TrimSpace(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    // A text of nothing but white space ends here; substr would throw std::out_of_range for a
    // start at npos.
    if (b == std::string::npos) return {};
    // For "  ab " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// ---- login -----------------------------------------------------------------------------------

Result<> Daemon::DoLogin() {
    // Login takes two calls to the login client, Register and then Authorize. Neither brings back
    // a session: the code arrives later through OnAuthorized. The pointer is borrowed from conn_,
    // which must stay in place until both calls are done.
    GDBusConnection* c = conn_.get();
    if (!c) {
        Error e("session bus not connected");
        LOG_ERROR("ovcloud login session bus connect failed: {}", e.Text());
        return Fail(e);
    }
    const auto& conf = GetOVCloudConf();
    const auto started = std::chrono::steady_clock::now();
    GErrorOut err;
    // Register hands over this service's bus name, path and interface, so it goes before the
    // request for authorisation. The call blocks, and -1 means GLib's default time limit, so a
    // client that does not answer ends in an error and not in an endless wait.
    GVariantPtr reg(g_dbus_connection_call_sync(
        c, names::kLoginClientName, names::kLoginClientPath, names::kLoginClientIface, "Register",
        g_variant_new("(ssss)", conf.OVCloudClientID.c_str(), names::kCloudName, names::kCloudPath, names::kCloudIface),
        nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out()));
    if (!reg) {
        Error e = bus::FromGError(err.get());
        LOG_ERROR("ovcloud login client bus register failed: {}", e.Text());
        return Fail(e);
    }
    LOG_WARN("register costs:{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

    // The array only borrows the text of the settings' strings. The "^as" format reads pointers up
    // to a null one, so without the closing nullptr it would run past the end of the vector.
    std::vector<const char*> scope;
    for (const auto& s : conf.OVCloudScope) scope.push_back(s.c_str());
    scope.push_back(nullptr);
    // Kept in a named string so that the pointer from c_str() is valid while the Authorize
    // arguments are built.
    const std::string callback = conf.OVCloudServerAddr + "/oauth/callback";
    GErrorOut err2;
    GVariantPtr auth(g_dbus_connection_call_sync(
        c, names::kLoginClientName, names::kLoginClientPath, names::kLoginClientIface, "Authorize",
        g_variant_new("(s^asss)", conf.OVCloudClientID.c_str(), scope.data(), callback.c_str(),
                      conf.OVCloudState.c_str()),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err2.out()));
    if (!auth) {
        Error e = bus::FromGError(err2.get());
        LOG_ERROR("ovcloud login client bus authorized failed: {}", e.Text());
        return Fail(e);
    }
    // Success means only that the client took the request; there is no new session yet.
    return {};
}

Result<> Daemon::Login() { return DoLogin(); }

Result<> Daemon::OnAuthorized(const bus::Sender& sender, std::string code, std::string state) {
    // Only the login client's answer to our own request counts: the caller must own the
    // client's name, and the state must be the one we sent.
    GErrorOut err;
    // GetNameOwner gives the unique connection name behind the well-known one, the form in which
    // the bus names a message's sender, so the two can be compared directly.
    GVariantPtr owner(g_dbus_connection_call_sync(conn_.get(), names::kBusName, names::kBusPath, names::kBusIface,
                                                  "GetNameOwner", g_variant_new("(s)", names::kLoginClientName),
                                                  G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out()));
    // Stays null when the call fails, for instance because nobody owns the name, and the request
    // is then refused. "&s" borrows the text from `owner`, so that variant must live until the
    // comparison is done.
    const char* owner_name = nullptr;
    if (owner) g_variant_get(owner.get(), "(&s)", &owner_name);
    if (!owner_name || sender.name != owner_name || state != GetOVCloudConf().OVCloudState) {
        LOG_ERROR("ovcloud.onAuthorized refused: sender {} is not the login client or the state differs", sender.name);
        return Fail(kNotLoginClient);
    }
    // The caller's executable only goes to the debug log: a bus round trip saved otherwise.
    if (log::DebugEnabled())
        if (auto exe = GetDbusSender(sender.name, conn_.get()); exe)
            LOG_DEBUG("get ovcloud authorize caller success: {}", *exe);

    // The steps after this one read the new session from sess_, so none of them may move ahead of
    // it.
    if (auto r = sess_.DoAuthorized(code, state, hw_.ID); !r) {
        LOG_ERROR("ovcloud.onAuthorized failed: {}", r.error().Text());
        return Fail(r.error());
    }
    // The upkeep watcher works out its renewal and logout times from the session, so it is woken
    // to look at the new one.
    pokeWatcher();
    // Goes before loadSwitcher, which builds the application switches from the current whitelist.
    // A failure here does not undo the login: the switches are then built from the list already
    // held.
    if (auto r = wl_.RefreshWhiteList(sess_, os_); !r) LOG_ERROR("login success refresh whitelist error:[{}]", r.error().Text());
    loadSwitcher();
    (void)emitLoginStatus(kStatusLoggedIn);
    setUserData();
    const auto rec = sess_.Snapshot();
    // The message makes the dispatcher restart its countdowns and pull the account's messages. The
    // id is captured by value, as the task may run after this method has returned.
    RunDetached("onAuthorized send MsgLoginSucc", [u = rec.UnionID] { SendMsg(MsgSt {.IType = daemon::MsgLoginSucc, .Data = u}); });
    // loadSwitcher above has already taken over the account's last sync time.
    state_.PublishLogin(rec.UnionID, rec.UID);
    return {};
}

Result<> Daemon::OnCancel() {
    LOG_INFO("on cancel");
    return emitLoginStatus(kStatusCancelled);
}

// ---- logout ----------------------------------------------------------------------------------

Result<> Daemon::Logout() {
    // Only queues the logout. The dispatcher runs LogoutSequence later, so a caller must not
    // expect the session to be gone on return. The upkeep code comes through here too, when the
    // session is about to expire.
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
    // Copied before anything is cleared, because both server calls below still need the old
    // session id and token.
    const auto rec = sess_.Snapshot();
    // Several logouts may be queued, by the user, the upkeep or a server message. One that finds
    // both values gone stops here, so the signals are not sent again.
    if (rec.OVCloudToken.empty() && rec.SessionID.empty()) {
        LOG_WARN("OVCloudToken 和SessionID  session 被清空完毕");
        return;
    }
    // Detached, so a slow or unreachable server does not hold up the local logout; its answer is
    // only logged.
    RunDetached("svcLogout", [sid = rec.SessionID] {
        const std::string base = EnvValue(kOAuthURIVar);
        const web::Headers headers {{"Referer", base}};
        const web::Headers cookies {{"iuegqnjuh", sid}};
        auto res = web::HTTPCall("GET", base + "/oauth2/logout", &headers, nullptr, nullptr, &cookies);
        if (res.err) LOG_DEBUG("tavrinid logout failed, error:[{}]", res.err->Text());
        else LOG_DEBUG("tavrinid logout success, data:[{}]", res.data);
    });
    const std::string token = rec.OVCloudToken;
    // Comes before the RefreshSwitcher below, which empties the application switches when it finds
    // no token. An error is logged and the remaining steps still run.
    if (auto r = sess_.Clear(token); !r) LOG_DEBUG("session clear error:[{}],d.see={}", r.error().Text(), daemon::LogForm(sess_.Snapshot()));
    // With the session gone the watcher has no appointment left and drops the pending renewal and
    // logout.
    pokeWatcher();
    setUserData();
    auto st = emitLoginStatus(kStatusLoggedOut);
    LOG_DEBUG("login OVCloudLoginStatus logout err={}", st ? "<nil>" : st.error().Text());
    publishLogout();
    (void)RefreshSwitcher();
    // Uses the copied token, since the session record may already be empty or belong to a new
    // login.
    RunDetached("onMsgDeal call SessLogout", [token] {
        const web::Headers headers {{"token", token}};
        auto res = web::CloudHTTPCall("GET", OVCloudServerAPI() + "/logout", &headers);
        if (res.err) LOG_DEBUG("sess call logout error:[{}]", res.err->Text());
    });
}

void Daemon::OVCloudTokenErrLogout() {
    const auto rec = sess_.Snapshot();
    // Acts only on a record that has a user name but no token. With no token to present, no server
    // is told; only the local state, the status signal and the published logout follow.
    if (!rec.OVCloudToken.empty() || rec.Username.empty()) return;
    sess_.Empty();
    setUserData();
    auto st = emitLoginStatus(kStatusLoggedOut);
    LOG_DEBUG("[OVCloudTokenErrLogout] login OVCloudLoginStatus logout err={}", st ? "<nil>" : st.error().Text());
    publishLogout();
}

// ---- account requests ------------------------------------------------------------------------

Result<std::string> Daemon::GetUnionAccessToken(const std::string& token) {
    const auto& conf = GetOVCloudConf();
    // The key is the MD5 digest of the client key followed directly by the token. The order
    // counts: swapped, the two would give another digest.
    const std::string key = Md5Hex(conf.OVCloudClientKey + token);
    const web::Headers headers {{"Referer", conf.OVCloudServerAddr}};
    const web::Headers cookies {{"token", token}};
    const nlohmann::json query {{"key", key}};
    auto res = web::HTTPCall("GET", conf.OVCloudServerAddr + "/api/v0/unionAccessToken", &headers, &query, nullptr, &cookies);
    // The exact reason goes to the log, while the caller gets ErrNetworkFail whichever step
    // failed.
    auto fail = [](const std::string& why) {
        LOG_ERROR("get union access token error:[{}]", why);
        return Fail(web::ErrNetworkFail);
    };
    if (res.err) return fail(res.err->Text());
    // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
    // before any other use.
    auto j = nlohmann::json::parse(res.data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("answer is not an object");
    // A missing field is a success with an empty string, while one of another type is an error.
    // The test also has to come before operator[], which would add a null entry to the object.
    if (!j.contains("access_token")) return std::string();
    if (!j["access_token"].is_string()) return fail("access_token is not a string");
    return j["access_token"].get<std::string>();
}

std::string Daemon::AccessToken() {
    auto token = sess_.Token();
    if (!token) return {};
    // Every failure becomes an empty string here, so a caller cannot tell a missing session from a
    // failed request.
    auto t = GetUnionAccessToken(*token);
    return t ? *t : std::string();
}

Result<std::string> Daemon::UnionLoginToken() {
    // Only logged: the request is still made with the user name and session id in the record.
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
    // Failures come in two stages: no response at all here, and below a response whose body could
    // not be read in full.
    if (!o.response_arrived) {
        LOG_ERROR("utils.HTTPTimeoutClient().Do fail err={}", o.error);
        return Fail(o.error);
    }
    if (!o.error.empty()) {
        LOG_ERROR("ioutil.ReadAll fail err={}", o.error);
        return Fail(o.error);
    }
    auto j = nlohmann::json::parse(o.body, nullptr, false);
    // No answer and no key are told apart from a malformed one. A JSON null, a missing key and a
    // null key pass and end as an empty string; a list, or a key such as 7, is an error.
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
    // The trimmed name is used for both the server and the local record, so the two agree; a name
    // of only blanks is refused before any request is made.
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
    // Done only once the server has accepted the name. The change is applied to the current
    // record, not to `rec`, which may be out of date after the request. A failed save is logged
    // and the call still returns true, because the server already has the name.
    if (auto r = sess_.UpdateAndSave([&](daemon::SessionRecord& s) { s.Nickname = name; }); !r)
        LOG_ERROR("d.sess.Save fail err={}", r.error().Text());
    setUserData();
    return true;
}

Result<bool> Daemon::Available() { return true; }

}  // namespace tavrin::cloud
