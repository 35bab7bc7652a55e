/*
 * Builds the surroundings of a daemon process from a test root, two private buses and a temp
 * directory, then starts the daemon inside them. Env() gathers the addresses and paths of those
 * parts, and Start() hands the result to the new process. LogPath() and LockPath() rebuild file
 * names from the same parts and the user's id. StartSettingsDaemon() stands apart: it takes its
 * environment from the caller.
 */
#include "support/daemon_harness.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/helper_env.h"

namespace tavrin::test {

// Members are built in the order of their declaration: both buses take their environment from
// root, so root must stay declared before them.
DaemonHarness::DaemonHarness(const std::string& settings_ini, bool with_helper)
    : root(settings_ini), session("session", root.Env()), system("system", HelperBusEnv(root)) {
    // The cloud service reads the system's edition and version at start.
    root.Write("/etc/os-version", "[Version]\nEditionName=Professional\nMajorVersion=20\nMinorVersion=9\n");
    if (!with_helper) return;
    InstallHelperService(system);
    root.Write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
}

std::map<std::string, std::string> DaemonHarness::Env() const {
    auto env = root.Env();
    env["DBUS_SESSION_BUS_ADDRESS"] = session.address();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = system.address();
    env["TMPDIR"] = tmp.path();
    // A login session always names its user; per-user paths (the cloud cache directory)
    // are derived from it, and test runners often start without it.
    if (struct passwd* pw = ::getpwuid(::getuid()); pw) env["USER"] = pw->pw_name;
    return env;
}

std::unique_ptr<Process> DaemonHarness::Start(const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& extra_env) const {
    Process::Options o;
    o.argv = {BinaryDir() + "/tavrin-tavrinid-daemon"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = Env();
    // Assigned last, so an extra entry wins over one of the same name from Env().
    for (auto& [k, v] : extra_env) o.env[k] = v;
    return std::make_unique<Process>(o);
}

std::string DaemonHarness::LogPath() const {
    const std::string file = "daemon-tavrin-tavrinid-daemon_6.0.log";
    if (::getuid() == 0) return root / ("/var/log/tavrin-tavrinid-daemon/" + file);
    // The home directory comes from the password database, so changing HOME for the daemon does
    // not move this path.
    struct passwd* pw = ::getpwuid(::getuid());
    return std::string(pw ? pw->pw_dir : "") + "/.cache/tavrin/tavrin-tavrinid-daemon/" + file;
}

std::string DaemonHarness::LockPath() const {
    // User 1000 gets tavrin-tavrinid-daemon-1000.lock in the directory that Env() passes as
    // TMPDIR, so each harness has its own lock path.
    return tmp / ("tavrin-tavrinid-daemon-" + std::to_string(::getuid()) + ".lock");
}

std::unique_ptr<Process> StartSettingsDaemon(const std::string& dir, const std::map<std::string, std::string>& modules,
                                             const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv {BinaryDir() + "/sim/sim-settings_daemon", dir};
    // The files are written before the process starts; the arguments are the directory followed by
    // the module names in sorted order.
    for (const auto& [name, text] : modules) {
        WriteFile(dir + "/" + name + ".json", text);
        argv.push_back(name);
    }
    auto p = std::make_unique<Process>(Process::Options {.argv = argv, .env = env});
    // Startup may take ten seconds. ADD_FAILURE does not end the test, so callers must check for
    // null before using the result.
    if (!p->WaitOutput("READY", std::chrono::seconds(10))) {
        ADD_FAILURE() << "the settings-daemon stand-in did not start: " << p->Stderr();
        return nullptr;
    }
    return p;
}

}  // namespace tavrin::test
