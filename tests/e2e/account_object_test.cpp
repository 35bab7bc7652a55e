// The account object on private buses, as the desktop sees it: properties, signals,
// introspection, the session hand-over, login and logout through a stand-in cloud
// service, the login-state and developer-mode watches (the helper here is a stand-in that
// can send any signal), and the caller check of FlushUseInfo.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "account/account.h"
#include "common/bus/connection.h"
#include "common/settings.h"
#include "common/web/numbered_error.h"
#include "daemon/helper_client.h"
#include "daemon/session_data.h"
#include "support/bus_client.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/test_object.h"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
using account::Account;

namespace {

constexpr const char* kIface = "com.tavrin.tavrinid";
constexpr const char* kPath = "/com/tavrin/tavrinid";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";
constexpr const char* kSessionSecret = "sid-SECRET-4711";

// Everything the object talks to, once per program: the shared bus connections of the
// process are made once, so the buses must stay for the whole run.
struct World {
    SysRootDir& root = ProcessSysRoot();
    DBusDaemon session {"session"};
    std::unique_ptr<Keyring> keyring;
    DBusDaemon system {DBusDaemon::Options {.kind = "system"}};
    GObjectPtr<GDBusConnection> helper_conn, client;
    std::unique_ptr<TestObject> helper;

    // The cloud service as the account object reaches it: through the shared account state.
    struct Cloud final : daemon::SessionOwner {
        // Atomic because calls that arrive over the bus can run on another thread than the test
        // that reads the counters. A call is counted before `fails` is looked at, so refused
        // logins and logouts count too.
        std::atomic<int> logins {0}, logouts {0};
        std::atomic<bool> fails {false};
        // Guards `renew`, which a test may replace while a bus call is using it. RenewSession
        // holds the lock for the whole callback, so a callback must not call SetRenewal: the mutex
        // is not recursive and the thread would block itself.
        std::mutex mu;
        std::function<Result<>()> renew = [] { return Result<> {}; };

        Result<> Login() override {
            ++logins;
            if (fails) return Fail("login client unavailable");
            return {};
        }
        Result<> Logout() override {
            ++logouts;
            if (fails) return Fail("logout refused");
            return {};
        }
        std::string AccessToken() override { return {}; }
        Result<> RenewSession() override {
            std::lock_guard lk(mu);
            return renew();
        }
        void SetRenewal(std::function<Result<>()> f) {
            std::lock_guard lk(mu);
            renew = std::move(f);
        }
    } cloud;
    daemon::AccountState state;

    // Read at each IsDeveloperMode call, not copied at construction, so a test can choose the
    // start value by setting it before it creates an Account.
    std::atomic<bool> initial_devmode {false};

