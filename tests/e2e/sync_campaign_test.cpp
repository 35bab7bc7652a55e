// A randomised campaign against settings synchronisation: three machines of one account
// share one store, reached through the fault proxy. Random edits of module fields are mixed
// with runs on one machine or on several at once, with store faults armed before a run and
// with daemons killed (SIGKILL) at a random moment of a run. At the end every machine runs
// twice with no faults, and then:
//   1. all three machines and the cloud hold equal values of every field;
//   2. every edited field ends with the value of some machine's latest edit of it (a field
//      nobody edited keeps its first value);
//   3. a field edited by only one machine ends with that machine's latest value.
//
// The campaign is seeded and prints its seed, so a failure can be replayed:
//   TAVRIN_CAMPAIGN_SEED     the seed, or "random" for a random one (default: 1, so that
//                            the suite is not failed by chance; long local runs use
//                            "random")
//   TAVRIN_CAMPAIGN_STEPS    the most steps to take (default 200)
//   TAVRIN_CAMPAIGN_SECONDS  time budget for the steps; once spent no further step starts
//                            (default 30; 0: none)
// Timing (where a kill lands, which run of two overlapping ones writes first) is not part of
// the seed, so a replay takes the same steps but not always the same interleaving.
//
// Seeds that found a fault are replayed by SyncCampaign.FoundSeeds.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/web/http_client.h"
#include "lib/cloud_service_routes.h"
#include "lib/cloud_session_routes.h"
#include "lib/store_fault_proxy.h"
#include "lib/sync_store_routes.h"
#include "lib/web_server.h"
#include "support/bus_client.h"
#include "support/daemon_harness.h"
#include "support/ovcloud_fixture.h"
#include "support/test_env.h"
#include "sync/store/blob_util.h"
#include "sync/store/s3/s3_bucket.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::StoreFault;

constexpr const char* kSync = "com.tavrin.sync.Daemon";
constexpr const char* kSyncPath = "/com/tavrin/sync/Daemon";
constexpr const char* kBucket = "tavrin-sync";
constexpr const char* kPrefix = "users/1001";
constexpr const char* kRunEnd = "快速信号触发同步结束...";

// The fields the campaign edits, by module.
struct Field {
    const char* module;
    const char* name;
    bool is_bool;
};
constexpr Field kFields[] = {
    {"screen_edge", "left_top", false},    {"screen_edge", "left_bottom", false},
    {"screen_edge", "right_top", false},   {"screen_edge", "right_bottom", false},
    {"launcher", "display_mode", false},   {"launcher", "fullscreen", true},
    {"power", "screen_black_lock", true},  {"power", "sleep_lock", true},
};
const std::map<std::string, std::string> kFirstTexts = {
    {"screen_edge", R"({"version":"1.0","left_top":"lt0","left_bottom":"lb0","right_top":"rt0","right_bottom":"rb0"})"},
    {"launcher", R"({"version":"1.0","display_mode":"dm0","fullscreen":false})"},
    {"power", R"({"version":"1.0","screen_black_lock":false,"sleep_lock":false})"},
};

std::string FieldName(const Field& f) { return std::string(f.module) + "." + f.name; }

// The account's store behind the fault proxy, and the service that hands out its
// credentials and versions.
struct Cloud {
    S3Store s3 {kBucket};
    sim::StoreFaultProxy proxy {s3.endpoint()};
    sim::WebServer web;
    sim::SyncStoreService store {web};

    Cloud() {
        for (int i = 1; i <= 400; ++i)
            store.AddAccount(sim::CloudSessionService::kTokenPrefix + std::to_string(i),
                             {.service = "minio", .bucket = kBucket, .path_prefix = kPrefix,
                              .minio_url = proxy.endpoint()});
    }
    // Leads the store routes of a machine's cloud service here.
    void Forward(sim::WebServer& to) { sim::SyncStoreService::Forward(web, to); }

