// The helper's object on the bus: its property, authorisation, caller checks, name
// ownership and idle exit, on a private system bus with the PolicyKit stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "support/helper_env.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

// Each test builds a HelperEnv, fills its root with the files the helper reads, and then judges
// the helper by its bus replies, error names and texts, signals or log. The order matters:
// Identify runs before the first call, and a recorder or a PolicyKit mock joins the same bus
// before the call it is meant to observe or answer. The idle test alone turns activation off and
// starts its first helper by hand. No state passes between tests, since each environment has its
// own root and bus address.
constexpr const char* kProps = "org.freedesktop.DBus.Properties";
constexpr const char* kIface = "com.tavrin.sync.Helper";

// A machine the helper can identify, with the executable-verification device present so
// that developer mode follows the enabled file.
HelperEnv::Options Machine(std::map<std::string, std::string> env = {}) {
    // Only the environment is set here; the other options, activation among them, keep the
    // defaults of HelperEnv::Options.
    return {.env = std::move(env)};
}
// Without the verifier device developer mode counts as on whatever the enabled file holds, so
// tests pass false when they need it on from the start. With the device present the content
// decides, byte for byte: "1" is on, while "0" and "1" with a newline are off.
void Identify(HelperEnv& env, bool verifier, const std::string& enabled) {
    env.root().Write("/etc/machine-id", "0123456789abcdef\n");
    if (verifier) env.root().Write("/dev/elf_verifier", "");
    env.root().Write("/var/lib/tavrin/developer-mode/enabled", enabled);
}

// The helper keeps a cached value for the property. Get reads the state again, updates the cache
// and signals a difference; GetAll returns the cache as it is; the IsDeveloperMode method reads
// the state but leaves the cache alone. The test changes the file once and checks these three
// paths in turn.
TEST(HelperProperty, GetRefreshesDeveloperModeAndAnnouncesTheChangeOnce) {
    HelperEnv env(Machine());
    Identify(env, true, "1");
    // Recording starts before the first call to the helper, so the counts below also cover a
    // signal sent while it starts or answers the first Get.
    SignalRecorder changes(env.address(), kProps, "PropertiesChanged");

    ASSERT_TRUE(env.Call("IsDeveloperMode", nullptr).ok()) << env.HelperLog();
    BusAnswer get = env.Call("Get", g_variant_new("(ss)", kIface, "DeveloperMode"), kProps);
    ASSERT_TRUE(get.ok()) << get.error_name;
    EXPECT_TRUE(VariantReplyBool(get));

    env.root().Write("/var/lib/tavrin/developer-mode/enabled", "1\n");  // not exactly "1": off
    // The method already sees the new file content and answers false, while the cached property is
    // still true.
    EXPECT_FALSE(ReplyBool(env.Call("IsDeveloperMode", nullptr)));
    // GetAll does not run the trigger: the cached value stays, and IsDeveloperMode did not
    // change it either.
    BusAnswer all = env.Call("GetAll", g_variant_new("(s)", kIface), kProps);
    ASSERT_TRUE(all.ok());
    gboolean cached = FALSE;
    GVariantPtr map(g_variant_get_child_value(all.reply.get(), 0));
    // The lookup is asserted by itself because a missing key or another type would leave cached at
    // FALSE, which would look like a stale value rather than a malformed reply.
    ASSERT_TRUE(g_variant_lookup(map.get(), "DeveloperMode", "b", &cached));
    EXPECT_TRUE(cached);
    EXPECT_EQ(changes.Bodies().size(), 0u);

    // This Get finds true in the cache and off on disk, so it returns the new value and causes the
    // one announcement.
    EXPECT_FALSE(VariantReplyBool(env.Call("Get", g_variant_new("(ss)", kIface, "DeveloperMode"), kProps)));
    ASSERT_TRUE(changes.WaitCount(1, std::chrono::seconds(5)));
    auto bodies = changes.Bodies();
    GCharPtr text(g_variant_print(bodies[0].get(), FALSE));
    // The whole signal body is compared: the new value travels in the changed map, and the list of
    // invalidated names stays empty.
    EXPECT_STREQ(text.get(), "('com.tavrin.sync.Helper', {'DeveloperMode': <false>}, [])");

    // Unchanged on the next read: nothing more is announced.
    EXPECT_FALSE(VariantReplyBool(env.Call("Get", g_variant_new("(ss)", kIface, "DeveloperMode"), kProps)));
    // Here the wait is meant to run out, so this line takes the full half second when the test
    // passes.
    EXPECT_FALSE(changes.WaitCount(2, std::chrono::milliseconds(500)));
}

