// The account object as the real daemon exports it, seen from outside with the system
// helper running.
#include <gtest/gtest.h>

#include "support/bus_client.h"
#include "support/daemon_harness.h"
#include "support/test_env.h"

using namespace tavrin::test;
using namespace std::chrono_literals;

TEST(AccountDaemon, ExportsTheAccountObjectLoggedOutWithTheHelpersMachineID) {
    DaemonHarness h;
    auto d = h.Start();
    ASSERT_TRUE(WaitForName(h.session.address(), "com.tavrin.tavrinid", 30s)) << h.Log();
    auto prop = [&](const char* name) {
        return CallAt(h.session.address(), "com.tavrin.tavrinid", "/com/tavrin/tavrinid",
                      "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "com.tavrin.tavrinid", name));
    };
    BusAnswer login = prop("IsLogin");
    ASSERT_TRUE(login.ok()) << login.Describe();
    EXPECT_FALSE(VariantReplyBool(login));
    auto hwid = VariantReplyValue<std::string>(prop("HardwareID"));
    ASSERT_TRUE(hwid);
    EXPECT_EQ(hwid->size(), 64u) << *hwid;
    // The first login notification fills the view (logged out: no user, not logged in). It
    // follows the export, so the name can be there a moment before it.
    BusAnswer info;
    EXPECT_TRUE(WaitFor(
        [&] {
            info = prop("UserInfo");
            return info.ok() && PrintVariant(info.reply).find("'IsLoggedIn': <false>") != std::string::npos;
        },
        10s))
        << PrintVariant(info.reply);
    BusAnswer unlock = CallAt(h.session.address(), "com.tavrin.tavrinid", "/com/tavrin/tavrinid",
                              "com.tavrin.tavrinid", "UnlockDevice", nullptr);
    EXPECT_EQ(unlock.error_name, "com.tavrin.tavrinid.UnlockDevice");
    EXPECT_EQ(unlock.error_text, "1002: not login");
}
