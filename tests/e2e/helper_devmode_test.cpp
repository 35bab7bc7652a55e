// Developer mode and the privacy-consent log through the helper on a private system bus:
// authorisations made by an independent encoder, the PolicyKit stand-in, the files the
// helper writes and what it announces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "support/helper_env.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

namespace fs = std::filesystem;

constexpr const char* kIface = "com.tavrin.sync.Helper";
// Passed as the last argument of `env.Call` to reach the standard property methods, and given to
// `SignalRecorder` as the interface whose `PropertiesChanged` it collects.
constexpr const char* kProps = "org.freedesktop.DBus.Properties";
constexpr const char* kUserAdmin = "com.tavrin.daemon.accounts.user-administration";
// Both paths are relative to the environment's root despite the leading slash: tests write them
// through `env.root().Write` and read them as `env.root() / path`.
const std::string kSignature = "/var/lib/tavrin/developer-mode/signature";
const std::string kEnabled = "/var/lib/tavrin/developer-mode/enabled";

std::string Fixture(const std::string& rel) { return ReadFile(SourceDir() + "/tests/fixtures/devmode/" + rel); }

// The machine the fixture blobs were signed for (its ID comes from /etc/machine-id alone),
// with the executable-verification device, the trusted authority and an attribute tool
// that records its calls.
void Prepare(HelperEnv& env) {
    env.root().Write("/etc/machine-id", Fixture("machine-id"));
    // Without this device the helper reports developer mode as already on, and `Enable` would then
    // succeed without examining anything.
    env.root().Write("/dev/elf_verifier", "");
    env.root().Write("/usr/share/ca-certificates/tavrin/certs/ca.crt", Fixture("certs/ca.crt"));
    // The script appends one line per call, such as `-i <path>`. `$1` and `$2` expand when it
    // runs, but the root path is fixed when it is written. Mode 0755 makes it executable.
    env.root().Write("/usr/bin/chattr", "#!/bin/sh\necho \"$1 $2\" >> " + env.root().path() + "/chattr.log\n", 0755);
}

// Sends the blob as the single byte-array argument, `(ay)`. GLib copies the bytes, so a temporary
// string will do, and the tuple takes over the floating reference to the array. An empty blob
// becomes an empty array.
BusAnswer Enable(HelperEnv& env, const std::string& blob) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, blob.data(), blob.size(), 1);
    return env.Call("EnableDeveloperMode", g_variant_new_tuple(&bytes, 1));
}

// Reads the property through `GetAll`, which does not make the helper look at the files again,
// whereas `Get` does. The reply is `(a{sv})`, so child 0 is the dictionary. A missing or
// non-boolean entry fails the expectation and returns false.
bool CachedProperty(HelperEnv& env) {
    BusAnswer all = env.Call("GetAll", g_variant_new("(s)", kIface), kProps);
    gboolean cached = FALSE;
    GVariantPtr map(g_variant_get_child_value(all.reply.get(), 0));
    EXPECT_TRUE(g_variant_lookup(map.get(), "DeveloperMode", "b", &cached));
    return cached;
}

// Masking with 07777 drops the file type but keeps the setuid, setgid and sticky bits: 0100644
// becomes 0644, so comparing with 0644 also shows that those three are clear. A failed `stat` is
// reported and yields 0.
mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Guards the other tests' premise: if the derived ID drifted from the fixture, valid blobs would
// be refused for a reason unrelated to the switch. The ID is the first field of the record, itself
// the reply's only unpacked child.
TEST(HelperDeveloperModeSwitch, TheFixtureMachineIsTheOneTheBlobsWereSignedFor) {
    HelperEnv env;
    Prepare(env);
    BusAnswer hw = env.Call("GetHardware", nullptr);
    ASSERT_TRUE(hw.ok()) << env.HelperLog();
    GVariantPtr record(g_variant_get_child_value(hw.reply.get(), 0));
    GVariantPtr id(g_variant_get_child_value(record.get(), 0));
    EXPECT_EQ(g_variant_get_string(id.get(), nullptr), Fixture("machine_id.txt"));
}

