// The module manager: which settings daemon serves which module, which modules take part
// (the per-account switch file), and one synchronisation run that compares each module's
// local data, the copy this machine last synchronised (local cache) and the cloud's, then
// uploads, applies or merges, and finally publishes a new module index.
//
// What lies outside (the settings daemons, the keyring-backed cache, the cloud store, the
// logged-in account) is reached through ManagerDeps, so the algorithm runs the same against
// the real bus and store and against in-memory stand-ins.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "sync/local_cache.h"
#include "sync/run_report.h"
#include "sync/modules/data_ifc.h"
#include "sync/store/versioned_store.h"

namespace tavrin::sync {

// State codes of a run and of its failures.
enum StateType : int32_t {
    kStateNone = 0,
    kStateSyncing = 100,
    kStateSynced = 200,
    kErrConnectCloud = 1004,
    kErrSetIndex = 1005,
    kErrGetIndex = 1006,
    kErrIndexJSON = 1007,
    kErrUpload = 1008,
    kErrCloudRead = 1009,
    kErrApply = 1010,
    kErrLocalGet = 1011,
    kErrRecordJSON = 1012,
};

// "Synchronizing", "Synchronized", or "" for any other code.
std::string StateMessage(int32_t code);

struct SyncError {
    int32_t Code = 0;
    std::string Module;
    std::string Message;

    // {"code":..,"module":"..","message":".."}: the form shown to the user as State.
    std::string JSON() const;
    bool operator==(const SyncError&) const = default;
};

// Which bus object serves a module.
struct ModuleBusInfo {
    std::string ServiceName;  // the unique name of the settings daemon that registered
    std::string Path;
};

inline constexpr std::string_view kMasterSwitch = "enabled";

// The switch file: the master switch and one flag per module.
class ModuleSwitches {
public:
    // The twelve keys in file order.
    static const std::array<std::string_view, 12>& Keys();

    // Stores the value for a known name; reports whether it differed. Unknown names fail
    // with "invalid Switcher name: <name>".
    Result<bool> Enable(std::string_view name, bool value);
    bool IsEnabled(std::string_view name) const;
    std::string Bytes() const;
    // Writes the whole file (temporary file, then rename) when a value changed since the
    // last write; nothing otherwise.
    Result<> WriteFile(const std::string& path);
    void Fixed(const ModuleSwitches& other);

    // Reads the file's text: a missing key, a value of the wrong type or text that is not
    // JSON leaves that switch (or every switch) off.
    void Decode(std::string_view text);

private:
    static std::string Bytes(const std::array<bool, 12>& flags);

    mutable std::shared_mutex mu_;
    std::array<bool, 12> flags_ {};
    bool changed_ = false;
};

// The cloud key "index": each module's current cloud version.
class ModuleIndex {
public:
    static Result<ModuleIndex> Decode(std::string_view text);
    bool Update(std::string_view name, const std::string& version);
    std::string Get(std::string_view name) const;
    std::string Bytes() const;
    const std::map<std::string, std::string, std::less<>>& Entries() const { return versions_; }

private:
    std::map<std::string, std::string, std::less<>> versions_;
};

// The settings daemons' "com.tavrin.sync.Config" calls.
class ConfigSource {
public:
    virtual ~ConfigSource() = default;
    virtual Result<std::vector<uint8_t>> Get(const ModuleBusInfo& where) = 0;
    virtual Result<> Set(const ModuleBusInfo& where, const std::vector<uint8_t>& data) = 0;
};

// The local cache by module and account.
class CacheStore {
public:
    virtual ~CacheStore() = default;
    virtual Result<LocalCache> Load(const std::string& module, int64_t uid) = 0;
    virtual Result<> Save(const std::string& module, int64_t uid, const LocalCache& cache) = 0;
    // Drops whatever the store keeps in memory (a login or logout happened).
    virtual void Forget() {}
};

// Keeps each cache read or written through `inner` in memory, per module and account, so
// that a run with nothing to do reads no keyring. Saves write through: the copy changes
// only when the save succeeded, and a failed save drops it, since what the keyring then
// holds is not known. Only what was read or written is kept; errors, "not found" among
// them, are always asked of `inner` again.
std::unique_ptr<CacheStore> MemoryCacheStore(std::shared_ptr<CacheStore> inner);

// Config calls over the session bus, each bounded by `timeout` (a settings daemon that
// hangs fails its module, not the run).
std::unique_ptr<ConfigSource> BusConfigSource(std::chrono::milliseconds timeout = std::chrono::seconds(25));
// The keyring-backed cache, kept in memory as above.
std::unique_ptr<CacheStore> KeyringCacheStore();

struct ManagerDeps {
    std::shared_ptr<ConfigSource> config;
    std::shared_ptr<CacheStore> cache;
    // Opens the cloud store of the logged-in account.
    std::function<Result<std::shared_ptr<store::VersionedStore>>()> connect;
    // The logged-in account's UID, 0 when none.
    std::function<int64_t()> uid;
    // Where the switch files live: $HOME as the process started.
    std::string home;
};

// A version as the store hands them out: 14 decimal digits. Nothing else may become part
// of an object path.
bool IsCloudVersion(std::string_view v);

// $HOME/.config/tavrin/tavrin-sync-daemon/switcher-<uid>.json
std::string SwitcherPath(const std::string& home, int64_t uid);

class Manager {
public:
    explicit Manager(ManagerDeps deps);

