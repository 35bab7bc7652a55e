/*
 * Answers the cloud routes that tell a login which store to use, hand out credentials and
 * signatures, and number versions. Each handler first turns the "token" cookie into an account and
 * refuses if there is none. Accounts and the version counter sit behind one mutex, because
 * AddAccount may run while the server is answering. Forward makes a second server relay the three
 * GET routes here, so that both draw on the same accounts and versions.
 */
#include "lib/sync_store_routes.h"

#include <chrono>
#include <ctime>

#include "common/web/http_client.h"
#include "lib/digests.h"

namespace tavrin::sim {
namespace {

using json = nlohmann::json;

// code goes into the JSON body only; the HTTP status is 401 in every case, so Refuse(400, ...)
// still arrives as a 401.
Reply Refuse(int code, const std::string& msg) {
    return Reply::Raw(json{{"error", {{"code", code}, {"msg", msg}}}}.dump(), 401);
}

}  // namespace

std::string SyncStoreService::Sign(const std::string& method, const std::string& path, const std::string& content_md5,
                                   const std::string& date) {
    // The result depends on nothing but the arguments, so whoever checks a signature can call Sign
    // again with the request's values and compare.
    return "SIM " + Sha256Hex("sim-signing-key\n" + method + "\n" + path + "\n" + content_md5 + "\n" + date);
}

SyncStoreService::SyncStoreService(WebServer& web) : stop_(web) {
    next_version_ = static_cast<uint64_t>(std::time(nullptr)) * 10000;
    // Returns a copy of the account, so handlers work on it without holding mu_. The routes below
    // capture this lambda by value, since they outlive the constructor.
    auto account = [this](const Received& r) -> std::optional<SyncAccount> {
        auto it = r.cookies.find("token");
        if (it == r.cookies.end()) return std::nullopt;
        std::lock_guard lock(mu_);
        auto a = accounts_.find(it->second);
        if (a == accounts_.end()) return std::nullopt;
        return a->second;
    };
    web.Route("GET", "/api/v1/backend", [account](const Received& r) {
        auto a = account(r);
        if (!a) return Refuse(401, "unauthorized");
        return Reply::Raw(json{{"service", a->service}, {"bucket", a->bucket}, {"pathPrefix", a->path_prefix}}.dump());
    });
    web.Route("GET", "/api/v1/minio/auth", [account](const Received& r) {
        auto a = account(r);
        if (!a || r.Header("X-Machine-ID").empty()) return Refuse(401, "unauthorized");
        return Reply::Raw(json{{"access_key_id", a->access_key},
                               {"secret_access_key", a->secret_key},
                               {"session_token", a->session_token},
                               {"bucket", a->bucket},
                               {"minio_url", a->minio_url},
                               {"region", a->region},
                               {"expiration", a->expiration}}
                              .dump());
    });
    web.Route("GET", "/api/v1/timeVersion", [this, account](const Received& r) {
        // This check must come before the lock below: account takes mu_ itself, and std::mutex
        // cannot be locked twice by one thread.
        if (!account(r)) return Refuse(401, "unauthorized");
        std::lock_guard lock(mu_);
        // Unix seconds and a counter: unique and increasing within a run.
        uint64_t now = static_cast<uint64_t>(std::time(nullptr)) * 10000;
        // With the clock at 1700000000 the counter starts at 17000000000000 and the first version
        // is 17000000000001. A second later the clock's 17000000010000 wins. If the clock stands
        // still or goes back, the + 1 still makes the number grow.
        next_version_ = std::max(next_version_ + 1, now);
        ++versions_;
        return Reply::Raw(json{{"timeVersion", std::to_string(next_version_)}}.dump());
    });
    for (std::string cloud : {"upyun", "ucloud"}) {
        web.Route("POST", "/api/v1/" + cloud + "/signature", [account, cloud](const Received& r) {
            auto a = account(r);
            if (!a || a->service != cloud || r.Header("X-Machine-ID").empty()) return Refuse(403, "signature refused");
            json req = r.Json();
            static const char* kKeys[] = {"method", "path", "contentType", "contentMd5", "listPrefix"};
            // Exactly five members, together with the loop that finds all five names, rules out
            // any extra field.
            if (!req.is_object() || req.size() != 5) return Refuse(400, "bad auth request");
            for (const char* k : kKeys)
                if (!req.contains(k) || !req[k].is_string()) return Refuse(400, "bad auth request");
            // The date is part of the signed text and is returned with the signature, because the
            // client has to present the same date for it to match.
            std::string date = HttpDate(std::time(nullptr));
            std::string auth = Sign(req["method"], req["path"], req["contentMd5"], date);
            return Reply::Raw(json{{"auth", auth}, {"date", date}, {"error", nullptr}}.dump());
        });
    }
}

void SyncStoreService::AddAccount(const std::string& token, SyncAccount account) {
    std::lock_guard lock(mu_);
    accounts_[token] = std::move(account);
}

int SyncStoreService::Versions() const {
    std::lock_guard lock(mu_);
    return versions_;
}

void SyncStoreService::Forward(WebServer& web, WebServer& to) {
    for (const char* path : {"/api/v1/backend", "/api/v1/minio/auth", "/api/v1/timeVersion"})
        to.Route("GET", path, [&web, path](const Received& r) {
            tavrin::web::HttpExchange ex;
            ex.method = "GET";
            ex.url = web.url() + path;
            // The remaining headers carry the token cookie and X-Machine-ID, which the handlers on
            // web check. Host and Content-Length belong to the incoming request and are left for
            // the client to set.
            for (const auto& [k, v] : r.headers)
                if (k != "Host" && k != "host" && k != "Content-Length") ex.headers.emplace_back(k, v);
            tavrin::web::HttpOutcome out = tavrin::web::SharedClient().Do(ex);
            // A status of 0 means no HTTP answer came back and turns into 502. Only body and
            // status are relayed, not the answer's headers.
            return Reply::Raw(out.body, static_cast<int>(out.status ? out.status : 502));
        });
}

}  // namespace tavrin::sim
