// `tavrinctl status` as a whole process beside one `gdbus call` process that reads one
// property (the account object's IsLogin), both against the real session daemon on a
// private bus. The two run in turn, A B A B ..., so a change in the machine's load reaches
// both alike; the figure to read is the median of the pairwise ratios (target: at most 1.5).
//
// usage: tavrinctl_status_bench [--rounds N]
//        tavrinctl_status_bench --serve   (prints the environment of the running daemon as
//                                          shell exports and keeps it up until standard
//                                          input closes, for timing with other tools)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/cloud_service_routes.h"
#include "lib/cloud_session_routes.h"
#include "lib/web_server.h"
#include "support/daemon_harness.h"
#include "support/ovcloud_fixture.h"
#include "support/test_env.h"

using namespace tavrin::test;
using Clock = std::chrono::steady_clock;

namespace {

double RunOnce(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    const auto t0 = Clock::now();
    Process p(Process::Options {.argv = argv, .env = env});
    const auto status = p.Wait(std::chrono::seconds(30));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (status.value_or(-1) != 0) {
        std::fprintf(stderr, "%s failed (%d): %s%s\n", argv[0].c_str(), status.value_or(-1), p.Stdout().c_str(),
                     p.Stderr().c_str());
        std::exit(1);
    }
    return ms;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 40;
    bool serve = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--serve") == 0) serve = true;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

    tavrin::sim::WebServer web;
    tavrin::sim::CloudSessionService cloud {web};
    tavrin::sim::CloudServiceRoutes routes {web};
    TempDir home {"tavrin-home"};
    DaemonHarness h {OVCloudSettings(web.url(), home / "cache")};
    Keyring keyring {h.session.address()};
    auto env = h.Env();
    for (auto& [k, v] : keyring.Env()) env[k] = v;
    env["HOME"] = home.path();
    Process daemon(Process::Options {.argv = {BinaryDir() + "/tavrin-tavrinid-daemon"}, .env = env});
    if (!WaitForName(h.session.address(), "com.tavrin.sync.Daemon", std::chrono::seconds(20))) {
        std::fprintf(stderr, "the daemon did not start: %s\n", daemon.Stdout().c_str());
        return 1;
    }

    if (serve) {
        for (const auto& [k, v] : env) std::printf("export %s='%s'\n", k.c_str(), v.c_str());
        std::fflush(stdout);
        while (std::fgetc(stdin) != EOF) {
        }
        daemon.Signal(SIGTERM);
        daemon.Wait(std::chrono::seconds(10));
        return 0;
    }
    const std::vector<std::string> ctl {BinaryDir() + "/src/ctl/tavrinctl", "status"};
    const std::vector<std::string> gdbus {"gdbus", "call", "--session", "--dest", "com.tavrin.tavrinid",
                                          "--object-path", "/com/tavrin/tavrinid", "--method",
                                          "org.freedesktop.DBus.Properties.Get", "com.tavrin.tavrinid", "IsLogin"};
    // One warm-up each: page cache, the bus daemon's first match rules.
    RunOnce(ctl, env);
    RunOnce(gdbus, env);
    std::vector<double> a, b, ratio;
    for (int i = 0; i < rounds; ++i) {
        a.push_back(RunOnce(ctl, env));
        b.push_back(RunOnce(gdbus, env));
        ratio.push_back(a.back() / b.back());
    }
    std::printf("rounds: %d (alternating)\n", rounds);
    std::printf("tavrinctl status      median %.2f ms  (min %.2f, max %.2f)\n", Median(a),
                *std::min_element(a.begin(), a.end()), *std::max_element(a.begin(), a.end()));
    std::printf("gdbus call (1 prop)   median %.2f ms  (min %.2f, max %.2f)\n", Median(b),
                *std::min_element(b.begin(), b.end()), *std::max_element(b.begin(), b.end()));
    std::printf("ratio A/B pairwise    median %.2f  (min %.2f, max %.2f); target <= 1.50\n", Median(ratio),
                *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
    daemon.Signal(SIGTERM);
    daemon.Wait(std::chrono::seconds(10));
    return 0;
}
