#include "daemon/session_data.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/web/numbered_error.h"
#include "common/web/http_call.h"
#include "common/json/json_writer.h"
#include "common/log.h"
#include "common/settings.h"
#include "daemon/keyring.h"
#include "daemon/msg_queue.h"

namespace tavrin::daemon {
namespace {

using Json = nlohmann::ordered_json;

// The one session lock of the process.
std::shared_mutex& SessionLock() {
    static std::shared_mutex mu;
    return mu;
}

// ---- writing --------------------------------------------------------------------------

// The record's object, written the way the stored records always were (HTML-safe escaping,
// U+FFFD for bytes that are not UTF-8); only a time whose year cannot be written fails.
class ObjectWriter {
public:
    ObjectWriter() { w_.BeginObject(); }
    ObjectWriter& Str(std::string_view key, std::string_view v) {
        w_.Key(key).String(v);
        return *this;
    }
    ObjectWriter& Int(std::string_view key, int64_t v) {
        w_.Key(key).Int(v);
        return *this;
    }
    ObjectWriter& Bool(std::string_view key, bool v) {
        w_.Key(key).Bool(v);
        return *this;
    }
    ObjectWriter& Time(std::string_view key, const Timestamp& t) {
        auto text = t.FormatRFC3339();
        if (!text) {
            if (!err_) err_ = text.error();
            return *this;
        }
        w_.Key(key).String(*text);
        return *this;
    }
    Result<std::string> Done() {
        if (err_) return Fail(*err_);
        return w_.EndObject().Take();
    }

private:
    tavrin::json::JsonWriter w_;
    std::optional<Error> err_;
};

// ---- reading --------------------------------------------------------------------------

struct Field;
struct Nested {
    std::string_view type;
    std::vector<Field> fields;
};
struct Field {
    std::string_view key;
    std::variant<std::string*, int64_t*, bool*, Timestamp*, Nested> target;
};

std::string_view KindOf(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string: return "string";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::object: return "object";
        case Json::value_t::array: return "array";
        case Json::value_t::null: return "null";
        default: return "number";
    }
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

const Field* FindField(const std::vector<Field>& fields, std::string_view key) {
    for (const auto& f : fields)
        if (f.key == key) return &f;
    for (const auto& f : fields)
        if (EqualFold(f.key, key)) return &f;
    return nullptr;
}

// Decoding state: the first type mismatch is kept and reported once everything else was
// applied; a time that cannot be read ends the decoding at once.
struct Decoder {
    std::optional<Error> mismatch;

    void Mismatch(const Json& v, std::string_view type, std::string_view key, std::string_view want) {
        if (!mismatch)
            mismatch = Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", KindOf(v), type, key, want));
    }

    Result<> Object(const Json& v, const Nested& into) {
        if (v.is_null()) return {};
        if (!v.is_object()) {
            if (!mismatch) mismatch = Error(fmt::format("json: cannot unmarshal {} into value of type {}", KindOf(v), into.type));
            return {};
        }
        for (const auto& [key, val] : v.items()) {
            const Field* f = FindField(into.fields, key);
            if (!f || val.is_null()) continue;
            if (auto r = Value(val, *f, into.type); !r) return r;
        }
        return {};
    }

