/*
 * Presents GNOME's settings to the sync service as whole JSON records and turns the records it
 * sends back into GSettings writes. Start checks the schemas, exports the objects and only then
 * watches for the service, so registration follows export. Get lays live values over the kept
 * record; Set plans, checks, keeps the record and applies, in that order. Key changes that Set did
 * not cause go through a debounce timer to a SyncNow call. Settings, own_writes_ and the timer are
 * used on the default main context, which OnMain reaches from other threads.
 */
#include "bridge/bridge.h"

#include <fmt/format.h>

#include <future>
#include <set>

#include "common/bus/call.h"
#include "common/bus/control_names.h"
#include "common/bus/names.h"
#include "common/log.h"

namespace tavrin::bridge {

namespace {

namespace names = bus::names;

// Runs `f` on the thread that owns the default main context (where GSettings delivers its
// signals) and waits for it.
template <class F>
auto OnMain(F f) -> decltype(f()) {
    using R = decltype(f());
    // The task lives on this stack frame and is passed by address, which holds because done.get()
    // blocks until it has run. It also carries an exception from f to the caller instead of
    // through GLib's C frames.
    std::packaged_task<R()> task(std::move(f));
    auto done = task.get_future();
    // On a thread that already owns the default context the function runs at once, so OnMain does
    // not wait on itself there.
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            (*static_cast<std::packaged_task<R()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        &task);
    return done.get();
}

// A decimal account number, or "0": the name becomes a directory.
std::string AccountFrom(GVariant* info) {
    if (!info) return "0";
    GVariantPtr v(g_variant_lookup_value(info, "UserID", nullptr));
    if (!v) return "0";
    if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT64))
        return g_variant_get_int64(v.get()) > 0 ? std::to_string(g_variant_get_int64(v.get())) : "0";
    if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) return "0";
    const std::string id = g_variant_get_string(v.get(), nullptr);
    // Twenty digits are enough for the largest unsigned 64-bit number. Allowing digits only keeps
    // "/" and ".." out of the directory name.
    if (id.empty() || id.size() > 20 || id.find_first_not_of("0123456789") != std::string::npos) return "0";
    return id;
}

}  // namespace

// Compares whole entries: "ubuntu:GNOME" fails on "ubuntu" and matches on "GNOME", while
// "GNOME-Classic" alone does not match.
bool IsGnome(std::string_view desktops) {
    while (!desktops.empty()) {
        const auto colon = desktops.find(':');
        if (desktops.substr(0, colon) == "GNOME") return true;
        if (colon == std::string_view::npos) break;
        desktops.remove_prefix(colon + 1);
    }
    return false;
}

// Members are initialised in declaration order, so opts_ is filled before kept_ reads it.
Bridge::Bridge(GDBusConnection* conn, BridgeOptions opts)
    : conn_(conn), opts_(std::move(opts)), kept_(opts_.state_root.empty() ? KeptRecords::DefaultRoot() : opts_.state_root) {}

Bridge::~Bridge() = default;

std::string Bridge::PathOf(const std::string& module) { return "/com/tavrin/sync/GSettingsBridge/" + module; }

Result<> Bridge::Start() {
    auto started = OnMain([this]() -> Result<> {
        for (const ModuleMap& m : Modules()) {
            std::string missing;
            bool ok = true;
            std::map<std::string, std::vector<std::string>> by_schema;
            for (const auto& k : m.keys) by_schema[k.schema].push_back(k.key);
            for (const auto& [schema, keys] : by_schema)
                if (!(ok = SettingsKeys::Installed(schema, keys, &missing))) break;
            // GSettings aborts the process on an unknown schema or key, so a module lacking one is
            // dropped whole before Watch or its fill function can touch it. The other modules are
            // still served.
            if (!ok) {
                LOG_WARN("module {} not served: {}", m.name, missing);
                continue;
            }
            // The pointer stays valid because Modules() returns a static table that is not
            // modified.
            served_.push_back(&m);
            Watch(m);
        }
        return {};
    });
    if (!started) return started;

    for (const ModuleMap* m : served_) {
        bus::ObjectSpec desc {.path = PathOf(m->name), .node_name = PathOf(m->name)};
        desc.interfaces.push_back(
            {.name = names::kSyncConfigIface,
             .methods = {bus::Method("Get", [this, m]() { return Get(*m); }),
                         bus::Method("Set", [this, m](std::vector<uint8_t> data) { return Set(*m, data); })}});
        auto obj = std::make_unique<bus::Object>();
        if (auto r = obj->Export(conn_, std::move(desc)); !r)
            return Fail(fmt::format("export {}: {}", m->name, r.error().Text()));
        objects_.push_back(std::move(obj));
    }

    // Comes last because the service may already be running and can call Get as soon as a module
    // is registered. Setting up the watch on the main context also makes its callback arrive
    // there.
    OnMain([this] {
        // Registers on every appearance of an owner, the first one included.
        watch_ = g_bus_watch_name_on_connection(
            conn_, names::kSyncName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
                LOG_INFO("sync service appeared as {}", owner);
                static_cast<Bridge*>(self)->RegisterAll();
            },
            nullptr, this, nullptr);
        return 0;
    });
    return {};
}

