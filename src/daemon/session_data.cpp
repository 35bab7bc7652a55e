#include "daemon/session_data.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/web/numbered_error.h"
#include "common/web/http_call.h"
#include "common/json/json_writer.h"
#include "common/json/record_json.h"
#include "common/log.h"
#include "common/settings.h"
#include "daemon/keyring.h"
#include "daemon/msg_queue.h"

namespace tavrin::daemon {
namespace {

// The one session lock of the process.
std::shared_mutex& SessionLock() {
    static std::shared_mutex mu;
    return mu;
}

// ---- reading --------------------------------------------------------------------------

// The stored records' other readers word a value of the wrong type this way, skip it and
// report the first one once everything else was applied.
Error SessionMismatch(const json::Doc& v, const json::Target& at) {
    if (!at.of_record.empty())
        return Error(fmt::format("json: cannot unmarshal {} into value of type {}", json::KindOf(v), at.of_record));
    return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", json::KindOf(v), at.record,
                             at.field, at.type));
}

constexpr json::Format kSessionFormat{.mismatch_text = &SessionMismatch, .skip_mismatches = true};

// Parses the whole text before anything is applied, so a syntax error changes nothing.
// The error never quotes the text: it may hold a token.
Result<json::Doc> ParseText(std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
    auto doc = json::ParseDoc(text);
    if (doc) return std::move(*doc);
    // Not a syntax error: a number too large for a double.
    if (!doc.error().syntax) return Fail("invalid JSON: number out of range");
    return Fail(fmt::format("invalid JSON at byte {}", doc.error().byte));
}

template <class T>
Result<> Decode(std::string_view text, T& into) {
    auto doc = ParseText(text);
    if (!doc) return Fail(doc.error());
    return json::DecodeDoc(*doc, into, kSessionFormat);
}

// ---- log forms ------------------------------------------------------------------------

std::string TimeText(const Timestamp& t) {
    auto s = t.FormatRFC3339();
    return s ? *s : s.error().Text();
}

// Field name and value pairs of everything that may be logged.
std::vector<std::pair<std::string_view, std::string>> LoggableFields(const SessionRecord& r, bool quoted) {
    auto q = [&](const std::string& s) {
        if (!quoted) return s;
        std::string out;
        tavrin::json::AppendJsonString(out, s);
        return out;
    };
    return {{"UnionID", q(r.UnionID)},
            {"OpenID", q(r.OpenID)},
            {"UID", q(r.UID)},
            {"Username", q(r.Username)},
            {"Nickname", q(r.Nickname)},
            {"Region", q(r.Region)},
            {"ProfileImage", q(r.ProfileImage)},
            {"MachineID", q(r.MachineID)},
            {"Email", q(r.Email)},
            {"Phone", q(r.Phone)},
            {"WechatNickname", q(r.WechatNickname)},
            {"Expiry", TimeText(r.Expiry)},
            {"FileSzMax", std::to_string(r.FileSzMax)},
            {"RefreshCycle", std::to_string(r.RefreshCycle)},
            {"HardwareID", q(r.HardwareID)},
            {"RefreshSessionTime", TimeText(r.RefreshSessionTime)},
            {"OVCloudLogin", r.OVCloudLogin ? "true" : "false"}};
}

}  // namespace

// ---- free functions -------------------------------------------------------------------

// Written the way the stored records always were (HTML-safe escaping, U+FFFD for bytes that
// are not UTF-8); only a time whose year cannot be written fails.
Result<std::string> EncodeSessionJSON(const SessionRecord& r) { return json::Encode(r); }

Result<> DecodeSessionJSON(std::string_view text, SessionRecord& rec) { return Decode(text, rec); }

Result<> DecodeRefreshSessData(std::string_view text, RefreshSessData& d) { return Decode(text, d); }

std::string LogForm(const SessionRecord& rec) {
    std::string out = "{";
    for (const auto& [name, value] : LoggableFields(rec, false)) {
        if (out.size() > 1) out += ' ';
        out += fmt::format("{}:{}", name, value);
    }
    return out + "}";
}

std::string TypedLogForm(const SessionRecord& rec) {
    std::string out = "session.SessionData{";
    bool first = true;
    for (const auto& [name, value] : LoggableFields(rec, true)) {
        out += fmt::format("{}{}:{}", first ? "" : ", ", name, value);
        first = false;
    }
    return out + "}";
}

std::string LogJSON(const SessionRecord& rec) {
    SessionRecord shown = rec;
    shown.OVCloudToken.clear();
    shown.SessionID.clear();
    shown.SID.clear();
    auto text = EncodeSessionJSON(shown);
    return text ? *text : text.error().Text();
}

int64_t ParseUserID(std::string_view uid) {
    // Decimal with an optional sign, nothing else.
    if (!uid.empty() && uid.front() == '+') {
        uid.remove_prefix(1);
        if (!uid.empty() && uid.front() == '-') return 0;
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), v, 10);
    if (ec != std::errc() || end != uid.data() + uid.size()) return 0;
    return v;
}

