// The activation code, read from the stand-in service on a private system bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "helper/zelid/active_code.h"
#include "support/test_env.h"

namespace tavrin::helper::zelid {
namespace {

class ActiveCodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::ProcessSysRoot();
        bus_ = std::make_unique<test::DBusDaemon>("system");
        // The process's one system-bus connection is made on first use, after this.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    static void TearDownTestSuite() { bus_.reset(); }

    // The installed settings file.
    void SetUp() override { WriteSettings(test::ReadFile(test::SourceDir() + "/data/settings.ini")); }

    static void WriteSettings(const std::string& ini) {
        test::ProcessSysRoot().Write("/usr/share/tavrin-tavrinid-daemon/settings/settings.ini", ini);
    }

    // The stand-in, serving until the returned process goes away.
    static std::unique_ptr<test::Process> Serve(std::vector<std::string> args) {
        args.insert(args.begin(), test::BinaryDir() + "/sim/sim-activation");
        auto p = std::make_unique<test::Process>(test::Process::Options{
            .argv = args,
            .env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}, {"TAVRIN_SYSROOT", test::ProcessSysRoot().path()}}});
        EXPECT_TRUE(p->WaitOutput("ready", std::chrono::seconds(10))) << p->Stderr();
        return p;
    }

    static inline std::unique_ptr<test::DBusDaemon> bus_;
};

TEST_F(ActiveCodeTest, InstalledSettingsNameTheDefaults) {
    ActivationService installed = LoadActivationService(), defaults;
    EXPECT_EQ(installed.Service, defaults.Service);
    EXPECT_EQ(installed.Path, defaults.Path);
    EXPECT_EQ(installed.Interface, defaults.Interface);
    EXPECT_EQ(installed.Property, defaults.Property);
    WriteSettings("[ovcloud]\nServer = https://cloud.example\n[activation]\nProperty = Serial\n");
    EXPECT_EQ(LoadActivationService().Property, "Serial");
    EXPECT_EQ(LoadActivationService().Service, defaults.Service);  // missing keys keep their default
}

TEST_F(ActiveCodeTest, ServedStringIsTheCode) {
    auto service = Serve({"--code", "AC-1234-XYZ"});
    auto code = GetActiveCode();
    ASSERT_TRUE(code) << code.error().Text();
    EXPECT_EQ(*code, "AC-1234-XYZ");
}

TEST_F(ActiveCodeTest, NonStringValueIsAnError) {
    auto service = Serve({"--int", "7"});
    auto code = GetActiveCode();
    ASSERT_FALSE(code);
    EXPECT_NE(code.error().Text().find("not a string"), std::string::npos) << code.error().Text();
}

TEST_F(ActiveCodeTest, WithoutTheServiceThereIsNoCode) {
    auto code = GetActiveCode();
    ASSERT_FALSE(code);
    EXPECT_FALSE(code.error().Text().empty());
}

TEST_F(ActiveCodeTest, SettingsMoveTheService) {
    // The defaults are served by one stand-in; the settings point elsewhere, where another
    // stand-in started with the same settings serves.
    auto at_default = Serve({"--code", "default-place"});
    WriteSettings("[ovcloud]\nServer = https://cloud.example\n[activation]\nService = org.example.Activation\n"
                  "Path = /org/example/Activation\nInterface = org.example.Activation\nProperty = Code\n");
    auto moved = Serve({"--code", "moved"});
    auto code = GetActiveCode();
    ASSERT_TRUE(code) << code.error().Text();
    EXPECT_EQ(*code, "moved");
    auto where = LoadActivationService();
    EXPECT_EQ(where.Service, "org.example.Activation");
    EXPECT_EQ(where.Property, "Code");
}

}  // namespace
}  // namespace tavrin::helper::zelid
