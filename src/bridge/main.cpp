// tavrin-gsettings-bridge: makes a stock GNOME desktop a peer of settings synchronisation.
//
// usage: tavrin-gsettings-bridge [-v]    (-v: debug lines)
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstring>

#include "bridge/bridge.h"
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

    bus::StartMainLoop();
    auto conn = bus::SessionBus();
    if (!conn) {
        LOG_ERROR("no session bus: {}", conn.error().Text());
        return 1;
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
