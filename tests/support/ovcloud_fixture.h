// The cloud service on the real daemon with everything it talks to: private buses, a
// real keyring, the web stand-in with the cloud and account routes, and helpers to start
// the login-client, app and notification stand-ins.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "lib/cloud_service_routes.h"
#include "lib/cloud_session_routes.h"
#include "lib/web_server.h"
#include "support/bus_client.h"
#include "support/daemon_harness.h"
#include "support/test_env.h"

namespace tavrin::test {

inline constexpr const char* kOVName = "com.tavrin.ovcloud.Daemon";
inline constexpr const char* kOVPath = "/com/tavrin/ovcloud/Daemon";
// Store writes this as the `username` attribute and Stored looks it up by the same value; if the
// two differed, seeded secrets would not be found.
inline constexpr const char* kKeyringUser = "tavrinid-sync-daemon";

// The shipped settings pointed at the stand-in and a cache below `cache`, with `ovcloud`
// keys replaced as given.
inline std::string OVCloudSettings(const std::string& url, const std::string& cache,
                                   const std::map<std::string, std::string>& ovcloud = {}) {
    std::string ini = ReadFile(SourceDir() + "/data/settings.ini");
    ini = std::regex_replace(ini, std::regex("https://cloud\\.tavrin\\.com"), url);
    if (!cache.empty()) ini = std::regex_replace(ini, std::regex("CacheDir =[^\n]*"), "CacheDir = " + cache);
    // The pattern captures the newline before the key and `$1` puts it back, so a line `Name = 1`
    // with {Name, 2} becomes `Name = 2`. Only keys already present in that form are changed;
    // others are not added. The key is read as a regular expression and the value as a replacement
    // format, where `$` is special.
    for (const auto& [k, v] : ovcloud)
        ini = std::regex_replace(ini, std::regex("(^|\n)" + k + " = [^\n]*"), "$1" + k + " = " + v);
    return ini;
}

// Declaration order matters: `h` takes its settings from web.url() and `home`, and `keyring` needs
// the session bus in `h`. Destruction runs the other way, so the client and the daemon stop before
// the keyring, the buses and the web server go.
class OVCloudFixture : public ::testing::Test {
protected:
    sim::WebServer web;
    sim::CloudSessionService cloud {web};
    sim::CloudServiceRoutes routes {web};
    TempDir home {"tavrin-home"};
    DaemonHarness h {OVCloudSettings(web.url(), home / "cache")};
    Keyring keyring {h.session.address()};
    std::unique_ptr<Process> daemon, client;

    static constexpr const char* kAppName = "com.example.Notes";
    static constexpr const char* kAppPath = "/com/example/Notes";
    static constexpr const char* kAppMethod = "com.example.Notes.OnMessage";

    void SetUp() override {
        // The entry's name, path and method equal StartApp's defaults, so an app started without
        // arguments matches it.
        routes.SetWhiteList(nlohmann::json::array(
            {sim::CloudServiceRoutes::App("notes", "app-notes", "/usr/bin/notes", kAppName, kAppPath, kAppMethod)}));
    }

    // Replaces `ovcloud` settings before the daemon starts.
    void Settings(const std::map<std::string, std::string>& ovcloud) {
        // Builds on the shipped file each time, so a second call does not keep the keys of the
        // first.
        h.root.Write("/usr/share/tavrin-tavrinid-daemon/settings/settings.ini",
                     OVCloudSettings(web.url(), home / "cache", ovcloud));
    }

    std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra = {}) {
        auto env = h.Env();
        for (auto& [k, v] : keyring.Env()) env[k] = v;
        env["HOME"] = home.path();
        env["TAVRINID_OAUTH_URI"] = web.url();
        // Later layers win: the harness, then the keyring's bus and XDG directories, then HOME and
        // the web address, and last `extra`, which can override them all.
        for (auto& [k, v] : extra) env[k] = v;
        return env;
    }

    void StartDaemon(const std::map<std::string, std::string>& extra_env = {}) {
        daemon = std::make_unique<Process>(
            Process::Options {.argv = {BinaryDir() + "/tavrin-tavrinid-daemon"}, .env = Env(extra_env)});
        // A failed ASSERT ends only this helper, not the test that called it; a test that must
        // stop there has to check HasFatalFailure.
        ASSERT_TRUE(WaitForName(h.session.address(), kOVName, std::chrono::seconds(20))) << daemon->Stdout();
    }
    void StartClient(std::vector<std::string> args = {}) {
        args.insert(args.begin(), BinaryDir() + "/sim/sim-login_client");
        client = std::make_unique<Process>(Process::Options {.argv = args, .env = Env()});
        ASSERT_TRUE(client->WaitOutput("READY", std::chrono::seconds(10))) << client->Stderr();
    }
    // An application with a message callback at `name`; `hang` never answers.
    std::unique_ptr<Process> StartApp(const std::string& name = kAppName, const std::string& path = kAppPath,
                                      const std::string& method = kAppMethod, bool hang = false) {
        std::vector<std::string> argv {BinaryDir() + "/sim/sim-app_callback", name, path, method};
        if (hang) argv.push_back("--hang");
        auto app = std::make_unique<Process>(Process::Options {.argv = argv, .env = Env()});
        // EXPECT is used because ASSERT cannot leave a function that returns a value; the process
        // is handed back even if READY never came.
        EXPECT_TRUE(app->WaitOutput("READY", std::chrono::seconds(10))) << app->Stderr();
        return app;
    }

    BusAnswer Call(const std::string& method, GVariant* args = nullptr,
                   std::chrono::milliseconds limit = kCallLimit) {
        return CallAt(h.session.address(), kOVName, kOVPath, kOVName, method, args, limit);
    }
    std::string UserData() {
        return PrintVariant(CallAt(h.session.address(), kOVName, kOVPath, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", kOVName, "UserData"))
                                .reply);
    }
    std::optional<std::string> Stored(const std::string& service) {
        return RunCommand({"secret-tool", "lookup", "service", service, "username", kKeyringUser}, keyring.Env());
    }
    // Puts `secret` in the keyring under `service`, as an earlier run of the daemon would.
    void Store(const std::string& service, const std::string& secret) {
        const std::string file = home / ("secret-" + service);
        WriteFile(file, secret);
        // RunCommand takes no standard input, so the shell feeds the secret from a file. `service`
        // goes into the command line unquoted and must be a plain word.
        ASSERT_TRUE(RunCommand({"sh", "-c",
                                "secret-tool store --label=seed service " + service + " username " + kKeyringUser +
                                    " < '" + file + "'"},
                               keyring.Env()));
    }
    // Logs in through the stand-in login client.
    void LogIn() {
        // The client has to be up before Login is sent, and an ok reply does not yet mean a
        // finished login: that is known once the client prints its OnAuthorized callback.
        // StartDaemon must have run first.
        StartClient();
        BusAnswer a = Call("Login");
        ASSERT_TRUE(a.ok()) << a.Describe();
        ASSERT_TRUE(client->WaitOutput("CALLBACK OnAuthorized ok", std::chrono::seconds(20)))
            << client->Stdout() << daemon->Stdout();
    }
    // The sequence-number file of the daemon's user.
    std::string SeqPath() const {
        return ::getuid() == 0 ? h.root / "/var/log/tavrin-tavrinid-daemon/id"
                               : home / ".cache/tavrin/tavrin-tavrinid-daemon/seqid/id";
    }
};

}  // namespace tavrin::test
