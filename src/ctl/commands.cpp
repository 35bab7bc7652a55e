/*
 * Runs the commands as blocking conversations with the account, cloud, sync and helper objects on
 * D-Bus, and turns their replies into printed output and an exit status. The small readers at the
 * top pull typed values out of GVariant replies and fall back to an empty, zero or false value
 * when the type does not fit. A failed call travels up as a CallError and ends in Fail. Commands
 * that wait subscribe to signals, make their call, and then sit in Client::WaitUntil, whose main
 * loop runs the handlers that change the command's local variables.
 */
#include "ctl/commands.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/bus/control_names.h"
#include "ctl/hardware_lines.h"

namespace tavrin::ctl {

namespace {

// The eleven settings modules, in the order the switch file keeps them.
constexpr const char* kModules[] = {"appearance", "background", "dock",        "launcher",    "network", "peripherals",
                                    "power",      "screen_edge", "screensaver", "audio",       "updater"};
// The master switch's key in the sync object's SwitcherDump and SwitcherSet. It is kept out of
// kModules, so a loop over the modules does not touch it.
constexpr const char* kMaster = "enabled";

// Seconds since the epoch, the unit in which Status compares it with LastSyncTime.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Prints the error and hands back the status it carries, so a command can return the result
// directly. The status is settled before this point, by the bus code or by the command itself, as
// Sync does for a missing login.
int Fail(const Output& out, const CallError& e) {
    out.Error(e.line);
    return e.status;
}

// ---- reading a{sv} -------------------------------------------------------------------------

VariantPtr Lookup(GVariant* dict, const char* key) {
    // A null dict gives a null result, which lets ReadAccount read from a missing UserInfo without
    // a check. No type is asked for here, so callers must test the type before they read the
    // value.
    return VariantPtr(dict ? g_variant_lookup_value(dict, key, nullptr) : nullptr);
}

// A missing key and a value of another type both give an empty string. The text is copied into the
// result before v releases the variant that owns the characters.
std::string StrOf(GVariant* dict, const char* key) {
    auto v = Lookup(dict, key);
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) return "";
    return g_variant_get_string(v.get(), nullptr);
}

bool BoolOf(GVariant* dict, const char* key) {
    auto v = Lookup(dict, key);
    return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v.get());
}

// Takes both signed widths, so a service may send either. Any other type, unsigned ones included,
// gives 0, the same as a missing key.
int64_t Int64Of(GVariant* dict, const char* key) {
    auto v = Lookup(dict, key);
    if (!v) return 0;
    if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v.get());
    if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v.get());
    return 0;
}

// The type is tested first because g_variant_get needs a format that fits the value. "&s" only
// lends a pointer into the reply; the return copies the text, so the result may outlive the reply.
std::string FirstString(GVariant* reply) {
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) return "";
    const char* s = nullptr;
    g_variant_get(reply, "(&s)", &s);
    return s ? s : "";
}

bool FirstBool(GVariant* reply) {
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) return false;
    // g_variant_get writes a gboolean, which is an int, so the target must not be a plain bool.
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    return b;
}

// The first argument of a signal as a 32-bit integer. The cloud service sends the values
// of its own signals as one array of variants, "(av)", whatever their declaration says;
// others send them one by one.
std::optional<int32_t> FirstInt(GVariant* args) {
    // The order of the tests matters: children can only be counted on a container, and child 0 may
    // only be fetched once the count is known not to be zero.
    if (!args || !g_variant_is_of_type(args, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(args) == 0)
        return std::nullopt;
    VariantPtr first(g_variant_get_child_value(args, 0));
    if (g_variant_is_of_type(first.get(), G_VARIANT_TYPE("av"))) {
        if (g_variant_n_children(first.get()) == 0) return std::nullopt;
        VariantPtr boxed(g_variant_get_child_value(first.get(), 0));
        // Unpacks the first element of the array: ([<1>],) ends as the int32 1, just as (1,) does
        // without this branch. boxed holds its own reference, so it outlives the array that reset
        // releases.
        first.reset(g_variant_get_variant(boxed.get()));
    }
    if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
    return g_variant_get_int32(first.get());
}

struct SyncState {
    int32_t code = 0;
    std::string message;
};

// Works on the full dict from GetAll and on the changed part of a PropertiesChanged signal alike.
// A State that is missing or not "(is)" gives code 0 with no message, which StateText shows as
// idle.
SyncState StateOf(GVariant* props) {
    SyncState s;
    auto v = Lookup(props, "State");
    if (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE("(is)"))) {
        const char* m = nullptr;
        g_variant_get(v.get(), "(i&s)", &s.code, &m);
        s.message = m ? m : "";
    }
    return s;
}