UserInfo UserInfoOf(const SessionRecord& r) {
    return {.UserID = ParseUserID(r.UID),
            .Username = r.Username,
            .Nickname = r.Nickname,
            .ProfileImage = r.ProfileImage,
            .Region = r.Region,
            .HardwareID = r.HardwareID,
            .Phone = r.Phone,
            .Mobile = "",
            .Email = r.Email,
            .WechatNickname = r.WechatNickname,
            .IsLoggedIn = !r.UnionID.empty()};
}

bus::VarMap UserInfoMap(const UserInfo& u) {
    return {{"UserID", u.UserID},
            {"Username", u.Username},
            {"Nickname", u.Nickname},
            {"ProfileImage", u.ProfileImage},
            {"Region", u.Region},
            {"HardwareID", u.HardwareID},
            {"Phone", u.Phone},
            {"Mobile", u.Mobile},
            {"Email", u.Email},
            {"WechatNickname", u.WechatNickname},
            {"IsLoggedIn", u.IsLoggedIn}};
}

bus::VarMap PropertyMapOf(const SessionRecord& r) {
    return {{"unionid", r.UnionID}, {"openid", r.OpenID},     {"uid", r.UID},
            {"username", r.Username}, {"nickname", r.Nickname}, {"region", r.Region},
            {"profile_image", r.ProfileImage}, {"email", r.Email}, {"phone", r.Phone},
            {"wechat_nickname", r.WechatNickname}};
}

bool RecordExpired(const SessionRecord& rec, const Timestamp& now) {
    if (rec.OpenID.empty()) return true;
    // Expired once less than 60 ns remain until Expiry.
    return rec.Expiry.Before(now.AddNanos(60));
}

// ---- the process-wide record ----------------------------------------------------------

SessionData& GlobalSession() {
    static SessionData sd;
    return sd;
}

SessionData::SessionData(std::string hardware_id) { rec_.HardwareID = std::move(hardware_id); }

SessionRecord SessionData::Snapshot() const {
    std::shared_lock lk(SessionLock());
    return rec_;
}

void SessionData::Update(const std::function<void(SessionRecord&)>& change) {
    std::unique_lock lk(SessionLock());
    change(rec_);
}

Result<> SessionData::UpdateAndSave(const std::function<void(SessionRecord&)>& change) {
    std::unique_lock lk(SessionLock());
    change(rec_);
    return saveLocked();
}

Result<> SessionData::saveLocked() {
    auto text = EncodeSessionJSON(rec_);
    if (!text) return Fail(text.error());
    return keyring::Set(std::string(kSessionService), std::string(kSessionUser), *text);
}

Result<> SessionData::Save() {
    std::unique_lock lk(SessionLock());
    return saveLocked();
}

Result<> SessionData::Load() {
    std::unique_lock lk(SessionLock());
    const std::string service(kSessionService), old_service(kOldSessionService), user(kSessionUser);

    std::string text;
    if (auto cur = keyring::Get(service, user)) text = std::move(*cur);
    else LOG_DEBUG("keyring.Get fail _sessionKey={},_user={}", service, user);
    const Result<> decoded = DecodeSessionJSON(text, rec_);

    if (rec_.SessionID.empty() || rec_.UnionID.empty()) {
        auto old = keyring::Get(old_service, user);
        if (!old) {
            LOG_DEBUG("Keyring Get error:[{}]", old.error().Text());
            return Fail(old.error());
        }
        if (auto r = DecodeSessionJSON(*old, rec_); !r) LOG_ERROR("load session unmarshal error:[{}]", r.error().Text());
        // Earlier versions kept the session id under "SessionID".
        if (!rec_.SID.empty() && rec_.SessionID.empty()) {
            rec_.SessionID = std::move(rec_.SID);
            rec_.SID.clear();
        }
    }
    LOG_DEBUG("程序启动session={}", LogForm(rec_));
    return decoded;
}

Result<> SessionData::Clear(const std::string& token) {
    std::unique_lock lk(SessionLock());
    if (token != rec_.OVCloudToken) return {};
    const std::string service(kSessionService), old_service(kOldSessionService), user(kSessionUser);

    // A logout must stick: both deletions are tried whatever the first one gives, and an
    // entry that is not there is already what we want. Otherwise a session kept only
    // under the former entry, or a deletion that timed out, would log the user back in
    // at the next start.
    std::optional<Error> failure;
    if (auto r = keyring::Delete(service, user); !r) {
        LOG_DEBUG("keyring.Delete fail _sessionKey={},_user={},err={}", service, user, r.error().Text());
        if (!r.error().Is(keyring::kNotFoundTag)) failure = r.error();
    }
    if (auto r = keyring::Delete(old_service, user); !r) {
        LOG_DEBUG("keyring.Delete fail _oldServiceKey={},_oldUser={}", old_service, user);
        if (!r.error().Is(keyring::kNotFoundTag) && !failure) failure = r.error();
    }
    if (!failure) {
        // The lock is the process's one session lock, so the global record may be read too.
        const SessionRecord& global = this == &GlobalSession() ? rec_ : GlobalSession().rec_;
        LOG_INFO("sd 清空 sd={},global={}", LogForm(rec_), LogForm(global));
    }
    rec_ = SessionRecord {};
    if (failure) return Fail(*failure);
    return {};
}

