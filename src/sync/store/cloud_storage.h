// The store as the sync service uses it: one kept store per login, each operation
// bounded by 300 seconds.
//
// The kept store belongs to the login it was opened for (the token at opening). A
// connect after a logout, or by another login, opens a new store, so one account's
// settings are never written under another's prefix. Temporary object-store credentials
// are renewed by reopening the store shortly before they run out, and once more when the
// object store answers that they have.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/web/token_source.h"
#include "sync/store/storage.h"
#include "sync/store/versioned_store.h"

namespace tavrin::sync::store {

inline constexpr std::chrono::seconds kCloudStorageDeadline{300};
// The deadline each Get and Set runs under: kCloudStorageDeadline unless a test shortened
// it (zero restores it).
std::chrono::milliseconds CloudStorageDeadline();
void SetCloudStorageDeadline(std::chrono::milliseconds d);
// Credentials this close to their end are renewed before use.
inline constexpr std::chrono::seconds kCredentialsMargin{60};

class CloudStorage final : public VersionedStore {
public:
    CloudStorage(std::shared_ptr<Storage> core, std::shared_ptr<web::TokenSource> token, std::string hw_id)
        : core_(std::move(core)), token_(std::move(token)), hwID_(std::move(hw_id)) {}

    Result<GetResult> Get(const std::string& key, const GetOptions& opts) override;
    Result<std::string> Set(const std::string& key, const std::vector<uint8_t>& content,
                            const SetOptions& opts) override;
    Result<std::vector<std::string>> ListVersions(const std::string& key) override;
    Result<GetResult> GetLatest(const std::string& key) { return Get(key, GetOptions{.Version = "latest"}); }

    std::shared_ptr<Storage> core() const;
    const std::string& hwID() const { return hwID_; }
    web::TokenSource* tokenSource() const { return token_.get(); }

    // Opens a fresh Storage when the credentials are about to run out. Returns the store
    // to use.
    Result<std::shared_ptr<Storage>> Fresh();

private:
    template <typename T, typename Op>
    Result<T> Run(Op op);
    Result<std::shared_ptr<Storage>> Reopen(const std::shared_ptr<Storage>& stale);

    mutable std::mutex mu_;
    std::shared_ptr<Storage> core_;
    std::shared_ptr<web::TokenSource> token_;
    std::string hwID_;
};

// The kept store for the account whose token the source gives now; opened on the first
// call and again after a change of login. A failed open keeps nothing.
Result<std::shared_ptr<CloudStorage>> CloudConnect(std::shared_ptr<web::TokenSource> token_source,
                                                   const std::string& hw_id);

// Forgets the kept store (tests).
void ResetCloudConnect();

}  // namespace tavrin::sync::store
