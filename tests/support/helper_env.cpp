/*
 * Prepares a test root and a private bus for the system helper, and calls the helper over a
 * connection of the test. HelperBusEnv() supplies the common environment both to the bus, which
 * passes it to helpers it starts, and to helpers started directly. The constructor goes from root
 * to bus to connection, since each step needs the one before; the destructor takes them down in
 * reverse.
 */
#include "support/helper_env.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tavrin::test {

std::string HardwareFixtures() { return SourceDir() + "/tests/fixtures/hardware"; }

// The test root always replaces a TAVRIN_SYSROOT in `env`, while PATH and the OAuth address are
// filled in only when absent. An inherited PATH of /usr/bin becomes the fixtures' bin directory, a
// colon, then /usr/bin.
std::map<std::string, std::string> HelperBusEnv(const SysRootDir& root, std::map<std::string, std::string> env) {
    env["TAVRIN_SYSROOT"] = root.path();
    const char* path = std::getenv("PATH");
    if (!env.contains("PATH")) env["PATH"] = HardwareFixtures() + "/bin:" + (path ? path : "/usr/bin:/bin");
    // Web requests go to the loopback only: without a stand-in, to a port nobody serves.
    if (!env.contains("TAVRINID_OAUTH_URI")) env["TAVRINID_OAUTH_URI"] = "http://127.0.0.1:1";
    return env;
}

void InstallHelperService(const DBusDaemon& bus) {
    std::string service = ReadFile(SourceDir() + "/data/com.tavrin.sync.Helper.service.in");
    const std::string key = "@CMAKE_INSTALL_FULL_BINDIR@";
    // The template must contain the placeholder: without it find() gives npos and replace()
    // throws. Only the first occurrence is replaced.
    service.replace(service.find(key), key.size(), BinaryDir());
    WriteFile(bus.service_dir() + "/com.tavrin.sync.Helper.service", service);
}

HelperEnv::HelperEnv(Options opts) : opts_(std::move(opts)) {
    root_ = std::make_unique<SysRootDir>(opts_.settings_ini);
    if (!opts_.fixture.empty()) {
        // Fixture files replace those already in the root, and are in place before the bus can
        // start a helper.
        fs::copy(HardwareFixtures() + "/roots/" + opts_.fixture, root_->path(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    bus_ = std::make_unique<DBusDaemon>("system", HelperBusEnv(*root_, opts_.env));
    if (opts_.activatable) InstallHelperService(*bus_);
    conn_ = ConnectTo(bus_->address());
}

HelperEnv::~HelperEnv() {
    // The root is a member destroyed after this body, so its directory outlasts the bus.
    if (conn_) {
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
    }
    // The bus goes first: a helper it started loses its bus and ends.
    bus_.reset();
}

std::map<std::string, std::string> HelperEnv::Env() const {
    auto env = HelperBusEnv(*root_, opts_.env);
    // Set last, so an address in the options cannot lead clients away from this bus.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_->address();
    return env;
}

BusAnswer HelperEnv::Call(const std::string& method, GVariant* args, const std::string& iface) {
    return CallOn(conn_, "com.tavrin.sync.Helper", "/com/tavrin/sync/Helper", iface, method, args);
}

std::string HelperEnv::HelperLog() const {
    return ReadFile(root_->path() + "/var/log/tavrin-tavrinid-daemon/helper-tavrin-sync-helper_6.0.log");
}

std::unique_ptr<Process> HelperEnv::StartHelper() const {
    return std::make_unique<Process>(Process::Options {.argv = {BinaryDir() + "/tavrin-sync-helper"}, .env = Env()});
}

}  // namespace tavrin::test