void Bridge::RegisterAll() {
    for (const ModuleMap* m : served_) {
        // The reply comes after this function has returned, so each call gets its own copy of the
        // name, which the callback frees on success and failure alike.
        auto* name = new std::string(m->name);
        g_dbus_connection_call(
            conn_, names::kSyncName, names::kSyncPath, names::kSyncIface, "Register",
            g_variant_new("(ss)", m->name.c_str(), PathOf(m->name).c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            -1, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::string> n(static_cast<std::string*>(data));
                GError* err = nullptr;
                GVariantPtr r(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err));
                GErrorPtr e(err);
                if (r) LOG_INFO("registered module {}", *n);
                else LOG_WARN("registering module {} failed: {}", *n, e ? e->message : "");
            },
            name);
    }
}

// Properties.Get answers "(v)": child 0 is the box and its content the property itself. A failed
// call or a value that is not a string-keyed map gives "0", so the records of that time go under
// the "0" account.
std::string Bridge::Account() {
    auto info = bus::Call(conn_, names::kSyncName, names::kSyncPath, bus::kPropertiesInterface, "Get",
                          g_variant_new("(ss)", names::kSyncIface, "UserInfo"), "(v)", 5000);
    if (!info) return "0";
    GVariantPtr boxed(g_variant_get_child_value(info->get(), 0));
    GVariantPtr map(g_variant_get_variant(boxed.get()));
    return g_variant_is_of_type(map.get(), G_VARIANT_TYPE_VARDICT) ? AccountFrom(map.get()) : "0";
}

Result<std::vector<uint8_t>> Bridge::Get(const ModuleMap& m) {
    const std::string account = Account();
    Json rec = Json::parse(m.fresh);
    if (auto text = kept_.Load(account, m.name)) {
        // With exceptions off, text that does not parse gives a discarded value, which is_object()
        // rejects too.
        Json kept = Json::parse(*text, nullptr, false);
        if (kept.is_object()) rec = std::move(kept);
        else LOG_WARN("kept {} record is not a JSON object; starting from a fresh one", m.name);
    }
    // Fill overwrites only the fields that have GNOME keys; the rest of the record goes out as it
    // was kept.
    OnMain([&] {
        m.fill(rec, keys_);
        return 0;
    });
    const std::string out = rec.dump();
    LOG_DEBUG("Get {}: {}", m.name, out);
    return std::vector<uint8_t>(out.begin(), out.end());
}

Result<> Bridge::Set(const ModuleMap& m, const std::vector<uint8_t>& data) {
    const std::string text(data.begin(), data.end());
    const Json rec = Json::parse(text, nullptr, false);
    if (rec.is_discarded() || !rec.is_object()) return Fail(fmt::format("invalid {} record: not a JSON object", m.name));
    // Asked before taking the lock and entering the main context, so neither is held while the
    // service answers.
    const std::string account = Account();
    std::lock_guard lk(set_mu_);
    auto done = OnMain([&]() -> Result<> {
        // Plan and Check come before any write, so a refusal by either leaves both the kept file
        // and GNOME's settings untouched.
        auto writes = m.plan(rec, keys_);
        if (!writes) return std::unexpected(writes.error());
        if (auto ok = keys_.Check(*writes); !ok) return ok;
        // The kept record first: when it cannot be written, GNOME's settings stay as they
        // were, and Get never answers with a record that was not applied.
        if (auto saved = kept_.Save(account, m.name, text); !saved)
            return Fail(fmt::format("keeping the {} record: {}", m.name, saved.error().Text()));
        // Keys that already hold their value are left alone: writing them would only
        // turn a default into a set value and report a change that is none.
        std::vector<KeyWrite> changing;
        for (auto& w : *writes)
            if (GVariantPtr now = keys_.Read(w.ref); !g_variant_equal(now.get(), w.value.get()))
                changing.push_back(std::move(w));
        // Entered before Apply so that the change signals find the values they are compared with.
        // The extra reference is needed because changing still holds the values for Apply.
        for (const auto& w : changing) own_writes_[w.ref] = GVariantPtr(g_variant_ref(w.value.get()));
        if (auto applied = keys_.Apply(changing); !applied) {
            // An entry left here could make a later change by the person to the same value pass
            // for an echo.
            for (const auto& w : changing) own_writes_.erase(w.ref);
            return applied;
        }
        return {};
    });
    if (!done) {
        LOG_WARN("Set {} refused: {}", m.name, done.error().Text());
        return done;
    }
    LOG_INFO("Set {} applied", m.name);
    return {};
}

