// The installed files: a bus that reads them (with the default policy of a system bus,
// which refuses method calls and name ownership) starts the installed helper on demand for any user,
// and lets no one but root own the helper's name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/helper_env.h"

using namespace tavrin::test;

namespace {

class InstalledHelper : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(RunCommand({"cmake", "--install", BinaryDir(), "--prefix", prefix_.path()}));
        // The helper needs a machine identity; everything else may be missing.
        root_.Write("/etc/machine-id", "0123456789abcdef\n");
        // The default policy of a system bus, and the installed policy and activation files.
        bus_ = std::make_unique<DBusDaemon>(DBusDaemon::Options {
            .kind = "system",
            .env = HelperBusEnv(root_),
            .policy = "  <policy context=\"default\">\n"
                      "    <allow user=\"*\"/>\n"
                      "    <deny own=\"*\"/>\n"
                      "    <deny send_type=\"method_call\"/>\n"
                      "    <allow send_type=\"signal\"/>\n"
                      "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
                      "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
                      "    <allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>\n"
                      "    <allow receive_type=\"error\"/><allow receive_type=\"signal\"/>\n"
                      "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>\n"
                      "  </policy>\n",
            .service_dirs = {prefix_.path() + "/share/dbus-1/system-services"},
            .include_dirs = {prefix_.path() + "/share/dbus-1/system.d"},
            .open_to_all_users = true});
    }

    // gdbus as the user "nobody".
    std::unique_ptr<Process> AsNobody(std::vector<std::string> args) {
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "gdbus"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto p = std::make_unique<Process>(
            Process::Options {.argv = argv, .env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}}, .cwd = "/"});
        p->Wait(std::chrono::seconds(30));
        return p;
    }

    TempDir prefix_ {"tavrin-prefix"};
    SysRootDir root_;
    std::unique_ptr<DBusDaemon> bus_;
};

TEST_F(InstalledHelper, AnyUserMayCallItAndOnlyRootOwnsItsName) {
    auto squatter = AsNobody({"call", "--system", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.RequestName",
                              "com.tavrin.sync.Helper", "uint32 4"});
    EXPECT_NE(squatter->Stderr().find("AccessDenied"), std::string::npos) << squatter->Stdout() << squatter->Stderr();

    auto call = AsNobody({"call", "--system", "--dest", "com.tavrin.sync.Helper", "--object-path",
                          "/com/tavrin/sync/Helper", "--method", "com.tavrin.sync.Helper.GetHardware"});
    EXPECT_NE(call->Stdout().find("('"), std::string::npos) << call->Stderr() << bus_->Log();
    EXPECT_TRUE(NameHasOwner(bus_->address(), "com.tavrin.sync.Helper"));
}

TEST_F(InstalledHelper, PolicyKitActionIsInstalled) {
    const std::string policy =
        ReadFile(prefix_.path() + "/share/polkit-1/actions/com.tavrin.daemon.accounts.policy");
    EXPECT_NE(policy.find("<action id=\"com.tavrin.daemon.accounts.user-administration\">"), std::string::npos);
    EXPECT_TRUE(RunCommand({"/usr/bin/python3", "-c",
                            "import sys, xml.dom.minidom as m; m.parse(sys.argv[1])",
                            prefix_.path() + "/share/polkit-1/actions/com.tavrin.daemon.accounts.policy"}));
}

}  // namespace
