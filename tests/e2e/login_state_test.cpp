// The account object's login state as read by other parts of the daemon over the bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/bus/connection.h"
#include "daemon/dbus_proxy.h"
#include "daemon/login_state.h"
#include "support/log_capture.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::daemon;
using namespace tavrin::test;

namespace {

// Stands in for the account object: only its IsLogin property matters here.
template <typename T>
class Account final : public DBusCore {
public:
    std::string GetDBusInterface() const override { return "com.tavrin.tavrinid"; }
    std::string GetDBusName() const override { return "com.tavrin.tavrinid"; }
    std::string GetDBusPath() const override { return "/com/tavrin/tavrinid"; }
    std::vector<MethodSpec> MakeMethods() override { return {}; }
    std::vector<SignalSpec> MakeSignals() override { return {}; }
    PropSpec MakePropSpec() override { return {{GetDBusInterface(), {IsLogin}}}; }

    bus::Prop<T> IsLogin {"IsLogin"};
    DBusProxy proxy;
};

}  // namespace

TEST(LoginState, FollowsTheAccountObjectsProperty) {
    DBusDaemon bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    LogCapture log;

    EXPECT_FALSE(GetTavrinIDLoginState()) << "no account object on the bus";

    auto conn = ConnectBus(bus.address());
    {
        Account<bool> account;
        ASSERT_TRUE(account.proxy.SetupDBus(conn.get(), account));
        EXPECT_FALSE(GetTavrinIDLoginState());
        account.proxy.SetBoolProp(account.IsLogin, true);
        EXPECT_TRUE(GetTavrinIDLoginState());
        account.proxy.SetBoolProp(account.IsLogin, false);
        EXPECT_FALSE(GetTavrinIDLoginState());
    }
    {
        // A property of the wrong type is a failed conversion, logged and read as false.
        Account<std::string> odd;
        odd.IsLogin.Set("true");
        ASSERT_TRUE(odd.proxy.SetupDBus(conn.get(), odd));
        EXPECT_FALSE(GetTavrinIDLoginState());
        EXPECT_TRUE(log.Contains("IsLogin is not a bool")) << log.Text();
    }
}
