// The versioned cloud store as the settings modules and the module manager see it: a key
// holds any number of versions, a write may create a new one, a read asks for one version
// or for the latest. The concrete store (object-store backends, version service) lives
// beside this header; tests use MemoryStore.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace tavrin::sync::store {

// Reading: an empty Version reads the unversioned object, "latest" the highest version.
struct GetOptions {
    std::string Version;
};

// Writing: NewVersion asks the version service for a fresh version and writes under it;
// otherwise the unversioned object is written.
struct SetOptions {
    bool NewVersion = false;
};

struct GetResult {
    std::string Version;  // the version actually read ("latest" resolved)
    std::vector<uint8_t> Content;
};

// A key or version with nothing stored. Callers treat it as "no value yet", so it must
// stay recognisable through any wrapping: test with `err.Is(ErrKeyOrVersionNotFound)`.
inline const Error ErrKeyOrVersionNotFound{"key or version does not Found", "store.ErrKeyOrVersionNotFound"};

class VersionedStore {
public:
    virtual ~VersionedStore() = default;

    virtual Result<GetResult> Get(const std::string& key, const GetOptions& opts) = 0;

    // The version written, empty when no new version was asked for.
    virtual Result<std::string> Set(const std::string& key, const std::vector<uint8_t>& content,
                                    const SetOptions& opts) = 0;

    // Every version of a key, oldest first; the unversioned object is not one.
    virtual Result<std::vector<std::string>> ListVersions(const std::string& key) = 0;
};

}  // namespace tavrin::sync::store
