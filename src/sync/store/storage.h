// The versioned cloud store: keys with any number of versions laid on a bucket of the
// object store that the account's cloud service assigns ("minio" through the S3 driver,
// "upyun" and "ucloud" through theirs, signed by the cloud service).
//
// Object naming: the path of key K at version V is the prefix joined with K and cleaned,
// then "." and V when V is not empty. Versions are 14 characters handed out by the sync
// server (the first 10 are Unix seconds) and sort as byte strings, latest greatest.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/web/token_source.h"
#include "sync/store/authorizer.h"
#include "sync/store/bucket.h"
#include "sync/store/versioned_store.h"

namespace tavrin::sync::store {

struct RespError {
    int64_t Code = 0;
    std::string Msg;
};

struct BackendResp {
    std::string Service;
    std::string Bucket;
    std::string PathPrefix;
    std::optional<RespError> Error;
};

struct Credentials {
    std::string AccessKeyID;
    std::string SecretAccessKey;
    std::string SessionToken;
    std::string Bucket;
    std::string MinioURL;
    std::string Region;
    std::optional<std::chrono::system_clock::time_point> Expiration;
};

struct DeleteOptions {
    std::string Version;
};
struct ListOptions {
    std::string Prefix;
};
struct ListObject {
    std::string Key;
    std::string Version;
    int64_t Size = 0;
};

// The signing hook handed to the UpYun and UCloud drivers: each request is signed by
// the cloud service with the account's token of that moment.
class tavrinSyncAuth final : public Authorizer {
public:
    tavrinSyncAuth(std::string cloud, std::string hw_id, std::shared_ptr<web::TokenSource> token_source)
        : cloud_(std::move(cloud)), hwID_(std::move(hw_id)), tokenSource_(std::move(token_source)) {}
    Result<HeaderMap> Authorization(const AuthOptions& opts) override;

    const std::string& cloud() const { return cloud_; }
    const std::string& hwID() const { return hwID_; }
    web::TokenSource& tokenSource() const { return *tokenSource_; }

private:
    std::string cloud_;
    std::string hwID_;
    std::shared_ptr<web::TokenSource> tokenSource_;
};

// Turns a listed object path back into key and version (see the header comment). Paths are
// written under the cleaned prefix, so that is the one taken off.
std::pair<std::string, std::string> ParseObjectPath(const std::string& prefix, const std::string& path);
// The prefix as object paths carry it: cleaned as CleanJoin cleans, "" for none.
std::string CleanPrefix(const std::string& prefix);
// The prefix joined with the key by "/" and cleaned: repeated separators collapsed, "."
// and ".." resolved (never above the root), no trailing separator.
std::string CleanJoin(const std::string& prefix, const std::string& key);

class Storage;

class ListIterator {
public:
    // `prefix`: the cleaned prefix (CleanPrefix).
    ListIterator(std::string prefix, Bucket* bucket, std::string list_prefix)
        : prefix_(std::move(prefix)), it_(bucket, std::move(list_prefix)) {}
    // The next object; ErrEndOfList (unwrapped) after the last.
    Result<ListObject> Next(const Context& ctx);
    int PagesFetched() const { return it_.PagesFetched(); }

private:
    std::string prefix_;
    BlobIterator it_;
};

class Storage {
public:
    Storage(std::string token, std::string prefix, std::unique_ptr<Bucket> bucket,
            std::shared_ptr<web::TokenSource> token_source,
            std::optional<std::chrono::system_clock::time_point> expiration = std::nullopt)
        : token_(std::move(token)), prefix_(std::move(prefix)), bucket_(std::move(bucket)),
          tokenSource_(std::move(token_source)), expiration_(expiration) {}

    Result<std::string> Set(const Context& ctx, const std::string& key, std::string_view content,
                            const SetOptions* opts = nullptr);
    Result<GetResult> Get(const Context& ctx, const std::string& key, const GetOptions* opts = nullptr);
    Result<std::string> Latest(const Context& ctx, const std::string& key);
    // The key's versions, oldest first; the unversioned object, if there is one, is the
    // empty version at the front.
    Result<std::vector<std::string>> Versions(const Context& ctx, const std::string& key);
    Result<> Remove(const Context& ctx, const std::string& key, const DeleteOptions* opts = nullptr);
    ListIterator List(const ListOptions* opts = nullptr);
    std::string ToPath(const std::string& key, const std::string& version) const;
    Result<std::string> NewVersion(const Context& ctx = Context::Background());

    // The token this store was opened with: it ties the store to one login.
    const std::string& token() const { return token_; }
    const std::string& prefix() const { return prefix_; }
    Bucket& bucket() { return *bucket_; }
    // End of validity of the object-store credentials, when they expire.
    std::optional<std::chrono::system_clock::time_point> expiration() const { return expiration_; }

private:
    std::string token_;
    std::string prefix_;
    std::unique_ptr<Bucket> bucket_;
    std::shared_ptr<web::TokenSource> tokenSource_;
    std::optional<std::chrono::system_clock::time_point> expiration_;
};

Result<BackendResp> Backend(web::TokenSource& token_source);
Result<Credentials> MinioAuthToken(const tavrinSyncAuth& auth);
Result<std::unique_ptr<Storage>> NewStorage(std::shared_ptr<web::TokenSource> token_source, const std::string& hw_id);

// Decoders of the cloud service's answers; exposed for tests and the fuzzer.
Result<BackendResp> DecodeBackendResp(const std::string& body);
Result<Credentials> DecodeCredentials(const std::string& body);

}  // namespace tavrin::sync::store
