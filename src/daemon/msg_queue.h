// The process-wide message queue: the session record and the cloud service post logins,
// logouts, sync times and setting changes here instead of acting on them directly, and
// the cloud service's dispatcher, the only reader, handles them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "common/bounded_queue.h"

namespace tavrin::daemon {

// The payload of a message: nothing, a text (a token or a UnionID) or a point in time in
// Unix seconds. Which one a kind carries is listed with the kinds below; the dispatcher
// checks it before use.
using MsgData = std::variant<std::monostate, std::string, int64_t>;

struct MsgSt {
    int IType = 0;
    MsgData Data;
};

// Message kinds and their payloads. Kind 2 is not used.
inline constexpr int MsgSessionClear = 1;     // the session token (std::string)
inline constexpr int MsgLoginSucc = 3;        // the account's UnionID (std::string)
inline constexpr int MsgLastSyncTime = 4;     // a point in time, Unix seconds (int64_t)
inline constexpr int MsgBackendCfg = 5;       // no payload
inline constexpr int MsgSwitcherRefresh = 6;  // the account's UnionID (std::string)

inline constexpr std::size_t kMsgQueueCapacity = 150;

// Created on first use and never destroyed, so a sender still waiting at exit never
// meets a destroyed queue.
BoundedQueue<MsgSt>& MsgQueue();

// Puts the message at the end of the queue; waits while 150 messages are queued. Never
// fails, never drops.
void SendMsg(MsgSt msg);

}  // namespace tavrin::daemon