// The State's text for a person: a failed run's state carries its error record as JSON.
std::string StateText(const SyncState& s) {
    // Code 0 wins over whatever the message holds. For other codes, 500 with
    // {"message":"disk","module":"dock"} gives "500 failed: disk (dock)", while 200 with the plain
    // text "done" gives "200 done".
    if (s.code == 0) return "idle (no account logged in)";
    // With exceptions turned off, plain text parses to a discarded value, which is not an object,
    // and so falls through to the last line.
    const Json rec = Json::parse(s.message, nullptr, false);
    if (rec.is_object() && rec.contains("message")) {
        std::string text = fmt::format("{} failed: {}", s.code, rec.value("message", std::string()));
        if (const std::string m = rec.value("module", std::string()); !m.empty()) text += fmt::format(" ({})", m);
        return text;
    }
    return fmt::format("{} {}", s.code, s.message);
}

// The result is an object whatever the text was, so callers can use value() and contains() at
// once; value() throws on other JSON types. Broken text reads as an object without keys, and each
// lookup then takes its default.
Json ParseObject(const std::string& text) {
    Json j = Json::parse(text, nullptr, false);
    return j.is_object() ? j : Json::object();
}

// ---- the parts of status ---------------------------------------------------------------

struct Account {
    bool logged_in = false;
    std::string username, region, hardware_id;
    int64_t uid = 0;
    bool devmode = false;
};

// Only a failed call is an error here. Properties that are absent or of another type become the
// defaults of their fields.
Got<Account> ReadAccount(Client& c) {
    auto props = c.GetAll(AccountObject());
    if (!props) return std::unexpected(props.error());
    Account a;
    a.logged_in = BoolOf(props->get(), "IsLogin");
    a.hardware_id = StrOf(props->get(), "HardwareID");
    a.devmode = BoolOf(props->get(), "DeviceUnlocked");
    // UserInfo is a dict inside the properties. When it is absent, info is null and the three
    // reads below give "", "" and 0, which Who can still print.
    auto info = Lookup(props->get(), "UserInfo");
    a.username = StrOf(info.get(), "Username");
    a.region = StrOf(info.get(), "Region");
    a.uid = Int64Of(info.get(), "UserID");
    return a;
}

// Fills the gaps for a person: an account with no user data reads "(no name) (region unknown, uid
// 0)".
std::string Who(const Account& a) {
    return fmt::format("{} (region {}, uid {})", a.username.empty() ? "(no name)" : a.username,
                       a.region.empty() ? "unknown" : a.region, a.uid);
}

// Leaves out hardware_id and devmode, which Status puts at the top level of its own document.
Json AccountJson(const Account& a) {
    return Json {{"logged_in", a.logged_in}, {"username", a.username}, {"region", a.region}, {"uid", a.uid}};
}

// ---- the run report ----------------------------------------------------------------------

std::string OutcomeLine(const Json& m) {
    // One module's entry becomes one line: outcome "uploaded" with version "12" gives "uploaded,
    // version 12". An entry without an outcome reads as "unknown".
    const std::string outcome = m.value("outcome", std::string("unknown"));
    if (outcome == "uploaded") return "uploaded, version " + m.value("version", std::string());
    if (outcome == "applied") return "applied from the cloud, version " + m.value("version", std::string());
    if (outcome == "switched-off") return "skipped: switched off";
    if (outcome == "not-registered") return "skipped: no settings daemon registered";
    if (outcome == "failed")
        return fmt::format("failed: error {}: {}", m.value("code", 0), m.value("message", std::string()));
    // An outcome not named above is shown as it came, so a new one from the service still reaches
    // the user.
    return outcome;
}