TEST(HelperDeveloperModeSwitch, OnlyAValidAuthorisationSwitchesItOnAndOnlyOnce) {
    HelperEnv env;
    Prepare(env);
    PolkitMock polkit(env.address());
    polkit.SetAllowed({kUserAdmin});
    SignalRecorder changes(env.address(), kProps, "PropertiesChanged");
    // Must be off here, because `Enable` accepts any blob once the mode is on and the refusals
    // below would prove nothing.
    ASSERT_FALSE(ReplyBool(env.Call("IsDeveloperMode", nullptr))) << env.HelperLog();

    // Refused authorisations write nothing and announce nothing.
    for (const char* bad : {"other_machine", "id_once", "sha1_leaf", "untrusted", "past_body", "no_header",
                            "duplicate_first_bad", "string_body"}) {
        // PolicyKit already allows the action, so a refusal comes from verification (1006) and not
        // from permission (1008).
        BusAnswer a = Enable(env, Fixture(std::string("blobs/") + bad + ".blob"));
        EXPECT_EQ(a.error_name, "com.tavrin.sync.Helper.EnableDeveloperMode") << bad;
        EXPECT_EQ(a.error_text, "1006: failed to verify signature") << bad;
        EXPECT_EQ(ReadFile(env.root() / kSignature), "") << bad;  // the empty one made at start
        EXPECT_FALSE(fs::exists(env.root() / kEnabled)) << bad;
    }
    EXPECT_NE(env.HelperLog().find("developermode.VerifySignature fail err="), std::string::npos);
    EXPECT_FALSE(ReplyBool(env.Call("IsDeveloperMode", nullptr)));
    EXPECT_EQ(changes.Bodies().size(), 0u);

    // An expired signing certificate still counts.
    const std::string blob = Fixture("blobs/expired_leaf.blob");
    BusAnswer ok = Enable(env, blob);
    ASSERT_TRUE(ok.ok()) << ok.error_text << env.HelperLog();
    EXPECT_TRUE(ReplyBool(env.Call("IsDeveloperMode", nullptr)));
    EXPECT_EQ(ReadFile(env.root() / kSignature), blob);
    EXPECT_EQ(ReadFile(env.root() / kEnabled), "1");
    EXPECT_EQ(Mode(env.root() / kSignature), 0644u);
    EXPECT_EQ(Mode(env.root() / "/var/lib/tavrin/developer-mode"), 0755u);
    ASSERT_TRUE(changes.WaitCount(1, std::chrono::seconds(5)));
    // The body lists the interface, the changed values and the invalidated names. The new value
    // travels in the signal, so the last list is empty.
    EXPECT_EQ(PrintVariant(changes.Bodies()[0]), "('com.tavrin.sync.Helper', {'DeveloperMode': <true>}, [])");
    // Each file was written with its immutable attribute lifted around the write.
    std::string attrs = ReadFile(env.root().path() + "/chattr.log");
    // The two lines must be adjacent for each file: lifting both attributes first and restoring
    // both afterwards would not match.
    for (const std::string& f : {kSignature, kEnabled})
        EXPECT_NE(attrs.find("-i " + env.root() / f + "\n+i " + env.root() / f + "\n"), std::string::npos) << attrs;

    // Now a no-op: success whatever the blob, nothing announced again.
    EXPECT_TRUE(Enable(env, Fixture("blobs/valid.blob")).ok());
    // An empty blob cannot pass verification, so its success shows that the current mode is
    // checked first.
    EXPECT_TRUE(Enable(env, "").ok());
    // One signal is already recorded, so the wait is for a second; running out of time is the
    // expected result.
    EXPECT_FALSE(changes.WaitCount(2, std::chrono::milliseconds(500)));
    EXPECT_EQ(ReadFile(env.root() / kSignature), blob);
}

// The mock is given no allowed actions. The blob is valid, so permission alone can be the cause of
// the refusal.
TEST(HelperDeveloperModeSwitch, RefusedPolicyKitMeansTheSignatureIsNotExamined) {
    HelperEnv env;
    Prepare(env);
    PolkitMock polkit(env.address());
    BusAnswer a = Enable(env, Fixture("blobs/valid.blob"));
    EXPECT_EQ(a.error_text, "1008: no permission");
    EXPECT_EQ(env.HelperLog().find("developermode.VerifySignature"), std::string::npos);
    EXPECT_EQ(env.HelperLog().find("Failed to verify signature"), std::string::npos);
    EXPECT_EQ(ReadFile(env.root() / kSignature), "");
}

TEST(HelperDeveloperModeSwitch, ASwitchThatDidNotTakeIsAnErrorNotASuccess) {
    HelperEnv env;
    Prepare(env);
    // The files' directory cannot be made: both writes fail.
    env.root().Write("/var/lib/tavrin/developer-mode", "in the way");
    PolkitMock polkit(env.address());
    polkit.SetAllowed({kUserAdmin});
    SignalRecorder changes(env.address(), kProps, "PropertiesChanged");
    BusAnswer a = Enable(env, Fixture("blobs/valid.blob"));
    EXPECT_EQ(a.error_name, "com.tavrin.sync.Helper.EnableDeveloperMode");
    EXPECT_EQ(a.error_text, "1007: failed to save file");
    EXPECT_NE(env.HelperLog().find("save signature mkdir failed"), std::string::npos);
    EXPECT_FALSE(ReplyBool(env.Call("IsDeveloperMode", nullptr)));
    // The cached value must stay false too, or clients using `GetAll` would see a switch that was
    // never saved.
    EXPECT_FALSE(CachedProperty(env));
    EXPECT_FALSE(changes.WaitCount(1, std::chrono::milliseconds(500)));
}