    void Register(const std::string& name, ModuleBusInfo info);
    Result<bool> SwitcherSet(const std::string& name, bool value);
    bool SwitcherGet(const std::string& name) const;
    Result<std::string> SwitcherDump() const;
    void LoadSwitcher();
    // A login or logout: the caches kept in memory belong to the login that ended.
    void ForgetCaches();

    // Done (the master switch was on) or the error that ended the run. The run works for
    // the account given (the one logged in when it started, for the first form).
    std::expected<bool, SyncError> Sync();
    std::expected<bool, SyncError> Sync(int64_t uid);
    Result<int64_t> GetLastSyncTime();

    // One module against the given index version; its new cloud version or "".
    std::expected<std::string, SyncError> SyncModule(store::VersionedStore& st, const modules::DataIFC& module,
                                                     const std::string& version);
    std::expected<std::string, SyncError> SyncModule(store::VersionedStore& st, const modules::DataIFC& module,
                                                     const std::string& version, int64_t uid);

    // What an upload leaves to do once its version is in the index: the desktop takes the
    // merged data and the cache names the new version.
    struct PendingSave {
        std::string name;
        std::vector<uint8_t> data;
        std::string version;
    };
    // As above, but an upload's local apply and cache save are added to `defer` instead of
    // done at once.
    std::expected<std::string, SyncError> SyncModule(store::VersionedStore& st, const modules::DataIFC& module,
                                                     const std::string& version, int64_t uid,
                                                     std::vector<PendingSave>* defer);

    std::optional<ModuleBusInfo> BusInfo(const std::string& name) const;

    // Where a run notes what it did with each module; may stay unset.
    void SetRunReport(RunReport* report) { report_ = report; }
    std::vector<std::string> Registered() const;

private:
    struct Current {
        std::unique_ptr<modules::DataIFC> record;
        std::vector<uint8_t> raw;
    };
    struct Cloud {
        std::unique_ptr<modules::DataIFC> record;
        std::string version;
    };

    std::shared_ptr<ModuleSwitches> switcher() const;
    Result<std::optional<std::vector<uint8_t>>> getModuleData(const std::string& name);
    std::expected<Current, SyncError> getModuleInfo(const modules::DataIFC& module);
    std::expected<Cloud, SyncError> getModuleCloudInfo(store::VersionedStore& st, const modules::DataIFC& module,
                                                      const std::string& version);
    // Nullopt when this machine never synchronised the module (no entry); any other
    // failure to read the entry fails the module.
    std::expected<std::optional<Cloud>, SyncError> getModuleCacheInfo(const modules::DataIFC& module, int64_t uid);
    std::optional<SyncError> setModuleAndSaveCache(const std::string& name, const std::vector<uint8_t>& data,
                                                   const std::string& version, int64_t uid);
    Result<> handleBackgroundFiles(store::VersionedStore& st, modules::DataIFC& record, bool upload);
    // The newest index; `version` (when given) receives the version read, empty if none.
    std::expected<ModuleIndex, SyncError> getIndexCloudInfo(store::VersionedStore& st, std::string* version = nullptr);
    // Enters the run's uploads (module, version) in the index, then saves the caches of
    // those entered.
    std::expected<bool, SyncError> enterUploads(store::VersionedStore& st, int64_t uid, const ModuleIndex& started,
                                                std::vector<std::pair<std::string, std::string>> changed,
                                                std::vector<PendingSave> pending,
                                                const std::map<std::string, std::shared_ptr<modules::DataIFC>>& items);

    ManagerDeps deps_;
    RunReport* report_ = nullptr;

    mutable std::mutex sw_mu_;
    std::shared_ptr<ModuleSwitches> switcher_;
    // Held across a reload of the switch file and across a change written to it, so a
    // reload that read the file before a change cannot put the older switches back.
    std::mutex sw_file_mu_;

    mutable std::shared_mutex itemBusLocker_;
    std::map<std::string, ModuleBusInfo> itemBusSet_;

    mutable std::shared_mutex itemsLocker_;
    modules::DataIFCList items_;
    std::map<std::string, std::shared_ptr<modules::DataIFC>, std::less<>> itemDataMap_;
};

}  // namespace tavrin::sync