// Developer mode is on throughout, because Identify leaves the device out. A Set to false that got
// through would therefore show in the final Get.
TEST(HelperProperty, WritesAndUnknownNamesAreRefused) {
    HelperEnv env(Machine());
    Identify(env, false, "");
    struct Case {
        const char* what;
        const char* method;
        // g_variant_new returns a floating reference that its first consumer takes over, so a row
        // is good for one call only.
        GVariant* args;
        const char* error;
        // Tells an error that arrives with a name alone from one that also carries a text; the
        // property errors are of the first kind, the unknown interface errors of the second.
        bool has_text;
    };
    Case cases[] = {
        {"Set of the const property", "Set", g_variant_new("(ssv)", kIface, "DeveloperMode", g_variant_new_boolean(false)),
         "org.freedesktop.DBus.Properties.Error.ReadOnly", false},
        {"SetBatch of the const property", "SetBatch",
         g_variant_new_parsed("('com.tavrin.sync.Helper', @as [], {'DeveloperMode': <false>})"),
         "org.freedesktop.DBus.Properties.Error.ReadOnly", false},
        {"Get of an unknown property", "Get", g_variant_new("(ss)", kIface, "Nope"),
         "org.freedesktop.DBus.Properties.Error.PropertyNotFound", false},
        {"Get on an unknown interface", "Get", g_variant_new("(ss)", "com.tavrin.Other", "DeveloperMode"),
         "org.freedesktop.DBus.Error.UnknownInterface", true},
        {"GetAll on an unknown interface", "GetAll", g_variant_new("(s)", "com.tavrin.Other"),
         "org.freedesktop.DBus.Error.UnknownInterface", true},
    };
    for (auto& c : cases) {
        BusAnswer a = env.Call(c.method, c.args, kProps);
        EXPECT_EQ(a.error_name, c.error) << c.what;
        EXPECT_EQ(a.error_has_body, c.has_text) << c.what;
        if (c.has_text) {
            EXPECT_EQ(a.error_text, "Object does not implement the interface") << c.what;
        }
    }
    // Still on: a refused write changed nothing.
    EXPECT_TRUE(VariantReplyBool(env.Call("Get", g_variant_new("(ss)", kIface, "DeveloperMode"), kProps)));
}

// The XML is parsed with GDBus and compared as a structure, so layout and the order of methods are
// free, but the order of the three interfaces is fixed.
TEST(HelperObject, IntrospectionDescribesTheObject) {
    HelperEnv env(Machine());
    Identify(env, false, "");
    BusAnswer a = env.Call("Introspect", nullptr, "org.freedesktop.DBus.Introspectable");
    ASSERT_TRUE(a.ok()) << a.error_name << env.HelperLog();
    const gchar* xml = nullptr;
    // The "&s" format borrows the string from the reply, so xml is valid only as long as the
    // answer a is.
    g_variant_get(a.reply.get(), "(&s)", &xml);
    GError* err = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &err);
    ASSERT_NE(node, nullptr) << (err ? err->message : "");
    EXPECT_STREQ(node->path, "com.tavrin.sync.Helper");
    // The interface array ends with a null pointer. Asserting the entries in order stops the test
    // before it reads past the end of a shorter list.
    ASSERT_NE(node->interfaces[0], nullptr);
    ASSERT_NE(node->interfaces[1], nullptr);
    ASSERT_NE(node->interfaces[2], nullptr);
    EXPECT_STREQ(node->interfaces[0]->name, "com.tavrin.sync.Helper");
    EXPECT_STREQ(node->interfaces[1]->name, "org.freedesktop.DBus.Properties");
    EXPECT_STREQ(node->interfaces[2]->name, "org.freedesktop.DBus.Introspectable");

    GDBusInterfaceInfo* helper = node->interfaces[0];
    std::map<std::string, std::pair<std::string, std::string>> methods;  // name -> (in, out)
    // Argument signatures are joined per direction, so the two string arguments of LocalBindCheck
    // become "ss" and its result "s". The argument arrays may be null as well as null-terminated,
    // hence the test of arg before *arg.
    for (GDBusMethodInfo** m = helper->methods; *m; ++m) {
        std::string in, out;
        for (GDBusArgInfo** arg = (*m)->in_args; arg && *arg; ++arg) in += (*arg)->signature;
        for (GDBusArgInfo** arg = (*m)->out_args; arg && *arg; ++arg) out += (*arg)->signature;
        methods[(*m)->name] = {in, out};
    }
    std::map<std::string, std::pair<std::string, std::string>> want = {
        {"ConfirmPrivacy", {"s", ""}},         {"EnableDeveloperMode", {"ay", ""}},
        {"GetHardware", {"", "(sssssbxxss(ssssssssssss))"}},
        {"HasConfirmPrivacy", {"s", "b"}},     {"IsDeveloperMode", {"", "b"}},
        {"LocalBindCheck", {"ss", "s"}},       {"ZELID", {"", "s"}},
        {"SendResetCaptcha", {"ss", "i"}},     {"VerifyResetCaptcha", {"sss", "b"}},
    };
    // Comparing whole maps makes an additional method fail as surely as a missing or changed one;
    // a new helper method needs a row above.
    EXPECT_EQ(methods, want);
    // Arguments are unnamed (the parser invents names only for arguments without one).
    EXPECT_EQ(std::string(xml).find("<arg name"), std::string(xml).find("<arg name=\"interface\""));

    ASSERT_NE(helper->properties[0], nullptr);
    EXPECT_STREQ(helper->properties[0]->name, "DeveloperMode");
    EXPECT_STREQ(helper->properties[0]->signature, "b");
    // Equality, not a bit test: the property must be readable and must not be declared writable
    // too.
    EXPECT_EQ(helper->properties[0]->flags, G_DBUS_PROPERTY_INFO_FLAGS_READABLE);
    EXPECT_STREQ(g_dbus_annotation_info_lookup(helper->properties[0]->annotations,
                                               "org.freedesktop.DBus.Property.EmitsChangedSignal"),
                 "const");
    EXPECT_NE(g_dbus_interface_info_lookup_method(node->interfaces[1], "SetBatch"), nullptr);
    EXPECT_NE(g_dbus_interface_info_lookup_signal(node->interfaces[1], "PropertiesChanged"), nullptr);
    g_dbus_node_info_unref(node);
}

