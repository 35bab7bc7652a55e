// The cloud service's routes for the settings store: which object store a login uses
// (GET /api/v1/backend), request signing for the UpYun and UCloud stores
// (POST /api/v1/{upyun,ucloud}/signature), temporary S3 credentials
// (GET /api/v1/minio/auth) and fresh versions (GET /api/v1/timeVersion). Every route
// wants the cookie "token" of a known account and answers {"error": {...}} otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "lib/web_server.h"

namespace tavrin::sim {

struct SyncAccount {
    std::string service = "minio";  // "minio", "upyun", "ucloud" or anything else
    std::string bucket;
    std::string path_prefix;
    // For "minio":
    std::string minio_url;
    std::string region = "us-east-1";
    // The S3-compatible test store accepts only its own default key pair.
    std::string access_key = "S3RVER";
    std::string secret_key = "S3RVER";
    std::string session_token = "sim-session";
    std::string expiration = "2100-01-01T00:00:00Z";
};

class SyncStoreService {
public:
    // The routes go on `web`; the cloud server address and the sync server base address
    // are then web.url() and web.url() + "/api/v1".
    explicit SyncStoreService(WebServer& web);

    void AddAccount(const std::string& token, SyncAccount account);
    // The signature the service hands out for a request; the blob stand-ins check it.
    static std::string Sign(const std::string& method, const std::string& path, const std::string& content_md5,
                            const std::string& date);
    int Versions() const;
    // Leads the store routes of another server (a machine's own cloud service) to this
    // service on `web`, so that several machines share one store and one version sequence.
    static void Forward(WebServer& web, WebServer& to);

private:
    mutable std::mutex mu_;
    std::map<std::string, SyncAccount> accounts_;
    uint64_t next_version_ = 0;
    int versions_ = 0;
    StopOnDestroy stop_;  // last, so the server stops before anything else of the service goes
};

}  // namespace tavrin::sim