    World() {
        keyring = std::make_unique<Keyring>(session.address());
        // The last argument 1 overwrites values inherited from the real desktop. The bus and
        // keyring variables have to be in place before the main loop and the helper client start,
        // because the shared connections are made once and keep the address they were made with.
        for (auto& [k, v] : keyring->Env()) ::setenv(k.c_str(), v.c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system.address().c_str(), 1);

        // The helper stand-in: developer mode, privacy consent, and nothing else (no ZELID:
        // the installation identity cannot be had).
        helper_conn = ConnectBus(system.address());
        helper = std::make_unique<TestObject>("com.tavrin.sync.Helper", "/com/tavrin/sync/Helper");
        helper->methods.push_back(
            Method("IsDeveloperMode", [this]() -> Result<bool> { return initial_devmode.load(); }));
        // Three outcomes can be picked by the id alone: "never" fails, "given" answers true, and
        // any other id answers false.
        helper->methods.push_back(Method("HasConfirmPrivacy", [](std::string id) -> Result<bool> {
            if (id == "never") return Fail("1001: invalid arguments");
            return id == "given";
        }));
        helper->methods.push_back(Method("ConfirmPrivacy", [](std::string) -> Result<> { return {}; }));
        if (auto r = helper->proxy.SetupDBus(helper_conn.get(), *helper); !r) throw std::runtime_error(r.error().Text());

        // Links the shared state to the counting service, so a login, logout or renewal that an
        // Account asks for through the state ends up in `cloud`.
        state.SetSessionOwner(&cloud);

        client = ConnectBus(session.address());
        bus::StartMainLoop();
        // Comes last: the helper object is set up and the main loop started by then, so whatever
        // the client asks during its initialisation can be answered.
        if (auto r = daemon::helper_client::Init(); !r) throw std::runtime_error(r.error().Text());
    }
};

World& W() {
    // If the constructor throws, the static stays uninitialised and the next call to W() tries to
    // build the World again.
    static World* w = new World;  // lives to the end of the program, like the shared connections
    return *w;
}

// The ID must equal the HardwareID that LogIn writes and the literal that the HardwareID property
// is compared with.
Hardware TestHardware() {
    Hardware hw;
    hw.ID = "hw-id-0001";
    hw.Hostname = "host";
    hw.Username = "tester";
    return hw;
}

// A logged-in record as the cloud service's login leaves it.
void LogIn(daemon::SessionData& s) {
    s.Update([](daemon::SessionRecord& r) {
        // Clears the record first, so no field set earlier in the test survives. UID is text here,
        // but readers of the session get it as a number: "1001" becomes the int64 1001 in UserInfo
        // and a bare 1001 in the JSON of Get.
        r = {};
        r.UnionID = "union-1";
        r.OpenID = "open-1";
        r.UID = "1001";
        r.Username = "tester";
        r.Nickname = "Tester";
        r.Region = "CN";
        r.ProfileImage = "https://img.invalid/1.png";
        r.Email = "t***@mail.invalid";
        r.Phone = "138****0000";
        r.WechatNickname = "wx";
        r.SessionID = kSessionSecret;
        r.HardwareID = "hw-id-0001";
    });
}

// Each test has its own Account, but all of them use the same bus path and the same global session
// record. TearDown therefore destroys the object before the next SetUp exports another one, and
// tests of this fixture cannot run side by side in one process.
class AccountObject : public ::testing::Test {
protected:
    void SetUp() override {
        W();
        W().cloud.logins = 0;
        W().cloud.logouts = 0;
        W().cloud.fails = false;
        // Also drops a callback left by an earlier test, which may refer to that test's local
        // variables.
        W().cloud.SetRenewal([] { return Result<> {}; });
        // Done before NewClient, so the new object starts from a logged-out record. A failed
        // ASSERT below ends SetUp, and the test framework then skips the test body, so tests can
        // use acc_ without a null check.
        daemon::GlobalSession().Update([](daemon::SessionRecord& r) { r = {}; });
        auto a = Account::NewClient(TestHardware(), daemon::GlobalSession(), W().state);
        ASSERT_TRUE(a) << a.error().Text();
        acc_ = std::move(*a);
        ASSERT_TRUE(acc_->Export());
    }
    void TearDown() override { acc_.reset(); }

    BusAnswer Call(const std::string& method, GVariant* args = nullptr) {
        return CallOn(W().client.get(), kIface, kPath, kIface, method, args);
    }
    GVariantPtr Prop(const std::string& name) {
        BusAnswer a = CallOn(W().client.get(), kIface, kPath, kProps, "Get", g_variant_new("(ss)", kIface, name.c_str()));
        EXPECT_TRUE(a.ok()) << a.Describe();
        if (!a.ok()) return {};
        // The reply has the form (v): child 0 is the box and g_variant_get_variant takes the value
        // out of it. Both calls return a new reference, which the smart pointers release. After a
        // failed call the result is an empty pointer.
        GVariantPtr boxed(g_variant_get_child_value(a.reply.get(), 0));
        return GVariantPtr(g_variant_get_variant(boxed.get()));
    }
    // The PropertiesChanged bodies of this object that name `prop`.
    static std::vector<std::string> Changes(SignalRecorder& rec, const std::string& prop) {
        std::vector<std::string> out;
        for (auto& b : rec.Bodies()) {
            // The body is (interface, changed map, invalidated names), so child 1 is the map. Each
            // signal that names the property adds one entry, which lets callers check the number
            // of signals as well as the values: {"true"} means exactly one signal. Names that are
            // only invalidated are not counted.
            GVariantPtr map(g_variant_get_child_value(b.get(), 1));
            GVariantPtr v(g_variant_lookup_value(map.get(), prop.c_str(), nullptr));
            if (v) out.push_back(PrintVariant(v.get()));
        }
        return out;
    }
    // Emits a signal from the helper stand-in's connection (the helper's name).
    static void HelperSignal(GVariant* body) {
        // A failed ASSERT here leaves only this function; the calling test goes on.
        ASSERT_TRUE(bus::EmitSignal(W().helper_conn.get(), "/com/tavrin/sync/Helper", kProps, "PropertiesChanged", body));
    }

