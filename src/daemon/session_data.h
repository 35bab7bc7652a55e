// The logged-in cloud account: one record per process, shared by the account object, the
// cloud service and the sync service, kept in the user's keyring between runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/bus/value.h"
#include "common/error.h"
#include "common/json/fields.h"
#include "common/timestamp.h"
#include "common/web/token_source.h"

namespace tavrin::daemon {

// Where the record lives in the keyring. Earlier versions used the former service name;
// that entry is still read as a fallback and removed on logout.
inline constexpr std::string_view kSessionService = "ovcloud_session";
inline constexpr std::string_view kOldSessionService = "tavrinid-sync-daemon-session";
inline constexpr std::string_view kSessionUser = "tavrinid-sync-daemon";

// The record's fields. Its JSON form is the keyring secret and the login answer; both are
// read and written by other programs, so keys, order and omissions are fixed.
struct SessionRecord {
    std::string UnionID;       // "unionid"; non-empty means logged in
    std::string OpenID;        // "openid"; empty means no valid login
    std::string UID;           // "uid"; numeric user id as decimal text
    std::string OVCloudToken;  // "token"; secret
    std::string Username;      // "username"
    std::string Nickname;      // "nickname"
    std::string Region;        // "region"
    std::string ProfileImage;  // "profile_image"
    std::string MachineID;     // "machine_id"
    std::string Email;         // "email"
    std::string Phone;         // "phone"
    std::string WechatNickname;  // "wechat_nickname"
    Timestamp Expiry;            // "expiry"
    int64_t FileSzMax = 0;       // "file_size_max"
    int64_t RefreshCycle = 0;    // "refresh_cycle", left out when 0
    std::string SessionID;       // "session_id", left out when empty; secret
    std::string HardwareID;      // "hardware_id", left out when empty
    Timestamp RefreshSessionTime;  // "refresh_session_time"
    bool OVCloudLogin = false;     // "ov_cloud_login"
    std::string SID;  // "SessionID", left out when empty: the session id under its former key; secret

    bool operator==(const SessionRecord&) const = default;

    static constexpr std::string_view kRecordName = "SessionData";
    static constexpr auto Fields() {
        using json::F;
        using json::kOmitEmpty;
        using R = SessionRecord;
        return std::tuple{F("unionid", &R::UnionID),
                          F("openid", &R::OpenID),
                          F("uid", &R::UID),
                          F("token", &R::OVCloudToken),
                          F("username", &R::Username),
                          F("nickname", &R::Nickname),
                          F("region", &R::Region),
                          F("profile_image", &R::ProfileImage),
                          F("machine_id", &R::MachineID),
                          F("email", &R::Email),
                          F("phone", &R::Phone),
                          F("wechat_nickname", &R::WechatNickname),
                          F("expiry", &R::Expiry),
                          F("file_size_max", &R::FileSzMax),
                          F("refresh_cycle", &R::RefreshCycle, kOmitEmpty),
                          F("session_id", &R::SessionID, kOmitEmpty),
                          F("hardware_id", &R::HardwareID, kOmitEmpty),
                          F("refresh_session_time", &R::RefreshSessionTime),
                          F("ov_cloud_login", &R::OVCloudLogin),
                          F("SessionID", &R::SID, kOmitEmpty)};
    }
};

// The JSON text of the record. Fails only for a time whose year cannot be written.
Result<std::string> EncodeSessionJSON(const SessionRecord& rec);
// Decodes `text` over `rec`: every key present overwrites its field, the others keep their
// values; a key names the field spelled exactly like it, or else the one equal to it
// ignoring ASCII case, and of two keys naming one field the later counts. Text that is not
// JSON changes nothing.
// A value of the wrong type is skipped and the first such mismatch is reported after the
// other keys were applied; a time that cannot be read is left at the zero time and stops
// the decoding there.
Result<> DecodeSessionJSON(std::string_view text, SessionRecord& rec);

// The record for log lines, its fields by name, without the token and the session ids.
std::string LogForm(const SessionRecord& rec);
// The same with the type name and quoted texts.
std::string TypedLogForm(const SessionRecord& rec);
// The JSON text with the values of "token", "session_id" and "SessionID" left out.
std::string LogJSON(const SessionRecord& rec);

// `UID` read as a decimal integer; 0 when empty or not a number.
int64_t ParseUserID(std::string_view uid);

// The view of the account that the account object and the sync service show.
struct UserInfo {
    int64_t UserID = 0;
    std::string Username;
    std::string Nickname;
    std::string ProfileImage;
    std::string Region;
    std::string HardwareID;
    std::string Phone;
    std::string Mobile;  // always empty in this view
    std::string Email;
    std::string WechatNickname;
    bool IsLoggedIn = false;

