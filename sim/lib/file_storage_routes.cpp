/*
 * Serves the record side of a file store whose objects live in a separate presigned store. A
 * client asks for a signed address, transfers the object there, then commits it with a meta PUT,
 * which copies size and digest from the store into a record. Records are keyed by path and key and
 * guarded by mu_ together with the quota and link settings; both sides meet through the object
 * name derived from that same pair. Each route checks the token before it does anything else.
 */
#include "lib/file_storage_routes.h"

#include "common/base64.h"
#include "lib/digests.h"

namespace tavrin::sim {
namespace {

using json = nlohmann::json;

// The store keeps digests in base64, the records in hexadecimal.
std::string HexOfBase64(const std::string& b64) {
    auto raw = Base64Decode(b64).value_or(std::vector<uint8_t> {});
    return HexLower(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// The base64 Content-MD5 of a 32-digit hex digest; empty when it is none.
std::string HexToBase64(const std::string& hex) {
    // UnHex takes any even length, so the size test is what holds the result to 16 bytes.
    auto raw = hex.size() == 32 ? UnHex(hex) : std::nullopt;
    return raw ? Base64Encode(std::vector<uint8_t>(raw->begin(), raw->end())) : std::string();
}

std::string AppID(const std::string& bin_path) {
    // "/opt/x/tool" gives "app-tool"; a path without a slash is used whole. Equal file names in
    // different directories share an id, while their records stay apart by full path.
    auto slash = bin_path.rfind('/');
    return "app-" + (slash == std::string::npos ? bin_path : bin_path.substr(slash + 1));
}

Reply Refused() { return Reply::Fail(10002, "token invalid"); }
Reply NotFound() { return Reply::Fail(2004, "record not exist"); }
Reply BadParam() { return Reply::Fail(10001, "param invalid"); }

}  // namespace

FileStorageRoutes::FileStorageRoutes(WebServer& web, TokenCheck token_ok, PresignedStore::Options store)
    : token_ok_(std::move(token_ok)), store_(std::move(store)), stop_(web) {
    web.Route("GET", "/api/v0/app/acl", [this](const Received& r) {
        if (!Authorised(r)) return Refused();
        const std::string bin = r.Query("bin_path"), key = r.Query("key"), method = r.Query("method");
        if (bin.empty() || key.empty()) return BadParam();
        std::string content_md5;
        if (method == "put") {
            // An upload must name its digest, since that goes into the signing; a download signs
            // with an empty one.
            content_md5 = HexToBase64(r.Query("md5"));
            if (content_md5.empty()) return BadParam();
        } else if (method != "get") {
            return BadParam();
        }
        std::lock_guard lk(mu_);
        const std::string url = store_.Sign(method == "put" ? "PUT" : "GET", ObjectName(bin, key), content_md5, ttl_);
        return Reply::Ok({{"uss", uss_}, {"acl", {{"sign_url", url}}}});
    });
    web.Route("PUT", "/api/v0/app/meta", [this](const Received& r) {
        if (!Authorised(r)) return Refused();
        auto body = r.Json();
        if (!body.is_object() || !body.contains("bin_path") || !body.contains("key")) return BadParam();
        const std::string bin = body.value("bin_path", ""), key = body.value("key", "");
        // Size and digest come from the stored object, not from the request, so a commit before
        // the upload ends in 2004.
        auto obj = store_.Describe(ObjectName(bin, key));
        if (!obj) return NotFound();
        std::lock_guard lk(mu_);
        // A second commit of the same pair replaces the record under a new id: meta-1 becomes,
        // say, meta-2.
        json rec = {{"id", "meta-" + std::to_string(next_id_++)},
                    {"appid", AppID(bin)},
                    {"key", key},
                    {"svc_addr", store_.url()},
                    {"bucket", store_.bucket()},
                    {"md5", HexOfBase64(obj->md5_b64)},
                    {"size", obj->size},
                    {"uss", uss_}};
        records_[{bin, key}] = rec;
        return Reply::Ok(rec);
    });
    web.Route("GET", "/api/v0/app/meta", [this](const Received& r) {
        if (!Authorised(r)) return Refused();
        auto rec = Record(r.Query("bin_path"), r.Query("key"));
        return rec ? Reply::Ok(*rec) : NotFound();
    });
    web.Route("DELETE", "/api/v0/app/meta", [this](const Received& r) {
        if (!Authorised(r)) return Refused();
        auto body = r.Json();
        if (!body.is_object()) return BadParam();
        const std::string bin = body.value("bin_path", ""), key = body.value("key", "");
        {
            // The record goes first, and the lock is released before the store is called. Without
            // a record the object is left in the store.
            std::lock_guard lk(mu_);
            if (records_.erase({bin, key}) == 0) return NotFound();
        }
        store_.Remove(ObjectName(bin, key));
        return Reply::Ok(key);
    });
    web.Route("GET", "/api/v0/user/space/usage", [this](const Received& r) {
        if (!Authorised(r)) return Refused();
        std::lock_guard lk(mu_);
        std::map<std::string, int64_t> per_app;
        // Sizes add up per path: keys of 10 and 5 bytes under one bin_path give one entry of 15.
        // The other_usage_ entries are appended unmerged.
        for (const auto& [id, rec] : records_) per_app[id.first] += rec["size"].get<int64_t>();
        json list = json::array();
        for (const auto& [bin, size] : per_app) list.push_back({{"bin_path", bin}, {"size", size}});
        for (const auto& [bin, size] : other_usage_) list.push_back({{"bin_path", bin}, {"size", size}});
        return Reply::Ok({{"userid", "1001"}, {"total_size", quota_}, {"use_list", list}});
    });
    web.Route("DELETE", "/api/v1/yun/empty", [this](const Received& r) {
        if (!Authorised(r)) return Refused();
        {
            std::lock_guard lk(mu_);
            records_.clear();
        }
        store_.RemoveAll();
        return Reply::OkNoData();
    });
}

bool FileStorageRoutes::Authorised(const Received& r) const {
    auto it = r.cookies.find("token");
    // A token cookie wins over the header even when it is empty, and the request is then refused.
    const std::string token = it != r.cookies.end() ? it->second : r.Header("token");
    return !token.empty() && token_ok_(token);
}

void FileStorageRoutes::SetQuota(int64_t total, std::vector<std::pair<std::string, int64_t>> other_usage) {
    std::lock_guard lk(mu_);
    quota_ = total;
    other_usage_ = std::move(other_usage);
}

void FileStorageRoutes::SetUss(int uss) {
    std::lock_guard lk(mu_);
    uss_ = uss;
}

void FileStorageRoutes::SetLinkLifetime(std::chrono::seconds ttl) {
    std::lock_guard lk(mu_);
    ttl_ = ttl;
}

std::string FileStorageRoutes::ObjectName(const std::string& bin_path, const std::string& key) {
    // Signing, commit and removal must all use this name to reach the same object. Hashing gives
    // parts of fixed length, with no slashes carried over from the path or key.
    return "apps/" + Md5Hex(bin_path) + "/" + Md5Hex(key);
}

std::optional<nlohmann::json> FileStorageRoutes::Record(const std::string& bin_path, const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = records_.find({bin_path, key});
    if (it == records_.end()) return std::nullopt;
    // The result is a copy, so it stays valid after the lock is released.
    return it->second;
}

}  // namespace tavrin::sim
