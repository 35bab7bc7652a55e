// PolicyKit's answers as checkAuth reports them, and the file-attribute tool's fallback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/bus/connection.h"
#include "helper/auth.h"
#include "support/helper_env.h"
#include "support/log_capture.h"

using namespace tavrin;
using namespace tavrin::helper;
using namespace tavrin::test;

namespace {

// One private system bus for this program: the shared system connection is made once.
class CheckAuth : public testing::Test {
protected:
    // The daemon starts and its address enters the environment before the first test asks for the
    // system bus. A daemon per test would not work, as later tests would still hold a connection
    // to the first one.
    static void SetUpTestSuite() {
        bus_ = new DBusDaemon("system");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }
    // The unique name of this program's own connection, passed to checkAuth as the caller to be
    // judged. The result of SystemBus() is dereferenced unchecked, so the daemon must be running.
    static std::string Me() { return g_dbus_connection_get_unique_name(*bus::SystemBus()); }
    static DBusDaemon* bus_;
};
DBusDaemon* CheckAuth::bus_ = nullptr;

TEST_F(CheckAuth, AnswersOfPolicyKit) {
    {
        PolkitMock polkit(bus_->address());
        polkit.SetAllowed({kUserAdminAction});
        EXPECT_TRUE(checkAuth(kUserAdminAction, Me()));
        auto other = checkAuth("com.tavrin.other-action", Me());
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().Text(), "Policykit authentication failed");
    }
    {
        PolkitMock polkit(bus_->address());
        polkit.Dismiss();
        LogCapture log(spdlog::level::debug);
        auto dismissed = checkAuth(kUserAdminAction, Me());
        ASSERT_FALSE(dismissed);
        // A dismissed dialog is told from a refusal by an empty text and the tag; a refusal
        // carries a readable message instead.
        EXPECT_EQ(dismissed.error().Text(), "");
        EXPECT_TRUE(dismissed.error().Is(kAuthDismissedTag));
        EXPECT_EQ(log.Text().find("getDetailsKey fail"), std::string::npos);
    }
}

TEST_F(CheckAuth, RefusalWithoutDismissalIsLogged) {
    // SetAllowed is not called, so the action is refused without any sign of a dismissal. The
    // lookup of that detail then fails and leaves the log line checked below.
    PolkitMock polkit(bus_->address());
    LogCapture log(spdlog::level::debug);
    auto refused = checkAuth(kUserAdminAction, Me());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "Policykit authentication failed");
    EXPECT_NE(log.Text().find("getDetailsKey fail err=key dont exist in details,sysBusName=" + Me()), std::string::npos)
        << log.Text();
}

TEST_F(CheckAuth, NoPolicyKitOnTheBus) {
    LogCapture log(spdlog::level::debug);
    auto r = checkAuth(kUserAdminAction, Me());
    ASSERT_FALSE(r);
    // A failed call must have a text, since an empty one is what a dismissal gives.
    EXPECT_NE(r.error().Text(), "");
    EXPECT_NE(log.Text().find("call check auth failed, err:"), std::string::npos);
    EXPECT_NE(log.Text().find("checkAuthByPolkit fail err="), std::string::npos);
}

// chattr stand-ins under a test root record how they were called.
TEST(ModifyFileAttr, FallsBackToTheSecondProgram) {
    // Each run appends the program's path, its arguments and a bar, such as "/usr/bin/chattr +i
    // /f|" behind the root's path. The script finds its log through TAVRIN_SYSROOT, so the
    // variable must be passed on to the child.
    const std::string recorder = "#!/bin/sh\nprintf '%s %s|' \"$0\" \"$*\" >> \"$TAVRIN_SYSROOT/chattr.log\"\n";
    struct Case {
        const char* what;
        std::optional<std::string> usr_bin, bin;  // script bodies; none: missing
        std::string runs;                          // what ran, in order
        std::size_t logged_failures;
    } cases[] = {
        {"first works", recorder, recorder, "/usr/bin/chattr +i /f|", 0},
        {"first missing", std::nullopt, recorder, "/bin/chattr +i /f|", 1},
        {"first fails", recorder + "echo nope; exit 1\n", recorder, "/usr/bin/chattr +i /f|/bin/chattr +i /f|", 1},
        {"both missing", std::nullopt, std::nullopt, "", 2},
    };
    for (const auto& c : cases) {
        // A new root for each case means that neither programs nor log lines of an earlier case
        // can be seen.
        SysRootDir root;
        ::setenv("TAVRIN_SYSROOT", root.path().c_str(), 1);
        if (c.usr_bin) root.Write("/usr/bin/chattr", *c.usr_bin, 0755);
        if (c.bin) root.Write("/bin/chattr", *c.bin, 0755);
        LogCapture log(spdlog::level::debug);
        ModifyFileAttr("/f", "+i");
        // When neither program ran there is no log file and ReadFile gives "", which is what the
        // last case expects.
        std::string runs = ReadFile(root / "/chattr.log");
        // Programs are named by their place under the test root.
        for (std::string::size_type at; (at = runs.find(root.path())) != std::string::npos;)
            runs.erase(at, root.path().size());
        EXPECT_EQ(runs, c.runs) << c.what;
        std::size_t failures = 0;
        // Counts the matches, stepping one character past each start so that the search moves on.
        // One line is expected per program that failed or was missing, so the last case gives two.
        for (std::string::size_type at = 0; (at = log.Text().find("Failed to modify file attr:+i", at)) != std::string::npos; ++at)
            ++failures;
        EXPECT_EQ(failures, c.logged_failures) << c.what << "\n" << log.Text();
        ::unsetenv("TAVRIN_SYSROOT");
    }
}

}  // namespace