    bool operator==(const UserInfo&) const = default;
};

UserInfo UserInfoOf(const SessionRecord& rec);
// The view as a bus map keyed by field name: "UserID" int64, "IsLoggedIn" bool, the
// rest texts.
bus::VarMap UserInfoMap(const UserInfo& info);
// The public part of the record as a bus map of ten texts ("unionid" ... "wechat_nickname").
bus::VarMap PropertyMapOf(const SessionRecord& rec);

// The answer of the session renewal.
struct IsLoginInfo {
    int64_t UID = 0;           // "UID"
    std::string UserName;      // "UserName"
    std::string NickName;      // "NickName"
    std::string ProfileImage;  // "ProfileImage"
    std::string Region;        // "Region"
    std::string Email;         // "Email"
    std::string Phone;         // "Phone"
    std::string WechatName;    // "WechatName"
    int64_t TimeOut = 0;       // "TimeOut"

    static constexpr std::string_view kRecordName = "IsLoginInfo";
    static constexpr auto Fields() {
        using json::F;
        using I = IsLoginInfo;
        return std::tuple{F("UID", &I::UID),
                          F("UserName", &I::UserName),
                          F("NickName", &I::NickName),
                          F("ProfileImage", &I::ProfileImage),
                          F("Region", &I::Region),
                          F("Email", &I::Email),
                          F("Phone", &I::Phone),
                          F("WechatName", &I::WechatName),
                          F("TimeOut", &I::TimeOut)};
    }
};
struct RefreshSessData {
    std::string Token;         // "token"
    Timestamp Expiry;          // "expiry"
    int64_t FileSzMax = 0;     // "file_size_max"
    int64_t RefreshCycle = 0;  // "refresh_cycle"
    IsLoginInfo Info;          // "info"

    static constexpr std::string_view kRecordName = "RefreshSessData";
    static constexpr auto Fields() {
        using json::F;
        using D = RefreshSessData;
        return std::tuple{F("token", &D::Token), F("expiry", &D::Expiry), F("file_size_max", &D::FileSzMax),
                          F("refresh_cycle", &D::RefreshCycle), F("info", &D::Info)};
    }
};
// Decodes with the same rules as DecodeSessionJSON.
Result<> DecodeRefreshSessData(std::string_view text, RefreshSessData& out);

// The process-wide record. Every access goes through the one session lock: readers take a
// copy, writers change the record under the lock, and a change that must be stored is
// saved before the lock is released, so no reader sees half of a login or renewal and no
// save stores a record that another writer is halfway through.
//
// It is the account's TokenSource: the stores and signing hooks ask it for the token.
class SessionData : public web::TokenSource {
public:
    SessionData() = default;
    explicit SessionData(std::string hardware_id);
    SessionData(const SessionData&) = delete;
    SessionData& operator=(const SessionData&) = delete;

    // A consistent copy of the record.
    SessionRecord Snapshot() const;
    // Changes the record in memory.
    void Update(const std::function<void(SessionRecord&)>& change);
    // Changes the record and stores it, both under the lock, so the stored text is exactly
    // the changed record. Returns the result of storing.
    Result<> UpdateAndSave(const std::function<void(SessionRecord&)>& change);

    // Fills the record from the keyring: the current entry, then the former one while the
    // session id or the union id is still missing. Reports the decoding result of the
    // current entry, or the failure to read the former one.
    Result<> Load();
    // Writes the record's JSON text to the keyring.
    Result<> Save();
    // Logs the record out when `token` is its token: both keyring entries are deleted and
    // the record is emptied whatever the keyring answers. An entry that is already gone
    // counts as deleted; the first other failure is returned.
    Result<> Clear(const std::string& token);

    // Resets every field to empty, zero or false.
    void Empty();
    // True without a valid login (empty OpenID) or once Expiry is reached.
    bool IsExpired() const;

    // The access token. An expired record that still has one queues one MsgSessionClear
    // with it per call and fails with ErrLoginExpired; without a token, ErrParamInvalid.
    Result<std::string> Token() override;

    // Turns an authorisation code into a session through the cloud service's login and
    // stores it. The record changes only when the answer could be read in full.
    Result<> DoAuthorized(const std::string& code, const std::string& state, const std::string& machine_id);
    // Renews the session through the cloud service. An answer without a token changes
    // nothing; an answer that arrives after the session was logged out or renewed by
    // someone else is dropped rather than bringing the old session back.
    Result<> RefreshSession();

    daemon::UserInfo UserInfo() const;
    // The UserInfo view as a map keyed by field name.
    bus::VarMap TavrinIDData() const;
    // The public part of the record (see PropertyMapOf).
    bus::VarMap PropertyMap() const;
    int64_t UserID() const;

private:
    Result<> saveLocked();

    SessionRecord rec_;
};

// The one record of the process, created empty on first use; the daemon's start sets its
// HardwareID before any service touches it.
SessionData& GlobalSession();

// True when the record has no valid login or expires within 60 ns of `now`.
bool RecordExpired(const SessionRecord& rec, const Timestamp& now);

}  // namespace tavrin::daemon
