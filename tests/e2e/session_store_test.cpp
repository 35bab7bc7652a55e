// The session record against a real keyring (gnome-keyring on a private bus) and the
// stand-in cloud service: loading, saving, logging out, handing out the token, logging in
// and renewing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <variant>
#include <chrono>
#include <memory>
#include <thread>

#include "common/web/numbered_error.h"
#include "daemon/keyring.h"
#include "daemon/msg_queue.h"
#include "daemon/session_data.h"
#include "lib/cloud_session_routes.h"
#include "lib/web_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace tavrin {
namespace {

using namespace ::tavrin::daemon;

using namespace std::chrono_literals;
using sim::CloudSessionService;
using sim::Reply;

// A keyring entry is addressed by service and user together. Saving writes under kService;
// kOldService is the former entry, which loading falls back to and logging out deletes.
const std::string kService(kSessionService), kOldService(kOldSessionService), kUser(kSessionUser);

// One private bus, keyring, stand-in service and test root for the whole program: the
// keyring client keeps its session-bus connection for the life of the process.
struct World {
    // Members are built in this order and destroyed in reverse. keyring needs the address of a
    // running bus and cloud is built on web, so neither pair may be swapped.
    test::DBusDaemon bus;
    test::Keyring keyring {bus.address()};
    sim::WebServer web;
    CloudSessionService cloud {web};
    std::unique_ptr<test::SysRootDir> root;

    // The environment must be set before the first keyring call in the process, because the client
    // holds on to the bus it first connects to.
    World() {
        for (const auto& [k, v] : keyring.Env()) ::setenv(k.c_str(), v.c_str(), 1);
        std::string ini = test::ReadFile(test::SourceDir() + "/data/settings.ini");
        ini.replace(ini.find("https://cloud.tavrin.com"), std::string("https://cloud.tavrin.com").size(), web.url());
        root = std::make_unique<test::SysRootDir>(ini);
        ::setenv("TAVRIN_SYSROOT", root->path().c_str(), 1);
    }
};
// A pointer, so that the bus and the keyring start with the first suite set-up and not during
// static initialisation.
World* world = nullptr;

// What an independent Secret Service client finds under the entry.
std::optional<std::string> Stored(const std::string& service) {
    // Runs with the private keyring's environment so that the tool looks on the same bus. An
    // absent entry comes back as nullopt, which the EXPECT_FALSE(Stored(...)) checks rely on.
    return test::RunCommand({"secret-tool", "lookup", "service", service, "username", kUser}, world->keyring.Env());
}

// Takes messages until a receive with zero timeout finds none, so it does not wait for late ones.
// What it returns is gone from the queue: a second call yields just what was queued in between.
std::vector<MsgSt> DrainQueue() {
    std::vector<MsgSt> out;
    while (auto m = MsgQueue().ReceiveFor(0ms)) out.push_back(std::move(*m));
    return out;
}

class SessionStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Keeps a second call, as with --gtest_repeat, from building another bus that the
        // connected keyring client would not use.
        if (!world) world = new World();
    }
    // Resets what tests share through the world and the queue. The results of the deletions are
    // dropped because a missing entry is normal here. Tests with a case table also call this
    // themselves, as gtest runs it just once per test.
    void SetUp() override {
        (void)keyring::Delete(kService, kUser);
        (void)keyring::Delete(kOldService, kUser);
        world->web.ClearScripts();
        world->web.ClearRequests();
        world->cloud.SetAccount({});
        DrainQueue();
    }

    // A logged-in record as the login leaves it.
    static SessionRecord LoggedIn(std::string token = "secret-tok-a") {
        // An unexpired session needs both an OpenID and an expiry in the future. The expiry is in
        // nanoseconds: 3600 s times 10^9 is one hour ahead.
        return {.UnionID = "union-1",
                .OpenID = "open-1",
                .UID = "1001",
                .OVCloudToken = std::move(token),
                .Username = "tester",
                .Expiry = Timestamp::Now().AddNanos(3600'000000000),
                .SessionID = "secret-sid-a",
                .HardwareID = "hw-1",
                .OVCloudLogin = true};
    }
    // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper; the
    // calling test is marked failed and carries on.
    static void Put(const std::string& service, const std::string& text) {
        ASSERT_TRUE(keyring::Set(service, kUser, text));
    }
};

