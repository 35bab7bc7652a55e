// tavrin-gsettings-bridge: makes a stock GNOME desktop a peer of settings synchronisation.
//
// usage: tavrin-gsettings-bridge [-v]    (-v: debug lines)
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "bridge/bridge.h"
#include "common/bus/call.h"
#include "common/bus/names.h"
#include "common/bus/connection.h"
#include "common/log.h"

int main(int argc, char** argv) {
    using namespace tavrin;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else {
            std::fprintf(stderr, "usage: %s [-v]\n", argv[0]);
            return 2;
        }
    }
    spdlog::set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %v");
    spdlog::set_level(verbose ? spdlog::level::debug : spdlog::level::info);
    spdlog::flush_on(spdlog::level::debug);

    // Ends on SIGTERM/SIGINT: the session's end, or the unit being stopped.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // Another desktop has settings daemons of its own, which the bridge must not displace.
    if (const char* desk = std::getenv("XDG_CURRENT_DESKTOP"); desk && *desk && !bridge::IsGnome(desk)) {
        LOG_INFO("not a GNOME session ({}); nothing to do", desk);
        return 0;
    }

    bus::StartMainLoop();
    auto conn = bus::SessionBus();
    if (!conn) {
        LOG_ERROR("no session bus: {}", conn.error().Text());
        return 1;
    }
    // Started both by the autostart entry and by the user unit: the first one serves.
    auto owner = bus::Call(*conn, bus::names::kBusName, bus::names::kBusPath, bus::names::kBusIface, "RequestName",
                           g_variant_new("(su)", bridge::kBridgeName, 4u /* DO_NOT_QUEUE */), "(u)");
    if (!owner) {
        LOG_ERROR("requesting {}: {}", bridge::kBridgeName, owner.error().Text());
        return 1;
    }
    if (guint32 got = 0; (g_variant_get(owner->get(), "(u)", &got), got) != 1 /* PRIMARY_OWNER */) {
        LOG_INFO("another bridge already serves this session");
        return 0;
    }
    bridge::Bridge bridge(*conn, {});
    if (auto r = bridge.Start(); !r) {
        LOG_ERROR("{}", r.error().Text());
        return 1;
    }
    LOG_INFO("ready");
    int sig = 0;
    sigwait(&stop, &sig);
    LOG_INFO("stopping on signal {}", sig);
    log::FlushAndExit(0);
}