// EnableDeveloperMode up to the authorisation: the empty-blob rule, and PolicyKit's
// answers (what follows an authorised call is in helper_devmode_test).
TEST(HelperDeveloperMode, EnableChecksArgumentsAndAuthorisation) {
    struct Case {
        const char* what;
        // Passed inverted as Identify's verifier argument: true leaves the device out, which turns
        // developer mode on even though the enabled file says "0".
        bool already_on;
        std::string blob;
        std::optional<std::string> polkit;  // "allow", "refuse", "dismiss"; none: not running
        std::optional<std::string> error;   // the expected error text, none: success
    };
    // The rows follow the order of the helper's checks. Already on succeeds before the blob is
    // looked at, an empty blob fails before authorisation, a refusal comes before the signature,
    // and only an authorised call reaches the verification that rejects "blob".
    Case cases[] = {
        {"already on, empty blob", true, "", std::nullopt, std::nullopt},
        {"already on, any blob", true, "junk", std::nullopt, std::nullopt},
        {"off, empty blob: PolicyKit is not asked", false, "", std::nullopt, "1001: invalid arguments"},
        {"refused", false, "blob", "refuse", "1008: no permission"},
        {"dismissed", false, "blob", "dismiss", "1008: no permission"},
        {"authorised, not an authorisation", false, "blob", "allow", "1006: failed to verify signature"},
    };
    for (const Case& c : cases) {
        // A new environment per row keeps an earlier helper, mock or enabled file from influencing
        // the next. The mock is declared after it and so is destroyed first, while its bus still
        // exists.
        HelperEnv env(Machine());
        Identify(env, !c.already_on, "0");
        std::unique_ptr<PolkitMock> polkit;
        if (c.polkit) {
            // For "refuse" the mock is left as created, with no action allowed; only "allow" and
            // "dismiss" need further setup.
            polkit = std::make_unique<PolkitMock>(env.address());
            if (*c.polkit == "allow") polkit->SetAllowed({"com.tavrin.daemon.accounts.user-administration"});
            if (*c.polkit == "dismiss") polkit->Dismiss();
        }
        // One byte per element gives type "ay"; an empty string becomes a valid array of length
        // zero, which is the case the helper must refuse.
        GVariant* blob = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, c.blob.data(), c.blob.size(), 1);
        BusAnswer a = env.Call("EnableDeveloperMode", g_variant_new_tuple(&blob, 1));
        if (!c.error) {
            EXPECT_TRUE(a.ok()) << c.what << ": " << a.error_name << " " << a.error_text;
            continue;
        }
        EXPECT_EQ(a.error_name, "com.tavrin.sync.Helper.EnableDeveloperMode") << c.what;
        EXPECT_EQ(a.error_text, *c.error) << c.what;
        // Refusal and dismissal give the caller the same text, so the log is checked to confirm
        // that the user check was what failed.
        if (c.polkit && *c.polkit != "allow") {
            EXPECT_NE(env.HelperLog().find("utils.UserAdminCheck fail err="), std::string::npos) << c.what;
        }
    }
}

