// The cloud service's side of the app file store as the stand-in web server answers it,
// with the object store stand-in (lib/presigned_store.h) it signs addresses for:
//
//   GET    /api/v0/app/acl            bin_path, key, method ("put" or "get"), md5: a signed
//                                     address {"uss":4,"acl":{"sign_url"}} for that one
//                                     operation (a PUT address bound to the digest)
//   PUT    /api/v0/app/meta           {"bin_path","key"}: records the uploaded object (2004
//                                     when the store does not hold it); answers the record
//   GET    /api/v0/app/meta           key, bin_path: the record; 2004 when none
//   DELETE /api/v0/app/meta           {"bin_path","key"}: removes record and object;
//                                     answers the key as a JSON string
//   GET    /api/v0/user/space/usage   the quota and each app's usage
//   DELETE /api/v1/yun/empty          removes every record and object
//
// Every route wants the session token (the "token" cookie or header) the token check
// accepts; others are refused with 10002.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/presigned_store.h"
#include "lib/web_server.h"

namespace tavrin::sim {

class FileStorageRoutes {
public:
    using TokenCheck = std::function<bool(const std::string&)>;

    // Adds the routes to `web` and starts the object store; both must outlive the server.
    FileStorageRoutes(WebServer& web, TokenCheck token_ok, PresignedStore::Options store = {});

    PresignedStore& Store() { return store_; }
    // The quota and what other apps use besides the stored records.
    void SetQuota(int64_t total, std::vector<std::pair<std::string, int64_t>> other_usage = {});
    // The storage type the access answer names (4 unless set).
    void SetUss(int uss);
    // How long signed addresses stay valid (negative: already expired).
    void SetLinkLifetime(std::chrono::seconds ttl);
    // The object name a file of (bin_path, key) is stored under.
    static std::string ObjectName(const std::string& bin_path, const std::string& key);
    std::optional<nlohmann::json> Record(const std::string& bin_path, const std::string& key) const;

private:
    bool Authorised(const Received& r) const;

    TokenCheck token_ok_;
    PresignedStore store_;
    mutable std::mutex mu_;
    int64_t quota_ = int64_t {1} << 30;
    std::vector<std::pair<std::string, int64_t>> other_usage_;
    int uss_ = 4;
    std::chrono::seconds ttl_ {900};
    std::map<std::pair<std::string, std::string>, nlohmann::json> records_;
    int next_id_ = 1;
    StopOnDestroy stop_;  // last, so the server stops before anything else of the service goes
};

}  // namespace tavrin::sim