// A report without a modules object counts as having no failure. Sync therefore tests the state
// code as well before it reports success.
bool AnyModuleFailed(const Json& report) {
    if (!report.contains("modules") || !report["modules"].is_object()) return false;
    for (const auto& [name, m] : report["modules"].items())
        if (m.value("outcome", std::string()) == "failed") return true;
    return false;
}

// Prints whatever the report holds. Without a state, s keeps code 0 and the outcome line reads as
// idle; without modules, the output stops after the first two lines.
void PrintReport(const Output& out, const Json& report) {
    const int64_t start = report.value("start", int64_t {0});
    const int64_t end = report.value("end", int64_t {0});
    SyncState s;
    if (report.contains("state")) {
        s.code = report["state"].value("code", 0);
        s.message = report["state"].value("message", std::string());
    }
    // An end of 0 means that the run has not ended, the same rule Sync uses to decide when to stop
    // waiting.
    out.Line("run", fmt::format("{} to {}", LocalTime(start), end ? LocalTime(end) : "(still running)"));
    out.Line("outcome", StateText(s));
    if (!report.contains("modules")) return;
    for (const auto& [name, m] : report["modules"].items()) out.Line("  " + name, OutcomeLine(m));
}

// A reply that is not a JSON object gives an empty report instead of an error; its run and end
// then read as 0.
Got<Json> ReadReport(Client& c) {
    auto r = c.Call(SyncControl(), "LastRunReport");
    if (!r) return std::unexpected(r.error());
    return ParseObject(FirstString(r->get()));
}

// ---- switches -----------------------------------------------------------------------------

struct App {
    // path identifies the app to the cloud object's SwitcherSet; name and display are other
    // spellings that Switch accepts from the user.
    std::string path, name, display;
    bool on = false;
};

// ReadSwitches gives modules an entry for each name in kModules, so Switch can test a name with
// contains() and Switches can index the map without adding keys.
struct AllSwitches {
    bool master = false;
    std::map<std::string, bool> modules;
    std::vector<App> apps;
};

// Joins two dumps: the sync object has the master and module switches, the cloud object has the
// apps. If either call fails nothing is returned, so callers do not act on half the picture. A
// switch missing from its dump reads as off.
Got<AllSwitches> ReadSwitches(Client& c) {
    auto dump = c.Call(SyncObject(), "SwitcherDump");
    if (!dump) return std::unexpected(dump.error());
    const Json sync = ParseObject(FirstString(dump->get()));
    AllSwitches s;
    s.master = sync.value(kMaster, false);
    for (const char* m : kModules) s.modules[m] = sync.value(m, false);
    auto apps = c.Call(CloudObject(), "SwitcherDump");
    if (!apps) return std::unexpected(apps.error());
    const Json cloud = ParseObject(FirstString(apps->get()));
    if (cloud.contains("apps") && cloud["apps"].is_object())
        for (const auto& [path, st] : cloud["apps"].items())
            s.apps.push_back(App {.path = path,
                                  .name = st.value("name", std::string()),
                                  .display = st.value("display_name", std::string()),
                                  .on = st.value("enable", false)});
    return s;
}

}  // namespace

// ---- commands ---------------------------------------------------------------------------

