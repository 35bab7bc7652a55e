// The account object with the real system helper (on a private system bus) and the web
// stand-ins: local-account binding and account management for the programs on the caller
// lists, and the developer unlock through the open API's stand-in and the helper's
// verification of a real authorisation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/account.h"
#include "common/bus/connection.h"
#include "common/settings.h"
#include "daemon/helper_client.h"
#include "daemon/session_data.h"
#include "lib/account_routes.h"
#include "lib/account_service.h"
#include "lib/web_server.h"
#include "support/bus_client.h"
#include "support/helper_env.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "sync/sync_daemon.h"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
using account::Account;

namespace {

constexpr const char* kIface = "com.tavrin.tavrinid";
constexpr const char* kPath = "/com/tavrin/tavrinid";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";
// The same value is written as the helper's stored identity and later expected when the ZELID of a
// request is opened, so both sides must keep using this constant.
constexpr const char* kZelid = "zelid-of-this-installation";

std::string Fixture(const std::string& rel) { return ReadFile(SourceDir() + "/tests/fixtures/devmode/" + rel); }

struct World {
    SysRootDir& root = ProcessSysRoot();
    DBusDaemon session {"session"};
    std::unique_ptr<Keyring> keyring;
    HelperEnv helper;
    std::unique_ptr<PolkitMock> polkit;
    sim::WebServer web;
    sim::AccountService keys {web};
    sim::AccountRoutes routes {web, keys};
    sim::UnlockService unlock {web, SourceDir() + "/tests/fixtures/devmode"};
    GObjectPtr<GDBusConnection> client;

