// Caller identification on a private bus: real programs call an exported object, which
// looks up the executable behind the caller's unique name.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "common/caller.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/test_object.h"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Starts real programs against an exported object and checks which executable GetDbusSender finds
// behind a bus name. CallFrom runs a gdbus binary, or a copy of it elsewhere, whose call reaches a
// handler in the test process; the handler looks up the sender and the path travels back in the
// printed reply. For a caller that is already gone, the result comes back through a promise
// instead, as no client is left to receive it.
constexpr const char* kIface = "com.tavrin.test.Caller";

class CallerIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        conn_ = ConnectBus(bus_.address());
        obj_ = std::make_unique<TestObject>(kIface);
        GDBusConnection* conn = conn_.get();
        obj_->methods.push_back(Method("WhoAmI", [conn](const Sender& s) -> Result<std::string> {
            return GetDbusSender(s.name, conn);
        }));
        // Looks the caller up only after its process has gone.
        obj_->methods.push_back(Method("LookUpAfterExit", [this, conn](const Sender& s) -> Result<> {
            // The result of the wait is not checked: after 20 seconds the lookup runs even if the
            // name still has an owner.
            WaitFor([&] { return !NameHasOwner(bus_.address(), s.name); }, 20s);
            // A promise takes one value only, so a test may call this method once.
            late_.set_value(GetDbusSender(s.name, conn));
            return {};
        }));
        ASSERT_TRUE(obj_->proxy.SetupDBus(conn_.get(), *obj_));
    }

    // Runs `program` as a gdbus client calling `method`; answers its standard output.
    std::string CallFrom(const std::string& program, const std::string& method, int timeout_s = 20) {
        // Neither the exit status nor an unfinished wait is reported. A failed call shows up as
        // output that differs from the expected text.
        Process p({.argv = {program, "call", "--address", bus_.address(), "--dest", kIface, "--object-path",
                            obj_->GetDBusPath(), "--method", std::string(kIface) + "." + method, "--timeout",
                            std::to_string(timeout_s)}});
        p.Wait(60s);
        return p.Stdout();
    }

    DBusDaemon bus_;
    // Members are destroyed in reverse order, so the object goes before the connection it is
    // exported on, and the connection before the bus.
    GObjectPtr<GDBusConnection> conn_;
    std::unique_ptr<TestObject> obj_;
    std::promise<Result<std::string>> late_;
};

}  // namespace

TEST_F(CallerIdentityTest, ProgramIsIdentifiedByItsExecutable) {
    // A desktop program is a fixture below the test root, where a caller check compares.
    SysRootDir root;
    const std::string program = root / "/usr/bin/wnx-control-center";
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file("/usr/bin/gdbus", program);
    // The copy must be executable by its owner to be started as a program.
    fs::permissions(program, fs::perms::owner_all);

    // gdbus prints the reply as a tuple, which gives the quotes, the comma and the newline. The
    // path is made canonical because the lookup answers with links resolved.
    EXPECT_EQ(CallFrom(program, "WhoAmI"), "('" + fs::canonical(program).string() + "',)\n");
}

TEST_F(CallerIdentityTest, ProgramStartedThroughALinkIsItsTarget) {
    TempDir dir;
    const std::string target = dir / "real-program";
    fs::copy_file("/usr/bin/gdbus", target);
    fs::permissions(target, fs::perms::owner_all);
    fs::create_symlink(target, dir / "link-to-program");

    EXPECT_EQ(CallFrom(dir / "link-to-program", "WhoAmI"), "('" + fs::canonical(target).string() + "',)\n");
}

TEST_F(CallerIdentityTest, CallerThatHasExitedIsAnError) {
    LogCapture log;
    // The client gives up after one second and exits; the lookup runs after that.
    CallFrom("gdbus", "LookUpAfterExit", 1);
    // The 30 seconds cover the handler's own limit of 20 seconds, so a slow exit of the client
    // still yields a result.
    auto result = late_.get_future();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    auto who = result.get();
    ASSERT_FALSE(who) << "identified as " << *who;
    EXPECT_TRUE(log.Contains("CheckSender get pid error:[")) << log.Text();
}

TEST_F(CallerIdentityTest, ConnectionThatHasClosedIsAnError) {
    // This caller lives in the test process itself, so the expected executable and process id are
    // the test's own.
    auto client = ConnectBus(bus_.address());
    const std::string name = g_dbus_connection_get_unique_name(client.get());
    auto alive = GetDbusSender(name, conn_.get());
    ASSERT_TRUE(alive) << alive.error().Text();
    EXPECT_EQ(*alive, fs::canonical("/proc/self/exe").string());
    auto pid = GetConnPID(conn_.get(), name);
    ASSERT_TRUE(pid);
    EXPECT_EQ(*pid, static_cast<uint32_t>(::getpid()));

    g_dbus_connection_close_sync(client.get(), nullptr, nullptr);
    // The bus notices the closed connection in its own time; a lookup made at once could still
    // find the name.
    ASSERT_TRUE(WaitFor([&] { return !NameHasOwner(bus_.address(), name); }, 10s));
    auto gone = GetDbusSender(name, conn_.get());
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is("org.freedesktop.DBus.Error.NameHasNoOwner")) << gone.error().Text();
}

TEST_F(CallerIdentityTest, NoConnectionIsAnInputError) {
    LogCapture log;
    // The name has the form of a unique name, which leaves the null connection as the bad input.
    auto r = GetDbusSender(":1.1", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "input param error");
    EXPECT_TRUE(log.Contains("CheckSender input param error."));
}
