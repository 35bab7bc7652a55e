// The bus-traffic monitor of an exported object: it logs who called what, never the
// arguments, and callers still get the object's real replies.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/bus_client.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/test_object.h"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIface = "com.tavrin.test.Watched";

class BusMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        conn_ = ConnectBus(bus_.address());
        obj_.methods.push_back(Method("Echo", [](std::string s) -> Result<std::string> { return s; }));
        obj_.methods.push_back(Method("Refuse", [](std::string) -> Result<> { return Fail("refused"); }));
    }

    DBusDaemon bus_;
    GObjectPtr<GDBusConnection> conn_;
    TestObject obj_ {kIface};
};

}  // namespace

TEST_F(BusMonitorTest, LogsCallerAndReceiverButNeverTheArguments) {
    LogCapture log;
    ASSERT_TRUE(obj_.proxy.SetupDBus(conn_.get(), obj_));

    // Another program calls and stays connected while the monitor looks it up (a caller
    // gone by then is logged as a lookup error instead).
    const std::string script =
        "import sys, time\n"
        "from gi.repository import Gio, GLib\n"
        "c = Gio.DBusConnection.new_for_address_sync(sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | "
        "Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)\n"
        "r = c.call_sync(sys.argv[2], sys.argv[3], sys.argv[2], 'Echo', GLib.Variant('(s)', ('topsecret-argument',)), "
        "None, Gio.DBusCallFlags.NONE, 10000, None)\n"
        "print(r.unpack()[0], flush=True)\n"
        "time.sleep(60)\n";
    Process caller({.argv = {"/usr/bin/python3", "-c", script, bus_.address(), kIface, obj_.GetDBusPath()}});
    ASSERT_TRUE(caller.WaitOutput("topsecret-argument\n", 20s, false)) << caller.Stderr();

    const std::string python = fs::canonical("/usr/bin/python3").string();
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string line = "monitor type is [method_call] call sender path is [" + python +
                             "], receiver path is [" + self + "], interface is [" + kIface +
                             "], member is [Echo], params is []";
    EXPECT_TRUE(log.WaitFor(line, 10s)) << log.Text();
    EXPECT_EQ(log.Text().find("topsecret-argument"), std::string::npos) << "bodies are never logged";
}

TEST_F(BusMonitorTest, CallersStillGetTheRealReplies) {
    LogCapture log;
    ASSERT_TRUE(obj_.proxy.SetupDBus(conn_.get(), obj_));

    // A connection that let eavesdropped calls through would answer them with an error
    // of its own, racing the object: many calls in a row would show it.
    auto client = ConnectBus(bus_.address());
    for (int i = 0; i < 50; ++i) {
        BusAnswer r = CallOn(client.get(), kIface, obj_.GetDBusPath(), kIface, "Echo",
                             g_variant_new("(s)", std::to_string(i).c_str()), 10s);
        ASSERT_TRUE(r.ok()) << "call " << i << ": " << r.Describe();
        ASSERT_EQ(ReplyValue<std::string>(r), std::to_string(i)) << r.Describe();
    }

    // Errors are the object's own, too.
    BusAnswer r = CallOn(client.get(), kIface, obj_.GetDBusPath(), kIface, "Refuse", g_variant_new("(s)", "x"), 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_name, "com.tavrin.test.Watched.Refuse");
    EXPECT_TRUE(log.WaitFor("member is [Refuse]", 10s));
}
