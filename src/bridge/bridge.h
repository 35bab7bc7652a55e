// tavrin-gsettings-bridge: serves the settings modules GNOME has keys for to the sync
// service ("com.tavrin.sync.Config" Get and Set), registers them whenever the service
// appears, and asks it for a run two seconds after the person changed a mapped key.
#pragma once

#include <gio/gio.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/kept_records.h"
#include "bridge/mapping.h"
#include "bridge/settings_keys.h"
#include "common/bus/object.h"
#include "common/error.h"

namespace tavrin::bridge {

// The name one bridge per session owns.
inline constexpr const char* kBridgeName = "com.tavrin.sync.GSettingsBridge";

// Whether an XDG_CURRENT_DESKTOP value ("ubuntu:GNOME") names GNOME among its entries.
bool IsGnome(std::string_view current_desktop);

struct BridgeOptions {
    std::string state_root;  // where the kept records go
    unsigned debounce_ms = 2000;
    unsigned throttle_retry_ms = 10000;  // next try when the sync service says "too soon"
};

class Bridge {
public:
    Bridge(GDBusConnection* conn, BridgeOptions opts);
    ~Bridge();

    // Checks the schemas, exports one object per module GNOME can serve, watches their keys
    // and the sync service's name. Runs the GSettings work on the default main context.
    Result<> Start();

    // Object path of a module's Config object.
    static std::string PathOf(const std::string& module);

private:
    Result<std::vector<uint8_t>> Get(const ModuleMap& m);
    Result<> Set(const ModuleMap& m, const std::vector<uint8_t>& data);
    // The account the records belong to, as the sync service names it ("0": none known).
    std::string Account();

    // On the main context.
    void Watch(const ModuleMap& m);
    void Changed(const KeyRef& ref);
    void Schedule(unsigned ms);
    void AskForRun();
    void RegisterAll();

    static gboolean OnTimer(gpointer self);
    static void OnChangedSignal(GSettings* s, const gchar* key, gpointer self);
    static void OnSyncNowReply(GObject* src, GAsyncResult* res, gpointer self);

    GDBusConnection* conn_;
    BridgeOptions opts_;
    KeptRecords kept_;
    SettingsKeys keys_;
    std::vector<const ModuleMap*> served_;
    std::vector<std::unique_ptr<bus::Object>> objects_;
    std::mutex set_mu_;  // one Set at a time: read-modify-write of a kept record
    std::map<KeyRef, GVariantPtr> own_writes_;  // values Set wrote whose echo is still to come
    guint timer_ = 0;
    guint watch_ = 0;
};

}  // namespace tavrin::bridge
