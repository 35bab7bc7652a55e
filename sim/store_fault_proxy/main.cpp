// sim-store_fault_proxy: the store's fault proxy (lib/store_fault_proxy.h) as a program, for
// the sandbox and for tests that drive the daemons from outside. Passes every request on to
// the S3-compatible store at UPSTREAM, prints
//   PORT=<port>
// and serves until SIGINT or SIGTERM. Faults are armed over HTTP on the same port:
//   curl -d '{"method":"PUT","key":"*/index.*","kind":"503"}' http://127.0.0.1:PORT/_fault/arm
//   curl -X POST http://127.0.0.1:PORT/_fault/clear
//   curl http://127.0.0.1:PORT/_fault/fired
//
// usage: sim-store_fault_proxy --upstream http://127.0.0.1:PORT [--port N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "lib/stop_signals.h"
#include "lib/store_fault_proxy.h"

int main(int argc, char** argv) {
    std::string upstream;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--upstream") == 0 && i + 1 < argc) {
            upstream = argv[++i];
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else {
            upstream.clear();
            break;
        }
    }
    if (upstream.empty()) {
        std::fprintf(stderr, "usage: %s --upstream http://127.0.0.1:PORT [--port N]\n", argv[0]);
        return 2;
    }
    // Wait for the stop signals synchronously, before any server thread exists.
    const tavrin::sim::StopSignals stop;
    try {
        tavrin::sim::StoreFaultProxy proxy(upstream, port);
        std::printf("PORT=%d\n", proxy.port());
        std::fflush(stdout);
        stop.Wait();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sim-store_fault_proxy: %s\n", e.what());
        return 1;
    }
    return 0;
}