int Status(Client& c, const Output& out) {
    // All three calls are made before the first line is printed, so a failure leaves an error and
    // no partial status.
    auto acct = ReadAccount(c);
    if (!acct) return Fail(out, acct.error());
    auto props = c.GetAll(SyncObject());
    if (!props) return Fail(out, props.error());
    auto sw = c.Call(SyncObject(), "SwitcherDump");
    if (!sw) return Fail(out, sw.error());
    const SyncState state = StateOf(props->get());
    const int64_t last = Int64Of(props->get(), "LastSyncTime");
    const Json switches = ParseObject(FirstString(sw->get()));
    // Collected in kModules order and used for both kinds of output.
    Json on = Json::array();
    for (const char* m : kModules)
        if (switches.value(m, false)) on.push_back(m);

    if (out.json()) {
        Json doc {{"account", AccountJson(*acct)},
                  {"hardware_id", acct->hardware_id},
                  {"developer_mode", acct->devmode},
                  {"sync",
                   {{"enabled", switches.value(kMaster, false)},
                    {"state", state.code},
                    {"message", state.message},
                    {"last_sync_time", last},
                    {"modules_on", on}}}};
        out.Document(doc);
        return kExitOk;
    }
    out.Line("login", acct->logged_in ? "logged in as " + out.Bold(Who(*acct)) : "not logged in");
    out.Line("hardware ID", acct->hardware_id.empty() ? "(unknown)" : acct->hardware_id);
    out.Line("developer mode", out.OnOff(acct->devmode));
    out.Line("sync", out.OnOff(switches.value(kMaster, false)));
    out.Line("sync state", StateText(state));
    // A missing LastSyncTime reads as 0 and so also shows as "never".
    out.Line("last sync", last > 0 ? fmt::format("{} ({})", LocalTime(last), Relative(last, Now())) : "never");
    std::string mods;
    for (const auto& m : on) mods += (mods.empty() ? "" : ", ") + m.get<std::string>();
    out.Line("modules on", mods.empty() ? "(none)" : mods);
    return kExitOk;
}

int Login(Client& c, const Output& out, Waiting w) {
    auto before = ReadAccount(c);
    if (!before) return Fail(out, before.error());
    if (before->logged_in) {
        if (out.json()) out.Document(AccountJson(*before));
        else fmt::print("already logged in as {}\n", Who(*before));
        return kExitOk;
    }
    // Subscribe before asking, so an outcome that comes at once is not missed.
    enum class Outcome { kNone, kIn, kCancelled } outcome = Outcome::kNone;
    // Watch passes on signals from every interface at the object's path, so each handler must
    // filter by interface and member. An argument FirstInt cannot read compares unequal to 1 and
    // leaves outcome alone. outcome is declared before the watch handles, so the handlers are
    // unsubscribed before it goes out of scope.
    auto on_account = c.Watch(AccountObject(), [&](const std::string& iface, const std::string& member, GVariant* args) {
        if (iface != AccountObject().iface || member != "LoginState") return;
        if (FirstInt(args) == 1) outcome = Outcome::kIn;
    });
    if (!on_account) return Fail(out, on_account.error());
    // The cloud object is watched too because it is the one that tells of a cancelled login, with
    // the value 2. A login that succeeds may be seen through either object first; both handlers
    // then set the same outcome.
    auto on_cloud = c.Watch(CloudObject(), [&](const std::string& iface, const std::string& member, GVariant* args) {
        if (iface != CloudObject().iface || member != "LoginStatus") return;
        const auto v = FirstInt(args);
        if (v == 2) outcome = Outcome::kCancelled;
        if (v == 1) outcome = Outcome::kIn;
    });
    if (!on_cloud) return Fail(out, on_cloud.error());

    if (auto r = c.Call(AccountObject(), "Login"); !r) return Fail(out, r.error());
    if (!w.wait) {
        if (!out.json()) fmt::print("login started; finish it in the login window\n");
        else out.Document(Json {{"started", true}});
        return kExitOk;
    }
    // The handlers run inside this wait, on this thread, so outcome needs no lock.
    const bool got = c.WaitUntil([&] { return outcome != Outcome::kNone; }, w.limit, [&](std::chrono::seconds s) {
        out.Progress(fmt::format("waiting for the login to finish in the login window... {} s", s.count()));
    });
    out.EndProgress();
    if (!got) {
        out.Error(fmt::format("the login did not finish within {} s", w.limit.count()));
        return kExitFailed;
    }
    if (outcome == Outcome::kCancelled) {
        out.Error("the login was cancelled");
        return kExitFailed;
    }
    // The account object follows the same signal; give it a moment to have the user's data.
    Got<Account> after = std::unexpected(CallError {});
    // The result of this second wait is not checked: outcome already says that the login
    // succeeded, so a timeout only means that the last read is shown, perhaps with a blank name.
    // The first pass reads at once, which replaces the placeholder error in after; a failed read
    // ends the wait early.
    c.WaitUntil(
        [&] {
            after = ReadAccount(c);
            return !after || after->logged_in;
        },
        std::chrono::seconds(5));
    if (!after) return Fail(out, after.error());
    if (out.json()) out.Document(AccountJson(*after));
    else fmt::print("logged in as {}\n", Who(*after));
    return kExitOk;
}