void Bridge::Watch(const ModuleMap& m) {
    std::set<std::string> schemas;
    for (const auto& k : m.keys) {
        GSettings* s = keys_.Open(k.schema);
        // Connecting once per key would report one change of an appearance key five times, as its
        // five keys share a schema. The set is local to this call, which is enough while no two
        // modules share a schema.
        if (schemas.insert(k.schema).second)
            g_signal_connect(s, "changed", G_CALLBACK(OnChangedSignal), this);
        // GSettings reports changes of keys that were read at least once.
        keys_.Read(k);
    }
}

// The signal is connected without a key name, so it fires for the whole schema; keys outside the
// served modules' lists are dropped here.
void Bridge::OnChangedSignal(GSettings* s, const gchar* key, gpointer self) {
    GCharPtr schema;
    g_object_get(s, "schema-id", &schema, nullptr);
    auto* b = static_cast<Bridge*>(self);
    const KeyRef ref {schema.get(), key};
    for (const ModuleMap* m : b->served_)
        for (const auto& k : m->keys)
            if (k == ref) return b->Changed(ref);
}

// Tells Set's own writes from the person's. A value equal to the expected one is the echo and asks
// for no run; a different one means the key was changed again, and counts. Either way the entry is
// used up, so the next change is judged afresh.
void Bridge::Changed(const KeyRef& ref) {
    if (auto it = own_writes_.find(ref); it != own_writes_.end()) {
        GVariantPtr now = keys_.Read(ref);
        const bool echo = g_variant_equal(now.get(), it->second.get());
        own_writes_.erase(it);
        if (echo) {
            LOG_DEBUG("{} {} changed by Set", ref.schema, ref.key);
            return;
        }
    }
    LOG_INFO("{} {} changed", ref.schema, ref.key);
    Schedule(opts_.debounce_ms);
}

void Bridge::Schedule(unsigned ms) {
    // Restarting the one timer joins a burst into a single run: with 2000 ms, changes at 0, 1 and
    // 1.5 seconds fire once, at 3.5.
    if (timer_) g_source_remove(timer_);
    timer_ = g_timeout_add(ms, OnTimer, this);
}

gboolean Bridge::OnTimer(gpointer self) {
    auto* b = static_cast<Bridge*>(self);
    // Returning G_SOURCE_REMOVE destroys this source, so its ID is cleared for Schedule not to
    // remove a source that is gone.
    b->timer_ = 0;
    b->AskForRun();
    return G_SOURCE_REMOVE;
}

void Bridge::AskForRun() {
    LOG_INFO("asking the sync service for a run");
    g_dbus_connection_call(conn_, names::kSyncName, names::kSyncPath, names::kSyncControlIface, "SyncNow", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, OnSyncNowReply, this);
}

void Bridge::OnSyncNowReply(GObject* src, GAsyncResult* res, gpointer self) {
    auto* b = static_cast<Bridge*>(self);
    GError* err = nullptr;
    GVariantPtr r(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err));
    GErrorPtr e(err);
    if (r) {
        LOG_INFO("sync run requested");
        return;
    }
    // Null for an error that did not come from the remote side; name is then empty and no retry
    // follows. Only the throttled error is retried, and a timer already pending is left to do the
    // asking.
    GCharPtr remote(e ? g_dbus_error_get_remote_error(e.get()) : nullptr);
    const std::string name = remote ? remote.get() : "";
    LOG_INFO("sync run not started: {}", e ? e->message : "");
    // Too soon after the last run, or one is running: the change is not in the cloud yet,
    // so ask again once the wait is likely over. A new change restarts the wait.
    if (name == names::kErrSyncThrottled && !b->timer_) b->Schedule(b->opts_.throttle_retry_ms);
}

}  // namespace tavrin::bridge
