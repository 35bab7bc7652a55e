// GSettings as the bridge uses it: schemas looked up before use (a missing schema must not
// abort the process the way g_settings_new does), typed reads, and a write of several keys
// that lands whole or not at all.
#pragma once

#include <gio/gio.h>

#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/glib_ptr.h"

namespace tavrin::bridge {

// One key of one schema.
struct KeyRef {
    std::string schema;
    std::string key;
    bool operator<(const KeyRef& o) const { return schema != o.schema ? schema < o.schema : key < o.key; }
    bool operator==(const KeyRef&) const = default;
};

// A new value for one key.
struct KeyWrite {
    KeyRef ref;
    GVariantPtr value;  // owned, not floating
};

// The schemas the bridge reads, each opened once. All calls belong to the thread that runs
// the default main context (where the `changed` signals are delivered).
class SettingsKeys {
public:
    // Whether the schema is installed and has every key named.
    static bool Installed(const std::string& schema, const std::vector<std::string>& keys, std::string* missing);

    // The long-lived object of a schema (opened on first use); the schema must be installed.
    GSettings* Open(const std::string& schema);

    GVariantPtr Read(const KeyRef& ref);
    std::string ReadString(const KeyRef& ref);
    bool ReadBool(const KeyRef& ref);
    uint32_t ReadUint(const KeyRef& ref);
    std::vector<std::string> ReadStrings(const KeyRef& ref);

    // Checks every write (type, range, writability) before changing anything; then, per
    // schema, one delayed-apply transaction. Nothing is written when a check fails.
    Result<> Check(const std::vector<KeyWrite>& writes);
    Result<> Apply(const std::vector<KeyWrite>& writes);

private:
    std::map<std::string, GObjectPtr<GSettings>> open_;
};

}  // namespace tavrin::bridge