TEST_F(SessionStore, LoadWithoutEntriesFailsAndLeavesTheRecordEmpty) {
    SessionData sd("hw-1");
    EXPECT_FALSE(sd.Load());
    SessionRecord want;
    // The hardware id comes from the constructor and not from the keyring, so it outlives a failed
    // load.
    want.HardwareID = "hw-1";
    EXPECT_EQ(sd.Snapshot(), want);
    EXPECT_TRUE(sd.IsExpired());
}

TEST_F(SessionStore, LoadReadsTheCurrentEntry) {
    const SessionRecord rec = LoggedIn();
    Put(kService, *EncodeSessionJSON(rec));
    // The ids here differ from those in rec, so falling back to this entry by mistake would show
    // in the snapshot.
    Put(kOldService, R"({"unionid":"stale","SessionID":"stale"})");
    SessionData sd;
    EXPECT_TRUE(sd.Load());
    // Session id and union id were there, so the former entry was not consulted.
    EXPECT_EQ(sd.Snapshot(), rec);
}

TEST_F(SessionStore, LoadFallsBackToTheFormerEntryAndMovesItsSessionID) {
    Put(kOldService, R"({"unionid":"union-old","openid":"o","token":"secret-old-tok","SessionID":"secret-old-sid"})");
    SessionData sd("hw-1");
    // The current entry is missing: its decoding error is still what Load reports.
    EXPECT_FALSE(sd.Load());
    const SessionRecord got = sd.Snapshot();
    EXPECT_EQ(got.UnionID, "union-old");
    EXPECT_EQ(got.OVCloudToken, "secret-old-tok");
    EXPECT_EQ(got.SessionID, "secret-old-sid");
    // The former entry spells the key "SessionID". Its value ends up in the SessionID field, and
    // SID must not keep a second copy.
    EXPECT_EQ(got.SID, "");
    EXPECT_EQ(got.HardwareID, "hw-1");
    // Loading writes nothing.
    EXPECT_FALSE(Stored(kService));
}

