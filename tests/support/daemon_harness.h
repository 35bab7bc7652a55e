// Everything the session daemon needs to run for real in a test: a test root with the
// settings file, private session and "system" buses, and its own temp directory.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace tavrin::test {

class DaemonHarness {
public:
    // `settings_ini` replaces data/settings.ini when given. With `with_helper` the system
    // bus starts the system helper on demand, and the test root gives it a machine identity.
    explicit DaemonHarness(const std::string& settings_ini = "", bool with_helper = true);

    // Environment for the daemon (and for clients that talk to its buses).
    std::map<std::string, std::string> Env() const;
    // Starts tavrin-tavrinid-daemon with the arguments; extra env added on top of Env().
    std::unique_ptr<Process> Start(const std::vector<std::string>& args = {},
                                   const std::map<std::string, std::string>& extra_env = {}) const;
    // Where the daemon running as this test's user writes its log.
    std::string LogPath() const;
    std::string Log() const { return ReadFile(LogPath()); }
    std::string LockPath() const;

    SysRootDir root;
    DBusDaemon session;
    DBusDaemon system;
    TempDir tmp {"tavrin-tmp"};
};

// The settings-daemon stand-in serving `modules` (name -> its current settings as JSON,
// written to `dir`), started with `env` and ready once it returns; null when it did not
// start (a test failure is recorded).
std::unique_ptr<Process> StartSettingsDaemon(const std::string& dir, const std::map<std::string, std::string>& modules,
                                             const std::map<std::string, std::string>& env);

}  // namespace tavrin::test
