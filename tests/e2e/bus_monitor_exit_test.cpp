// A monitor that cannot be set up ends the process with status 1: an object is never left
// exported without its monitor while debug lines are written. Without them no monitor is
// started at all. Each case exports in a forked child, so this file holds nothing that
// starts GLib's bus threads in the test process before the fork.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/log.h"
#include "support/test_env.h"
#include "support/test_object.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

// In the child: log to standard error (where the death test looks) at `level`, export one
// object on `bus`, with the session bus address of the moment set to `monitor_bus`.
void ExportWithMonitorOn(const std::string& bus, const std::string& monitor_bus,
                         spdlog::level::level_enum level = spdlog::level::debug) {
    auto logger = std::make_shared<spdlog::logger>("child", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("%v");
    logger->set_level(level);
    tavrin::log::SetLogger(logger);
    auto conn = ConnectBus(bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", monitor_bus.c_str(), 1);
    TestObject obj("com.tavrin.test.Refused");
    auto r = obj.proxy.SetupDBus(conn.get(), obj);
    // Reaching this point means the process went on without its monitor.
    std::fprintf(stderr, "export returned: %s\n", r ? "ok" : r.error().Text().c_str());
    std::_Exit(0);
}

}  // namespace

TEST(BusMonitorExit, BusRefusingTheMatchRulesEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // A bus that grants no match rules refuses the monitor's eavesdropping rules.
    DBusDaemon bus("session", {}, "  <limit name=\"max_match_rules_per_connection\">0</limit>\n");
    EXPECT_EXIT(ExportWithMonitorOn(bus.address(), bus.address()), testing::ExitedWithCode(1),
                "Failed to add match:");
    // The object had been exported and had its name before the monitor ended everything.
}

TEST(BusMonitorExit, UnreachableSessionBusEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");
    DBusDaemon bus;
    TempDir nowhere;
    EXPECT_EXIT(ExportWithMonitorOn(bus.address(), "unix:path=" + (nowhere / "no-socket")),
                testing::ExitedWithCode(1), "Failed to connect to session bus:");
}

TEST(BusMonitorExit, WithoutDebugLinesNoMonitorIsStarted) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // The same refusing bus: nothing asks it for the rules, and the export goes through.
    DBusDaemon bus("session", {}, "  <limit name=\"max_match_rules_per_connection\">0</limit>\n");
    EXPECT_EXIT(ExportWithMonitorOn(bus.address(), bus.address(), spdlog::level::info), testing::ExitedWithCode(0),
                "export returned: ok");
}
