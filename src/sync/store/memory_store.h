// A versioned store held in memory, for tests and benchmarks of the code above the store
// (settings modules, module manager). Versions are 14-character texts that sort in write
// order, like the ones the version service hands out. Faults can be scripted so that a
// caller's handling of a store failing part-way through is testable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/store/versioned_store.h"

namespace tavrin::sync::store {

class MemoryStore final : public VersionedStore {
public:
    Result<GetResult> Get(const std::string& key, const GetOptions& opts) override;
    Result<std::string> Set(const std::string& key, const std::vector<uint8_t>& content,
                            const SetOptions& opts) override;
    Result<std::vector<std::string>> ListVersions(const std::string& key) override;

    // The next `n` calls (Get or Set) succeed as usual, every later one fails with `err`.
    void FailAfter(int n, Error err);
    // Runs before each Set, with its key, before the version is drawn: a test puts another
    // writer's whole work there.
    void BeforeSet(std::function<void(const std::string& key)> hook);

    // Puts content under an explicit version (empty: the unversioned object).
    void Put(const std::string& key, const std::string& version, std::vector<uint8_t> content);

    // All versions of a key, oldest first (the unversioned object, if any, first).
    std::vector<std::string> Versions(const std::string& key) const;
    int Calls() const;

private:
    Result<> CountCall();

    mutable std::mutex mu_;
    // key -> version -> content; byte order of versions is the store's order.
    std::map<std::string, std::map<std::string, std::vector<uint8_t>>> objects_;
    uint64_t next_version_ = 1700000000ull * 10000;
    int calls_ = 0;
    std::function<void(const std::string&)> before_set_;
    std::optional<int> fail_after_;
    Error fail_err_;
};

}  // namespace tavrin::sync::store