int Logout(Client& c, const Output& out) {
    auto acct = ReadAccount(c);
    if (!acct) return Fail(out, acct.error());
    // Being logged out already is an error with its own exit status, so a script can tell it from
    // a failed call.
    if (!acct->logged_in) {
        out.Error("not logged in");
        return kExitNotLoggedIn;
    }
    if (auto r = c.Call(AccountObject(), "Logout"); !r) return Fail(out, r.error());
    fmt::print("logged out {}\n", acct->username.empty() ? "" : acct->username);
    return kExitOk;
}

int Sync(Client& c, const Output& out, Waiting w) {
    auto before = ReadReport(c);
    if (!before) return Fail(out, before.error());
    // The number of the latest run before ours is asked for. It must be read before SyncNow: if it
    // is 7, the wait below accepts 8 or later, while a number read afterwards could already be our
    // own run's. An empty report gives 0.
    const int64_t seen_run = before->value("run", int64_t {0});
    SyncState state;
    // Keeps state up to date for the progress line and for the early reads of the report. Changes
    // that do not include State leave the last known one in place.
    auto watch = c.Watch(SyncObject(), [&](const std::string& iface, const std::string& member, GVariant* args) {
        if (iface != "org.freedesktop.DBus.Properties" || member != "PropertiesChanged") return;
        if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        VariantPtr changed(g_variant_get_child_value(args, 1));
        if (auto v = Lookup(changed.get(), "State")) state = StateOf(changed.get());
    });
    if (!watch) return Fail(out, watch.error());
    if (auto r = c.Call(SyncControl(), "SyncNow"); !r) {
        CallError e = r.error();
        // The bus error's name is the only sign of this case, so FromGError has to keep it. The
        // text stays as it is and only the exit status changes.
        if (e.name == bus::names::kErrSyncNotLoggedIn) e.status = kExitNotLoggedIn;
        return Fail(out, e);
    }
    if (!w.wait) {
        if (out.json()) out.Document(Json {{"requested", true}});
        else fmt::print("a run was requested\n");
        return kExitOk;
    }
    // Done when the report belongs to a run after ours was asked for and has ended. The
    // State changes wake the wait; the report is read at most once a second otherwise.
    Json report;
    auto last_read = std::chrono::steady_clock::time_point {};
    // No state seen so far matches -1, so the first pass reads the report at once even though
    // state.code starts at 0.
    int32_t last_code = -1;
    std::optional<CallError> failed;
    const bool got = c.WaitUntil(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            // Skips the read while the code is unchanged and the last read is under a second old.
            // WaitUntil comes by here several times a second, and each read is a blocking call.
            if (state.code == last_code && now - last_read < std::chrono::seconds(1)) return false;
            last_code = state.code;
            last_read = now;
            auto r = ReadReport(c);
            if (!r) {
                // Returning true ends the wait on a failed read, so got is true in that case as
                // well. That is why failed is tested before got and before report is used.
                failed = r.error();
                return true;
            }
            report = std::move(*r);
            return report.value("run", int64_t {0}) > seen_run && report.value("end", int64_t {0}) != 0;
        },
        w.limit,
        [&](std::chrono::seconds s) {
            out.Progress(fmt::format("synchronising: {}... {} s", state.code ? StateText(state) : "waiting for the run",
                                     s.count()));
        });
    out.EndProgress();
    if (failed) return Fail(out, *failed);
    if (!got) {
        out.Error(fmt::format("the run did not finish within {} s", w.limit.count()));
        return kExitFailed;
    }
    if (out.json()) out.Document(report);
    else PrintReport(out, report);
    const int code = report.contains("state") ? report["state"].value("code", 0) : 0;
    // Success needs both: the run's state code is 200 and no module has the outcome "failed". A
    // run can end with 200 and still give kExitFailed because of one module.
    return code == 200 && !AnyModuleFailed(report) ? kExitOk : kExitFailed;
}