Result<std::string> SessionData::Token() {
    const SessionRecord rec = Snapshot();
    if (RecordExpired(rec, Timestamp::Now()) && !rec.OVCloudToken.empty()) {
        LOG_DEBUG("ovcloud token is expired. {} send MsgSessionClear===", TypedLogForm(rec));
        // Sent without the lock held: the logout that handles it needs the lock.
        SendMsg(MsgSt {.IType = MsgSessionClear, .Data = rec.OVCloudToken});
        return Fail(web::ErrLoginExpired);
    }
    if (!rec.OVCloudToken.empty()) return rec.OVCloudToken;
    LOG_DEBUG("sd.OVCloudToken is nil");
    return Fail(web::ErrParamInvalid);
}

Result<> SessionData::DoAuthorized(const std::string& code, const std::string& state, const std::string& machine_id) {
    const web::Headers headers {{"X-Machine-ID", machine_id}};
    const nlohmann::json body {{"code", code}, {"state", state}};
    web::CallResult res = web::HTTPCall("POST", OVCloudServerAPI() + "/login", &headers, nullptr, &body);
    if (res.err) {
        LOG_ERROR("session doAuthorized error:[{}] ", res.err->Text());
        return Fail(*res.err);
    }

    std::unique_lock lk(SessionLock());
    // Decoded over a copy, so an answer that cannot be read in full leaves no half login.
    SessionRecord next = rec_;
    if (auto r = DecodeSessionJSON(res.data, next); !r) {
        LOG_ERROR("session unmarshal error:[{}] ", r.error().Text());
        return r;
    }
    next.OVCloudLogin = true;
    // A logout empties the whole record, the machine's identity with it; the next login in
    // the same run must not go on without it.
    if (next.HardwareID.empty()) next.HardwareID = machine_id;
    rec_ = std::move(next);
    return saveLocked();
}

Result<> SessionData::RefreshSession() {
    auto token = Token();
    if (!token) return Fail(token.error());
    const std::string url = OVCloudServerAPI() + "/refresh";
    const web::Headers headers {{"token", *token}, {"X-Session-id", Snapshot().SessionID}};
    LOG_DEBUG("refresh uri={},head={}", url, "[token X-Session-id]");

    const auto started = std::chrono::steady_clock::now();
    web::CallResult res = web::CloudHTTPCall("GET", url, &headers);
    if (res.err) {
        LOG_ERROR("refresh sess call error:[{}]", res.err->Text());
        return Fail(*res.err);
    }
    LOG_DEBUG("RefreshSession 耗时={}",
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

    RefreshSessData data;
    if (auto r = DecodeRefreshSessData(res.data, data); !r) {
        LOG_ERROR("refresh sess unmarshal error:[{}]", r.error().Text());
        return r;
    }
    if (data.Token.empty()) {
        LOG_ERROR("refresh sess fail token is nil");
        return {};
    }

    std::unique_lock lk(SessionLock());
    if (rec_.OVCloudToken != *token) {
        // Logged out (or renewed by another task) while the request was under way.
        LOG_DEBUG("refresh sess dropped: the session changed meanwhile");
        return {};
    }
    rec_.OVCloudToken = data.Token;
    rec_.Expiry = data.Expiry;
    rec_.FileSzMax = data.FileSzMax;
    rec_.RefreshCycle = data.RefreshCycle;
    rec_.Username = data.Info.UserName;
    rec_.Nickname = data.Info.NickName;
    rec_.ProfileImage = data.Info.ProfileImage;
    rec_.Region = data.Info.Region;
    rec_.Email = data.Info.Email;
    rec_.Phone = data.Info.Phone;
    rec_.WechatNickname = data.Info.WechatName;
    rec_.RefreshSessionTime = Timestamp::Now();
    auto saved = saveLocked();
    if (!saved) LOG_ERROR("refresh sess save error:[{}]", saved.error().Text());
    return saved;
}

void SessionData::Empty() {
    std::unique_lock lk(SessionLock());
    rec_ = SessionRecord {};
}

bool SessionData::IsExpired() const {
    std::shared_lock lk(SessionLock());
    return RecordExpired(rec_, Timestamp::Now());
}

UserInfo SessionData::UserInfo() const { return UserInfoOf(Snapshot()); }
bus::VarMap SessionData::TavrinIDData() const { return UserInfoMap(UserInfo()); }
bus::VarMap SessionData::PropertyMap() const { return PropertyMapOf(Snapshot()); }
int64_t SessionData::UserID() const { return ParseUserID(Snapshot().UID); }

}  // namespace tavrin::daemon
