// Settings file, endpoint variables and the small helpers built on them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/settings.h"
#include "common/shell.h"
#include "common/sysroot.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::test;

TEST(Settings, ReadsTrimsAndSplitsTheOvcloudSection) {
    TempDir dir;
    WriteFile(dir / "settings.ini",
              "[ovcloud]\n"
              "Server =   https://cloud.example/  \n"
              "ClientID = id-1\n"
              "Scope = a b  c\n"
              "State = st\n"
              "CacheDir = /tmp/cache\n"
              "ClearCycle = 24\n"
              "WhiteListCycle = many\n"
              "MsgPullCycle = 30\n"
              "LogLevel = DEBUG\n");
    // The name is given without its extension; the loader finds settings.ini in the directory.
    auto c = LoadOVCloudConf(dir.path(), "settings");
    ASSERT_TRUE(c) << c.error().Text();
    // Spaces around the value go, but the trailing slash is part of it and stays.
    EXPECT_EQ(c->OVCloudServerAddr, "https://cloud.example/");
    EXPECT_EQ(c->OVCloudClientID, "id-1");
    // The double space between "b" and "c" must not produce an empty entry.
    EXPECT_EQ(c->OVCloudScope, (std::vector<std::string> {"a", "b", "c"}));
    EXPECT_EQ(c->OVCloudState, "st");
    EXPECT_EQ(c->OVCloudCacheDir, "/tmp/cache");
    EXPECT_EQ(c->OVCloudClearCycle, 24);
    EXPECT_EQ(c->OVCloudWhiteCycle, 0) << "a text where a number belongs reads as 0";
    EXPECT_EQ(c->OVCloudMsgPullCycle, 30);
    EXPECT_EQ(c->LogLevel, "DEBUG");
}

// Only the section header is present. A missing key is not an error, so callers cannot tell it
// from a key set to an empty text or to 0.
TEST(Settings, MissingKeysAreEmptyOrZero) {
    TempDir dir;
    WriteFile(dir / "settings.ini", "[ovcloud]\n");
    auto c = LoadOVCloudConf(dir.path(), "settings");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->OVCloudServerAddr, "");
    EXPECT_TRUE(c->OVCloudScope.empty());
    EXPECT_EQ(c->OVCloudClearCycle, 0);
}

TEST(Settings, FileSearchTriesKnownExtensionsThenTheBareName) {
    TempDir dir;
    WriteFile(dir / "settings", "[ovcloud]\nClientID = bare\n");
    // No file with a known extension exists yet, so the search falls through to the bare name.
    auto bare = LoadOVCloudConf(dir.path(), "settings");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->OVCloudClientID, "bare");

    // Any known extension wins over the bare name, and is read as INI whatever it says.
    WriteFile(dir / "settings.yaml", "[ovcloud]\nClientID = yaml\n");
    // Both files are now in the directory, so the result shows which one is preferred. Each call
    // searches and reads anew.
    auto ext = LoadOVCloudConf(dir.path(), "settings");
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->OVCloudClientID, "yaml");
}

TEST(Settings, MissingFileIsAnError) {
    TempDir dir;
    auto c = LoadOVCloudConf(dir.path(), "settings");
    ASSERT_FALSE(c);
    // The message has to name the settings file that was looked for.
    EXPECT_NE(c.error().Text().find("settings"), std::string::npos);
}

TEST(Settings, DerivedValuesAreNotNormalised) {
    SysRootDir root("[ovcloud]\nServer = https://cloud.example/\nCacheDir = /tmp/ovc\n");
    // The process reads its settings once, so the root must be set before anything in this process
    // asks for them. A test that did so earlier would fix other values.
    setenv("TAVRIN_SYSROOT", root.path().c_str(), 1);
    setenv("USER", "root", 1);
    // "/api/v0" is appended to the address as it stands, so a trailing slash in the setting gives
    // a double one.
    EXPECT_EQ(OVCloudServerAPI(), "https://cloud.example//api/v0");
    // The cache directory is the configured path, a dash and the user's ID, which is 0 for root.
    EXPECT_EQ(OVCloudCacheDir(), "/tmp/ovc-0");
}

TEST(Settings, SysUIDFallsBackToTheUserName) {
    struct Case {
        const char* user;
        // A name the system knows gives its numeric ID; an unknown name comes back unchanged, so
        // the result is not always a number.
        const char* want;
    } cases[] = {{"root", "0"}, {"no-such-user-here", "no-such-user-here"}};
    for (auto& c : cases) {
        setenv("USER", c.user, 1);
        EXPECT_EQ(GetSysUID(), c.want) << c.user;
    }
}

