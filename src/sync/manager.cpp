#include "sync/manager.h"

#include <gio/gio.h>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/ascii_fold.h"
#include "common/fault_point.h"
#include "common/file_io.h"
#include "common/glib_ptr.h"
#include "common/json/json_writer.h"
#include "common/log.h"
#include "common/bus/connection.h"
#include "common/bus/error.h"
#include "common/bus/names.h"
#include "daemon/keyring.h"
#include "sync/modules/background.h"
#include "sync/modules/network.h"
#include "sync/modules/registry.h"

namespace tavrin::sync {

namespace {

constexpr const char* kIndexKey = "index";
using bus::names::kSyncConfigIface;

bool IsModule(std::string_view name) {
    for (auto m : modules::kModuleNames)
        if (m == name) return true;
    return false;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string_view Text(const std::vector<uint8_t>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::unexpected<SyncError> Err(int32_t code, std::string module, std::string msg) {
    return std::unexpected(SyncError {.Code = code, .Module = std::move(module), .Message = std::move(msg)});
}

// The index keys in file order (alphabetical, unlike the switch file).
constexpr std::array<std::string_view, 11> kIndexOrder = {"appearance", "audio", "background", "dock", "launcher",
                                                          "network", "peripherals", "power", "screen_edge",
                                                          "screensaver", "updater"};

}  // namespace

bool IsCloudVersion(std::string_view v) {
    if (v.size() != 14) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string StateMessage(int32_t code) {
    if (code == kStateSyncing) return "Synchronizing";
    if (code == kStateSynced) return "Synchronized";
    return "";
}

std::string SyncError::JSON() const {
    json::JsonWriter w;
    w.BeginObject().Key("code").Int(Code).Key("module").String(Module).Key("message").String(Message).EndObject();
    return w.Take();
}

// ---- switches ----------------------------------------------------------------------------

const std::array<std::string_view, 12>& ModuleSwitches::Keys() {
    static const std::array<std::string_view, 12> keys = {"enabled", "appearance", "background", "dock",
                                                           "launcher", "network", "peripherals", "power",
                                                           "screen_edge", "screensaver", "audio", "updater"};
    return keys;
}

namespace {
std::optional<std::size_t> SwitchIndex(std::string_view name) {
    const auto& keys = ModuleSwitches::Keys();
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == name) return i;
    return std::nullopt;
}
}  // namespace

Result<bool> ModuleSwitches::Enable(std::string_view name, bool value) {
    auto i = SwitchIndex(name);
    if (!i) return Fail(fmt::format("invalid Switcher name: {}", name));
    std::unique_lock lk(mu_);
    if (flags_[*i] == value) return false;
    flags_[*i] = value;
    changed_ = true;
    return true;
}

bool ModuleSwitches::IsEnabled(std::string_view name) const {
    auto i = SwitchIndex(name);
    if (!i) return false;
    std::shared_lock lk(mu_);
    return flags_[*i];
}

std::string ModuleSwitches::Bytes() const {
    std::shared_lock lk(mu_);
    return Bytes(flags_);
}

std::string ModuleSwitches::Bytes(const std::array<bool, 12>& flags) {
    json::JsonWriter w;
    w.BeginObject();
    for (std::size_t i = 0; i < Keys().size(); ++i) w.Key(Keys()[i]).Bool(flags[i]);
    w.EndObject();
    return w.Take();
}

Result<> ModuleSwitches::WriteFile(const std::string& path) {
    {
        std::shared_lock lk(mu_);
        if (!changed_) return {};
    }
    const std::string text = Bytes();
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        if (auto r = MakeDirs(path.substr(0, slash), 0755); !r) return r;
    FaultPoint("switch-file-write");
    if (auto r = WriteFileAtomic(path, text, 0644); !r) return r;
    // Only a value that reached the file counts as written.
    std::unique_lock lk(mu_);
    if (Bytes(flags_) == text) changed_ = false;
    return {};
}

void ModuleSwitches::Fixed(const ModuleSwitches& other) {
    if (&other == this) return;
    std::array<bool, 12> copy;
    {
        std::shared_lock lk(other.mu_);
        copy = other.flags_;
    }
    std::unique_lock lk(mu_);
    flags_ = copy;
}

void ModuleSwitches::Decode(std::string_view text) {
    std::array<bool, 12> flags {};
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) j = nlohmann::json::object();
    // Keys match exactly first, then without regard to case, as earlier versions read them.
    for (std::size_t i = 0; i < Keys().size(); ++i) {
        const nlohmann::json* v = nullptr;
        if (auto it = j.find(std::string(Keys()[i])); it != j.end()) v = &*it;
        else
            for (auto it2 = j.begin(); it2 != j.end(); ++it2)
                if (EqualFoldAscii(it2.key(), Keys()[i])) {
                    v = &*it2;
                    break;
                }
        if (v && v->is_boolean()) flags[i] = v->get<bool>();
    }
    std::unique_lock lk(mu_);
    flags_ = flags;
}

std::string SwitcherPath(const std::string& home, int64_t uid) {
    return fmt::format("{}/.config/tavrin/tavrin-sync-daemon/switcher-{}.json", home, uid);
}

// ---- index -------------------------------------------------------------------------------

Result<ModuleIndex> ModuleIndex::Decode(std::string_view text) {
    ModuleIndex idx;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return Fail("index is not JSON");
    if (j.is_null()) return idx;
    if (!j.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into ModuleIndex", j.type_name()));
    for (auto it = j.begin(); it != j.end(); ++it) {
        std::string_view name;
        for (auto k : kIndexOrder)
            if (it.key() == k) name = k;
        if (name.empty())
            for (auto k : kIndexOrder)
                if (EqualFoldAscii(it.key(), k)) name = k;
        if (name.empty() || it->is_null()) continue;
        if (!it->is_string())
            return Fail(fmt::format("json: cannot unmarshal {} into ModuleIndex.{}", it->type_name(), name));
        idx.versions_[std::string(name)] = it->get<std::string>();
    }
    return idx;
}

bool ModuleIndex::Update(std::string_view name, const std::string& version) {
    if (!IsModule(name)) return false;
    auto& slot = versions_[std::string(name)];
    if (slot == version) return false;
    slot = version;
    return true;
}

std::string ModuleIndex::Get(std::string_view name) const {
    auto it = versions_.find(name);
    return it == versions_.end() ? "" : it->second;
}

std::string ModuleIndex::Bytes() const {
    json::JsonWriter w;
    w.BeginObject();
    for (auto k : kIndexOrder) w.Key(k).String(Get(k));
    w.EndObject();
    return w.Take();
}

// ---- outside parts -----------------------------------------------------------------------

namespace {

class BusConfig final : public ConfigSource {
public:
    explicit BusConfig(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    Result<std::vector<uint8_t>> Get(const ModuleBusInfo& where) override {
        auto r = call(where, "Get", nullptr, G_VARIANT_TYPE("(ay)"));
        if (!r) return Fail(r.error());
        GVariantPtr data(g_variant_get_child_value(r->get(), 0));
        gsize n = 0;
        const auto* p = static_cast<const uint8_t*>(g_variant_get_fixed_array(data.get(), &n, 1));
        return std::vector<uint8_t>(p, p + n);
    }

    Result<> Set(const ModuleBusInfo& where, const std::vector<uint8_t>& data) override {
        GVariant* ay = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
        auto r = call(where, "Set", g_variant_new_tuple(&ay, 1), nullptr);
        if (!r) return Fail(r.error());
        return {};
    }

private:
    Result<GVariantPtr> call(const ModuleBusInfo& where, const char* method, GVariant* args,
                             const GVariantType* reply) {
        auto conn = bus::SessionBus();
        if (!conn) {
            if (args) g_variant_unref(g_variant_ref_sink(args));
            return Fail(conn.error());
        }
        GErrorOut err;
        GVariantPtr r(g_dbus_connection_call_sync(*conn, where.ServiceName.c_str(), where.Path.c_str(), kSyncConfigIface,
                                                  method, args, reply, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<int>(timeout_.count()), nullptr, err.out()));
        if (!r) return Fail(bus::FromGError(err.get()));
        return r;
    }

    std::chrono::milliseconds timeout_;
};

class KeyringCache final : public CacheStore {
public:
    Result<LocalCache> Load(const std::string& module, int64_t uid) override {
        return LoadLocalCache(module, uid);
    }
    Result<> Save(const std::string& module, int64_t uid, const LocalCache& cache) override {
        return SaveLocalCache(module, uid, cache);
    }
};

class MemoryCache final : public CacheStore {
public:
    explicit MemoryCache(std::shared_ptr<CacheStore> inner) : inner_(std::move(inner)) {}

    // One lock over the inner call and the copy: two saves of one module that overlap
    // must leave the copy equal to what the keyring holds, whichever came last.
    Result<LocalCache> Load(const std::string& module, int64_t uid) override {
        std::lock_guard lk(mu_);
        if (auto it = kept_.find({uid, module}); it != kept_.end()) return it->second;
        auto cache = inner_->Load(module, uid);
        if (cache) kept_.emplace(std::pair {uid, module}, *cache);
        return cache;
    }
    Result<> Save(const std::string& module, int64_t uid, const LocalCache& cache) override {
        std::lock_guard lk(mu_);
        auto saved = inner_->Save(module, uid, cache);
        if (saved) kept_.insert_or_assign(std::pair {uid, module}, cache);
        else kept_.erase({uid, module});
        return saved;
    }
    void Forget() override {
        std::lock_guard lk(mu_);
        kept_.clear();
        inner_->Forget();
    }

private:
    std::shared_ptr<CacheStore> inner_;
    std::mutex mu_;
    std::map<std::pair<int64_t, std::string>, LocalCache> kept_;
};

}  // namespace

std::unique_ptr<ConfigSource> BusConfigSource(std::chrono::milliseconds timeout) {
    return std::make_unique<BusConfig>(timeout);
}
std::unique_ptr<CacheStore> MemoryCacheStore(std::shared_ptr<CacheStore> inner) {
    return std::make_unique<MemoryCache>(std::move(inner));
}
std::unique_ptr<CacheStore> KeyringCacheStore() { return MemoryCacheStore(std::make_unique<KeyringCache>()); }

// ---- manager -----------------------------------------------------------------------------

Manager::Manager(ManagerDeps deps) : deps_(std::move(deps)) { LoadSwitcher(); }

void Manager::ForgetCaches() {
    if (deps_.cache) deps_.cache->Forget();
}

std::shared_ptr<ModuleSwitches> Manager::switcher() const {
    std::lock_guard lk(sw_mu_);
    return switcher_;
}

void Manager::LoadSwitcher() {
    {
        std::unique_lock lk(itemsLocker_);
        itemDataMap_.clear();
        for (auto name : modules::kModuleNames) itemDataMap_[std::string(name)] = modules::NewRecord(name);
    }
    std::lock_guard file_lk(sw_file_mu_);
    const std::string path = SwitcherPath(deps_.home, deps_.uid ? deps_.uid() : 0);
    auto text = ReadWholeFile(path);
    auto fresh = std::make_shared<ModuleSwitches>();
    if (!text) LOG_DEBUG("Failed to open {}: {}", path, text.error().Text());
    else fresh->Decode(*text);
    std::lock_guard lk(sw_mu_);
    switcher_ = std::move(fresh);
}

void Manager::Register(const std::string& name, ModuleBusInfo info) {
    {
        std::unique_lock lk(itemsLocker_);
        if (auto it = itemDataMap_.find(name); it != itemDataMap_.end()) items_.Append(name, it->second);
        else LOG_WARN("Unspported module:{}", name);
    }
    std::unique_lock lk(itemBusLocker_);
    itemBusSet_[name] = std::move(info);
}

Result<bool> Manager::SwitcherSet(const std::string& name, bool value) {
    std::lock_guard file_lk(sw_file_mu_);
    auto sw = switcher();
    auto changed = sw->Enable(name, value);
    if (!changed) return changed;
    if (!*changed) return false;
    if (auto r = sw->WriteFile(SwitcherPath(deps_.home, deps_.uid ? deps_.uid() : 0)); !r) {
        // The call fails as a whole: the value goes back to what the file holds, so that a
        // retry of the same call sees the change again and writes it.
        (void)sw->Enable(name, !value);
        return Fail(r.error());
    }
    return true;
}

bool Manager::SwitcherGet(const std::string& name) const { return switcher()->IsEnabled(name); }

Result<std::string> Manager::SwitcherDump() const { return switcher()->Bytes(); }

std::optional<ModuleBusInfo> Manager::BusInfo(const std::string& name) const {
    std::shared_lock lk(itemBusLocker_);
    auto it = itemBusSet_.find(name);
    if (it == itemBusSet_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Manager::Registered() const {
    std::shared_lock lk(itemsLocker_);
    std::vector<std::string> out;
    for (const auto& item : items_) out.push_back(item.name);
    return out;
}

Result<std::optional<std::vector<uint8_t>>> Manager::getModuleData(const std::string& name) {
    if (!switcher()->IsEnabled(name)) {
        LOG_DEBUG("[Modules] the module has been disabled:{}", name);
        return std::nullopt;
    }
    auto info = BusInfo(name);
    if (!info) {
        LOG_DEBUG("[Modules] the module no bus info register:{}", name);
        return std::nullopt;
    }
    auto data = deps_.config->Get(*info);
    if (!data) return Fail(data.error());
    LOG_DEBUG("[Module] Get data:{} {}", name,
              name == modules::Network::kName ? modules::NetworkLogText(Text(*data)) : std::string(Text(*data)));
    return std::optional(std::move(*data));
}

std::expected<Manager::Current, SyncError> Manager::getModuleInfo(const modules::DataIFC& module) {
    const std::string name(module.Name());
    auto data = getModuleData(name);
    if (!data) return Err(kErrLocalGet, name, data.error().Text());
    if (!*data) return Current {};
    auto record = module.Model();
    if (auto r = record->FromJSON(Text(**data)); !r) return Err(kErrRecordJSON, name, r.error().Text());
    if (auto* bg = dynamic_cast<modules::Background*>(record.get())) bg->Parse();
    return Current {.record = std::move(record), .raw = std::move(**data)};
}

std::expected<Manager::Cloud, SyncError> Manager::getModuleCloudInfo(store::VersionedStore& st,
                                                                     const modules::DataIFC& module,
                                                                     const std::string& version) {
    const std::string name(module.Name());
    // The version becomes part of an object path: only the store's own form may get there.
    if (!IsCloudVersion(version)) return Err(kErrCloudRead, name, fmt::format("invalid version \"{}\"", version));
    auto got = st.Get(name, store::GetOptions {.Version = version});
    if (!got) {
        if (got.error().Is(store::ErrKeyOrVersionNotFound)) return Cloud {};
        return Err(kErrCloudRead, name, got.error().Text());
    }
    if (got->Content.empty()) return Cloud {};
    auto record = module.Model();
    if (auto r = record->FromJSON(Text(got->Content)); !r) return Err(kErrRecordJSON, name, r.error().Text());
    return Cloud {.record = std::move(record), .version = got->Version};
}

std::expected<std::optional<Manager::Cloud>, SyncError> Manager::getModuleCacheInfo(const modules::DataIFC& module,
                                                                                   int64_t uid) {
    const std::string name(module.Name());
    auto cache = deps_.cache->Load(name, uid);
    if (!cache) {
        // Only a missing entry means "never synchronised here". A keyring that times out or
        // asks to be unlocked says nothing about it, and taking it as "no cache" would let
        // the cloud overwrite a change made here; the module waits for the next run.
        if (cache.error().Is(daemon::keyring::kNotFoundTag)) return std::nullopt;
        // An entry that cannot be read now never will be: it counts as absent, or the
        // module would fail on every run from now on.
        if (cache.error().Is(kCorruptCacheTag)) {
            LOG_WARN("[Sync Module] local cache of {} is unreadable, taken as none: {}", name, cache.error().Text());
            return std::nullopt;
        }
        return Err(kErrLocalGet, name, "local cache: " + cache.error().Text());
    }
    if (cache->Data.empty()) return std::nullopt;
    auto record = module.Model();
    if (!record->FromJSON(Text(cache->Data))) return std::nullopt;
    return Cloud {.record = std::move(record), .version = cache->Version};
}

std::optional<SyncError> Manager::setModuleAndSaveCache(const std::string& name, const std::vector<uint8_t>& data,
                                                        const std::string& version, int64_t uid) {
    if (name == modules::Background::kName) LOG_DEBUG("set module:[{}] data:[{}] version:[{}]", name, Text(data), version);
    if (auto info = BusInfo(name)) {
        if (auto r = deps_.config->Set(*info, data); !r) return SyncError {kErrApply, name, r.error().Text()};
    } else {
        LOG_DEBUG("[Modules] the module no bus info register:{}", name);
    }
    // Only after the desktop took the data: the cache says what this machine has.
    if (auto r = deps_.cache->Save(name, uid, LocalCache {.Version = version, .Data = data}); !r)
        return SyncError {kErrApply, name, r.error().Text()};
    return std::nullopt;
}

Result<> Manager::handleBackgroundFiles(store::VersionedStore& st, modules::DataIFC& record, bool upload) {
    auto* bg = dynamic_cast<modules::Background*>(&record);
    if (!bg || !bg->slide_show.empty()) return {};
    if (auto r = bg->Download(st); !r) return r;
    if (upload) return bg->Upload(st);
    return {};
}

std::expected<std::string, SyncError> Manager::SyncModule(store::VersionedStore& st, const modules::DataIFC& module,
                                                          const std::string& version) {
    return SyncModule(st, module, version, deps_.uid());
}

std::expected<std::string, SyncError> Manager::SyncModule(store::VersionedStore& st, const modules::DataIFC& module,
                                                          const std::string& version, int64_t uid) {
    return SyncModule(st, module, version, uid, nullptr);
}

std::expected<std::string, SyncError> Manager::SyncModule(store::VersionedStore& st, const modules::DataIFC& module,
                                                          const std::string& version, int64_t uid,
                                                          std::vector<PendingSave>* defer) {
    const std::string name(module.Name());
    auto cur = getModuleInfo(module);
    if (!cur) return std::unexpected(cur.error());
    if (!cur->record || cur->raw.empty()) {
        LOG_DEBUG("not get current data: disabled or no register for {}", name);
        if (report_) report_->Note(name, ModuleOutcome::kNotRegistered);
        return "";
    }

    Cloud cloud;
    std::optional<Cloud> cache;
    if (!version.empty()) {
        // The cache entry is read while the cloud version is fetched: the two wait on
        // different peers (the keyring and the store), and a run does this for every module.
        auto cached = std::async(std::launch::async, [&] { return getModuleCacheInfo(module, uid); });
        auto c = getModuleCloudInfo(st, module, version);
        auto kept = cached.get();
        if (!c) return std::unexpected(c.error());
        if (!kept) return std::unexpected(kept.error());
        cloud = std::move(*c);
        cache = std::move(*kept);
        // A cache newer than the index names a version this machine uploaded whose index
        // write failed or never happened. That version, not the index's older one, is what
        // this machine's data was last synchronised with: compare and merge against it, and
        // put it back in the index.
        if (cache && IsCloudVersion(cache->version) && cache->version > version) {
            auto mine = getModuleCloudInfo(st, module, cache->version);
            if (!mine) return std::unexpected(mine.error());
            if (mine->record) {
                LOG_INFO("[Sync Module] {}: version {} is missing from the index, entering it again", name,
                         cache->version);
                cloud = std::move(*mine);
            }
        }
    }

    auto encode = [&](const modules::DataIFC& r) -> std::expected<std::vector<uint8_t>, SyncError> {
        auto j = r.ToJSON();
        if (!j) return Err(kErrRecordJSON, name, j.error().Text());
        return Bytes(*j);
    };
    // Applies the cloud record (in its cache form) without uploading anything.
    auto applyCloud = [&]() -> std::expected<std::string, SyncError> {
        auto data = encode(cloud.record->GenCache(*cur->record));
        if (!data) return std::unexpected(data.error());
        if (auto e = setModuleAndSaveCache(name, *data, cloud.version, uid)) return std::unexpected(*e);
        if (report_) report_->Note(name, ModuleOutcome::kApplied, cloud.version);
        return "";
    };

    std::vector<uint8_t> upload, keep;
    // Uploads the (merged) cloud record and keeps its cache form.
    auto uploadCloud = [&]() -> std::optional<SyncError> {
        auto up = encode(*cloud.record);
        if (!up) return up.error();
        auto kp = encode(cloud.record->GenCache(*cur->record));
        if (!kp) return kp.error();
        upload = std::move(*up);
        keep = std::move(*kp);
        return std::nullopt;
    };
    if (!cloud.record) {
        if (auto r = handleBackgroundFiles(st, *cur->record, true); !r) return Err(kErrCloudRead, name, r.error().Text());
        upload = cur->raw;
        if (name == modules::Background::kName) {
            auto data = encode(*cur->record);
            if (!data) return std::unexpected(data.error());
            upload = std::move(*data);
        }
        keep = upload;
    } else if (cache) {
        if (cur->record->Equal(*cache->record)) {
            LOG_DEBUG("[Sync Module] cur  equal cache:{}", name);
            if (cloud.version > cache->version) {
                if (auto r = handleBackgroundFiles(st, *cloud.record, false); !r)
                    return Err(kErrCloudRead, name, r.error().Text());
                return applyCloud();
            }
            LOG_DEBUG("[Sync Module] cloudVersion cache:{}, cacheVersion cache:{}，本地版本大于云端版本，不同步",
                      cloud.version, cache->version);
            // Nothing to upload, but the version compared against may be one the index lost.
            return cloud.version != version ? cloud.version : "";
        }
        // Changed here since the last synchronisation: this machine's changes go into the
        // cloud record.
        if (auto r = cloud.record->Merge(*cur->record, *cache->record); !r)
            return Err(kErrRecordJSON, name, r.error().Text());
        if (auto r = handleBackgroundFiles(st, *cloud.record, true); !r) return Err(kErrCloudRead, name, r.error().Text());
        if (auto e = uploadCloud()) return std::unexpected(*e);
    } else {
        // First synchronisation of this module on this machine: the cloud wins, except that
        // local network connections unknown to the cloud are added to it.
        if (auto r = handleBackgroundFiles(st, *cloud.record, false); !r) return Err(kErrCloudRead, name, r.error().Text());
        if (!modules::workaroundNetwork(*cloud.record, *cur->record)) return applyCloud();
        LOG_DEBUG("network connections changed, upload and set");
        if (auto e = uploadCloud()) return std::unexpected(*e);
    }

    auto ver = st.Set(name, upload, store::SetOptions {.NewVersion = true});
    if (!ver) {
        LOG_ERROR("[Sync Module] upload module failed. name:{}, error:{}", name, ver.error().Text());
        return Err(kErrUpload, name, ver.error().Text());
    }
    FaultPoint("after-module-upload");
    if (defer) {
        defer->push_back(PendingSave {.name = name, .data = std::move(keep), .version = *ver});
        return *ver;
    }
    if (auto e = setModuleAndSaveCache(name, keep, *ver, uid))
        LOG_ERROR("[Sync Module] save module cache failed. name:{},err={}", name, e->JSON());
    return *ver;
}

std::expected<ModuleIndex, SyncError> Manager::getIndexCloudInfo(store::VersionedStore& st, std::string* version) {
    if (version) version->clear();
    auto got = st.Get(kIndexKey, store::GetOptions {.Version = "latest"});
    if (got && version) *version = got->Version;
    if (!got) {
        if (got.error().Is(store::ErrKeyOrVersionNotFound)) return ModuleIndex {};
        return Err(kErrGetIndex, kIndexKey, got.error().Text());
    }
    if (got->Content.empty()) return ModuleIndex {};
    auto idx = ModuleIndex::Decode(Text(got->Content));
    if (!idx) return Err(kErrIndexJSON, kIndexKey, idx.error().Text());
    LOG_DEBUG("idxInfo={}=======", idx->Bytes());
    return std::move(*idx);
}

std::expected<bool, SyncError> Manager::Sync() { return Sync(deps_.uid ? deps_.uid() : 0); }

std::expected<bool, SyncError> Manager::Sync(int64_t uid) {
    LOG_DEBUG("[Modules] start sync...");
    // The whole run belongs to this account: its caches are read and written under it even
    // if another account logs in meanwhile.
    if (uid <= 0) {
        LOG_WARN("[Modules] no account logged in, no sync");
        return false;
    }
    if (!switcher()->IsEnabled(kMasterSwitch)) {
        LOG_WARN("[Modules] sync has been disabled");
        return false;
    }
    auto st = deps_.connect();
    if (!st) {
        LOG_WARN("[Modules] Failed to connect cloud:{}", st.error().Text());
        return Err(kErrConnectCloud, "", st.error().Text());
    }

    ModuleIndex index;
    if (auto idx = getIndexCloudInfo(**st)) {
        index = std::move(*idx);
    } else if (idx.error().Code == kErrIndexJSON) {
        // An index that does not decode is replaced by the one this run writes.
        LOG_DEBUG("第一次同步没取到idxInfo...........");
    } else {
        // Going on without the index would upload every module unmerged and write an index
        // that lists only this run's modules, dropping the others on every machine.
        LOG_WARN("[Modules] Failed to read index:{}", idx.error().JSON());
        return std::unexpected(idx.error());
    }

    std::vector<std::shared_ptr<modules::DataIFC>> items;
    {
        std::shared_lock lk(itemsLocker_);
        for (const auto& item : items_) items.push_back(item.record);
    }

    // An upload counts as synchronised only once the index names it: until then the cache
    // keeps the version this machine had before, so a run that dies or fails before the
    // index write, or whose version is not entered, merges the same local change again
    // next time instead of taking it as synchronised.
    std::vector<PendingSave> pending;
    std::vector<std::pair<std::string, std::string>> changed;
    for (const auto& item : items) {
        const std::string name(item->Name());
        LOG_DEBUG("同步item开始=========item.Name()={}", name);
        if (report_) report_->Registered(name);
        if (!switcher()->IsEnabled(name)) {
            LOG_DEBUG("The module({}) has been disabled", name);
            if (report_) report_->Note(name, ModuleOutcome::kSwitchedOff);
            continue;
        }
        auto ver = SyncModule(**st, *item, index.Get(name), uid, &pending);
        if (!ver) {
            LOG_ERROR("[Modules] [Sync] Failed:{} {}", name, ver.error().JSON());
            if (report_) report_->Failed(name, ver.error().Code, ver.error().Message);
            continue;
        }
        LOG_DEBUG("同步item结束itemVersion={}=========", *ver);
        if (!ver->empty()) {
            if (report_) report_->Note(name, ModuleOutcome::kUploaded, *ver);
            LOG_DEBUG("[Sync] module changed:{} {}", name, *ver);
            changed.emplace_back(name, *ver);
        }
    }

    if (changed.empty()) {
        LOG_DEBUG("[Modules] no changes");
        return true;
    }
    std::map<std::string, std::shared_ptr<modules::DataIFC>> by_name;
    for (const auto& item : items) by_name.emplace(std::string(item->Name()), item);
    return enterUploads(**st, uid, index, std::move(changed), std::move(pending), by_name);
}

std::expected<bool, SyncError> Manager::enterUploads(store::VersionedStore& st, int64_t uid, const ModuleIndex& started,
                                                     std::vector<std::pair<std::string, std::string>> changed,
                                                     std::vector<PendingSave> pending,
                                                     const std::map<std::string, std::shared_ptr<modules::DataIFC>>& items) {
    // Per module: the version to enter, and the one it was merged onto.
    std::map<std::string, std::string> want, onto;
    for (const auto& [name, ver] : changed) {
        want[name] = ver;
        onto[name] = started.Get(name);
    }
    // Entries of other machines that an index of ours covered with an older one: the
    // version to put back, and the entry of ours it replaces.
    std::map<std::string, std::pair<std::string, std::string>> restore;
    std::set<std::string> entered;
    // What this run's earlier index writes entered, per module.
    std::map<std::string, std::string> written;
    // The store has no conditional write, so the index is kept by read, merge, write, and
    // then a look at the versions written between that read and this write: another
    // machine's index written there was covered by this one, and what it entered is
    // merged again (for modules this run changed too) or put back. Each round narrows the
    // window; after the last one a module not known to be safe keeps its cache, so the
    // next run merges its change again.
    constexpr int kRounds = 3;
    for (int round = 1;; ++round) {
        FaultPoint("before-index-write");
        std::string base_version;
        ModuleIndex base;
        if (auto newest = getIndexCloudInfo(st, &base_version)) {
            base = std::move(*newest);
        } else if (newest.error().Code != kErrIndexJSON) {
            LOG_ERROR("[Modules] Failed to read the index before writing it:{}", newest.error().JSON());
            return std::unexpected(newest.error());
        }
        // A module whose entry another machine moved on since this run read the index was
        // merged onto a version that is no longer the newest: entering it would drop the
        // other machine's change. It is left out; its cache is not advanced, so the next
        // run merges this machine's change onto the newer version.
        ModuleIndex next = base;
        entered.clear();
        bool differs = false;
        for (auto it = want.begin(); it != want.end();) {
            const auto& [name, ver] = *it;
            const std::string now = base.Get(name);
            if (now != onto[name] && now != ver && now != written[name]) {
                LOG_WARN("[Modules] {}: another machine entered version {} during this run, merging again next run",
                         name, now);
                if (report_)
                    report_->Failed(name, kErrSetIndex,
                                    "another machine changed it during this run; merged at the next run");
                it = want.erase(it);
                continue;
            }
            entered.insert(name);
            differs = next.Update(name, ver) || differs;
            ++it;
        }
        for (const auto& [name, back] : restore)
            if (!want.contains(name) && base.Get(name) == back.second) differs = next.Update(name, back.first) || differs;
        restore.clear();
        if (!differs) {
            LOG_DEBUG("[Modules] the index already names this run's versions");
            break;
        }
        const std::string text = next.Bytes();
        auto set = st.Set(kIndexKey, Bytes(text), store::SetOptions {.NewVersion = true});
        LOG_DEBUG("==========[Modules] will update index to:{},err={}", text, set ? "<nil>" : set.error().Text());
        if (!set) {
            LOG_ERROR("cloudKeyIndex set fail err={}", set.error().Text());
            return Err(kErrSetIndex, kIndexKey, set.error().Text());
        }
        FaultPoint("after-index-write");
        for (const auto& name : entered) written[name] = want[name];

        // What the indexes written between the read and the write entered that this one
        // does not name (the newest such entry per module).
        auto versions = st.ListVersions(kIndexKey);
        if (!versions) {
            // Not knowing is what the run knew before it wrote: nothing is undone for it.
            LOG_WARN("[Modules] Failed to list the index versions after writing it:{}", versions.error().Text());
            break;
        }
        std::map<std::string, std::string> covered;
        for (const auto& v : *versions) {
            if (v <= base_version || v >= *set) continue;
            auto got = st.Get(kIndexKey, store::GetOptions {.Version = v});
            if (!got) continue;
            auto other = ModuleIndex::Decode(Text(got->Content));
            if (!other) continue;
            // Versions sort in time order: an entry older than the read's is a stale copy
            // that machine carried, not something it entered.
            for (const auto& [name, ver] : other->Entries())
                if (ver > base.Get(name) && ver != next.Get(name) && ver > covered[name]) covered[name] = ver;
        }
        if (covered.empty()) break;
        for (const auto& [name, ver] : covered) {
            LOG_WARN("[Modules] {}: the index written covered version {} entered meanwhile by another machine", name,
                     ver);
            if (!want.contains(name)) {
                restore[name] = {ver, next.Get(name)};
                continue;
            }
            // This run's version was merged without the other machine's change: merge
            // this machine's change again, onto that version.
            want.erase(name);
            entered.erase(name);
            std::erase_if(pending, [&](const PendingSave& p) { return p.name == name; });
            auto item = items.find(name);
            if (round == kRounds || item == items.end()) {
                if (report_)
                    report_->Failed(name, kErrSetIndex, "another machine changed it during this run; merged at the next run");
                continue;
            }
            auto ver2 = SyncModule(st, *item->second, ver, uid, &pending);
            if (!ver2) {
                LOG_ERROR("[Modules] [Sync] Failed:{} {}", name, ver2.error().JSON());
                if (report_) report_->Failed(name, ver2.error().Code, ver2.error().Message);
                continue;
            }
            if (ver2->empty()) continue;
            if (report_) report_->Note(name, ModuleOutcome::kUploaded, *ver2);
            want[name] = *ver2;
            onto[name] = ver;
        }
        if (round == kRounds) {
            if (!restore.empty())
                LOG_WARN("[Modules] the index kept changing under this run; {} covered entries are left to the machines "
                         "that made them",
                         restore.size());
            break;
        }
    }
    for (const auto& p : pending) {
        if (!entered.contains(p.name) || want[p.name] != p.version) continue;
        if (auto e = setModuleAndSaveCache(p.name, p.data, p.version, uid))
            LOG_ERROR("[Sync Module] save module cache failed. name:{},err={}", p.name, e->JSON());
    }
    return true;
}

Result<int64_t> Manager::GetLastSyncTime() {
    if (deps_.uid() <= 0) return 0;
    auto st = deps_.connect();
    if (!st) return Fail(st.error());
    auto got = (*st)->Get(kIndexKey, store::GetOptions {.Version = "latest"});
    if (!got) return Fail(got.error());
    if (got->Version.size() != 14) return 0;
    int64_t t = 0;
    for (char c : got->Version.substr(0, 10)) {
        if (c < '0' || c > '9') return 0;
        t = t * 10 + (c - '0');
    }
    return t;
}

}  // namespace tavrin::sync