TEST(HelperDeveloperModeSwitch, ReadingThePropertyNoticesTheModeGoingAway) {
    HelperEnv env;
    Prepare(env);
    PolkitMock polkit(env.address());
    polkit.SetAllowed({kUserAdmin});
    ASSERT_TRUE(Enable(env, Fixture("blobs/valid.blob")).ok()) << env.HelperLog();
    // Created after the switch, so the announcement of `true` is not counted and the first body is
    // the change back.
    SignalRecorder changes(env.address(), kProps, "PropertiesChanged");

    fs::remove(env.root() / kSignature);
    env.root().Write(kEnabled, "0");
    EXPECT_TRUE(CachedProperty(env));  // GetAll answers from the cache
    EXPECT_EQ(changes.Bodies().size(), 0u);
    // `Get` rereads the state, updates the cache and announces the change. The `GetAll` check has
    // to come before it, since afterwards the cache holds false.
    EXPECT_FALSE(VariantReplyBool(env.Call("Get", g_variant_new("(ss)", kIface, "DeveloperMode"), kProps)));
    ASSERT_TRUE(changes.WaitCount(1, std::chrono::seconds(5)));
    EXPECT_EQ(PrintVariant(changes.Bodies()[0]), "('com.tavrin.sync.Helper', {'DeveloperMode': <false>}, [])");
    EXPECT_FALSE(CachedProperty(env));
}

TEST(HelperDeveloperModeSwitch, WithoutTheVerifierDeviceTheMachineIsInDeveloperMode) {
    HelperEnv env;
    Prepare(env);
    fs::remove(env.root() / "/dev/elf_verifier");
    EXPECT_TRUE(ReplyBool(env.Call("IsDeveloperMode", nullptr))) << env.HelperLog();
    EXPECT_TRUE(Enable(env, "").ok());  // already on: success without PolicyKit
}

TEST(HelperPrivacy, ConsentIsRecordedAndAnsweredFromTheLog) {
    HelperEnv env;
    Prepare(env);
    const std::string log = env.root() / "/var/cache/tavrin/tavrin-sync-daemon/privacy.json";

    // With no log yet the answer is an error, unlike the plain false given for an unknown user
    // once a log exists.
    BusAnswer before = env.Call("HasConfirmPrivacy", g_variant_new("(s)", "user-1"));
    EXPECT_EQ(before.error_name, "com.tavrin.sync.Helper.HasConfirmPrivacy") << env.HelperLog();
    EXPECT_FALSE(before.error_text.empty());

    ASSERT_TRUE(env.Call("ConfirmPrivacy", g_variant_new("(s)", "user-1")).ok());
    EXPECT_TRUE(ReplyBool(env.Call("HasConfirmPrivacy", g_variant_new("(s)", "user-1"))));
    EXPECT_FALSE(ReplyBool(env.Call("HasConfirmPrivacy", g_variant_new("(s)", "user-2"))));
    EXPECT_EQ(Mode(log), 0644u);
    EXPECT_EQ(Mode(fs::path(log).parent_path()), 0755u);
    // Only the prefix is compared because the recorded time differs on each run.
    EXPECT_TRUE(ReadFile(log).starts_with("{\"Logs\":{\"user-1\":{\"Time\":\""));

    env.root().Write("/var/cache/tavrin/tavrin-sync-daemon/privacy.json", "{broken");
    BusAnswer broken = env.Call("HasConfirmPrivacy", g_variant_new("(s)", "user-1"));
    EXPECT_EQ(broken.error_name, "com.tavrin.sync.Helper.HasConfirmPrivacy");
    // Confirming over an unreadable log succeeds and starts afresh: user-2 is recorded, while
    // user-1's earlier consent is gone and reads as false.
    ASSERT_TRUE(env.Call("ConfirmPrivacy", g_variant_new("(s)", "user-2")).ok());
    EXPECT_TRUE(ReplyBool(env.Call("HasConfirmPrivacy", g_variant_new("(s)", "user-2"))));
    EXPECT_FALSE(ReplyBool(env.Call("HasConfirmPrivacy", g_variant_new("(s)", "user-1"))));
}

}  // namespace