    Result<> Value(const Json& v, const Field& f, std::string_view type) {
        if (auto* s = std::get_if<std::string*>(&f.target)) {
            if (v.is_string()) **s = v.get_ref<const std::string&>();
            else Mismatch(v, type, f.key, "string");
        } else if (auto* n = std::get_if<int64_t*>(&f.target)) {
            if (v.is_number_integer() && !v.is_number_unsigned()) **n = v.get<int64_t>();
            else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                **n = static_cast<int64_t>(v.get<uint64_t>());
            else Mismatch(v, type, f.key, "int64");
        } else if (auto* b = std::get_if<bool*>(&f.target)) {
            if (v.is_boolean()) **b = v.get<bool>();
            else Mismatch(v, type, f.key, "bool");
        } else if (auto* t = std::get_if<Timestamp*>(&f.target)) {
            // A time that cannot be read leaves the zero time behind, as the stored
            // records' other readers do.
            Result<Timestamp> parsed = v.is_string() ? Timestamp::ParseRFC3339(v.get_ref<const std::string&>())
                                                     : Fail(fmt::format("parsing time of {}: not a quoted text", f.key));
            **t = parsed.value_or(Timestamp {});
            if (!parsed) return Fail(parsed.error());
        } else {
            return Object(v, std::get<Nested>(f.target));
        }
        return {};
    }
};

// Parses the whole text before anything is applied, so a syntax error changes nothing.
// The error never quotes the text: it may hold a token.
Result<Json> ParseText(std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        return Fail(fmt::format("invalid JSON at byte {}", e.byte));
    } catch (const Json::exception&) {
        // A number too large for a double.
        return Fail("invalid JSON: number out of range");
    }
}

Result<> Decode(std::string_view text, const Nested& into) {
    auto doc = ParseText(text);
    if (!doc) return Fail(doc.error());
    Decoder d;
    if (auto r = d.Object(*doc, into); !r) return r;
    if (d.mismatch) return Fail(*d.mismatch);
    return {};
}

Nested SessionFields(SessionRecord& r) {
    return {"SessionData",
            {{"unionid", &r.UnionID},
             {"openid", &r.OpenID},
             {"uid", &r.UID},
             {"token", &r.OVCloudToken},
             {"username", &r.Username},
             {"nickname", &r.Nickname},
             {"region", &r.Region},
             {"profile_image", &r.ProfileImage},
             {"machine_id", &r.MachineID},
             {"email", &r.Email},
             {"phone", &r.Phone},
             {"wechat_nickname", &r.WechatNickname},
             {"expiry", &r.Expiry},
             {"file_size_max", &r.FileSzMax},
             {"refresh_cycle", &r.RefreshCycle},
             {"session_id", &r.SessionID},
             {"hardware_id", &r.HardwareID},
             {"refresh_session_time", &r.RefreshSessionTime},
             {"ov_cloud_login", &r.OVCloudLogin},
             {"SessionID", &r.SID}}};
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

Result<std::string> EncodeSessionJSON(const SessionRecord& r) {
    ObjectWriter w;
    w.Str("unionid", r.UnionID)
        .Str("openid", r.OpenID)
        .Str("uid", r.UID)
        .Str("token", r.OVCloudToken)
        .Str("username", r.Username)
        .Str("nickname", r.Nickname)
        .Str("region", r.Region)
        .Str("profile_image", r.ProfileImage)
        .Str("machine_id", r.MachineID)
        .Str("email", r.Email)
        .Str("phone", r.Phone)
        .Str("wechat_nickname", r.WechatNickname)
        .Time("expiry", r.Expiry)
        .Int("file_size_max", r.FileSzMax);
    if (r.RefreshCycle != 0) w.Int("refresh_cycle", r.RefreshCycle);
    if (!r.SessionID.empty()) w.Str("session_id", r.SessionID);
    if (!r.HardwareID.empty()) w.Str("hardware_id", r.HardwareID);
    w.Time("refresh_session_time", r.RefreshSessionTime).Bool("ov_cloud_login", r.OVCloudLogin);
    if (!r.SID.empty()) w.Str("SessionID", r.SID);
    return w.Done();
}

Result<> DecodeSessionJSON(std::string_view text, SessionRecord& rec) { return Decode(text, SessionFields(rec)); }

Result<> DecodeRefreshSessData(std::string_view text, RefreshSessData& d) {
    IsLoginInfo& i = d.Info;
    Nested info {"IsLoginInfo",
                 {{"UID", &i.UID},
                  {"UserName", &i.UserName},
                  {"NickName", &i.NickName},
                  {"ProfileImage", &i.ProfileImage},
                  {"Region", &i.Region},
                  {"Email", &i.Email},
                  {"Phone", &i.Phone},
                  {"WechatName", &i.WechatName},
                  {"TimeOut", &i.TimeOut}}};
    return Decode(text, Nested {"RefreshSessData",
                                {{"token", &d.Token},
                                 {"expiry", &d.Expiry},
                                 {"file_size_max", &d.FileSzMax},
                                 {"refresh_cycle", &d.RefreshCycle},
                                 {"info", std::move(info)}}});
}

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
