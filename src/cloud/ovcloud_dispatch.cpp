// The internal message queue's dispatcher, the periodic tasks, and the server messages
// pulled and handed to applications.
#include "cloud/ovcloud_daemon.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "cloud/messages.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/task.h"
#include "common/timestamp.h"
#include "common/web/http_call.h"
#include "common/web/numbered_error.h"

namespace tavrin::cloud {
namespace {

using daemon::MsgSt;
using daemon::SendMsg;

// A log line's view of a queued message: the session token never appears.
std::string MsgForLog(const MsgSt& m) {
    std::string data;
    // The last branch takes an int64_t for granted: a further alternative added to Data needs its
    // own branch here, or std::get throws std::bad_variant_access from a mere log line.
    if (std::holds_alternative<std::monostate>(m.Data)) data = "<nil>";
    else if (const auto* s = std::get_if<std::string>(&m.Data)) data = m.IType == daemon::MsgSessionClear ? "\"[token]\"" : "\"" + *s + "\"";
    else data = std::to_string(std::get<int64_t>(m.Data));
    return fmt::format("{} {}", m.IType, data);
}

// Zero counts as missing, so 0 and -5 both give `def` with a warning, while 1 is kept. With a
// positive `def` the callers never get a period below 1, which would make a tick due again at
// once.
int64_t PositiveOr(int64_t v, int64_t def, const char* name) {
    if (v > 0) return v;
    LOG_WARN("ovcloud.{} is {} (missing or not positive); using the default {}", name, v, def);
    return def;
}

}  // namespace

// ---- messages and periodic tasks -------------------------------------------------------------

void Daemon::InitBackendCfg() {
    // All three periods have to be in place before TaskDealing starts its loop, which works out
    // next_clear_ from clear_hours_ and waits for the earliest of the three due times. next_clear_
    // is left to TaskDealing.
    const auto& conf = GetOVCloudConf();
    std::lock_guard lk(cfg_mu_);
    cfg_.MsgPullSec = PositiveOr(conf.OVCloudMsgPullCycle, kDefaultMsgPullSec, "MsgPullCycle");
    cfg_.SyncCycleMin = PositiveOr(conf.OVCloudWhiteCycle, kDefaultWhiteListMin, "WhiteListCycle");
    clear_hours_ = PositiveOr(conf.OVCloudClearCycle, kDefaultClearHours, "ClearCycle");
    LOG_DEBUG("InitBackendCfg={{MsgPullSec:{} SyncCycleMin:{}}}", cfg_.MsgPullSec, cfg_.SyncCycleMin);
    // The steady clock keeps the ticks evenly spaced when the wall clock is set forward or back.
    const auto now = std::chrono::steady_clock::now();
    next_pull_ = now + std::chrono::seconds(cfg_.MsgPullSec);
    next_white_ = now + std::chrono::minutes(cfg_.SyncCycleMin);
}

void Daemon::clearCache() {
    // Seconds and nanoseconds of one reading: two readings may straddle a second.
    const auto t = Timestamp::Now();
    // The time goes in as nanoseconds since the epoch: 1,700,000,000 s and 5 ns become
    // 1,700,000,000,000,000,005, which still fits in an int64_t.
    DoClear(OVCloudCacheDir(), clear_hours_, t.unix_sec * 1'000'000'000 + t.nsec);
}

BackendCfgItem Daemon::Periods() const {
    // Returns a copy, so a caller can log or wait on the periods without holding cfg_mu_ while
    // OnMsgDeal changes them.
    std::lock_guard lk(cfg_mu_);
    return cfg_;
}

void Daemon::TaskDealing() {
    {
        std::lock_guard lk(cfg_mu_);
        // A full period from now, because the task below starts with a clean-up of its own.
        next_clear_ = std::chrono::steady_clock::now() + std::chrono::hours(clear_hours_);
    }
    pulls_.Reset();
    // The loop has no way out and uses `this` throughout, so the Daemon must outlive the task.
    RunDetached("TaskDealing", [this] {
        // The first clean-up runs here, so a large cache never holds up the caller.
        clearCache();
        for (;;) {
            std::chrono::steady_clock::time_point due;
            {
                std::lock_guard lk(cfg_mu_);
                // Worked out afresh on each round, since a MsgBackendCfg handled meanwhile may
                // have moved the pull and whitelist times.
                due = std::min({next_pull_, next_white_, next_clear_});
            }
            // One wait serves both the queue and the timers: it ends with a message or at the
            // earliest due time. A time already past, say 3 s ago, would give a negative wait and
            // is raised to zero, which still lets a queued message through first.
            auto msg = daemon::MsgQueue().ReceiveFor(std::max(due - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
            if (msg) {
                // Handlers run in tasks of their own, so a slow one never stalls the queue, but
                // two of them may overlap or finish in either order. Sync times must not overtake
                // each other, so they go through a single task that applies them in the order
                // received.
                if (msg->IType == daemon::MsgLastSyncTime) queueLastSyncTime(std::move(*msg));
                else RunDetached("onMsgDeal ", [this, m = std::move(*msg)] { OnMsgDeal(m); });
                // Messages go before ticks: a tick that is due waits until a receive comes back
                // empty.
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            bool pull = false, white = false, clear = false;
            {
                std::lock_guard lk(cfg_mu_);
                if (now >= next_pull_) {
                    pull = true;
                    // Counted from now, not from the missed due time, so a long delay gives one
                    // tick and no burst. With a period of 60 s, a tick due at 100 s but reached at
                    // 250 s is next due at 310 s.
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
            // Started after cfg_mu_ is released, since the pull and whitelist ticks take it again
            // through Periods(). They do network work, so they run detached, and a slow one may
            // overlap the next.
            if (pull) RunDetached("pull tick", [this] { pullTick(); });
            if (white) RunDetached("whitelist tick", [this] { whiteListTick(); });
            if (clear) RunDetached("DoClear ", [this] { clearCache(); });
        }
    });
}

void Daemon::queueLastSyncTime(daemon::MsgSt msg) {
    // sync_times_task_ is true while a task is draining sync_times_. The flag and the list change
    // under the same lock, so at most one task drains the list and no time is left in it without
    // one.
    std::lock_guard lk(sync_times_mu_);
    sync_times_.push_back(std::move(msg));
    if (sync_times_task_) return;
    sync_times_task_ = true;
    RunDetached("onMsgDeal ", [this] {
        // Should a handler fail and unwind, the next time queued starts a new task.
        struct Unwound {
            Daemon* d;
            bool armed = true;
            ~Unwound() {
                // The inner blocks' locks are released before this destructor runs, so taking the
                // mutex here cannot deadlock with the task's own hold.
                if (!armed) return;
                std::lock_guard lk(d->sync_times_mu_);
                d->sync_times_task_ = false;
            }
        } unwound {this};
        for (;;) {
            daemon::MsgSt m;
            {
                std::lock_guard lk(sync_times_mu_);
                if (sync_times_.empty()) {
                    // In the same hold as the look: a time queued from now on starts a task.
                    sync_times_task_ = false;
                    // The flag is already down. Once the lock is released another caller may raise
                    // it for a new task, and an armed destructor would lower it again and let two
                    // tasks drain the list at once.
                    unwound.armed = false;
                    return;
                }
                // Taken out under the lock but handled after it, so new times can be queued while
                // OnMsgDeal works.
                m = std::move(sync_times_.front());
                sync_times_.pop_front();
            }
            OnMsgDeal(m);
        }
    });
}

void Daemon::pullTick() {
    // Taken before the early returns, so ticks with an expired session or a failed pull are
    // counted too. The number is kept for the Claim below, as another tick may run during this
    // pull.
    const int64_t count = pulls_.Tick();
    if (sess_.IsExpired()) return;
    if (auto r = PullMsg(); !r) {
        // ErrRecordNotExist means there was nothing to take, not a failure: the tick goes on and
        // may still announce a sync time.
        if (!r.error().Is(web::ErrRecordNotExist)) {
            LOG_ERROR("pull message error:[{}]", r.error().Text());
            return;
        }
    }
    if (pulls_.Claim(count, Periods().MsgPullSec))
        SendMsg(MsgSt {.IType = daemon::MsgLastSyncTime, .Data = Timestamp::Now().unix_sec});
}

void Daemon::whiteListTick() {
    LOG_DEBUG("GetBackendCfg do...{}", Periods().SyncCycleMin);
    if (sess_.IsExpired()) return;
    if (auto r = wl_.RefreshWhiteList(sess_, os_); !r) {
        LOG_ERROR("refresh white list error:[{}]", r.error().Text());
        // After a failed refresh the switches stay as they are, and without MsgBackendCfg the due
        // times set by the dispatcher stand.
        return;
    }
    (void)RefreshSwitcher();
    // Handling this restarts both countdowns, so the next pull also moves to a full period from
    // then.
    SendMsg(MsgSt {.IType = daemon::MsgBackendCfg});
}

void Daemon::setLastSyncTime(int64_t t) {
    // The published value changes first. If the switcher then fails to take the time, that is only
    // logged and the published value stays.
    LastSyncTime.Set(t);
    if (auto r = switcher()->SetLastSyncTime(t); !r) LOG_ERROR("SetLastSyncTime fail err={}", r.error().Text());
    LOG_DEBUG("SetLastSyncTime time:{}", t);
}

void Daemon::OnMsgDeal(const MsgSt& msg) {
    // Runs in detached tasks, so several calls may be active at once. Payloads are read with
    // get_if: a message carrying the wrong type is dropped instead of throwing.
    LOG_DEBUG("--- get the MsgSt.IType:[{}] MsgSt.Data:[{}]---", msg.IType, MsgForLog(msg));
    switch (msg.IType) {
        case daemon::MsgSessionClear:
            LogoutSequence();
            return;
        case daemon::MsgLoginSucc: {
            const auto* u = std::get_if<std::string>(&msg.Data);
            if (!u || u->empty()) return;
            RunDetached("onMsgDeal call MsgLoginSucc", [this] {
                SendMsg(MsgSt {.IType = daemon::MsgBackendCfg});
                auto r = PullMsg();
                // The time is queued rather than set here, so that it takes its turn in the single
                // task that applies sync times.
                if (!r && !r.error().Is(web::ErrRecordNotExist)) LOG_ERROR("pull message error:[{}]", r.error().Text());
                else SendMsg(MsgSt {.IType = daemon::MsgLastSyncTime, .Data = Timestamp::Now().unix_sec});
            });
            return;
        }
        case daemon::MsgLastSyncTime: {
            const auto* t = std::get_if<int64_t>(&msg.Data);
            // Times of zero or below are dropped, and so is every time while the account's master
            // switch is off.
            if (!t || *t <= 0 || !switcher()->IsEnabled(std::string(kMainSwitch))) return;
            setLastSyncTime(*t);
            return;
        }
        case daemon::MsgBackendCfg: {
            const auto& conf = GetOVCloudConf();
            std::lock_guard lk(cfg_mu_);
            // Periods already set are kept; the settings are read again only for one below 1.
            if (cfg_.MsgPullSec < 1) cfg_.MsgPullSec = PositiveOr(conf.OVCloudMsgPullCycle, kDefaultMsgPullSec, "MsgPullCycle");
            if (cfg_.SyncCycleMin < 1) cfg_.SyncCycleMin = PositiveOr(conf.OVCloudWhiteCycle, kDefaultWhiteListMin, "WhiteListCycle");
            LOG_DEBUG("GetBackendCfg {} {}", cfg_.MsgPullSec, cfg_.SyncCycleMin);
            // The old timers are gone: the new ones count from now.
            const auto now = std::chrono::steady_clock::now();
            // The dispatcher may still be waiting for an earlier due time. It then wakes, finds
            // nothing due and waits for the new one.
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
    // Checked before the region, so a caller without a session gets the session's error and not
    // ErrRegionNotCN.
    if (auto t = sess_.Token(); !t) return Fail(t.error());
    if (sess_.Snapshot().Region != "CN") {
        LOG_ERROR("地区不是国内，不允许次操作");
        return Fail(web::ErrRegionNotCN);
    }
    if (auto r = PullMsg(); !r && !r.error().Is(web::ErrRecordNotExist)) return Fail(r.error());
    const int64_t now = Timestamp::Now().unix_sec;
    // The caller gets the same reading that is queued, even if OnMsgDeal later drops it because
    // the master switch is off.
    SendMsg(MsgSt {.IType = daemon::MsgLastSyncTime, .Data = now});
    return now;
}

Result<> Daemon::PullMsg() {
    auto token = sess_.Token();
    if (!token) return Fail(token.error());
    const auto rec = sess_.Snapshot();
    // The last number handled for this account goes to the server as `seqid`, and analyseMsg
    // compares against the same stored number, so a message sent again is not acted on twice.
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
    // Starts as success, which is also the answer for an empty list.
    Result<> out;
    bool saved = false;
    for (const auto& m : *msgs) {
        out = analyseMsg(m, saved);
        // The first failure ends the batch. Going on could save a higher number and so skip the
        // failed message for good.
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
    // Reported as ErrRecordNotExist, which the callers take quietly as nothing to do, though it
    // still ends the batch in PullMsg.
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
        // The whole text must be a number within range. "12a" leaves `end` at the 'a', an overflow
        // sets errno, and an empty text, which strtoll turns into 0 with `end` on the terminator,
        // needs its own test.
        if (m.Msgid.empty() || errno != 0 || *end != '\0') {
            LOG_DEBUG("get the invalid message, msg_id");
            return Fail(web::ErrRecordNotExist);
        }
    }
    auto last = SeqID(rec.OpenID);
    if (!last) return Fail(last.error());
    // With 41 stored, messages 40 and 41 are passed over as successes and 42 goes on.
    if (*last >= id) return {};

    if (m.ContentType == kUserContent) {
        auto c = DecodeUserContent(m.ContentData);
        if (!c) {
            LOG_ERROR("convert user'msg content error:[{}]", c.error().Text());
            return Fail(c.error());
        }
        if (c->UnionID == rec.UnionID && c->OptType == 1 && !rec.OVCloudToken.empty()) {
            LOG_DEBUG("send MsgSessionClear===");
            // Only queued: the dispatcher runs LogoutSequence in another task, so this message can
            // still be numbered below.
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
        // This machine's own message is not handed out, but its number is still saved.
        if (c->DeviceID == rec.MachineID) {
            LOG_DEBUG("cloud msg ignore for the same machine");
        } else {
            SendMsg(MsgSt {.IType = daemon::MsgLastSyncTime, .Data = Timestamp::Now().unix_sec});
            CallBackInfo cb;
            if (auto info = wl_.GetAppidCallBackInfo(c->Appid); info) cb = *info;
            else LOG_ERROR("get app call back info error:[{}]", info.error().Text());
            if (auto r = DistributeMsg(conn_.get(), cb.name, cb.path, cb.method, EncodeAppMsg(*c)); !r)
                LOG_ERROR("core2.DistributeMsg error:[{}]", r.error().Text());
        }
    }
    // Saved after the message was acted on, so a stop in between brings it again rather than
    // losing it. A failed delivery to the application is only logged and is not tried again.
    // Content types not handled above also get their number saved.
    if (auto r = SeqIDSave(m.ToUserID, id); !r) {
        LOG_ERROR("msg seqid save error:{}", r.error().Text());
        return r;
    }
    saved = true;
    return {};
}

}  // namespace tavrin::cloud
