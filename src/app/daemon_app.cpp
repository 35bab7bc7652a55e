#include "app/daemon_app.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "account/account.h"
#include "cloud/ovcloud_daemon.h"
#include "common/bus/connection.h"
#include "common/log.h"
#include "app/instance_lock.h"
#include "app/options.h"
#include "daemon/account_state.h"
#include "daemon/helper_client.h"
#include "daemon/session_data.h"
#include "sync/sync_daemon.h"

namespace tavrin::app {
namespace {

using daemon::GlobalSession;
using daemon::LogJSON;

// Releases the instance lock on every return from the entry.
struct LockRelease {
    InstanceLock& lock;
    ~LockRelease() {
        if (auto r = lock.Release(); !r) LOG_WARN("failed to lock lockName : {}", r.error().Text());
    }
};

// Exit condition of the idle watchdog: stay while an account is logged in.
bool NoSessionLeft() {
    if (GlobalSession().UserID() <= 0) {
        LOG_INFO("ovDaemon session 不存在");
        return true;
    }
    LOG_INFO("ovDaemon session 存在");
    return false;
}

void StartExitWaiter(bus::ExitQueue q) {
    std::thread([q] {
        q->Receive();
        LOG_INFO("退出前...");
        log::FlushAndExit(0);
    }).detach();
}

}  // namespace

int RunDaemon(int argc, char** argv) {
    // Bus calls run on a handful of worker threads; sharing two heaps instead of one per
    // thread keeps a burst from leaving a heap behind per thread it used.
    mallopt(M_ARENA_MAX, 2);
    log::Init("daemon-", argc > 0 ? argv[0] : "tavrin-tavrinid-daemon");

    auto parsed = ParseDaemonOptions(std::vector<std::string>(argv, argv + argc));
    if (!parsed.options) return parsed.exit_status;
    const DaemonOptions opts = *parsed.options;

    InstanceLock lock(InstanceLock::PathFor(::getuid()));
    if (auto r = lock.TryLock(); !r) {
        if (r.error().Is(InstanceLock::kHeldTag)) LOG_FATAL("quit with another process running");
        LOG_FATAL("failed to start: {}", r.error().Text());
    }
    LockRelease release {lock};

    bus::StartMainLoop();

    namespace helper_client = daemon::helper_client;
    if (auto r = helper_client::Init(); !r) {
        LOG_ERROR("failed to init helper:{}", r.error().Text());
        return 0;
    }
    auto hardware = helper_client::GetHardware();
    if (!hardware) {
        LOG_ERROR("failed to get hardware info:{}", hardware.error().Text());
        return 0;
    }
    // Shared read-only by the service objects.
    const Hardware hw = std::move(*hardware);
    GlobalSession().Update([&](daemon::SessionRecord& r) { r.HardwareID = hw.ID; });

    // The three objects share the account's state; like them it lives as long as the
    // process, since their bus methods and background tasks refer to it.
    daemon::AccountState& state = *std::make_unique<daemon::AccountState>().release();
    auto ov = cloud::Daemon::NewOVCloudDaemon(hw, GlobalSession(), state);
    // Without the cloud service there is nothing to serve: a failure, not a quiet exit.
    if (!ov) LOG_FATAL("failed to new daemon:{}", ov.error().Text());
    cloud::Daemon& ovcloud = *ov->release();
    auto id = account::Account::NewClient(hw, GlobalSession(), state);
    if (!id) {
        LOG_ERROR("failed to new tavrinid:{}", id.error().Text());
        return 0;
    }
    account::Account& tavrinid = *id->release();  // lives as long as the process, like the cloud service
    // Logged after the record was loaded from the keyring, without its secrets.
    LOG_DEBUG("session={}", LogJSON(GlobalSession().Snapshot()));

    // Its constructor ends the process when the session bus is missing.
    // Lives as long as the process.
    sync::Daemon& syncd = *sync::Daemon::NewSyncDaemon(hw, GlobalSession(), state)->release();

    StartExitWaiter(bus::GracefulExit(NoSessionLeft));

    if (auto r = ovcloud.Export(); !r) LOG_ERROR("ovcloudSetupDbusfunc fail err={}", r.error().Text());
    if (auto r = syncd.Export(); !r) LOG_ERROR("syncSetupDbusfunc fail err={}", r.error().Text());
    if (auto r = tavrinid.Export(); !r) LOG_ERROR("tavrinIDSetupDbusfunc fail err={}", r.error().Text());

    (void)ovcloud.MonitorLogin();
    LOG_INFO("ovcloud 登陆信号初始化完毕....");
    LOG_INFO("sync 登陆信号初始化完毕....");
    LOG_INFO("所有dbus 导出完毕....");
    ovcloud.TaskDealing();
    tavrinid.NotifyLoginChange();
    syncd.NotifyLoginChange();
    ovcloud.OVCloudTokenErrLogout();

    // The sync timer loop runs on the main task for the life of the process.
    syncd.StartTimer(opts.sync_interval);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace tavrin::app
