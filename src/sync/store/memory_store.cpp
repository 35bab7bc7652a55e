/*
 * Keeps contents in nested ordered maps, so the byte order of version names serves as their age.
 * Get, Set and ListVersions pass through CountCall, which counts them and applies the scripted
 * failure. Put, Versions and Calls bypass it, so a test can prepare and inspect the store without
 * using up its budget.
 */
#include "sync/store/memory_store.h"

#include <fmt/format.h>

namespace tavrin::sync::store {

// Expects mu_ to be held. After FailAfter(2, err) two calls lower the budget to 1 and then 0, and
// the third and later ones fail. Failed calls are counted too.
Result<> MemoryStore::CountCall() {
    ++calls_;
    if (fail_after_ && *fail_after_ <= 0) return Fail(fail_err_);
    if (fail_after_) --*fail_after_;
    return {};
}

Result<GetResult> MemoryStore::Get(const std::string& key, const GetOptions& opts) {
    std::lock_guard lock(mu_);
    if (auto r = CountCall(); !r) return Fail(r.error());
    auto it = objects_.find(key);
    if (it == objects_.end() || it->second.empty()) return Fail(ErrKeyOrVersionNotFound);
    if (opts.Version == "latest") {
        // The last map key is the greatest version. A key holding just the unversioned object
        // yields that one, under its empty version.
        const auto& [version, content] = *it->second.rbegin();
        return GetResult{version, content};
    }
    auto v = it->second.find(opts.Version);
    if (v == it->second.end()) return Fail(ErrKeyOrVersionNotFound);
    return GetResult{v->first, v->second};
}

Result<std::string> MemoryStore::Set(const std::string& key, const std::vector<uint8_t>& content,
                                     const SetOptions& opts) {
    // The hook is copied under the lock but runs without it, because it may call this store again
    // and std::mutex cannot be locked twice by one thread.
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mu_);
        hook = before_set_;
    }
    if (hook) hook(key);
    std::lock_guard lock(mu_);
    if (auto r = CountCall(); !r) return Fail(r.error());
    // The first version is 17000000000000 and the next 17000000000001; equal width keeps byte
    // order and number order the same. Without NewVersion the unversioned entry is overwritten.
    std::string version = opts.NewVersion ? fmt::format("{:014d}", next_version_++) : "";
    objects_[key][version] = content;
    return version;
}

void MemoryStore::BeforeSet(std::function<void(const std::string& key)> hook) {
    std::lock_guard lock(mu_);
    before_set_ = std::move(hook);
}

void MemoryStore::FailAfter(int n, Error err) {
    std::lock_guard lock(mu_);
    fail_after_ = n;
    fail_err_ = std::move(err);
}

void MemoryStore::Put(const std::string& key, const std::string& version, std::vector<uint8_t> content) {
    std::lock_guard lock(mu_);
    objects_[key][version] = std::move(content);
}

Result<std::vector<std::string>> MemoryStore::ListVersions(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto r = CountCall(); !r) return Fail(r.error());
    std::vector<std::string> out;
    if (auto it = objects_.find(key); it != objects_.end())
        for (const auto& [version, content] : it->second)
            if (!version.empty()) out.push_back(version);
    return out;
}

std::vector<std::string> MemoryStore::Versions(const std::string& key) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (auto it = objects_.find(key); it != objects_.end())
        for (const auto& [version, content] : it->second) out.push_back(version);
    return out;
}

int MemoryStore::Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

}  // namespace tavrin::sync::store
