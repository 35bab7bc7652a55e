// sim-web: the vendor web services' stand-in as a program, for the sandbox and for tests
// that drive the daemons from outside. Listens on 127.0.0.1 and prints, on one line each,
//   PORT=<port>
//   CA=<path of the test CA certificates>    (with --tls; give it to clients as SSL_CERT_FILE)
// then serves until SIGINT or SIGTERM. Answers are scripted through the control paths:
//   POST /_sim/script   {"path": "/x", "times": 0, "reply": {"envelope": {...}} or
//                        {"status": 500, "body": "...", "delay_ms": 0, "fault": "close"|"cut"|"stall", ...}}
//   GET  /_sim/requests[?path=/x]   the recorded requests
//   POST /_sim/reset                forget scripts and requests
// The account service's local-binding routes are served too (lib/account_service.h), and
// the cloud login and session renewal of one test account (POST /api/v0/login, GET
// /api/v0/refresh; lib/cloud_session_routes.h).
//
// The account-management, binding and unlock routes (lib/account_routes.h) are served too;
// the unlock route only with --devmode-fixtures DIR (tests/fixtures/devmode).
//
// usage: sim-web [--tls] [--port N] [--devmode-fixtures DIR]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <memory>

#include "lib/account_routes.h"
#include "lib/account_service.h"
#include "lib/cloud_service_routes.h"
#include "lib/cloud_session_routes.h"
#include "lib/file_storage_routes.h"
#include "lib/stop_signals.h"
#include "lib/web_server.h"

int main(int argc, char** argv) {
    tavrin::sim::WebServer::Options opts{.control = true};
    const char* devmode_fixtures = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tls") == 0) {
            opts.tls = true;
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            opts.port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--devmode-fixtures") == 0 && i + 1 < argc) {
            devmode_fixtures = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--tls] [--port N] [--devmode-fixtures DIR]\n", argv[0]);
            return 2;
        }
    }
    // Wait for the stop signals synchronously, before any server thread exists.
    const tavrin::sim::StopSignals stop;
    try {
        tavrin::sim::WebServer web(opts);
        tavrin::sim::AccountService account(web);  // the local-binding routes
        // The cloud login accepts the code "auth-code-1" (see cloud_session_routes.h).
        tavrin::sim::CloudSessionService cloud(web);
        tavrin::sim::AccountRoutes manage(web, account);
        std::unique_ptr<tavrin::sim::UnlockService> unlock;
        if (devmode_fixtures) unlock = std::make_unique<tavrin::sim::UnlockService>(web, devmode_fixtures);
        // Whitelist, messages, logouts, union token, login key, nickname
        // (lib/cloud_service_routes.h).
        tavrin::sim::CloudServiceRoutes cloud_service(web);
        tavrin::sim::FileStorageRoutes files(web, [&cloud](const std::string& t) { return t == cloud.CurrentToken(); }, {.tls = opts.tls});  // app file store (lib/file_storage_routes.h)
        std::printf("PORT=%d\n", web.port());
        if (opts.tls) {
            // The object store made a test CA of its own: clients get one file trusting both,
            // next to the web server's CA (removed with it).
            const std::string bundle = web.ca_file().substr(0, web.ca_file().rfind('/') + 1) + "cas.pem";
            std::ofstream out(bundle);
            out << std::ifstream(web.ca_file()).rdbuf() << std::ifstream(files.Store().ca_file()).rdbuf();
            if (!out.flush()) throw std::runtime_error("cannot write " + bundle);
            std::printf("CA=%s\n", bundle.c_str());
        }
        std::fflush(stdout);
        stop.Wait();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sim-web: %s\n", e.what());
        return 1;
    }
    return 0;
}