int Switches(Client& c, const Output& out) {
    auto s = ReadSwitches(c);
    if (!s) return Fail(out, s.error());
    if (out.json()) {
        Json modules = Json::object();
        for (const char* m : kModules) modules[m] = s->modules[m];
        Json apps = Json::array();
        for (const App& a : s->apps)
            apps.push_back(Json {{"path", a.path}, {"name", a.name}, {"display_name", a.display}, {"enabled", a.on}});
        out.Document(Json {{"enabled", s->master}, {"modules", modules}, {"apps", apps}});
        return kExitOk;
    }
    out.Line("sync (master)", out.OnOff(s->master));
    // Walks kModules and not the map, which would sort the names alphabetically.
    for (const char* m : kModules) out.Line("  " + std::string(m), out.OnOff(s->modules[m]));
    if (s->apps.empty()) out.Line("apps", "(none listed)");
    for (const App& a : s->apps)
        out.Line("  " + (a.display.empty() ? a.name : a.display), fmt::format("{}  {}", out.OnOff(a.on), a.path));
    return kExitOk;
}

int Switch(Client& c, const Output& out, bool on, const std::vector<std::string>& names) {
    auto s = ReadSwitches(c);
    if (!s) return Fail(out, s.error());
    // Every name is checked before anything changes: a typo must not leave half the
    // switches set.
    std::vector<std::string> modules;
    std::vector<const App*> apps;
    bool master = false;
    std::vector<std::string> unknown;
    // Keeps the order in which names were given and drops repeats, so "dock all" sets dock once,
    // and first.
    auto add_module = [&](const std::string& m) {
        if (std::find(modules.begin(), modules.end(), m) == modules.end()) modules.push_back(m);
    };
    for (const std::string& n : names) {
        if (n == kMaster || n == "master") {
            master = true;
        } else if (n == "all") {
            // "all" stands for the settings modules; the master switch and the apps still have to
            // be named.
            for (const char* m : kModules) add_module(m);
        } else if (s->modules.contains(n)) {
            add_module(n);
        } else {
            // Module names are tried first, so a module wins over an app of the same name. Among
            // the apps the first match is taken. The pointers stored in apps stay valid because
            // s->apps is not changed after this.
            auto it = std::find_if(s->apps.begin(), s->apps.end(),
                                   [&](const App& a) { return a.path == n || a.name == n || a.display == n; });
            if (it == s->apps.end()) unknown.push_back(n);
            else apps.push_back(&*it);
        }
    }
    // Lists every unknown name at once, together with all the names that would be accepted, and
    // leaves before the first SwitcherSet.
    if (!unknown.empty()) {
        std::string known = "enabled (the master switch), all";
        for (const char* m : kModules) known += fmt::format(", {}", m);
        for (const App& a : s->apps) known += fmt::format(", {} ({})", a.name, a.path);
        std::string list;
        for (const auto& u : unknown) list += (list.empty() ? "" : ", ") + u;
        out.Error(fmt::format("unknown switch: {}; known: {}", list, known));
        return kExitUsage;
    }
    // This and the next two lambdas are the steps put in order below. Each returns the first
    // error, or nothing when it is done or had nothing to set, and prints a line after each switch
    // the service has accepted.
    auto set_master = [&]() -> std::optional<CallError> {
        if (!master) return std::nullopt;
        if (auto r = c.Call(SyncObject(), "SwitcherSet", g_variant_new("(sb)", kMaster, on)); !r) return r.error();
        fmt::print("{:<16} {}\n", "enabled", out.OnOff(on));
        return std::nullopt;
    };
    auto set_modules = [&]() -> std::optional<CallError> {
        for (const std::string& m : modules) {
            if (auto r = c.Call(SyncObject(), "SwitcherSet", g_variant_new("(sb)", m.c_str(), on)); !r) return r.error();
            fmt::print("{:<16} {}\n", m, out.OnOff(on));
        }
        return std::nullopt;
    };
    auto set_apps = [&]() -> std::optional<CallError> {
        for (const App* a : apps) {
            if (auto r = c.Call(CloudObject(), "SwitcherSet", g_variant_new("(sb)", a->path.c_str(), on)); !r)
                return r.error();
            fmt::print("{:<16} {}\n", a->name.empty() ? a->path : a->name, out.OnOff(on));
        }
        return std::nullopt;
    };
    // Turning the master switch on starts a run at once, so the modules go first to be in
    // it; the apps go last, as their switches refuse changes while the master is off.
    // Turning off runs the other way round.
    const std::vector<std::function<std::optional<CallError>()>> steps =
        on ? std::vector<std::function<std::optional<CallError>()>> {set_modules, set_master, set_apps}
           : std::vector<std::function<std::optional<CallError>()>> {set_apps, set_master, set_modules};
    // Stops at the first error. Switches set before it stay set, and the lines already printed
    // show which ones they are.
    for (const auto& step : steps)
        if (auto e = step()) return Fail(out, *e);
    return kExitOk;
}

