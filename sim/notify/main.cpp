// sim-notify: the desktop notification service as a stand-in. Owns com.tavrin.wnx.osd,
// serves com.tavrin.wnx.Notification.Notify (susssasa{sv}i) at /com/tavrin/wnx/Notification,
// prints each call as "NOTIFY <json of the arguments>" and answers an increasing id.
// Prints "READY" once it owns its name.
//
// usage: sim-notify [--fail]
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bus/connection.h"
#include "common/bus/object.h"
#include "lib/stop_signals.h"

using namespace tavrin;

int main(int argc, char** argv) {
    const bool fail = argc > 1 && std::strcmp(argv[1], "--fail") == 0;
    const tavrin::sim::StopSignals stop;
    bus::StartMainLoop();
    auto conn = bus::SessionBus();
    if (!conn) return 1;
    uint32_t next = 0;
    auto notify = [&](std::string app, uint32_t replaces, std::string icon, std::string summary, std::string body,
                      std::vector<std::string> actions, bus::VarMap hints, int32_t expiry) -> Result<uint32_t> {
        std::printf("NOTIFY %s\n", nlohmann::json({app, replaces, icon, summary, body, actions, hints.size(), expiry}).dump().c_str());
        std::fflush(stdout);
        if (fail) return Fail("notification refused by the stand-in");
        return ++next;
    };
    bus::Object obj;
    bus::ObjectSpec desc {.path = "/com/tavrin/wnx/Notification", .node_name = "com.tavrin.wnx.osd"};
    desc.interfaces.push_back({.name = "com.tavrin.wnx.Notification", .methods = {bus::Method("Notify", notify)}});
    if (!obj.Export(*conn, std::move(desc))) return 1;
    auto owned = bus::RequestName(*conn, "com.tavrin.wnx.osd");
    if (!owned || !*owned) return 1;
    std::printf("READY\n");
    std::fflush(stdout);
    stop.Wait();
    return 0;
}