TEST_F(SessionStore, LoadCopesWithEntriesThatAreNotJSON) {
    const struct {
        const char* name;
        std::optional<std::string> current, former;
        // Not the same as "a session was found". An unreadable current entry gives false even when
        // the former one fills the record (u2, s2). With a good current entry that lacks a session
        // id, a former entry that is not JSON is tolerated, but a missing one is reported.
        bool ok;
        std::string unionid, sid;
    } cases[] = {
        {"current not JSON, former fills in", "{broken", R"({"unionid":"u2","session_id":"s2"})", false, "u2", "s2"},
        {"current without session id, former not JSON", R"({"unionid":"u1"})", "][", true, "u1", ""},
        {"current without session id, former missing", R"({"unionid":"u1"})", std::nullopt, false, "u1", ""},
        {"former key in the current entry", R"({"unionid":"u1","SessionID":"s-old"})", "{}", true, "u1", "s-old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the entries of the previous row would remain: the row with no former entry
        // would still find the "][" of the row before it.
        SetUp();
        if (c.current) Put(kService, *c.current);
        if (c.former) Put(kOldService, *c.former);
        SessionData sd;
        EXPECT_EQ(bool(sd.Load()), c.ok);
        EXPECT_EQ(sd.Snapshot().UnionID, c.unionid);
        EXPECT_EQ(sd.Snapshot().SessionID, c.sid);
        EXPECT_EQ(sd.Snapshot().SID, "");
    }
}

TEST_F(SessionStore, SaveStoresTheJSONText) {
    SessionData sd;
    sd.Update([](SessionRecord& r) { r = LoggedIn(); });
    ASSERT_TRUE(sd.Save());
    EXPECT_EQ(Stored(kService), EncodeSessionJSON(sd.Snapshot()).value());

    // A second object shares nothing with the first but the keyring, as after a restart, so
    // equality shows that the record survived the round trip.
    SessionData again;
    EXPECT_TRUE(again.Load());
    EXPECT_EQ(again.Snapshot(), sd.Snapshot());
}

TEST_F(SessionStore, ClearWithAnotherTokenChangesNothing) {
    const SessionRecord rec = LoggedIn("secret-tok-a");
    SessionData sd;
    ASSERT_TRUE(sd.UpdateAndSave([&](SessionRecord& r) { r = rec; }));
    Put(kOldService, R"({"SessionID":"x"})");
    // Clear acts only when the token matches the one in the record, so a logout meant for an older
    // session leaves a newer one alone. A mismatch counts as success, and an empty token is no
    // wildcard.
    for (const char* other : {"secret-tok-b", ""}) {
        EXPECT_TRUE(sd.Clear(other));
        EXPECT_EQ(sd.Snapshot(), rec);
    }
    EXPECT_TRUE(Stored(kService));
    EXPECT_TRUE(Stored(kOldService));
}

TEST_F(SessionStore, ClearLogsOutForGoodWhicheverEntriesExist) {
    const struct {
        const char* name;
        // Which entries exist before the logout. A missing one is not an error: Clear must report
        // success in all four rows.
        bool current, former;
    } cases[] = {{"both entries", true, true},
                 {"only the current entry", true, false},
                 {"only the former entry", false, true},
                 {"no entry", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const SessionRecord rec = LoggedIn();
        if (c.current) Put(kService, *EncodeSessionJSON(rec));
        if (c.former) Put(kOldService, *EncodeSessionJSON(rec));
        SessionData sd;
        sd.Update([&](SessionRecord& r) { r = rec; });

        EXPECT_TRUE(sd.Clear(rec.OVCloudToken));
        EXPECT_EQ(sd.Snapshot(), SessionRecord {});
        // Both entries have to go. If the former one stayed, the next Load would fall back to it
        // and bring the session back.
        EXPECT_FALSE(Stored(kService));
        EXPECT_FALSE(Stored(kOldService));
        // The next start finds no session.
        SessionData next;
        EXPECT_FALSE(next.Load());
        EXPECT_TRUE(next.Snapshot().UnionID.empty());
        EXPECT_TRUE(next.IsExpired());
    }
}

TEST_F(SessionStore, TokenQueuesOneLogoutPerCallOnceExpired) {
    SessionData sd;
    sd.Update([](SessionRecord& r) {
        r = LoggedIn("secret-tok-old");
        // One nanosecond in the past is enough to count as expired.
        r.Expiry = Timestamp::Now().AddNanos(-1);
    });
    // Each call queues its own logout; nothing remembers that one was already requested. The queue
    // is drained every round, so the count is per call and not a running total.
    for (int call = 1; call <= 3; ++call) {
        auto t = sd.Token();
        ASSERT_FALSE(t);
        EXPECT_TRUE(t.error().Is(web::ErrLoginExpired.Tag()));
        auto msgs = DrainQueue();
        ASSERT_EQ(msgs.size(), 1u) << "call " << call;
        EXPECT_EQ(msgs[0].IType, MsgSessionClear);
        // The message carries the token that expired, which is what Clear compares with the
        // record.
        EXPECT_EQ(std::get<std::string>(msgs[0].Data), "secret-tok-old");
    }

    // Without OpenID the record is expired even with a future expiry.
    sd.Update([](SessionRecord& r) {
        // Makes the expiry valid again so that the missing OpenID is the sole reason for the
        // refusal.
        r.Expiry = Timestamp::Now().AddNanos(3600'000000000);
        r.OpenID.clear();
    });
    EXPECT_FALSE(sd.Token());
    EXPECT_EQ(DrainQueue().size(), 1u);

    // Expiry is worked out afresh on each call: with the OpenID back, the same record hands out
    // its token again. The earlier failures queued logouts but left the record as it was.
    sd.Update([](SessionRecord& r) { r.OpenID = "open-1"; });
    EXPECT_EQ(sd.Token().value_or(""), "secret-tok-old");
    EXPECT_TRUE(DrainQueue().empty());

    // An empty record is a different case from an expired one: the error is another value, and no
    // logout is queued since there is no session to end.
    sd.Empty();
    auto none = sd.Token();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(web::ErrParamInvalid.Tag()));
    EXPECT_TRUE(DrainQueue().empty());
}

TEST_F(SessionStore, DoAuthorizedFillsAndStoresTheSession) {
    SessionData sd("hw-1");
    ASSERT_TRUE(sd.DoAuthorized("auth-code-1", "tavrinid", "machine-9"));

    const auto reqs = world->web.Requests("/api/v0/login");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].Header("X-Machine-Id"), "machine-9");
    // Compared as parsed JSON, so the order of keys and the spacing in the body do not matter.
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body), (nlohmann::json {{"code", "auth-code-1"}, {"state", "tavrinid"}}));

    const SessionRecord got = sd.Snapshot();
    EXPECT_EQ(got.UnionID, "union-1");
    EXPECT_EQ(got.UID, "1001");
    EXPECT_EQ(got.OVCloudToken, world->cloud.CurrentToken());
    EXPECT_EQ(got.MachineID, "machine-9");
    EXPECT_EQ(got.HardwareID, "hw-1");
    EXPECT_TRUE(got.OVCloudLogin);
    EXPECT_FALSE(sd.IsExpired());
    EXPECT_EQ(Stored(kService), EncodeSessionJSON(got).value());

    // Logged out and in again in the same run: the machine's identity comes back with the
    // login, in the record and in what is stored.
    ASSERT_TRUE(sd.Clear(got.OVCloudToken));
    // Clear empties the whole record, including the hardware id given to the constructor.
    EXPECT_EQ(sd.Snapshot().HardwareID, "");
    ASSERT_TRUE(sd.DoAuthorized("auth-code-1", "tavrinid", "machine-9"));
    // The login fills an empty hardware id from its machine argument but keeps one already set:
    // "hw-1" stayed after the first login, "machine-9" is taken here.
    EXPECT_EQ(sd.Snapshot().HardwareID, "machine-9");
    EXPECT_EQ(nlohmann::json::parse(Stored(kService).value()).value("hardware_id", ""), "machine-9");
}

