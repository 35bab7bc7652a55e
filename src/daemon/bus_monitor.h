// The bus-traffic monitor of an exported object: a private session connection that
// eavesdrops the calls, replies and errors of the object's interface and logs, at debug
// level, the executables of sender and receiver with the interface and member. Message
// bodies are never logged.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <thread>

namespace tavrin::daemon {

class BusMonitor {
public:
    struct State;
    BusMonitor(std::shared_ptr<State> st, std::thread task);
    // Closes the private connection and ends the monitor's task.
    ~BusMonitor();
    BusMonitor(const BusMonitor&) = delete;
    BusMonitor& operator=(const BusMonitor&) = delete;

private:
    std::shared_ptr<State> st_;
    std::thread task_;
};

// Starts the monitor for `iface`; identities are resolved over `conn` (the shared
// connection). The private connection and its match rules are set up before this
// returns; when either fails the process ends with status 1, so an object is never left
// exported without its monitor.
std::unique_ptr<BusMonitor> DbusCallMonitor(GDBusConnection* conn, const std::string& iface);

}  // namespace tavrin::daemon