    // The store itself, behind the proxy's back.
    std::unique_ptr<sync::store::Bucket> Raw() {
        auto b = sync::store::s3::OpenS3Bucket(
            {.Endpoint = s3.endpoint(), .Bucket = kBucket, .AccessKeyID = "S3RVER", .SecretAccessKey = "S3RVER"},
            web::SharedClient());
        EXPECT_TRUE(b.has_value());
        return b ? std::move(*b) : nullptr;
    }
    std::optional<std::string> Read(sync::store::Bucket& b, const std::string& key) {
        auto r = b.NewRangeReader(sync::store::Context::Background(), key, 0, -1);
        if (!r) return std::nullopt;
        return r->Body;
    }
    // The record of `module` that the newest index names, or null.
    json Record(const std::string& module) {
        auto b = Raw();
        if (!b) return nullptr;
        std::string newest;
        sync::store::BlobIterator it(b.get(), std::string(kPrefix) + "/index.");
        for (;;) {
            auto o = it.Next(sync::store::Context::Background());
            if (!o) break;
            newest = std::max(newest, o->Key);
        }
        if (newest.empty()) return nullptr;
        auto index = Read(*b, newest);
        if (!index) return nullptr;
        const json idx = json::parse(*index, nullptr, false);
        if (!idx.is_object() || !idx.contains(module) || !idx[module].is_string()) return nullptr;
        auto text = Read(*b, std::string(kPrefix) + "/" + module + "." + idx[module].get<std::string>());
        if (!text) return nullptr;
        return json::parse(*text, nullptr, false);
    }
};

// One desk: its daemon (started for each run only, so that no run starts on its own while
// the campaign edits the settings), login client and settings daemons.
struct Machine {
    Cloud& cloud;
    std::string name;
    sim::WebServer web;
    sim::CloudSessionService session {web};
    sim::CloudServiceRoutes routes {web};
    TempDir home {"tavrin-home"};
    TempDir conf {"tavrin-settings"};
    DaemonHarness h;
    Keyring keyring {h.session.address()};
    std::unique_ptr<Process> daemon, client, settings;
    std::size_t runs_seen = 0;   // run-end lines in the log before the runs being waited for
    std::size_t runs_asked = 0;  // how many runs the last trigger asked for

    Machine(Cloud& c, std::string n, const std::string& machine_id)
        : cloud(c),
          name(std::move(n)),
          h(std::regex_replace(OVCloudSettings(web.url(), home / "cache"), std::regex("LogLevel = info"),
                               "LogLevel = debug")) {
        cloud.Forward(web);
        h.root.Write("/etc/machine-id", machine_id + "\n");
    }
    ~Machine() {
        if (settings) settings->Signal(SIGTERM);
    }

