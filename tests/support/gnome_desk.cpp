/*
 * Sets up a separate GNOME settings world on a given bus and runs programs in it. The constructor
 * makes the desk's directories and writes the service file through which the bus starts dconf.
 * Env() describes the same directories to the clients, so the gsettings tool, the bridge and dconf
 * agree on where settings live. Kept() reads the bridge's records straight from the state
 * directory.
 */
#include "support/gnome_desk.h"

#include <sys/stat.h>

#include <filesystem>

namespace tavrin::test {

namespace fs = std::filesystem;

GnomeDesk::GnomeDesk(const DBusDaemon& bus, Options opts) : bus_(bus.address()), opts_(std::move(opts)) {
    // The directories must exist before dconf or a client uses them; the runtime one is then
    // limited to its owner, as the XDG specification asks.
    for (const char* d : {"config", "state", "data", "cache", "runtime"}) fs::create_directories(dirs_ / d);
    ::chmod((dirs_ / "runtime").c_str(), 0700);
    // The bus starts dconf with the desk's directories, whatever its own environment.
    std::string exec = "/usr/bin/env";
    // Env() can be called here because every member is already initialised. The pairs are joined
    // unquoted, so the paths must hold no spaces.
    for (const auto& [k, v] : Env())
        if (k.rfind("XDG_", 0) == 0) exec += " " + k + "=" + v;
    exec += " /usr/libexec/dconf-service";
    WriteFile(bus.service_dir() + "/ca.desrt.dconf.service",
              "[D-BUS Service]\nName=ca.desrt.dconf\nExec=" + exec + "\n");
}

std::map<std::string, std::string> GnomeDesk::Env() const {
    std::map<std::string, std::string> env {
        {"DBUS_SESSION_BUS_ADDRESS", bus_},
        {"XDG_CONFIG_HOME", dirs_ / "config"},
        {"XDG_STATE_HOME", dirs_ / "state"},
        {"XDG_DATA_HOME", dirs_ / "data"},
        {"XDG_CACHE_HOME", dirs_ / "cache"},
        {"XDG_RUNTIME_DIR", dirs_ / "runtime"},
        {"GSETTINGS_BACKEND", "dconf"},
    };
    if (!opts_.schema_dir.empty()) {
        // Without the system's data directories only the given schemas exist.
        env["GSETTINGS_SCHEMA_DIR"] = opts_.schema_dir;
        env["XDG_DATA_DIRS"] = dirs_ / "data";
    }
    return env;
}

std::string GnomeDesk::Get(const std::string& schema, const std::string& key) const {
    // An empty string setting is printed as a pair of quotes, so it differs from the "" returned
    // on failure.
    return RunCommand({"gsettings", "get", schema, key}, Env()).value_or("");
}

bool GnomeDesk::Set(const std::string& schema, const std::string& key, const std::string& value) const {
    return RunCommand({"gsettings", "set", schema, key, value}, Env()).has_value();
}

std::unique_ptr<Process> GnomeDesk::StartBridge(const std::map<std::string, std::string>& extra) const {
    auto env = Env();
    for (const auto& [k, v] : extra) env[k] = v;
    return std::make_unique<Process>(
        Process::Options {.argv = {BinaryDir() + "/tavrin-gsettings-bridge", "-v"}, .env = env});
}

std::string GnomeDesk::Kept(const std::string& account, const std::string& module) const {
    // The path starts at the desk's XDG_STATE_HOME: account "a" and module "m" give
    // state/tavrin-gsettings-bridge/a/m.json.
    return ReadFile(dirs_ / ("state/tavrin-gsettings-bridge/" + account + "/" + module + ".json"));
}

void GnomeDesk::CompileSchemasWithout(const std::string& dir, const std::vector<std::string>& left_out) {
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator("/usr/share/glib-2.0/schemas")) {
        const std::string name = e.path().filename();
        // The installed compiled file would bring the left-out schemas back; a new one is built
        // from the copied sources below.
        if (name == "gschemas.compiled") continue;
        bool skip = false;
        // Matches anywhere in the file name: "peripherals" drops
        // org.gnome.desktop.peripherals.gschema.xml, and an empty entry would drop every file.
        for (const auto& l : left_out) skip = skip || name.find(l) != std::string::npos;
        if (!skip) fs::copy_file(e.path(), dir + "/" + name, fs::copy_options::overwrite_existing);
    }
    RunCommand({"glib-compile-schemas", dir});
}

}  // namespace tavrin::test
