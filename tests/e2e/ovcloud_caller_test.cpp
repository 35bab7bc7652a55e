// Which application is calling, as the app file store asks the whitelist: the caller's
// executable path as the kernel resolved it, compared exactly. A program started through a
// symbolic link is the link's target, so listing the link does not admit it.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "cloud/whitelist.h"
#include "common/web/numbered_error.h"
#include "daemon/session_data.h"
#include "support/test_env.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(OVCloudCaller, TheCallerIsKnownByTheExecutableItReallyRuns) {
    test::DBusDaemon bus;
    test::TempDir dir("tavrin-links");
    const std::string target = test::BinaryDir() + "/sim/sim-app_callback";
    char real[PATH_MAX];
    ASSERT_NE(::realpath(target.c_str(), real), nullptr);
    const std::string link = dir / "notes";
    ASSERT_EQ(::symlink(real, link.c_str()), 0);
    test::Process app({.argv = {link, "com.example.Linked", "/com/example/Linked", "com.example.Linked.OnMessage"},
                       .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
    ASSERT_TRUE(app.WaitOutput("READY", 10s)) << app.Stderr();
    auto conn = test::ConnectBus(bus.address());

    daemon::SessionData sess;
    sess.Update([](daemon::SessionRecord& r) {
        r.UnionID = "union-1";
        r.OpenID = "open-1";
        r.OVCloudToken = "tok-1";
        r.Expiry = Timestamp::Now().AddNanos(3600'000'000'000);
    });

    struct Case {
        const char* name;
        std::string listed;
        bool admitted;
    } cases[] = {
        {"the executable itself", real, true},
        {"the link it was started through", link, false},
        {"the executable with a trailing slash", std::string(real) + "/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud::WhiteList wl;
        wl.Replace(cloud::BuildWhiteList({{.Name = "notes", .AppID = "app-notes", .BinPath = c.listed}}));
        auto item = wl.CheckDbusSender("com.example.Linked", conn.get(), &sess);
        if (c.admitted) {
            ASSERT_TRUE(item) << item.error().Text();
            EXPECT_EQ(item->AppID, "app-notes");
        } else {
            ASSERT_FALSE(item);
            EXPECT_TRUE(item.error().Is(web::ErrAccessForbidden)) << item.error().Text();
        }
    }

    // Without a session nobody is admitted, whatever the list says.
    daemon::SessionData none;
    cloud::WhiteList wl;
    wl.Replace(cloud::BuildWhiteList({{.Name = "notes", .AppID = "app-notes", .BinPath = real}}));
    auto item = wl.CheckDbusSender("com.example.Linked", conn.get(), &none);
    ASSERT_FALSE(item);
    EXPECT_TRUE(item.error().Is(web::ErrParamInvalid)) << item.error().Text();
}

}  // namespace
}  // namespace tavrin
