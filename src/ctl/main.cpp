// tavrinctl: the daemons' state and controls for people and scripts, through their public
// bus interfaces only.
#include <CLI/CLI.hpp>

#include "ctl/commands.h"

#ifndef TAVRINCTL_VERSION
// Used when the build sets no version. A value given there must be a string literal, as it is
// appended to a std::string.
#define TAVRINCTL_VERSION "0"
#endif

using namespace tavrin::ctl;

int main(int argc, char** argv) {
    CLI::App app {"Shows and controls the cloud account, settings synchronisation and the system helper.",
                  "tavrinctl"};
    app.set_version_flag("--version", std::string("tavrinctl ") + TAVRINCTL_VERSION);
    app.require_subcommand(1);

    // The subcommands share these variables through the two helpers below. That works because one
    // top-level command is accepted per run, and the values are read only after parsing.
    bool json = false;
    Waiting wait;
    int64_t timeout = 300;
    bool no_wait = false;
    auto add_json = [&](CLI::App* cmd) { cmd->add_flag("--json", json, "Print one JSON document for scripts"); };
    auto add_wait = [&](CLI::App* cmd, const char* what) {
        // The help text captures the default at this point, so timeout must already hold its 300.
        cmd->add_option("--timeout", timeout, std::string("Seconds to wait for ") + what)
            ->check(CLI::PositiveNumber)
            ->capture_default_str();
        cmd->add_flag("--no-wait", no_wait, "Only start it; do not wait for the outcome");
    };

    auto* status = app.add_subcommand("status", "Login, hardware ID, developer mode, sync state and modules");
    add_json(status);
    auto* login = app.add_subcommand("login", "Log in through the login window and wait for the outcome");
    add_json(login);
    add_wait(login, "the login");
    auto* logout = app.add_subcommand("logout", "Log out of the cloud account");
    auto* sync = app.add_subcommand("sync", "Run a synchronisation now and show what it did per module");
    add_json(sync);
    add_wait(sync, "the run");
    auto* switches = app.add_subcommand("switches", "The master switch, the modules and the apps, on or off");
    add_json(switches);
    auto* sw = app.add_subcommand("switch", "Turn switches on or off");
    std::string state;
    std::vector<std::string> names;
    sw->add_option("state", state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    // Takes the remaining words: "switch off a b" gives state "off" and names {"a", "b"}.
    sw->add_option("names", names, "enabled (the master switch), all (every module), a module, or an app's name or path")
        ->required();
    auto* hardware = app.add_subcommand("hardware", "The system helper's hardware record");
    add_json(hardware);
    auto* devmode = app.add_subcommand("devmode", "Whether developer mode is on");
    add_json(devmode);
    // No subcommand is required under devmode, so "devmode" alone is valid and shows the state.
    auto* unlock = devmode->add_subcommand("unlock", "Ask for developer mode and wait for the outcome");
    add_wait(unlock, "the unlock");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version are successes; everything else is a usage error (status 2).
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    wait.limit = std::chrono::seconds(timeout);
    wait.wait = !no_wait;

    // Built after parsing because the constructor settles colour and progress from the --json flag
    // once.
    const Output out(json);
    Client client;
    // A subcommand converts to true when it was given on the command line; the command's return
    // value becomes the exit status.
    if (*status) return Status(client, out);
    if (*login) return Login(client, out, wait);
    if (*logout) return Logout(client, out);
    if (*sync) return Sync(client, out, wait);
    if (*switches) return Switches(client, out);
    // IsMember has limited state to "on" and "off", so anything but "on" means off here.
    if (*sw) return Switch(client, out, state == "on", names);
    if (*hardware) return Hardware(client, out);
    // Must come before the devmode test: "devmode unlock" marks both as given, and the parent
    // would otherwise win. This command has no --json of its own, so its output is always text.
    if (*unlock) return DevModeUnlock(client, Output(false), wait);
    if (*devmode) return DevMode(client, out);
    return kExitUsage;
}