TEST_F(SessionStore, DoAuthorizedKeepsTheRecordWhenTheLoginFails) {
    const struct {
        const char* name;
        std::optional<Reply> reply;
        const char* code;
    } cases[] = {
        {"unknown code", std::nullopt, "wrong-code"},
        {"answer without data", Reply::OkNoData(), "auth-code-1"},
        {"answer that is not an object", Reply::Ok("text"), "auth-code-1"},
        {"answer with a mistyped field", Reply::Ok({{"token", "secret-tok-new"}, {"uid", 5}}), "auth-code-1"},
        {"answer with an unreadable time", Reply::Ok({{"token", "secret-tok-new"}, {"expiry", "soon"}}), "auth-code-1"},
        {"service down", Reply::Status(500), "auth-code-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.reply) world->web.Script("/api/v0/login", *c.reply);
        SessionData sd("hw-1");
        const SessionRecord before = sd.Snapshot();
        EXPECT_FALSE(sd.DoAuthorized(c.code, "tavrinid", "m"));
        // All or nothing: the rows with a good token next to a bad field must not leave that token
        // in the record.
        EXPECT_EQ(sd.Snapshot(), before);
        EXPECT_FALSE(Stored(kService));
    }
}

TEST_F(SessionStore, RefreshSessionRenewsTokenAndProfile) {
    SessionData sd("hw-1");
    ASSERT_TRUE(sd.DoAuthorized("auth-code-1", "tavrinid", "m"));
    sd.Update([](SessionRecord& r) { r.SessionID = "secret-sid-a"; });
    const SessionRecord before = sd.Snapshot();
    auto account = world->cloud.Account();
    account.nickname = "Renamed";
    account.region = "SG";
    world->cloud.SetAccount(account);
    // Taken before the call, so that a renewal time no earlier than this must have been set by it.
    const Timestamp start = Timestamp::Now();

    ASSERT_TRUE(sd.RefreshSession());

    const auto reqs = world->web.Requests("/api/v0/refresh");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    // The renewal is sent with the old token; the new one arrives in the answer.
    EXPECT_EQ(reqs[0].Header("Token"), before.OVCloudToken);
    EXPECT_EQ(reqs[0].Header("X-Session-Id"), "secret-sid-a");
    const SessionRecord got = sd.Snapshot();
    EXPECT_NE(got.OVCloudToken, before.OVCloudToken);
    EXPECT_EQ(got.OVCloudToken, world->cloud.CurrentToken());
    EXPECT_EQ(got.Nickname, "Renamed");
    EXPECT_EQ(got.Region, "SG");
    EXPECT_EQ(got.UnionID, before.UnionID);
    EXPECT_EQ(got.SessionID, "secret-sid-a");
    EXPECT_FALSE(got.RefreshSessionTime.Before(start));
    EXPECT_EQ(Stored(kService), EncodeSessionJSON(got).value());
}

TEST_F(SessionStore, RefreshSessionAnswersThatChangeNothing) {
    const struct {
        const char* name;
        Reply reply;
        // An answer without a token counts as success, yet its expiry and nickname are ignored. In
        // the undecodable row the token "t" is readable, but must not be adopted because another
        // field is not.
        bool ok;
    } cases[] = {
        {"answer without token", Reply::Ok({{"expiry", "2030-01-01T00:00:00Z"}, {"info", {{"NickName", "x"}}}}), true},
        {"answer not decodable", Reply::Ok({{"token", "t"}, {"file_size_max", "big"}}), false},
        {"token refused", Reply::Status(401), false},
        {"service error", Reply::Fail(12345, "boom"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        SessionData sd;
        // Saved as well as set, so that there is a stored entry to compare after the failed
        // renewal.
        ASSERT_TRUE(sd.UpdateAndSave([](SessionRecord& r) { r = LoggedIn(); }));
        const SessionRecord before = sd.Snapshot();
        world->web.Script("/api/v0/refresh", c.reply);
        EXPECT_EQ(bool(sd.RefreshSession()), c.ok);
        EXPECT_EQ(sd.Snapshot(), before);
        EXPECT_EQ(Stored(kService), EncodeSessionJSON(before).value());
    }
    // 401 is the login-expired value.
    SessionData sd;
    sd.Update([](SessionRecord& r) { r = LoggedIn(); });
    // Drops the script left by the last row, so that the 401 is what the next renewal gets.
    world->web.ClearScripts();
    world->web.Script("/api/v0/refresh", Reply::Status(401), 1);
    auto r = sd.RefreshSession();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(web::ErrLoginExpired.Tag()));
}

TEST_F(SessionStore, RefreshSessionOfAnExpiredSessionSendsNothing) {
    SessionData sd;
    sd.Update([](SessionRecord& r) {
        r = LoggedIn();
        r.Expiry = Timestamp::Now().AddNanos(-1000);
    });
    // The expiry is checked before anything is sent, and as with Token() an expired session queues
    // one logout.
    EXPECT_FALSE(sd.RefreshSession());
    EXPECT_TRUE(world->web.Requests("/api/v0/refresh").empty());
    EXPECT_EQ(DrainQueue().size(), 1u);
}

TEST_F(SessionStore, ARenewalFinishingAfterALogoutDoesNotBringTheSessionBack) {
    SessionData sd;
    ASSERT_TRUE(sd.DoAuthorized("auth-code-1", "tavrinid", "m"));
    const std::string token = sd.Snapshot().OVCloudToken;
    // The answer is held back for 700 ms so that the logout below falls between the request and
    // its answer.
    world->web.Script("/api/v0/refresh",
                      Reply::Ok({{"token", "secret-tok-late"}, {"expiry", "2030-01-01T00:00:00Z"}}).After(700ms), 1);
    // The renewal itself reports success; its result is simply not put into a record that was
    // cleared meanwhile.
    std::thread renew([&] { EXPECT_TRUE(sd.RefreshSession()); });
    // Waits until the request has reached the server. Were Clear to run first, the renewal would
    // start from an empty record and the race would not be tested.
    ASSERT_TRUE(test::WaitFor([] { return !world->web.Requests("/api/v0/refresh").empty(); }, 5s));
    EXPECT_TRUE(sd.Clear(token));
    // The late answer has been handled only once the thread ends; checking earlier could pass
    // before the token had a chance to come back.
    renew.join();
    EXPECT_EQ(sd.Snapshot(), SessionRecord {});
    EXPECT_FALSE(Stored(kService));
}

TEST_F(SessionStore, AFullRunLogsNoTokenOrSessionID) {
    // Created before the first keyring or session call so that the log of the whole run is
    // searched.
    test::LogCapture capture;
    Put(kOldService, R"({"unionid":"u-old","SessionID":"secret-former-sid"})");
    SessionData sd("hw-1");
    (void)sd.Load();
    ASSERT_TRUE(sd.DoAuthorized("auth-code-1", "tavrinid", "m"));
    sd.Update([](SessionRecord& r) { r.SessionID = "secret-sid-live"; });
    ASSERT_TRUE(sd.Save());
    // Kept aside because the renewal replaces this token in the record, and the log is searched
    // for it at the end.
    const std::string first = sd.Snapshot().OVCloudToken;
    ASSERT_TRUE(sd.RefreshSession());
    ASSERT_TRUE(sd.Token());
    sd.Update([](SessionRecord& r) { r.Expiry = Timestamp::Now().AddNanos(-1); });
    EXPECT_FALSE(sd.Token());
    // Loads the entry saved by the renewal, so that reading back a live token and session id is
    // part of the run too.
    SessionData restarted;
    (void)restarted.Load();
    ASSERT_TRUE(sd.Clear(sd.Snapshot().OVCloudToken));

    const std::string log = capture.Text();
    // These two texts prove that the capture works and that the logout and expiry paths ran. With
    // an empty log the search for secrets below would pass without showing anything.
    ASSERT_NE(log.find("sd 清空"), std::string::npos);
    ASSERT_NE(log.find("ovcloud token is expired."), std::string::npos);
    for (const std::string& secret : {std::string(CloudSessionService::kTokenPrefix), first, std::string("secret-sid-live"),
                                      std::string("secret-former-sid")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace tavrin