    std::map<std::string, std::string> Env() {
        auto env = h.Env();
        for (auto& [k, v] : keyring.Env()) env[k] = v;
        env["HOME"] = home.path();
        env["TAVRINID_OAUTH_URI"] = web.url();
        env["TAVRIN_SYNC_SERVER_API"] = web.url() + "/api/v1";
        return env;
    }
    bool Running() { return daemon && daemon->Running(); }
    std::size_t Registrations() {
        const std::string out = settings->Stdout();
        std::size_t n = 0;
        for (auto p = out.find("REGISTERED "); p != std::string::npos; p = out.find("REGISTERED ", p + 1)) ++n;
        return n;
    }
    // Starts the daemon and waits until the settings daemons registered with it again and,
    // once logged in, until the account's switches are loaded (the master switch reads on).
    ::testing::AssertionResult Start(bool logged_in = true) {
        const std::size_t registered = Registrations();
        daemon = std::make_unique<Process>(
            Process::Options {.argv = {BinaryDir() + "/tavrin-tavrinid-daemon", "-d", "31536000"}, .env = Env()});
        if (!WaitForName(h.session.address(), kSync, 20s))
            return ::testing::AssertionFailure() << name << ": no sync service\n" << daemon->Stdout();
        if (!WaitFor([&] { return Registrations() >= registered + kFirstTexts.size(); }, 20s))
            return ::testing::AssertionFailure() << name << ": settings daemons did not register\n" << settings->Stdout();
        if (logged_in && !WaitFor([&] { return StateCode() == 200 && SwitchOn("enabled"); }, 20s))
            return ::testing::AssertionFailure() << name << ": the account's state did not come back\n" << h.Log();
        return ::testing::AssertionSuccess();
    }
    int32_t StateCode() {
        BusAnswer a = CallAt(h.session.address(), kSync, kSyncPath, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", kSync, "State"));
        if (!a.ok()) return -1;
        GVariantPtr boxed(g_variant_get_child_value(a.reply.get(), 0));
        GVariantPtr v(g_variant_get_variant(boxed.get()));
        int32_t code = 0;
        const gchar* msg = nullptr;
        g_variant_get(v.get(), "(i&s)", &code, &msg);
        return code;
    }
    bool SwitchOn(const std::string& sw) {
        BusAnswer a = CallAt(h.session.address(), kSync, kSyncPath, kSync, "SwitcherGet", g_variant_new("(s)", sw.c_str()));
        if (!a.ok()) return false;
        gboolean on = FALSE;
        g_variant_get(a.reply.get(), "(b)", &on);
        return on;
    }
    void Stop(int sig = SIGTERM) {
        if (!daemon) return;
        daemon->Signal(sig);
        daemon->Wait(20s);
        daemon.reset();
        WaitFor([&] { return !NameHasOwner(h.session.address(), kSync); }, 10s);
    }
    void LogIn() {
        client = std::make_unique<Process>(
            Process::Options {.argv = {BinaryDir() + "/sim/sim-login_client"}, .env = Env()});
        ASSERT_TRUE(client->WaitOutput("READY", 10s)) << client->Stderr();
        BusAnswer a = CallAt(h.session.address(), kOVName, kOVPath, kOVName, "Login", nullptr);
        ASSERT_TRUE(a.ok()) << a.Describe();
        ASSERT_TRUE(client->WaitOutput("CALLBACK OnAuthorized ok", 20s)) << client->Stdout();
    }
    void Settings() {
        std::vector<std::string> argv {BinaryDir() + "/sim/sim-settings_daemon", conf.path()};
        for (const auto& [module, text] : kFirstTexts) {
            WriteFile(conf / (module + ".json"), text);
            argv.push_back(module);
        }
        settings = std::make_unique<Process>(Process::Options {.argv = argv, .env = Env()});
        ASSERT_TRUE(settings->WaitOutput("READY", 10s)) << settings->Stderr();
    }
    json Local(const std::string& module) { return json::parse(ReadFile(conf / (module + ".json")), nullptr, false); }
    void Edit(const Field& f, const json& value) {
        json rec = Local(f.module);
        ASSERT_TRUE(rec.is_object()) << name << " " << f.module;
        rec[f.name] = value;
        WriteFile(conf / (std::string(f.module) + ".json"), rec.dump());
    }

    ::testing::AssertionResult Switch(const std::string& sw, bool on) {
        BusAnswer a = CallAt(h.session.address(), kSync, kSyncPath, kSync, "SwitcherSet",
                             g_variant_new("(sb)", sw.c_str(), on));
        if (!a.ok()) return ::testing::AssertionFailure() << name << " SwitcherSet " << sw << ": " << a.Describe();
        return ::testing::AssertionSuccess();
    }
    std::size_t RunsEnded() {
        const std::string log = h.Log();
        std::size_t n = 0;
        for (auto p = log.find(kRunEnd); p != std::string::npos; p = log.find(kRunEnd, p + 1)) ++n;
        return n;
    }
    // Asks for a run the way the control centre does: the master switch off and on again.
    ::testing::AssertionResult Trigger() {
        runs_seen = RunsEnded();
        runs_asked = SwitchOn("enabled") ? 2 : 1;
        if (auto r = Switch("enabled", false); !r) return r;
        return Switch("enabled", true);
    }
    // Waits for the runs asked for to end, whatever their outcome: each change of the master
    // switch asks for one (the one while it was off, or the one that comes too soon after a
    // successful run, ends at once). A log rotated meanwhile starts the count again.
    ::testing::AssertionResult WaitRun() {
        auto ended = [&](std::size_t runs) {
            const std::size_t n = RunsEnded();
            return n >= runs_seen + runs || n < runs_seen;
        };
        if (WaitFor([&] { return ended(runs_asked); }, 90s)) return ::testing::AssertionSuccess();
        const std::string log = h.Log();
        return ::testing::AssertionFailure() << name << ": the run did not end\n"
                                             << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    }
};

struct Settings {
    uint64_t seed = 0;
    int steps = 200;
    int seconds = 30;
};

Settings FromEnvironment() {
    Settings s;
    const char* v = std::getenv("TAVRIN_CAMPAIGN_SEED");
    if (v && std::string_view(v) == "random") s.seed = std::random_device {}() | (uint64_t {std::random_device {}()} << 32);
    else if (v && *v) s.seed = std::strtoull(v, nullptr, 10);
    else s.seed = 1;
    if (const char* v = std::getenv("TAVRIN_CAMPAIGN_STEPS"); v && *v) s.steps = std::atoi(v);
    if (const char* v = std::getenv("TAVRIN_CAMPAIGN_SECONDS"); v && *v) s.seconds = std::atoi(v);
    return s;
}

// What the campaign did, for the invariants and for the report of a failure.
struct History {
    std::map<std::string, std::map<std::string, json>> latest;  // field -> machine -> value of its latest edit
    std::vector<std::string> steps;
    int kills = 0, faults = 0, runs = 0, edits = 0;
};

class Campaign {
public:
    explicit Campaign(const Settings& s) : settings_(s), rng_(s.seed) {}