    std::unique_ptr<Account> acc_;
};

// ---- description ------------------------------------------------------------------------

TEST_F(AccountObject, IntrospectionListsMethodsAlphabeticallyWithNamedSignalArguments) {
    BusAnswer a = CallOn(W().client.get(), kIface, kPath, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    ASSERT_TRUE(a.ok()) << a.Describe();
    const std::string xml = ReplyString(a);
    const auto iface_at = xml.find("<interface name=\"com.tavrin.tavrinid\"");
    ASSERT_NE(iface_at, std::string::npos);
    // Drops the interfaces listed before our own. The text still runs to the end of the document,
    // so the method list below would also pick up methods of an interface that came after it.
    const std::string own = xml.substr(iface_at);

    std::vector<std::string> methods;
    std::regex method_re("<method name=\"([A-Za-z]+)\"");
    // Collects the names in document order without sorting them, so the comparison with `want`
    // checks the order as well as the set.
    for (auto it = std::sregex_iterator(own.begin(), own.end(), method_re); it != std::sregex_iterator(); ++it)
        methods.push_back((*it)[1]);
    // The order is by byte value, with capitals before small letters: UnBindPlatform comes before
    // UnlockDevice because 'B' is less than 'l'. A name that is the start of another comes first,
    // as Set does before SetPassword. A new method has to be entered at its sorted place.
    const std::vector<std::string> want = {
        "BindLocalUUid", "Checkpwd",      "ConfirmPrivacy", "DeviceList",      "DeviceRemove",   "FlushUseInfo",
        "Get",           "GetRSAKey",     "HasConfirmPrivacy", "LocalBindCheck", "Login",         "Logout",
        "MeteInfo",      "ResetPassword", "SendCode",       "Set",             "SetPassword",    "UnBindLocalUUid",
        "UnBindPlatform", "UnlockDevice", "UpdatePhoneEmail"};
    EXPECT_EQ(methods, want);

    for (const char* frag : {R"(<property name="HardwareID" type="s" access="read")",
                             R"(<property name="IsLogin" type="b" access="read")",
                             R"(<property name="UserInfo" type="a{sv}" access="read")",
                             R"(<property name="DeviceUnlocked" type="b" access="read")",
                             R"(<arg name="errType" type="i")", R"(<arg name="errMsg" type="s")",
                             R"(<arg name="loginType" type="i")", R"(<arg name="UnionID" type="s")",
                             R"(<arg name="UID" type="s")"})
        EXPECT_NE(own.find(frag), std::string::npos) << frag << "\n" << own;
    // Signatures derived from the methods: DeviceList takes two plain integers, Get answers bytes.
    EXPECT_TRUE(std::regex_search(own, std::regex(R"(<method name="DeviceList">\s*<arg type="i" direction="in"/>\s*<arg type="i" direction="in"/>\s*<arg type="s" direction="out"/>)")))
        << own;
    EXPECT_TRUE(std::regex_search(own, std::regex(R"(<method name="Get">\s*<arg type="ay" direction="out"/>)"))) << own;
}

TEST_F(AccountObject, LoginChangeUpdatesUserInfoAndIsLoginWithOneSignalEach) {
    EXPECT_EQ(PrintVariant(Prop("HardwareID").get()), "'hw-id-0001'");
    EXPECT_EQ(PrintVariant(Prop("IsLogin").get()), "false");
    EXPECT_EQ(PrintVariant(Prop("UserInfo").get()), "{}");

    // Subscribed before the change, since a signal sent earlier would be lost. LogIn only edits
    // the record; it is NotifyLoginChange that compares it with the properties and sends signals.
    SignalRecorder rec(W().session.address(), kProps, "PropertiesChanged");
    LogIn(daemon::GlobalSession());
    acc_->NotifyLoginChange();
    acc_->NotifyLoginChange();  // nothing new: nothing sent
    ASSERT_TRUE(rec.WaitCount(2, 10s));
    // Two signals are expected, one for IsLogin and one for UserInfo. The pause gives a surplus
    // signal from the second NotifyLoginChange time to arrive; without it the counts below could
    // pass too early.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Changes(rec, "IsLogin"), std::vector<std::string> {"true"});
    ASSERT_EQ(Changes(rec, "UserInfo").size(), 1u);

    GVariantPtr info = Prop("UserInfo");
    struct Key {
        const char* name;
        const char* type;
        const char* value;
    };
    // Mobile is empty in this property even though the record has a phone, while the JSON of Get
    // carries the phone under both Phone and Mobile.
    const Key keys[] = {{"UserID", "x", "1001"},          {"Username", "s", "'tester'"},
                        {"Nickname", "s", "'Tester'"},    {"ProfileImage", "s", "'https://img.invalid/1.png'"},
                        {"Region", "s", "'CN'"},          {"HardwareID", "s", "'hw-id-0001'"},
                        {"Phone", "s", "'138****0000'"},  {"Mobile", "s", "''"},
                        {"Email", "s", "'t***@mail.invalid'"}, {"WechatNickname", "s", "'wx'"},
                        {"IsLoggedIn", "b", "true"}};
    // Comparing the number of entries makes an additional key fail the test, for example a session
    // id finding its way into a property that any client can read.
    EXPECT_EQ(g_variant_n_children(info.get()), std::size(keys));
    for (const Key& k : keys) {
        GVariantPtr v(g_variant_lookup_value(info.get(), k.name, nullptr));
        ASSERT_TRUE(v) << k.name;
        // The printed text has no type in it, so an int32 1001 would print like the int64. The
        // type is therefore compared separately.
        EXPECT_STREQ(g_variant_get_type_string(v.get()), k.type) << k.name;
        EXPECT_EQ(PrintVariant(v.get()), k.value) << k.name;
    }
    EXPECT_TRUE(acc_->isUserValid());
}

// ---- hand-over ---------------------------------------------------------------------------

TEST_F(AccountObject, SetStoresTheHandedOverSessionAndStartsALoginOnlyForAnotherClient) {
    const std::string own_client = GetOVCloudConf().OVCloudClientID;
    // With an empty id the first case could not tell our own client from a caller that names none.
    ASSERT_FALSE(own_client.empty());
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, bus::Variant>> data;
        // The OpenID in the record before the call. It decides whether a session counts as logged
        // in: "greeter" with an empty OpenID starts one login, "greeter" with "open-1" starts
        // none.
        std::string openid;
        std::string want_union, want_sid;
        int want_logins;
    };
    // A value of the wrong type is treated as if it were absent. The int32 client_id starts no
    // login, just like a missing one, and the int64 session_id leaves the session id empty, yet
    // the call still succeeds.
    const std::vector<Case> cases = {
        {"our own client", {{"client_id", own_client}, {"unionid", "u-1"}, {"session_id", "s-1"}}, "", "u-1", "s-1", 0},
        {"another client without login", {{"client_id", "greeter"}, {"unionid", "u-2"}, {"session_id", "s-2"}}, "",
         "u-2", "s-2", 1},
        {"another client already logged in", {{"client_id", "greeter"}, {"unionid", "u-3"}, {"session_id", "s-3"}},
         "open-1", "u-3", "s-3", 0},
        {"only a union id", {{"unionid", "u-4"}}, "", "u-4", "", 0},
        {"client id of the wrong type", {{"client_id", int32_t {7}}, {"unionid", "u-5"}, {"session_id", "s-5"}}, "",
         "u-5", "s-5", 0},
        {"session id of the wrong type", {{"unionid", "u-6"}, {"session_id", int64_t {6}}}, "", "u-6", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        W().cloud.logins = 0;
        daemon::GlobalSession().Update([&](daemon::SessionRecord& r) {
            r = {};
            // An old id is planted so that the cases without a usable session_id show that Set
            // replaces it with an empty one and does not keep it.
            r.SessionID = "old-session";
            r.OpenID = c.openid;
        });
        bus::VarMap m(c.data.begin(), c.data.end());
        BusAnswer a = Call("Set", g_variant_new("(@a{sv})", bus::DBusType<bus::VarMap>::ToGVariant(m)));
        ASSERT_TRUE(a.ok()) << a.Describe();
        auto rec = daemon::GlobalSession().Snapshot();
        EXPECT_EQ(rec.UnionID, c.want_union);
        EXPECT_EQ(rec.SessionID, c.want_sid);
        if (c.want_logins) {
            // The login may start after Set has replied, so it is waited for. The sleep below then
            // catches a second login, and in the cases that expect 0 it is the only chance for a
            // wrong login to show up.
            EXPECT_TRUE(WaitFor([&] { return W().cloud.logins.load() == c.want_logins; }, 10s));
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(W().cloud.logins.load(), c.want_logins);
    }
}

TEST_F(AccountObject, SetRefusesAnEmptyMapAndNeverLogsTheSessionId) {
    LogCapture log;
    // An array without elements cannot derive its type from them, so the element type is given
    // explicitly.
    BusAnswer empty = Call("Set", g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    EXPECT_EQ(empty.error_name, "com.tavrin.tavrinid.Set");
    EXPECT_EQ(empty.error_text, "wrong session data");

    bus::VarMap m {{"client_id", "x"}, {"unionid", "u"}, {"session_id", kSessionSecret}};
    ASSERT_TRUE(Call("Set", g_variant_new("(@a{sv})", bus::DBusType<bus::VarMap>::ToGVariant(m))).ok());
    BusAnswer got = Call("Get");
    ASSERT_TRUE(got.ok());
    // "x" is not our client id and the record has no OpenID, so Set starts a login. Waiting for it
    // keeps it from being counted in the next test and lets its log lines be searched too.
    EXPECT_TRUE(WaitFor([&] { return W().cloud.logins.load() == 1; }, 10s));
    // Only the key names are logged, in sorted order: the map above is written as client_id,
    // unionid, session_id but appears as client_id session_id unionid.
    EXPECT_TRUE(log.Contains("tavrinid set session data:[[client_id session_id unionid]]"));
    EXPECT_FALSE(log.Contains(kSessionSecret)) << log.Text();
}

TEST_F(AccountObject, GetHandsOverTheSessionAsJsonOnlyWhenLoggedIn) {
    BusAnswer before = Call("Get");
    ASSERT_TRUE(before.ok()) << before.Describe();
    // Without a login the call succeeds with an empty byte array; it is not an error.
    EXPECT_EQ(PrintVariant(before.reply), "([],)");

    LogIn(daemon::GlobalSession());
    LogCapture log;
    BusAnswer after = Call("Get");
    ASSERT_TRUE(after.ok()) << after.Describe();
    GVariantPtr bytes(g_variant_get_child_value(after.reply.get(), 0));
    gsize n = 0;
    // The pointer leads into `bytes` and the data has no terminating zero, so the string is built
    // with the length n while `bytes` is still alive.
    const char* p = static_cast<const char*>(g_variant_get_fixed_array(bytes.get(), &n, 1));
    // An exact comparison, so key order and number format count too. The keys are sorted by byte
    // value, which puts UserID before Username. OpenID is in the record but not handed over.
    EXPECT_EQ(std::string(p, n),
              R"({"Email":"t***@mail.invalid","HardwareID":"hw-id-0001","IsLoggedIn":true,"Mobile":"138****0000",)"
              R"("Nickname":"Tester","Phone":"138****0000","ProfileImage":"https://img.invalid/1.png","Region":"CN",)"
              R"("SessionID":"sid-SECRET-4711","UnionID":"union-1","UserID":1001,"Username":"tester",)"
              R"("WechatNickname":"wx"})");
    EXPECT_TRUE(log.Contains("session data={"));
    // The caller receives the session id in the reply, but the log line about the same data must
    // not contain it.
    EXPECT_FALSE(log.Contains(kSessionSecret)) << log.Text();
}

// ---- login and logout ----------------------------------------------------------------------

TEST_F(AccountObject, LoginAndLogoutAreTheCloudServicesAndKeepItsErrorText) {
    ASSERT_TRUE(Call("Login").ok());
    ASSERT_TRUE(Call("Logout").ok());
    // No waiting is needed, unlike after Set: the cloud service has been called by the time the
    // reply arrives.
    EXPECT_EQ(W().cloud.logins.load(), 1);
    EXPECT_EQ(W().cloud.logouts.load(), 1);

    W().cloud.fails = true;
    BusAnswer in = Call("Login");
    EXPECT_EQ(in.error_name, "com.tavrin.tavrinid.Login");
    EXPECT_EQ(in.error_text, "login client unavailable");
    BusAnswer out = Call("Logout");
    EXPECT_EQ(out.error_name, "com.tavrin.tavrinid.Logout");
    EXPECT_EQ(out.error_text, "logout refused");
}

// ---- the account state -----------------------------------------------------------------------

TEST_F(AccountObject, AnnouncesLoginAndLogoutPublishedInTheProcessAndIgnoresTheBus) {
    SignalRecorder props(W().session.address(), kProps, "PropertiesChanged");
    SignalRecorder states(W().session.address(), kIface, "LoginState");
    LogIn(daemon::GlobalSession());
    W().state.PublishLogin("union-1", "1001");
    EXPECT_TRUE(acc_->IsLogin.Get()) << "the change is applied before the publisher goes on";

    // A LoginState signal on the bus, even one with the object's path and form, is not how
    // the object learns of a logout: the record is cleared and nothing follows the signal.
    daemon::GlobalSession().Update([](daemon::SessionRecord& r) { r = {}; });
    // The record is already cleared, so if the object reacted to this signal by looking at the
    // record again, IsLogin would turn false and the check below would notice.
    EmitSignal(W().session.address(), kPath, kIface, "LoginState", g_variant_new("(is)", 2, ""));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(acc_->IsLogin.Get()) << "a signal on the bus changed the state";

    W().state.PublishLogout();
    EXPECT_FALSE(acc_->IsLogin.Get());
    // Three signals: the object's login, the one sent by the test itself, which the recorder hears
    // as well, and the object's logout. That is why "(2, '')" is expected twice.
    ASSERT_TRUE(states.WaitCount(3, 10s));
    std::this_thread::sleep_for(300ms);
    // The object's own announcements keep the form they always had: a login with its
    // union id and user id, a logout with its type and an empty union id.
    std::vector<std::string> bodies;
    for (const auto& b : states.Bodies()) bodies.push_back(PrintVariant(b.get()));
    EXPECT_EQ(bodies, (std::vector<std::string> {"(1, 'union-1', '1001')", "(2, '')", "(2, '')"}));
    // One change each way, so the foreign signal caused no property change in between.
    EXPECT_EQ(Changes(props, "IsLogin"), (std::vector<std::string> {"true", "false"}));
}

TEST_F(AccountObject, DeveloperModeFollowsTheHelperWithOneChangeSignal) {
    SignalRecorder rec(W().session.address(), kProps, "PropertiesChanged");
    // Builds the body of a PropertiesChanged signal. A null value leaves DeveloperMode out, so
    // only "Other" is in the map. The null for the last "as" gives an empty list of invalidated
    // names.
    auto changed = [](GVariant* value) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        if (value) g_variant_builder_add(&b, "{sv}", "DeveloperMode", value);
        g_variant_builder_add(&b, "{sv}", "Other", g_variant_new_boolean(TRUE));
        return g_variant_new("(sa{sv}as)", "com.tavrin.sync.Helper", &b, nullptr);
    };
    // Wait until the watch is in place: the start value has been read by then.
    std::this_thread::sleep_for(500ms);

    // These bodies are sent before any valid one, so DeviceUnlocked still being false afterwards
    // shows that each of them was ignored, and the valid signal later shows that the watch
    // survived them.
    HelperSignal(changed(nullptr));                           // no DeveloperMode
    HelperSignal(changed(g_variant_new_string("true")));      // not a bool
    HelperSignal(g_variant_new("(s)", "com.tavrin.sync.Helper"));  // too short
    HelperSignal(g_variant_new("(ss)", "com.tavrin.sync.Helper", "x"));  // no map
    // From a program that does not own the helper's name.
    EmitSignal(W().system.address(), "/com/tavrin/sync/Helper", kProps, "PropertiesChanged",
               changed(g_variant_new_boolean(TRUE)));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(acc_->DeviceUnlocked.Get());

    HelperSignal(changed(g_variant_new_boolean(TRUE)));
    HelperSignal(changed(g_variant_new_boolean(TRUE)));  // repeated: nothing to announce
    ASSERT_TRUE(WaitFor([&] { return acc_->DeviceUnlocked.Get(); }, 10s));
    // Leaves time for a second announcement caused by the repeated signal; exactly one is allowed.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Changes(rec, "DeviceUnlocked"), std::vector<std::string> {"true"});
    EXPECT_EQ(PrintVariant(Prop("DeviceUnlocked").get()), "true");
}

TEST_F(AccountObject, DeveloperModeStartsFromTheHelpersAnswer) {
    // Has to be set before NewClient, because the start value is asked for only once the object
    // exists. The fixture's own object already started with false. The second object is not
    // exported, as the path is taken by acc_.
    W().initial_devmode = true;
    auto a = Account::NewClient(TestHardware(), daemon::GlobalSession(), W().state);
    ASSERT_TRUE(a);
    // The start value arrives some time after NewClient has returned, so it is polled.
    EXPECT_TRUE(WaitFor([&] { return (*a)->DeviceUnlocked.Get(); }, 10s));
    W().initial_devmode = false;
}

// ---- delegation to the helper ---------------------------------------------------------------

TEST_F(AccountObject, PrivacyConsentIsTheHelpersWithErrorsNamedAfterTheMethod) {
    EXPECT_TRUE(ReplyBool(Call("HasConfirmPrivacy", g_variant_new("(s)", "given"))));
    EXPECT_FALSE(ReplyBool(Call("HasConfirmPrivacy", g_variant_new("(s)", "other"))));
    BusAnswer bad = Call("HasConfirmPrivacy", g_variant_new("(s)", "never"));
    // The helper's text passes through unchanged, while the error name is made from the account's
    // interface and method, not from the helper's.
    EXPECT_EQ(bad.error_name, "com.tavrin.tavrinid.HasConfirmPrivacy");
    EXPECT_EQ(bad.error_text, "1001: invalid arguments");
    EXPECT_TRUE(Call("ConfirmPrivacy", g_variant_new("(s)", "id-1")).ok());
}

TEST_F(AccountObject, UnlockWithoutALoggedInUserFailsAtOnce) {
    BusAnswer a = Call("UnlockDevice");
    EXPECT_EQ(a.error_name, "com.tavrin.tavrinid.UnlockDevice");
    EXPECT_EQ(a.error_text, "1002: not login");
}

// ---- callers ---------------------------------------------------------------------------------

namespace {

// A copy of gdbus installed under the test root at `path`: a program the object
// recognises by its executable.
std::string InstallGdbusAs(const std::string& path) {
    const std::string target = W().root / path;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    // A real copy is needed: a running program started through a symbolic link shows up as the
    // link's target, which would be /usr/bin/gdbus for each name. Overwriting lets several tests
    // install the same name.
    std::filesystem::copy_file("/usr/bin/gdbus", target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_exec);
    return target;
}

// Calls a method of the object from the program at `exe`; answers its output or error.
std::string CallAs(const std::string& exe, const std::string& method, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {exe,      "call",          "--session",   "--dest", kIface, "--object-path",
                                     kPath,    "--method",      std::string(kIface) + "." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(Process::Options {.argv = argv, .env = {{"DBUS_SESSION_BUS_ADDRESS", W().session.address()}}});
    p.Wait(30s);
    // A reply goes to standard output and an error to standard error. Joined, they let one string
    // serve both: a result equal to "()\n" also proves that no error was printed.
    return p.Stdout() + p.Stderr();
}

}  // namespace

TEST_F(AccountObject, FlushUseInfoRenewsOnlyForTheControlCentre) {
    std::atomic<int> renewals {0};
    // Holds a reference to the local counter, so it must be replaced before the test ends; the
    // SetRenewal further down does that.
    W().cloud.SetRenewal([&]() -> Result<> {
        ++renewals;
        return {};
    });
    const std::string cc = InstallGdbusAs("/usr/bin/wnx-control-center");
    const std::string lock = InstallGdbusAs("/usr/bin/wnx-lock");

    EXPECT_EQ(CallAs(cc, "FlushUseInfo"), "()\n");
    EXPECT_EQ(renewals.load(), 1);

    // One caller has another installed name and the other is plain gdbus, so being a copy under
    // the test root is not enough to be accepted.
    for (const std::string& who : {lock, std::string("/usr/bin/gdbus")}) {
        const std::string out = CallAs(who, "FlushUseInfo");
        EXPECT_NE(out.find(R"({"code":7503,"msg":"access forbidden","data":null})"), std::string::npos) << who << out;
    }
    BusAnswer self = Call("FlushUseInfo");
    // Unlike the errors of Set or Login, this one has the general D-Bus error name, and the code
    // has to be read from the JSON text.
    EXPECT_EQ(self.error_name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(self.error_text, R"({"code":7503,"msg":"access forbidden","data":null})");
    // Still one, so the refused calls were stopped before they reached the renewal.
    EXPECT_EQ(renewals.load(), 1);

    W().cloud.SetRenewal([]() -> Result<> { return Fail(web::ErrLoginExpired); });
    const std::string expired = CallAs(cc, "FlushUseInfo");
    EXPECT_NE(expired.find(R"({"code":7502,"msg":"not login or login expired","data":null})"), std::string::npos)
        << expired;
}

TEST_F(AccountObject, BindingWithoutTheInstallationIdentityIsANetworkError) {
    // With a login and an accepted caller in place, the missing identity is what remains to make
    // the calls fail, giving 7506 and not 7502 or 7503.
    LogIn(daemon::GlobalSession());
    const std::string cc = InstallGdbusAs("/usr/bin/wnx-control-center");
    // The helper stand-in has no ZELID.
    for (const char* method : {"BindLocalUUid", "LocalBindCheck"}) {
        std::vector<std::string> args = {"uuid-1"};
        // BindLocalUUid is called with two strings, "uuid-1" and "alice", LocalBindCheck with the
        // first one only.
        if (std::string(method) == "BindLocalUUid") args.push_back("alice");
        const std::string out = CallAs(cc, method, args);
        EXPECT_NE(out.find(R"({"code":7506,"msg":"network error","data":null})"), std::string::npos) << method << out;
    }
}

}  // namespace
