// The system helper under test: a test root (optionally filled from one of the hardware
// fixture roots), a private bus acting as the system bus on which the helper is started
// on demand with that root, and the stand-in lsblk, lspci and lsusb first on PATH.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/glib_ptr.h"
#include "support/bus_client.h"  // BusAnswer, CallOn, SignalRecorder: helper tests use them all
#include "support/test_env.h"

namespace tavrin::test {

// tests/fixtures/hardware in the source tree.
std::string HardwareFixtures();

// Environment for a bus that starts the helper on demand: the test root, and the stand-in
// lsblk, lspci and lsusb first on PATH (unless `env` names a PATH).
std::map<std::string, std::string> HelperBusEnv(const SysRootDir& root, std::map<std::string, std::string> env = {});
// Lets `bus` start the helper on the first call to its name.
void InstallHelperService(const DBusDaemon& bus);

class HelperEnv {
public:
    struct Options {
        std::string fixture;      // a directory of tests/fixtures/hardware/roots, or empty
        std::string settings_ini; // the settings file, or the default
        std::map<std::string, std::string> env;  // more environment for the bus and the helper
        bool activatable = true;  // install the activation file
    };
    explicit HelperEnv(Options opts);
    HelperEnv() : HelperEnv(Options {}) {}
    ~HelperEnv();

    const SysRootDir& root() const { return *root_; }
    const std::string& address() const { return bus_->address(); }
    // The test's own connection (Call uses it).
    GDBusConnection* conn() const { return conn_; }
    // Environment for a helper or client process: the test root, PATH and the bus.
    std::map<std::string, std::string> Env() const;

    // Calls a method of the helper (started on demand) on a connection of the test.
    BusAnswer Call(const std::string& method, GVariant* args, const std::string& iface = "com.tavrin.sync.Helper");
    // The helper's log file under the test root.
    std::string HelperLog() const;
    // Starts the helper directly (not through the bus).
    std::unique_ptr<Process> StartHelper() const;

private:
    Options opts_;
    std::unique_ptr<SysRootDir> root_;
    std::unique_ptr<DBusDaemon> bus_;
    GDBusConnection* conn_ = nullptr;
};

}  // namespace tavrin::test