// GoogleTest builds a new fixture object for each test, so each starts with its own root
// directory. Process environment variables are not restored in between, which is why the tests set
// or unset the ones they depend on.
class EnvConfig : public ::testing::Test {
protected:
    void SetUp() override { setenv("TAVRIN_SYSROOT", root.path().c_str(), 1); }
    SysRootDir root;
};

TEST_F(EnvConfig, EtcEnvironmentWinsOverTheProcessEnvironment) {
    root.Write("/etc/environment", "PATH=/usr/bin\n  LANGUAGE=zh_CN:zh  \n");
    // The two sources disagree on purpose, so the result shows which was used. The file's value
    // also loses the spaces around its line.
    setenv("LANGUAGE", "de_DE", 1);
    EXPECT_EQ(GetEnvConfig("LANGUAGE", "en_US"), "zh_CN:zh");
}

TEST_F(EnvConfig, LinesAreMatchedAsTheyStand) {
    struct Case {
        const char* file;
        const char* name;
        const char* process_env;  // nullptr: unset
        const char* want;
    } cases[] = {
        // More than one '=' never matches, so the process environment is used.
        {"TAVRINID_OAUTH_URI=https://a.example/?x=1\n", "TAVRINID_OAUTH_URI", "https://env.example",
         "https://env.example"},
        // A plain prefix test: LANGUAGES also answers for LANGUAGE.
        {"LANGUAGES=fr_FR\n", "LANGUAGE", nullptr, "fr_FR"},
        // Quotes stay part of the value.
        {"OPENAPI_ZEL_API=\"https://q.example/v1\"\n", "OPENAPI_ZEL_API", nullptr, "\"https://q.example/v1\""},
        // Lines without '=' are skipped; then the default.
        {"TAVRIN_SYNC_SERVER_API\n", "TAVRIN_SYNC_SERVER_API", nullptr, "def"},
        // An empty process value counts as unset.
        {"", "LANGUAGE", "", "def"},
    };
    for (auto& c : cases) {
        root.Write("/etc/environment", c.file);
        // A value left by an earlier case or test would hide the default, so the variable is
        // either set or removed each time.
        if (c.process_env) setenv(c.name, c.process_env, 1);
        else unsetenv(c.name);
        EXPECT_EQ(GetEnvConfig(c.name, "def"), c.want) << c.file;
    }
}

TEST_F(EnvConfig, MissingEtcEnvironmentUsesProcessThenDefault) {
    // No /etc/environment is written under this root, so the lookup goes on to the process and,
    // once the variable is unset, to the default.
    setenv("TAVRIN_SYNC_SERVER_API", "https://sync.local/api/v1", 1);
    EXPECT_EQ(GetEnvConfig("TAVRIN_SYNC_SERVER_API", "x"), "https://sync.local/api/v1");
    unsetenv("TAVRIN_SYNC_SERVER_API");
    EXPECT_EQ(GetEnvConfig("TAVRIN_SYNC_SERVER_API", "x"), "x");
}

TEST_F(EnvConfig, InitEnvStoresEveryVariableAndTheLastCallWins) {
    // Both variables may be left over from earlier tests and would take precedence over the
    // built-in defaults checked below.
    unsetenv("LANGUAGE");
    unsetenv("TAVRINID_OAUTH_URI");
    InitEnv();
    EXPECT_EQ(EnvValue("LANGUAGE"), "en_US");
    EXPECT_TRUE(EnvValue("TAVRINID_OAUTH_URI").starts_with("https://"));
    EXPECT_TRUE(EnvValue("TAVRIN_SYNC_SERVER_API").ends_with("/api/v1"));
    EXPECT_TRUE(EnvValue("OPENAPI_ZEL_API").ends_with("/v1"));
    root.Write("/etc/environment", "LANGUAGE=zh_CN\n");
    // EnvValue returns what InitEnv stored, so a change to the file shows only after another call,
    // which replaces the earlier value.
    InitEnv();
    EXPECT_EQ(EnvValue("LANGUAGE"), "zh_CN");
}

TEST(DoShell, CapturesBothStreamsAndReportsFailure) {
    auto ok = DoShell("printf 'a\\nb\\n'; echo warn >&2");
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.output.out, "a\nb") << "exactly one trailing newline is removed";
    // Only standard output loses its newline; the error text keeps its own.
    EXPECT_EQ(ok.output.err, "warn\n");

    auto bad = DoShell("echo partial; exit 3");
    ASSERT_TRUE(bad.error);
    // Output written before the failure is still returned, so callers can use it next to the
    // error.
    EXPECT_EQ(bad.output.out, "partial");
}
