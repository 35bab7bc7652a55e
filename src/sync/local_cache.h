// The sync modules' cache of what was last synchronised, kept as a keyring secret per
// module and account: service "tavrinid-sync-daemon-<module>", user
// "tavrinid-sync-daemon-<user id>", secret {"version": "...", "data": "<base64>"}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin::sync {

struct LocalCache {
    std::string Version;
    std::vector<uint8_t> Data;

    friend bool operator==(const LocalCache&, const LocalCache&) = default;
};

std::string LocalCacheService(const std::string& module);
std::string LocalCacheUser(int64_t userId);

// An entry that is there but cannot be read as a cache (tag of its error).
inline constexpr const char* kCorruptCacheTag = "sync.cache_corrupt";

// Keyring errors (not-found among them, recognisable by keyring::kNotFoundTag) and
// decoding errors (kCorruptCacheTag) are returned.
Result<LocalCache> LoadLocalCache(const std::string& module, int64_t userId);
Result<> SaveLocalCache(const std::string& module, int64_t userId, const LocalCache& cache);

// The secret's JSON form.
std::string EncodeLocalCache(const LocalCache& cache);
Result<LocalCache> DecodeLocalCache(std::string_view json);

}  // namespace tavrin::sync