int Hardware(Client& c, const Output& out) {
    auto r = c.Call(HelperObject(), "GetHardware");
    if (!r) return Fail(out, r.error());
    // HardwareRecord yields nothing when the reply does not have the shape it expects, which is
    // reported apart from a failed call.
    auto rec = HardwareRecord(r->get());
    if (!rec) {
        out.Error("the system helper answered GetHardware with an unexpected shape");
        return kExitFailed;
    }
    if (out.json()) out.Document(*rec);
    else PrintHardware(out, *rec);
    return kExitOk;
}

int DevMode(Client& c, const Output& out) {
    // Asks the system helper, while Status and DevModeUnlock read the account object's
    // DeviceUnlocked property.
    auto r = c.Call(HelperObject(), "IsDeveloperMode");
    if (!r) return Fail(out, r.error());
    const bool on = FirstBool(r->get());
    if (out.json()) out.Document(Json {{"developer_mode", on}});
    else out.Line("developer mode", out.OnOff(on));
    return kExitOk;
}

int DevModeUnlock(Client& c, const Output& out, Waiting w) {
    auto acct = ReadAccount(c);
    if (!acct) return Fail(out, acct.error());
    if (acct->devmode) {
        fmt::print("developer mode is already on\n");
        return kExitOk;
    }
    // Empty until an answer arrives, then true for unlocked or false for an error, whose text is
    // in error_text. The wait below ends as soon as it has a value, whichever it is.
    std::optional<bool> unlocked;
    std::string error_text;
    auto watch = c.Watch(AccountObject(), [&](const std::string& iface, const std::string& member, GVariant* args) {
        if (iface == "org.freedesktop.DBus.Properties" && member == "PropertiesChanged" &&
            g_variant_is_of_type(args, G_VARIANT_TYPE("(sa{sv}as)"))) {
            VariantPtr changed(g_variant_get_child_value(args, 1));
            // Only a change to true counts as an answer; a DeviceUnlocked that arrives as false
            // leaves the wait running.
            if (auto v = Lookup(changed.get(), "DeviceUnlocked"); v && BoolOf(changed.get(), "DeviceUnlocked"))
                unlocked = true;
        }
        if (iface == AccountObject().iface && member == "Error" && g_variant_is_of_type(args, G_VARIANT_TYPE("(is)"))) {
            int32_t type = 0;
            const char* msg = nullptr;
            g_variant_get(args, "(i&s)", &type, &msg);
            error_text = fmt::format("error {}: {}", type, msg ? msg : "");
            unlocked = false;
        }
    });
    if (!watch) return Fail(out, watch.error());
    if (auto r = c.Call(AccountObject(), "UnlockDevice"); !r) return Fail(out, r.error());
    const bool got = c.WaitUntil([&] { return unlocked.has_value(); }, w.limit, [&](std::chrono::seconds s) {
        out.Progress(fmt::format("waiting for the unlock... {} s", s.count()));
    });
    out.EndProgress();
    if (!got) {
        out.Error(fmt::format("the unlock did not finish within {} s", w.limit.count()));
        return kExitFailed;
    }
    if (!*unlocked) {
        out.Error("the unlock failed: " + error_text);
        return kExitFailed;
    }
    fmt::print("developer mode is on\n");
    return kExitOk;
}

}  // namespace tavrin::ctl
