// GNOME's settings on a private session bus: a desk has its own XDG directories and a
// dconf service (started on demand by the bus, with the desk's directories), so that
// GSettings clients of one desk share one settings store and two desks share nothing.
// Keys are read and written with the gsettings tool in the desk's environment, as a
// person's settings panel would change them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace tavrin::test {

class GnomeDesk {
public:
    struct Options {
        // Compiled schemas replacing the system's (a directory lacking one schema shows a
        // desktop without that package); empty: the installed ones.
        std::string schema_dir;
    };
    // `bus`: the desk's session bus; dconf is made startable on it.
    GnomeDesk(const DBusDaemon& bus, Options opts);
    explicit GnomeDesk(const DBusDaemon& bus) : GnomeDesk(bus, Options {}) {}

    // XDG directories, the dconf backend and the bus address, for every program of the desk.
    std::map<std::string, std::string> Env() const;

    // `gsettings get`: the value in GVariant text form ("" when it cannot be read).
    std::string Get(const std::string& schema, const std::string& key) const;
    // `gsettings set` with a value in GVariant text form.
    bool Set(const std::string& schema, const std::string& key, const std::string& value) const;

    // tavrin-gsettings-bridge on the desk (debug lines on), with `extra` environment on top.
    std::unique_ptr<Process> StartBridge(const std::map<std::string, std::string>& extra = {}) const;
    // The kept record of a module for an account, "" when none.
    std::string Kept(const std::string& account, const std::string& module) const;

    const TempDir& dirs() const { return dirs_; }

    // A compiled schema directory holding every installed schema but those whose file
    // names contain one of `left_out`.
    static void CompileSchemasWithout(const std::string& dir, const std::vector<std::string>& left_out);

private:
    std::string bus_;
    Options opts_;
    TempDir dirs_ {"tavrin-desk"};
};

}  // namespace tavrin::test
