/*
 * Turns a module's cached version and data into one JSON secret in the keyring and back. Saving
 * encodes and then stores; loading fetches under the same service and user names and then decodes,
 * so changing the prefix would leave stored entries unfound. No copy is kept in memory here.
 */
#include "sync/local_cache.h"

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/fault_point.h"
#include "daemon/keyring.h"

namespace tavrin::sync {

namespace {
constexpr const char* kPrefix = "tavrinid-sync-daemon-";
}

std::string LocalCacheService(const std::string& module) { return kPrefix + module; }
std::string LocalCacheUser(int64_t userId) { return kPrefix + std::to_string(userId); }

std::string EncodeLocalCache(const LocalCache& cache) {
    // The ordered type writes "version" before "data"; plain nlohmann::json would sort the keys.
    nlohmann::ordered_json j;
    j["version"] = cache.Version;
    // No data is written as null, as earlier installations wrote it.
    j["data"] = cache.Data.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Base64Encode(cache.Data));
    return j.dump();
}

Result<LocalCache> DecodeLocalCache(std::string_view json) {
    // With exceptions turned off, bad text yields a discarded value, which must be tested before
    // any other use.
    nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded()) return Fail("decode local cache: invalid JSON");
    // Null, like an object without either member, decodes to an empty cache and not to an error.
    if (j.is_null()) return LocalCache {};
    if (!j.is_object()) return Fail("decode local cache: not an object");
    LocalCache cache;
    if (auto v = j.find("version"); v != j.end() && !v->is_null()) {
        if (!v->is_string()) return Fail("decode local cache: version is not a string");
        cache.Version = v->get<std::string>();
    }
    if (auto d = j.find("data"); d != j.end() && !d->is_null()) {
        if (!d->is_string()) return Fail("decode local cache: data is not a string");
        auto bytes = Base64Decode(d->get<std::string>());
        if (!bytes) return Fail(Error::Wrap("decode local cache", bytes.error()));
        cache.Data = std::move(*bytes);
    }
    return cache;
}

Result<LocalCache> LoadLocalCache(const std::string& module, int64_t userId) {
    auto secret = daemon::keyring::Get(LocalCacheService(module), LocalCacheUser(userId));
    if (!secret) return Fail(secret.error());
    auto cache = DecodeLocalCache(*secret);
    // The tag lets Manager::getModuleCacheInfo take an unreadable entry as absent, while a keyring
    // failure other than not-found still stops the module's sync.
    if (!cache) return Fail(Error(cache.error().Text(), kCorruptCacheTag));
    return cache;
}

Result<> SaveLocalCache(const std::string& module, int64_t userId, const LocalCache& cache) {
    // Version and data travel in one secret, so a single Set stores both.
    const std::string secret = EncodeLocalCache(cache);
    FaultPoint("cache-save");
    return daemon::keyring::Set(LocalCacheService(module), LocalCacheUser(userId), secret);
}

}  // namespace tavrin::sync