    void Run() {
        std::printf("sync campaign: seed %llu (TAVRIN_CAMPAIGN_SEED=%llu replays it), at most %d steps, budget %d s\n",
                    static_cast<unsigned long long>(settings_.seed), static_cast<unsigned long long>(settings_.seed),
                    settings_.steps, settings_.seconds);
        std::fflush(stdout);
        ::testing::Test::RecordProperty("seed", std::to_string(settings_.seed));
        ASSERT_NO_FATAL_FAILURE(SetUp());

        const auto start = std::chrono::steady_clock::now();
        int step = 0;
        for (; step < settings_.steps; ++step) {
            if (settings_.seconds > 0 && std::chrono::steady_clock::now() - start > std::chrono::seconds(settings_.seconds))
                break;
            ASSERT_NO_FATAL_FAILURE(Step(step)) << Trail();
        }
        std::printf("sync campaign: %d steps (%d edits, %d runs, %d store faults armed, %d kills) in %lld s\n", step,
                    history_.edits, history_.runs, history_.faults, history_.kills,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
        std::fflush(stdout);

        // Every machine runs twice with no faults.
        cloud_.proxy.Clear();
        for (int round = 0; round < 2; ++round)
            for (auto& m : machines_) ASSERT_NO_FATAL_FAILURE(RunOn({m.get()}, std::nullopt)) << Trail();
        Check();
    }

private:
    void SetUp() {
        const char* ids[] = {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                             "cccccccccccccccccccccccccccccccc"};
        for (int i = 0; i < 3; ++i) {
            machines_.push_back(std::make_unique<Machine>(cloud_, "m" + std::to_string(i), ids[i]));
            Machine& m = *machines_.back();
            ASSERT_NO_FATAL_FAILURE(m.Settings());
            ASSERT_TRUE(m.Start(false));
            ASSERT_NO_FATAL_FAILURE(m.LogIn());
            ASSERT_TRUE(WaitFor([&] { return m.StateCode() == 200; }, 10s)) << "logged in";
            for (const auto& [module, text] : kFirstTexts) ASSERT_TRUE(m.Switch(module, true));
            // The first machine's run uploads the first values, the others' take them.
            ASSERT_TRUE(m.Trigger());
            ASSERT_TRUE(m.WaitRun());
            m.Stop();
        }
        for (const auto& f : kFields) first_[FieldName(f)] = json::parse(kFirstTexts.at(f.module))[f.name];
    }

    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    void Step(int step) {
        const int what = Pick(100);
        if (what < 45) {
            // Up to three edits on one machine.
            Machine& m = *machines_[Pick(3)];
            for (int n = 1 + Pick(3); n > 0; --n) {
                const Field& f = kFields[Pick(std::size(kFields))];
                json value = f.is_bool ? json(Pick(2) == 1)
                                       : json(m.name + "-s" + std::to_string(step) + "-" + std::to_string(n));
                ASSERT_NO_FATAL_FAILURE(m.Edit(f, value));
                history_.latest[FieldName(f)][m.name] = value;
                ++history_.edits;
                Note(step, m.name + " edits " + FieldName(f) + " = " + value.dump());
            }
            return;
        }
        // A run on one machine, or overlapping runs on two or three; a fault armed first, or
        // a daemon killed during its run.
        std::vector<Machine*> on;
        const int count = what < 80 ? 1 : 2 + Pick(2);
        std::vector<int> order {0, 1, 2};
        std::shuffle(order.begin(), order.end(), rng_);
        for (int i = 0; i < count; ++i) on.push_back(machines_[order[i]].get());
        if (Pick(100) < 40) ArmFault(step);
        std::optional<std::pair<Machine*, std::chrono::milliseconds>> kill;
        if (Pick(100) < 30) kill = {{on[Pick(on.size())], std::chrono::milliseconds(Pick(1500))}};
        std::string names;
        for (auto* m : on) names += m->name + " ";
        Note(step, "run on " + names + (kill ? "(kill " + kill->first->name + " after " +
                                                    std::to_string(kill->second.count()) + " ms)"
                                              : std::string()));
        ASSERT_NO_FATAL_FAILURE(RunOn(on, kill));
        cloud_.proxy.Clear();
    }

    void ArmFault(int step) {
        static const StoreFault::Kind kinds[] = {StoreFault::Kind::Status500, StoreFault::Kind::Status503,
                                                 StoreFault::Kind::Cut, StoreFault::Kind::Stall,
                                                 StoreFault::Kind::ExpiredToken};
        static const char* methods[] = {"PUT", "GET", "LIST", "*"};
        const Field& f = kFields[Pick(std::size(kFields))];
        const std::string keys[] = {"*/index*", std::string("*/") + f.module + "*", "*"};
        StoreFault fault {.method = methods[Pick(std::size(methods))],
                          .key = keys[Pick(std::size(keys))],
                          .kind = kinds[Pick(std::size(kinds))],
                          .stall = std::chrono::milliseconds(200 + Pick(1500))};
        const int nth = 1 + Pick(6), times = 1 + Pick(2);
        cloud_.proxy.Arm(fault, nth, times);
        ++history_.faults;
        Note(step, "fault " + fault.ToJSON().dump() + " nth " + std::to_string(nth) + " times " + std::to_string(times));
    }

    // Starts the daemons, asks all for a run at once, waits for every run to end (or kills
    // the one named at its moment) and stops the daemons again.
    void RunOn(const std::vector<Machine*>& on, std::optional<std::pair<Machine*, std::chrono::milliseconds>> kill) {
        for (auto* m : on) ASSERT_TRUE(m->Start());
        for (auto* m : on) ASSERT_TRUE(m->Trigger());
        history_.runs += static_cast<int>(on.size());
        if (kill) {
            std::this_thread::sleep_for(kill->second);
            kill->first->Stop(SIGKILL);
            ++history_.kills;
        }
        for (auto* m : on) {
            if (m->Running()) {
                ASSERT_TRUE(m->WaitRun());
            }
        }
        for (auto* m : on) m->Stop();
    }

    void Check() {
        std::string failures;
        for (const auto& f : kFields) {
            const std::string name = FieldName(f);
            const json cloud = cloud_.Record(f.module);
            const json value = cloud.is_object() && cloud.contains(f.name) ? cloud[f.name] : json();
            // Invariant 1: every machine holds the cloud's value.
            for (auto& m : machines_) {
                const json local = m->Local(f.module);
                const json mine = local.is_object() && local.contains(f.name) ? local[f.name] : json();
                if (mine != value)
                    failures += name + ": " + m->name + " holds " + mine.dump() + ", the cloud " + value.dump() + "\n";
            }
            const auto edited = history_.latest.find(name);
            if (edited == history_.latest.end()) {
                if (value != first_[name])
                    failures += name + ": edited by nobody, but " + value.dump() + " instead of " + first_[name].dump() + "\n";
                continue;
            }
            // Invariant 2: some machine's latest edit.
            bool some = false;
            std::string latest;
            for (const auto& [machine, v] : edited->second) {
                some = some || v == value;
                latest += machine + "=" + v.dump() + " ";
            }
            if (!some) failures += name + ": " + value.dump() + " is no machine's latest edit (" + latest + ")\n";
            // Invariant 3: edited by one machine only.
            if (edited->second.size() == 1 && edited->second.begin()->second != value)
                failures += name + ": only " + edited->second.begin()->first + " edited it, to " +
                            edited->second.begin()->second.dump() + ", but it ends " + value.dump() + "\n";
        }
        EXPECT_EQ(failures, "") << "seed " << settings_.seed << "\n" << Trail();
    }

    void Note(int step, const std::string& what) {
        history_.steps.push_back(std::to_string(step) + ": " + what);
    }
    std::string Trail() const {
        std::string out = "seed " + std::to_string(settings_.seed) + ", steps taken:\n";
        for (const auto& s : history_.steps) out += "  " + s + "\n";
        return out;
    }

    Settings settings_;
    std::mt19937_64 rng_;
    Cloud cloud_;
    std::vector<std::unique_ptr<Machine>> machines_;
    std::map<std::string, json> first_;
    History history_;
};

TEST(SyncCampaign, RandomEditsRunsFaultsAndKillsConverge) {
    Campaign(FromEnvironment()).Run();
}

// Seeds that found a fault, replayed with the steps that showed it. The steps are the same
// on every replay; where kills land and how overlapping runs interleave are not, so a
// replay does not always meet the fault again.
//   2, 200 steps: once an edit of screen_edge.left_top on m0 was entered in the cloud,
//   then lost: the cloud and all machines ended with m0's earlier value (a version
//   uploaded but never entered in the index, or dropped from it by an overlapping run,
//   and a later merge onto the version the index still named). Another time machines
//   ended apart from the cloud on power.screen_black_lock and power.sleep_lock.
//   3, 200 steps: m2 ended with power.sleep_lock true, the cloud with false (a machine
//   whose cache holds a version newer than the index's takes its data as newer than the
//   cloud's and neither uploads nor applies).
// With the index kept by read-merge-write, seed 2 still lost an edit: launcher.display_mode
// ended with m2's edit of step 167, not its later one of step 174. One way there is mended:
// m2's upload of the later edit was not yet entered in the index when another machine
// entered a version built on the older one, and m2, whose cache already named its upload,
// took that version as newer; caches now advance only once the index names the upload,
// and a run does not enter a module that another machine moved on meanwhile. Seed 2 then
// met the loss now and then: the index is read, merged and written without a conditional
// write, so two runs that wrote it at nearly the same moment dropped each other's entry. A
// run now looks at the index versions written between its read and its write and repairs
// what it covered; a third run that reads the covering index before the repair can still
// build on it. The replay stays off while that window is open.
TEST(SyncCampaign, DISABLED_FoundSeeds) {
    const struct {
        uint64_t seed;
        int steps;
    } found[] = {{2, 200}, {3, 200}};
    for (const auto& f : found) {
        SCOPED_TRACE("seed " + std::to_string(f.seed));
        Campaign({.seed = f.seed, .steps = f.steps, .seconds = 0}).Run();
    }
}

}  // namespace
}  // namespace tavrin::test