// The outcome of the call does not matter here; the test reads back from the mock what the helper
// asked.
TEST(HelperDeveloperMode, PolicyKitIsAskedForTheCallerWithInteraction) {
    HelperEnv env(Machine());
    Identify(env, true, "0");
    PolkitMock polkit(env.address());
    GVariant* blob = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "x", 1, 1);
    env.Call("EnableDeveloperMode", g_variant_new_tuple(&blob, 1));
    BusAnswer calls = CallOn(env.conn(), "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                             "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "CheckAuthorization"));
    ASSERT_TRUE(calls.ok()) << calls.error_text;
    const std::string text = PrintVariant(calls.reply);
    const std::string me = g_dbus_connection_get_unique_name(env.conn());
    // The subject must be this connection's unique name. If the helper named itself instead,
    // PolicyKit would judge the helper and not the person calling it.
    EXPECT_NE(text.find("('system-bus-name', {'name': <'" + me + "'>})"), std::string::npos) << text;
    // The value uint32 1 is PolicyKit's flag that allows user interaction, without which no
    // password dialog could be shown.
    EXPECT_NE(text.find("<'com.tavrin.daemon.accounts.user-administration'>, <@a{ss} {}>, <uint32 1>, <''>"),
              std::string::npos) << text;
}

TEST(HelperDeveloperMode, AWaitingAuthorisationDoesNotHoldUpOtherCalls) {
    HelperEnv env(Machine());
    Identify(env, true, "0");
    PolkitMock polkit(env.address());
    auto mock = [&](const char* method, GVariant* args) {
        return CallOn(env.conn(), "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                      "org.freedesktop.DBus.Mock", method, args);
    };
    // Set before the call under test, so that the authorisation request is held from the moment it
    // arrives.
    ASSERT_TRUE(mock("SimulateHang", g_variant_new("(b)", TRUE)).ok());

    // The call blocks until it is answered, so it gets a thread and a bus connection of its own,
    // leaving env's connection free for the calls below.
    auto waiting = std::async(std::launch::async, [&] {
        auto c = ConnectBus(env.address());
        GVariant* blob = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "x", 1, 1);
        return CallOn(c.get(), "com.tavrin.sync.Helper", "/com/tavrin/sync/Helper", kIface, "EnableDeveloperMode",
                      g_variant_new_tuple(&blob, 1));
    });
    // Waits until the request really hangs in the mock. Without this the GetHardware calls could
    // be served before the authorisation began and prove nothing.
    ASSERT_TRUE(WaitFor([&] { auto a = mock("HaveHangingCalls", nullptr); return a.ok() && ReplyBool(a); },
                        std::chrono::seconds(10)));
    // The dialog is "open": the helper still answers.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(env.Call("GetHardware", nullptr).ok());
    // A wait of zero only polls: the first call must still be pending after the others were
    // answered.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    ASSERT_TRUE(mock("ReleaseHangingCalls", nullptr).ok());
    BusAnswer answer = waiting.get();
    // The mock allows no action, so the released request ends as a refusal.
    EXPECT_EQ(answer.error_text, "1008: no permission");
}

TEST(HelperLifecycle, ASecondHelperExitsWithStatus1) {
    HelperEnv env(Machine());
    Identify(env, false, "");
    // Makes sure the first helper is running and owns the name before the second one tries to take
    // it.
    ASSERT_TRUE(env.Call("GetHardware", nullptr).ok());
    auto second = env.StartHelper();
    EXPECT_EQ(second->Wait(std::chrono::seconds(20)), 1);
    EXPECT_NE(second->Stdout().find("Failed to register dbus name:name com.tavrin.sync.Helper already obtain"),
              std::string::npos)
        << second->Stdout();
    // The first one still serves.
    EXPECT_TRUE(env.Call("GetHardware", nullptr).ok());
}

TEST(HelperLifecycle, ExitsWithStatus0WhenIdle) {
    // 300 ticks of 5 ms: the idle limit passes in about 1.5 s.
    HelperEnv env({.env = {{"TAVRIN_TEST_IDLE_TICK_MS", "5"}}, .activatable = false});
    Identify(env, false, "");
    auto helper = env.StartHelper();
    // Waits for the name instead of calling a method, which shows that the helper came up before
    // its exit is judged. Activation is off, so the bus cannot start another one.
    ASSERT_TRUE(WaitForName(env.address(), "com.tavrin.sync.Helper", std::chrono::seconds(10))) << helper->Stdout();
    EXPECT_EQ(helper->Wait(std::chrono::seconds(30)), 0) << helper->Stdout();
    EXPECT_NE(helper->Stdout().find("helper start ..........."), std::string::npos);
}

}  // namespace