    World() {
        keyring = std::make_unique<Keyring>(session.address());
        // The environment is filled in before InitEnv and helper_client::Init run, so that the bus
        // and service addresses they can see are the private ones and not those of the desktop
        // running the tests.
        for (auto& [k, v] : keyring->Env()) ::setenv(k.c_str(), v.c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", helper.address().c_str(), 1);
        ::setenv("TAVRINID_OAUTH_URI", web.url().c_str(), 1);
        ::setenv("OPENAPI_ZEL_API", web.url().c_str(), 1);
        InitEnv();

        // The machine the developer-mode fixtures were signed for, the trusted authority,
        // and an installation identity the helper already has.
        helper.root().Write("/etc/machine-id", Fixture("machine-id"));
        helper.root().Write("/dev/elf_verifier", "");
        helper.root().Write("/usr/share/ca-certificates/tavrin/certs/ca.crt", Fixture("certs/ca.crt"));
        helper.root().Write("/usr/bin/chattr", "#!/bin/sh\nexit 0\n", 0755);
        helper.root().Write("/etc/tavrin-tavrinid-daemon/zelid", kZelid, 0600);
        polkit = std::make_unique<PolkitMock>(helper.address());
        polkit->SetAllowed({"com.tavrin.daemon.accounts.user-administration"});

        client = ConnectBus(session.address());
        bus::StartMainLoop();
        // A constructor cannot return an error, so a failed connection to the helper throws. The
        // static in W() then stays uninitialised, and the next call to W() tries to build the
        // world again.
        if (auto r = daemon::helper_client::Init(); !r) throw std::runtime_error(r.error().Text());
    }
};

World& W() {
    static World* w = new World;  // the process's shared bus connections outlive every test
    return *w;
}

// Only the ID differs between callers. It is what the unlock request carries as "id", so it
// decides whether an authorisation fits the machine.
Hardware HardwareWithID(const std::string& id) {
    Hardware hw;
    hw.ID = id;
    hw.Hostname = "host";
    hw.Username = "tester";
    return hw;
}

void LogIn() {
    daemon::GlobalSession().Update([](daemon::SessionRecord& r) {
        // The whole record is reset first, so nothing an earlier test left in the process-wide
        // session survives, such as a session ID it had cleared.
        r = {};
        r.UnionID = "union-1";
        r.OpenID = "open-1";
        r.UID = "1001";
        // The request checks below expect exactly this text in the X-TavrinID-SessionID header.
        r.SessionID = "sim-session-id";
    });
}

// A copy of gdbus installed under the test root at `path`, which the object recognises
// as that program.
std::string InstallGdbusAs(const std::string& path) {
    const std::string target = W().root / path;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    // Several tests install the same program path in one process. Without overwrite_existing the
    // second copy would throw because the file is already there.
    std::filesystem::copy_file("/usr/bin/gdbus", target, std::filesystem::copy_options::overwrite_existing);
    // The bits add up to 0711: the owner may do everything, others may only execute the copy.
    std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_exec);
    return target;
}

// Calls a method from the program at `exe`; its output (reply or error).
std::string CallAs(const std::string& exe, const std::string& method, const std::vector<std::string>& args = {}) {
    // gdbus reads each argument as GVariant text, which is why the tests write an empty string as
    // two quote characters inside the argument.
    std::vector<std::string> argv = {exe,   "call",     "--session", "--dest", kIface, "--object-path",
                                     kPath, "--method", std::string(kIface) + "." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(Process::Options {.argv = argv, .env = {{"DBUS_SESSION_BUS_ADDRESS", W().session.address()}}});
    p.Wait(30s);
    // gdbus prints a reply on standard output as a tuple, for example ('ubid-77',) and a newline,
    // and an error on standard error. Joining them lets a test compare a success exactly and
    // search a failure for its text.
    return p.Stdout() + p.Stderr();
}

// Builds the expected error text as compact JSON: Err(7503, "access forbidden") gives
// {"code":7503,"msg":"access forbidden","data":null}. Nothing is escaped, so msg must not need it,
// and data must already be valid JSON.
std::string Err(int code, const std::string& msg, const std::string& data = "null") {
    return R"({"code":)" + std::to_string(code) + R"(,"msg":")" + msg + R"(","data":)" + data + "}";
}

// Each test gets its own Others, AccountState and Account on top of the shared World. The
// constructor registers Others in the state, SetUp then creates the account that reaches it
// through that state, and acc_ is declared after both because it must not outlive them.
class AccountWithHelper : public ::testing::Test {
protected:
    // The request log is emptied before the account exists, so the exact request counts in the
    // tests cover only the test's own traffic.
    void SetUp() override {
        W();
        W().web.ClearScripts();
        W().web.ClearRequests();
        LogIn();
        MakeAccount("hw-not-used");
    }
    void TearDown() override { acc_.reset(); }

    void MakeAccount(const std::string& hw_id) {
        // The old object is destroyed before the new one is created. Assigning directly would keep
        // both alive for a moment, and they are exported under the same name and path.
        acc_.reset();
        auto a = Account::NewClient(HardwareWithID(hw_id), daemon::GlobalSession(), state_);
        // A failed assertion returns from this helper only. When SetUp is the caller, GoogleTest
        // then skips the test body; a test that calls it directly carries on.
        ASSERT_TRUE(a) << a.error().Text();
        acc_ = std::move(*a);
        ASSERT_TRUE(acc_->Export());
        acc_->NotifyLoginChange();
    }

    // Calls over the test process's own connection, so the caller the account sees is the test
    // binary, which is on no caller list. It suits methods open to anyone and checks of a refusal;
    // CallAs is for the listed programs.
    BusAnswer Call(const std::string& method, GVariant* args = nullptr) {
        return CallOn(W().client.get(), kIface, kPath, kIface, method, args);
    }

    // The cloud and sync services as the account object reaches them: through the shared
    // account state.
    struct Others final : daemon::SessionOwner, daemon::SyncRunner {
        // Counts of RunSoon and RenewSession calls. They are atomic because the account may call
        // from another thread while the test reads them.
        std::atomic<int> quick {0}, renewals {0};
        std::mutex mu;
        std::function<std::string()> token = [] { return std::string(); };

        Result<> Login() override { return {}; }
        Result<> Logout() override { return {}; }
        std::string AccessToken() override {
            // The lock is held while the token function runs, so that function must not call
            // SetToken, which takes the same mutex. In return, SetToken cannot replace a function
            // in the middle of a query.
            std::lock_guard lk(mu);
            return token();
        }
        Result<> RenewSession() override {
            ++renewals;
            return {};
        }
        void RunSoon() override { ++quick; }
        void SetToken(std::function<std::string()> f) {
            std::lock_guard lk(mu);
            token = std::move(f);
        }
    };

    Others others_;
    daemon::AccountState state_;
    std::unique_ptr<Account> acc_;
    // References into others_, which therefore has to be declared before them.
    std::atomic<int>& quick_ = others_.quick;
    std::atomic<int>& renewals_ = others_.renewals;

public:
    AccountWithHelper() {
        state_.SetSessionOwner(&others_);
        state_.SetSyncRunner(&others_);
    }
};

// ---- binding -------------------------------------------------------------------------------

TEST_F(AccountWithHelper, BindingCheckAnswersEveryListedProgramAndNudgesTheSyncEachTime) {
    W().routes.Bind(kZelid, "uuid-1", "ubid-77");
    // Counts the refused calls too. With N listed programs it ends at N + 3: one more for the
    // unlisted program, one for the test itself and one for the empty argument.
    int calls = 0;
    for (const std::string& path : account::kBindCheckCallers) {
        const std::string out = CallAs(InstallGdbusAs(path), "LocalBindCheck", {"uuid-1"});
        ++calls;
        EXPECT_EQ(out, "('ubid-77',)\n") << path;
    }
    // Another program, and the test itself.
    const std::string other = InstallGdbusAs("/usr/bin/some-other-tool");
    EXPECT_NE(CallAs(other, "LocalBindCheck", {"uuid-1"}).find(Err(7503, "access forbidden")), std::string::npos);
    ++calls;
    BusAnswer self = Call("LocalBindCheck", g_variant_new("(s)", "uuid-1"));
    ++calls;
    EXPECT_EQ(self.error_text, Err(7503, "access forbidden"));
    // The argument is checked before the caller.
    BusAnswer empty = Call("LocalBindCheck", g_variant_new("(s)", ""));
    ++calls;
    EXPECT_EQ(empty.error_name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(empty.error_text, Err(7501, "param invalid"));
    // The nudge can arrive after the method's reply, so the count is waited for instead of read
    // once.
    EXPECT_TRUE(WaitFor([&] { return quick_.load() == calls; }, 10s)) << quick_.load() << " of " << calls;

    // What the service received: encrypted identifiers that open to the real zelid.
    auto reqs = W().web.Requests("/api/localbind/user/bindcheckuser");
    // Only the calls of listed programs reached the service; the three refused ones sent nothing.
    ASSERT_EQ(reqs.size(), account::kBindCheckCallers.size());
    auto body = nlohmann::json::parse(reqs[0].body);
    // Open gives an optional, so text that cannot be opened compares unequal here and fails the
    // check instead of throwing.
    EXPECT_EQ(W().keys.Open(body["ZELID"].get<std::string>()), std::optional<std::string>(kZelid));
    EXPECT_EQ(W().keys.Open(body["UUID"].get<std::string>()), std::optional<std::string>("uuid-1"));
    EXPECT_EQ(reqs[0].Header("X-TavrinID-SessionID"), "sim-session-id");
    EXPECT_EQ(W().web.Requests("/api/key").size(), reqs.size()) << "a key per request";
}

// Linux keeps one entry per thread in /proc/self/task. The bus threads of the test process are
// included, so only a difference between two counts means anything.
std::size_t ThreadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The sync service while a run is in progress: nobody takes its run requests, so its queue
// is full after a few.
struct BusySync final : daemon::SyncRunner {
    // Next is not called on this queue and no timer is armed, so tokens pile up until the room of
    // kQueueRoom, 10, is used and further ones are merged.
    sync::RunQueue queue;
    void RunSoon() override { queue.Send(sync::RunQueue::Source::kQuick); }
};

// Calls arriving faster than anything can answer them (a misbehaving client, a flood) cost
// no thread each: binding checks only hint the sync service, whose full queue merges the
// hint, and unlock requests join the one in flight.
TEST_F(AccountWithHelper, AFloodOfCallsLeavesTheThreadCountBounded) {
    BusySync busy;
    state_.SetSyncRunner(&busy);
    // Undoes the replacement even when an ASSERT leaves the test early. It is declared after busy
    // and so destroyed before it, which keeps state_ from holding a pointer to a queue that is
    // gone.
    struct Restore {
        daemon::AccountState& state;
        Others& others;
        BusySync& busy;
        ~Restore() {
            busy.queue.Stop();
            state.SetSyncRunner(&others);
        }
    } restore {state_, others_, busy};
    others_.SetToken([] { return std::string(); });  // an unlock waits for a token meanwhile

    const std::size_t start = ThreadCount();
    std::size_t most = start;
    for (int i = 0; i < 10000; ++i) {
        // Called directly, without the bus. The empty argument is refused before the caller is
        // looked at, so the made-up sender name does not matter.
        auto refused = acc_->LocalBindCheck(bus::Sender {":1.999"}, "");
        ASSERT_FALSE(refused);
        ASSERT_TRUE(acc_->UnlockDevice());
        // Counting walks a directory, so it is done on every 250th pass: 40 samples in the loop,
        // from i = 0 to 9750, and one more after it.
        if (i % 250 == 0) most = std::max(most, ThreadCount());
    }
    most = std::max(most, ThreadCount());
    // The allowance of 8 covers the work that is really in flight, such as the one unlock. A
    // thread per call would exceed it by far within 10000 passes.
    EXPECT_LE(most, start + 8) << "threads at the start: " << start;
    // Holds because the unlock in flight is still asking for a token when the loop ends; it sends
    // its request only after eleven empty answers, which takes at least 9 s.
    EXPECT_TRUE(W().web.Requests().empty());
}

TEST_F(AccountWithHelper, BindAndUnbindAreTheControlCentresOnly) {
    const std::string cc = InstallGdbusAs("/usr/bin/wnx-control-center");
    const std::string lock = InstallGdbusAs("/usr/bin/wnx-lock");

    EXPECT_NE(CallAs(lock, "BindLocalUUid", {"uuid-2", "alice"}).find(Err(7503, "access forbidden")),
              std::string::npos);
    EXPECT_NE(CallAs(cc, "BindLocalUUid", {"uuid-2", "\"\""}).find(Err(7501, "param invalid")), std::string::npos);
    EXPECT_NE(CallAs(lock, "BindLocalUUid", {"uuid-2", "\"\""}).find(Err(7501, "param invalid")), std::string::npos)
        << "the arguments are checked before the caller";

    const std::string bound = CallAs(cc, "BindLocalUUid", {"uuid-2", "alice"});
    ASSERT_EQ(bound.rfind("('ubid-", 0), 0u) << bound;
    // Cuts the value out of the printed tuple. For ('ubid-5',) the text starts at index 2 and the
    // closing quote is at 8, so 8 - 2 = 6 characters remain: ubid-5.
    const std::string ubid = bound.substr(2, bound.find('\'', 2) - 2);
    EXPECT_EQ(W().routes.Bindings().at({kZelid, "uuid-2"}), ubid);
    EXPECT_EQ(CallAs(cc, "LocalBindCheck", {"uuid-2"}), "('" + ubid + "',)\n");

    EXPECT_EQ(CallAs(cc, "UnBindLocalUUid", {ubid}), "('" + ubid + "',)\n");
    EXPECT_TRUE(W().routes.Bindings().empty() || !W().routes.Bindings().contains({kZelid, "uuid-2"}));
    EXPECT_NE(CallAs(cc, "UnBindLocalUUid", {ubid}).find(Err(7504, "record not exist")), std::string::npos);
}

TEST_F(AccountWithHelper, NoSessionMeansLoginExpiredWithoutAnyRequest) {
    // Only the session ID is removed; the user's other identifiers stay. The programs below are
    // allowed callers, so the refusal can only come from the missing session.
    daemon::GlobalSession().Update([](daemon::SessionRecord& r) { r.SessionID.clear(); });
    const std::string greeter = InstallGdbusAs("/usr/bin/lightdm-tavrin-greeter");
    const std::string cc = InstallGdbusAs("/usr/bin/wnx-control-center");
    EXPECT_NE(CallAs(greeter, "LocalBindCheck", {"uuid-1"}).find(Err(7502, "not login or login expired")),
              std::string::npos);
    EXPECT_NE(CallAs(cc, "DeviceList", {"1", "10"}).find(Err(7502, "not login or login expired")), std::string::npos);
    EXPECT_NE(CallAs(cc, "MeteInfo").find(Err(7502, "not login or login expired")), std::string::npos);
    // Asked without a path, so this covers the key request too: the session is checked before a
    // key is fetched.
    EXPECT_TRUE(W().web.Requests().empty());
}

TEST_F(AccountWithHelper, PublicKeyIsTheServersInPublicKeyForm) {
    BusAnswer a = Call("GetRSAKey");
    ASSERT_TRUE(a.ok()) << a.Describe();
    EXPECT_EQ(ReplyString(a), W().keys.public_key_pem());
}

// ---- account management ---------------------------------------------------------------------

TEST_F(AccountWithHelper, ManagementRefusesEveryProgramButTheControlCentre) {
    const std::string lock = InstallGdbusAs("/usr/bin/wnx-lock");
    struct Case {
        const char* method;
        std::vector<std::string> args;
    };
    // The arguments are well formed on purpose. Binding checks its arguments before the caller,
    // and a malformed one could hide the refusal tested here.
    const Case cases[] = {{"Checkpwd", {"old-secret"}},       {"DeviceList", {"1", "10"}},
                          {"DeviceRemove", {"dev-1"}},        {"ResetPassword", {"old-secret", "new"}},
                          {"SendCode", {"138"}},              {"UpdatePhoneEmail", {"138", "246810", "t", "k"}},
                          {"UnBindPlatform", {"wechat"}},     {"SetPassword", {"new"}}};
    // MeteInfo answers anyone; asking it first changes nothing for the others.
    ASSERT_TRUE(Call("MeteInfo").ok());
    for (const Case& c : cases)
        EXPECT_NE(CallAs(lock, c.method, c.args).find(Err(7503, "access forbidden")), std::string::npos) << c.method;
    for (const char* path : {"/api/daemon/checkpwd", "/api/daemon/devicelist", "/api/daemon/removedevice",
                             "/api/daemon/setpassword", "/api//daemon/unbindplatform/wechat"})
        EXPECT_TRUE(W().web.Requests(path).empty()) << path;
    // UpdatePhoneEmail and UnBindPlatform renew the session after a success, so a count of zero
    // shows that the refusal stopped them before that step.
    EXPECT_EQ(renewals_.load(), 0);
}

TEST_F(AccountWithHelper, PasswordsDevicesAndCodesForTheControlCentre) {
    const std::string cc = InstallGdbusAs("/usr/bin/wnx-control-center");
    W().routes.SetPassword("old-secret");

    EXPECT_EQ(CallAs(cc, "Checkpwd", {"old-secret"}).rfind("('sim-password-token-", 0), 0u);
    // The server's data member is passed on to the caller: one wrong attempt leaves four.
    EXPECT_NE(CallAs(cc, "Checkpwd", {"wrong"}).find(Err(7520, "password error", R"({"remaining":4})")),
              std::string::npos);

    EXPECT_EQ(CallAs(cc, "ResetPassword", {"old-secret", "new-secret"}), "()\n");
    EXPECT_EQ(W().routes.Password(), "new-secret");
    // Unlike ResetPassword, this takes no old password.
    EXPECT_EQ(CallAs(cc, "SetPassword", {"third-secret"}), "()\n");
    EXPECT_EQ(W().routes.Password(), "third-secret");

    EXPECT_EQ(CallAs(cc, "SendCode", {"13800000000"}), "('{\"cd\":60}',)\n");

    EXPECT_EQ(CallAs(cc, "DeviceRemove", {"dev-2"}), "()\n");
    EXPECT_EQ(W().routes.Devices().size(), 1u);
    EXPECT_NE(CallAs(cc, "DeviceRemove", {"dev-9"}).find(Err(7504, "record not exist")), std::string::npos);

    EXPECT_NE(CallAs(cc, "UpdatePhoneEmail", {"13900000000", "000000", "t", "k"}).find(Err(7521, "code check error")),
              std::string::npos);
    EXPECT_EQ(renewals_.load(), 0) << "no renewal after a failed change";
    EXPECT_EQ(CallAs(cc, "UpdatePhoneEmail", {"13900000000", "246810", "t", "k"}),
              "('{\"phone_or_email\":\"13900000000\"}',)\n");
    EXPECT_EQ(renewals_.load(), 1);

    for (const auto& r : W().web.Requests()) {
        // The key request is left out because the session is checked only on the account requests,
        // which must carry it both as a header and as a cookie.
        if (r.path == "/api/key") continue;
        EXPECT_EQ(r.Header("X-TavrinID-SessionID"), "sim-session-id") << r.path;
        EXPECT_EQ(r.cookies.count("X-TavrinID-SessionID"), 1u) << r.path;
    }
}

TEST_F(AccountWithHelper, DeviceListSendsThePageAndReadsItInAnyLetterCase) {
    const std::string cc = InstallGdbusAs("/usr/bin/wnx-control-center");
    W().routes.SetDevices({{"dev-1", "code-1", "Model A", "host-a", "1.0", "union-1", 1}});
    // Page 2 of size 10 starts after the tenth device and there is only one, so the page is empty
    // while the total stays 1. An empty list is written as null, not as [].
    EXPECT_EQ(CallAs(cc, "DeviceList", {"2", "10"}),
              "('{\"list\":null,\"Page\":{\"page_index\":2,\"page_size\":10,\"total\":1}}',)\n");
    auto reqs = W().web.Requests("/api/daemon/devicelist");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Query("page_index"), "2");
    EXPECT_EQ(reqs[0].Query("page_size"), "10");

    // The expected form of a device: fixed spelling and alphabetical member order, whatever letter
    // case the server used for the names.
    const std::string dev =
        R"({"deviceCode":"c","deviceModel":"m","deviceType":3,"hostName":"h","id":"d","osVersion":"o","unionid":"u"})";
    for (const char* page_key : {"page", "Page", "PAGE", "pAgE"}) {
        W().web.Script("/api/daemon/devicelist",
                       sim::Reply::Ok({{"LIST", {nlohmann::json::parse(R"({"DEVICECODE":"c","devicemodel":"m",
                                        "DeviceType":3,"HostName":"h","ID":"d","osversion":"o","UnionID":"u"})")}},
                                       {page_key, {{"Page_Index", 1}, {"PAGE_SIZE", 5}, {"Total", 1}}}}),
                       1);
        EXPECT_EQ(CallAs(cc, "DeviceList", {"1", "5"}),
                  "('{\"list\":[" + dev + "],\"Page\":{\"page_index\":1,\"page_size\":5,\"total\":1}}',)\n")
            << page_key;
    }
    // A member of the wrong type is reported with the same 7506 as a failed request.
    W().web.Script("/api/daemon/devicelist", sim::Reply::Ok({{"list", "not a list"}}), 1);
    EXPECT_NE(CallAs(cc, "DeviceList", {"1", "5"}).find(Err(7506, "network error")), std::string::npos);
}

TEST_F(AccountWithHelper, UnBindPlatformTakesOnlyWechatInLowerCase) {
    const std::string cc = InstallGdbusAs("/usr/bin/wnx-control-center");
    for (const char* name : {"WeChat", "WECHAT", "weixin", "\"\""})
        EXPECT_NE(CallAs(cc, "UnBindPlatform", {name}).find(Err(7501, "params format error")), std::string::npos)
            << name;
    EXPECT_TRUE(W().routes.WechatBound());
    EXPECT_EQ(CallAs(cc, "UnBindPlatform", {"wechat"}), "()\n");
    EXPECT_FALSE(W().routes.WechatBound());
    auto reqs = W().web.Requests("/api//daemon/unbindplatform/wechat");
    // The request log still holds just one entry, so the four refused names were turned away
    // without asking the server.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(renewals_.load(), 1);

    // The server's own code 10002 does not reach the caller, who gets 7506 instead.
    W().web.Script("/api//daemon/unbindplatform/wechat", sim::Reply::Fail(10002, "bad"), 1);
    EXPECT_NE(CallAs(cc, "UnBindPlatform", {"wechat"}).find(Err(7506, "network error")), std::string::npos);
}

TEST_F(AccountWithHelper, ProfileSummaryForAnyCallerInItsOwnKeyOrder) {
    BusAnswer a = Call("MeteInfo");
    ASSERT_TRUE(a.ok()) << a.Describe();
    // Compared as text, because parsing with nlohmann::json sorts the members and would hide a
    // change in their order.
    EXPECT_EQ(ReplyString(a),
              R"({"region":"CN","username":"tester","nickname":"Tester","phoneNumber":"138****0000",)"
              R"("email":"t***@mail.invalid","profileImage":"https://img.invalid/1.png","passwordEmpty":false,)"
              R"("encryptPhoneNumber":"enc-phone","encryptEmail":"enc-mail"})");
    // A failed status, a body that is not JSON and a member of the wrong type all end in the same
    // error.
    for (auto reply : {sim::Reply::Status(500), sim::Reply::Raw("not json"), sim::Reply::Ok({{"passwordEmpty", "no"}})}) {
        W().web.Script("/api/daemon/meteinfo", reply, 1);
        BusAnswer bad = Call("MeteInfo");
        EXPECT_EQ(bad.error_text, Err(7506, "network error")) << reply.body;
    }
}

// ---- privacy ---------------------------------------------------------------------------------

TEST_F(AccountWithHelper, PrivacyQuestionWithoutAnyConsentIsTheHelpersError) {
    BusAnswer a = Call("HasConfirmPrivacy", g_variant_new("(s)", "consent-1"));
    // The test does not control whether a consent log exists, so a successful answer skips it
    // instead of failing it.
    if (a.ok()) GTEST_SKIP() << "the helper already has a consent log: " << a.Describe();
    EXPECT_EQ(a.error_name, "com.tavrin.tavrinid.HasConfirmPrivacy");
    EXPECT_FALSE(a.error_text.empty());
}

// ---- developer unlock --------------------------------------------------------------------------

TEST_F(AccountWithHelper, UnlockRefusedByTheOpenAPIReportsCode1004AfterElevenTokenQueries) {
    std::atomic<int> asked {0};
    others_.SetToken([&] {
        ++asked;
        return std::string();
    });
    // Recorders are started before the call, so a signal sent right after it is not missed.
    SignalRecorder errors(W().session.address(), kIface, "Error");
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // Success here only means that the unlock was started. Its outcome comes later, as an Error
    // signal or as a change of DeviceUnlocked.
    ASSERT_TRUE(Call("UnlockDevice").ok());
    ASSERT_TRUE(errors.WaitCount(1, 30s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(asked.load(), 11);
    // Eleven queries have ten pauses between them. Asking eleven times in a row without waiting
    // would satisfy the count above but not this bound.
    EXPECT_GE(took, 9s);
    EXPECT_EQ(PrintVariant(errors.Bodies()[0]), "(1, '1004: failed to send network request')");
    auto reqs = W().web.Requests("/unlock/v1");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].HasHeader("Access-Token")) << "sent empty (the stand-in drops empty headers)";
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["id"], "hw-not-used");
    // The per cent sign in the server's message has to appear unchanged, which shows that the
    // response is logged as text and not used as a format string.
    EXPECT_TRUE(log.Contains(R"(Failed to send post request, response:{"code":403,"msg":"access token required, 100% needed"})"))
        << log.Text();
    EXPECT_FALSE(acc_->DeviceUnlocked.Get());
}

TEST_F(AccountWithHelper, UnlockWithAnAuthorisationForAnotherMachineReportsTheHelpersText) {
    // A token is there at the first query, so this run does not go through the ten pauses.
    others_.SetToken([] { return std::string("access-token-1"); });
    SignalRecorder errors(W().session.address(), kIface, "Error");
    ASSERT_TRUE(Call("UnlockDevice").ok());
    ASSERT_TRUE(errors.WaitCount(1, 30s));
    // The fixture's authorisation was signed for another hardware ID than the one SetUp gave the
    // account, so the helper's verification refuses it.
    EXPECT_EQ(PrintVariant(errors.Bodies()[0]), "(1, '1006: failed to verify signature')");
    auto reqs = W().web.Requests("/unlock/v1");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Access-Token"), "access-token-1");
    EXPECT_FALSE(acc_->DeviceUnlocked.Get());
}

// Last: developer mode stays on in the helper's test root from here on.
TEST_F(AccountWithHelper, UnlockEndToEndTurnsDeviceUnlockedTrueOnce) {
    // Replaces the account from SetUp with one that has the hardware ID the authorisation was made
    // for. This comes before the recorders start, so the new object's first notifications are not
    // counted.
    MakeAccount(Fixture("machine_id.txt"));
    others_.SetToken([] { return std::string("access-token-1"); });
    SignalRecorder errors(W().session.address(), kIface, "Error");
    SignalRecorder changes(W().session.address(), kProps, "PropertiesChanged");
    ASSERT_FALSE(acc_->DeviceUnlocked.Get());

    ASSERT_TRUE(Call("UnlockDevice").ok());
    ASSERT_TRUE(WaitFor([&] { return acc_->DeviceUnlocked.Get(); }, 60s)) << W().helper.HelperLog();
    // Leaves time for a late error or a second announcement, which the counts below would
    // otherwise miss.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(errors.Count(), 0u);
    int announced = 0;
    for (auto& b : changes.Bodies()) {
        // The body of PropertiesChanged is the interface name, the map of changed values and the
        // list of invalidated names, so child 1 is the map. The lookup gives null for a signal
        // about other properties.
        GVariantPtr map(g_variant_get_child_value(b.get(), 1));
        GVariantPtr v(g_variant_lookup_value(map.get(), "DeviceUnlocked", nullptr));
        if (v) {
            ++announced;
            EXPECT_EQ(PrintVariant(v.get()), "true");
        }
    }
    EXPECT_EQ(announced, 1);
    BusAnswer prop = CallOn(W().client.get(), kIface, kPath, kProps, "Get", g_variant_new("(ss)", kIface, "DeviceUnlocked"));
    EXPECT_TRUE(VariantReplyBool(prop));

    // Already unlocked: nothing is sent.
    ASSERT_TRUE(Call("UnlockDevice").ok());
    // A request that must not happen cannot be waited for, so the test pauses and then finds only
    // the one from the first unlock.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(W().web.Requests("/unlock/v1").size(), 1u);
}

}  // namespace
