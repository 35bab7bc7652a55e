// Server messages: the pull with its sequence-number file, delivery to applications, the
// password-change notification, and the clean-up of old downloads.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/record_json.h"

namespace tavrin::cloud {

struct ClientMsg {
    std::string Version;      // "version"
    std::string Msgid;        // "msgid": decimal sequence number
    int64_t MsgType = 0;      // "msg_type"
    std::string ToUserID;     // "to_uid"
    std::string FromUserID;   // "from_uid"
    int8_t ContentType = 0;   // "content_type": 1 user, 2 cloud
    json::Doc ContentData;    // "content", as it was read, for one of the content decoders

    static constexpr std::string_view kRecordName = "ClientMsg";
    static constexpr auto Fields() {
        using json::F;
        using M = ClientMsg;
        return std::tuple{F("version", &M::Version),         F("msgid", &M::Msgid),
                          F("msg_type", &M::MsgType),        F("to_uid", &M::ToUserID),
                          F("from_uid", &M::FromUserID),     F("content_type", &M::ContentType),
                          F("content", &M::ContentData)};
    }
};

struct MsgUserContent {
    std::string Version;
    int8_t OptType = 0;  // 1: the password was changed
    std::string UnionID;

    static constexpr std::string_view kRecordName = "MsgUserContent";
    static constexpr auto Fields() {
        using json::F;
        using C = MsgUserContent;
        return std::tuple{F("version", &C::Version), F("optType", &C::OptType), F("unionid", &C::UnionID)};
    }
};

struct MsgCloudContent {
    std::string Version;
    int8_t OptType = 0;
    std::string Appid;
    std::string FileName;
    std::string FileSign;
    std::string DeviceID;

    static constexpr std::string_view kRecordName = "MsgCloudContent";
    static constexpr auto Fields() {
        using json::F;
        using C = MsgCloudContent;
        return std::tuple{F("version", &C::Version),   F("optType", &C::OptType),   F("appid", &C::Appid),
                          F("fileName", &C::FileName), F("fileSign", &C::FileSign), F("deviceid", &C::DeviceID)};
    }
};

inline constexpr int8_t kUserContent = 1;
inline constexpr int8_t kCloudContent = 2;

// The list answer of "/msg/client". An item that does not decode fails the whole list.
// Counts the timed pulls so that a quarter of an hour of pulling moves the last-sync time
// once. Every tick counts, one whose pull failed included; only a tick whose pull went
// through may claim the mark, and of ticks that race for it only the one holding the
// current count resets it.
class PullCounter {
public:
    static constexpr int64_t kMarkSec = 15 * 60;

    // At the start of every tick: the count this tick holds.
    int64_t Tick() { return ++count_; }
    // After a pull that went through: whether `count` ticks of `period_sec` seconds reach
    // the mark and this tick is the one that starts the count again.
    bool Claim(int64_t count, int64_t period_sec) {
        if (period_sec * count < kMarkSec) return false;
        return count_.compare_exchange_strong(count, 1);
    }
    void Reset() { count_ = 1; }

private:
    std::atomic<int64_t> count_ {1};
};

Result<std::vector<ClientMsg>> DecodeClientMsgs(std::string_view text);
// Content objects. Here, as in the list, a key names the field spelled exactly like it or
// else the one equal to it ignoring ASCII case, and of two keys naming one field the later
// counts.
Result<MsgUserContent> DecodeUserContent(const json::Doc& j);
Result<MsgCloudContent> DecodeCloudContent(const json::Doc& j);
// {"msgType":..,"fileName":..,"fileSign":..}, the two texts left out when empty.
std::string EncodeAppMsg(const MsgCloudContent& c);

// The sequence-number file: OpenID -> highest message number handled.
std::string SeqIDFilePath();
Result<int64_t> SeqID(const std::string& openid);
// Replaced whole under the exclusive lock, so a crash mid-write keeps every account's
// numbers (losing them would deliver old messages again). Saved once per message of a
// pull, the file is flushed to the disk by SeqIDFlush when the pull ends.
Result<> SeqIDSave(const std::string& uid, int64_t n);
Result<> SeqIDFlush();

// Calls `method` ("interface.member") on `name` and `path` with the message bytes ("ay")
// and waits for the reply (the bus's default time-out).
Result<> DistributeMsg(GDBusConnection* conn, const std::string& name, const std::string& path,
                       const std::string& method, const std::string& bytes);

// The body of the password-change notification for a LANGUAGE value.
std::string NotifyBody(const std::string& language);
// Shows the password-change notification through the desktop's notification service.
Result<> DoNotifyUserMsg(GDBusConnection* conn, const std::string& language);

// Removes files below the cache directory whose name ends in ".<nanoseconds>" older than
// `cycle_hours` before `now_ns`, and partial transfers a crash left (".download-*",
// ".move-*") untouched for an hour. A directory that is not the user's own is left alone.
void DoClear(const std::string& cache_dir, int64_t cycle_hours, int64_t now_ns);

}  // namespace tavrin::cloud
