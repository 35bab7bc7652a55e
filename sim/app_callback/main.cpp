// sim-app_callback: an application with a message callback. Owns NAME, serves
// METHOD ("interface.member", one argument "ay") at PATH, and prints each message as
// "MSG <bytes>" on one line. With --hang it never answers.
// Prints "READY" once it owns its name.
//
// usage: sim-app_callback NAME PATH METHOD [--hang]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/bus/connection.h"
#include "common/bus/object.h"
#include "lib/stop_signals.h"

using namespace tavrin;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s NAME PATH METHOD [--hang]\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1], path = argv[2], method = argv[3];
    const bool hang = argc > 4 && std::strcmp(argv[4], "--hang") == 0;
    const auto dot = method.rfind('.');
    if (dot == std::string::npos) return 2;
    const tavrin::sim::StopSignals stop;
    bus::StartMainLoop();
    auto conn = bus::SessionBus();
    if (!conn) return 1;
    auto on_msg = [hang](std::vector<uint8_t> bytes) -> Result<> {
        std::printf("MSG %s\n", std::string(bytes.begin(), bytes.end()).c_str());
        std::fflush(stdout);
        if (hang) std::this_thread::sleep_for(std::chrono::hours(1));
        return {};
    };
    bus::Object obj;
    bus::ObjectSpec desc {.path = path, .node_name = name};
    desc.interfaces.push_back({.name = method.substr(0, dot), .methods = {bus::Method(method.substr(dot + 1), on_msg)}});
    if (!obj.Export(*conn, std::move(desc))) return 1;
    auto owned = bus::RequestName(*conn, name);
    if (!owned || !*owned) return 1;
    std::printf("READY\n");
    std::fflush(stdout);
    stop.Wait();
    return 0;
}
